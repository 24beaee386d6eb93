#include "python/values.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace velk::python {


std::string utf8(py::handle text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);  // UnicodeEncodeError for lone surrogates
  if (!s) throw py::error_already_set();
  return std::string(s, static_cast<std::size_t>(n));
}

namespace {

// Converts one value; `path` holds the containers being converted, outermost first.
nlohmann::json to_json_at(py::handle obj, std::vector<PyObject*>& path) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return nullptr;
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return static_cast<std::int64_t>(v);
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<std::uint64_t>(u);
      PyErr_Clear();
    }
    PyErr_SetString(PyExc_OverflowError, "integer out of range: values must lie in [-2**63, 2**64)");
    throw py::error_already_set();
  }
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyUnicode_Check(o)) return utf8(obj);
  const bool is_dict = PyDict_Check(o);
  if (!is_dict && !PyList_Check(o) && !PyTuple_Check(o))
    throw py::type_error(std::string("unsupported type ") + Py_TYPE(o)->tp_name);
  // Checked before descending, so neither a cycle nor deep nesting can exhaust the stack.
  if (std::find(path.begin(), path.end(), o) != path.end())
    throw py::value_error("value contains a reference cycle");
  if (path.size() >= kMaxJsonDepth)
    throw py::value_error("value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  path.push_back(o);
  nlohmann::json out;
  if (is_dict) {
    out = nlohmann::json::object();
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
      if (!PyUnicode_Check(item.first.ptr())) {
        throw py::type_error("dict keys must be str, not " + std::string(Py_TYPE(item.first.ptr())->tp_name));
      }
      out[utf8(item.first)] = to_json_at(item.second, path);
    }
  } else {
    out = nlohmann::json::array();
    for (auto item : py::reinterpret_borrow<py::sequence>(obj)) out.push_back(to_json_at(item, path));
  }
  path.pop_back();
  return out;
}

}  // namespace

nlohmann::json to_json(py::handle obj) {
  std::vector<PyObject*> path;
  return to_json_at(obj, path);
}

py::object from_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return py::none();
    case nlohmann::json::value_t::boolean: return py::bool_(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return py::float_(v.get<double>());
    case nlohmann::json::value_t::string: return py::str(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      py::list out;
      for (const auto& e : v) out.append(from_json(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      py::dict out;
      for (auto it = v.begin(); it != v.end(); ++it) out[py::str(it.key())] = from_json(it.value());
      return out;
    }
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
    }
    default: return py::none();
  }
}

namespace {

// Builds the Python objects as the reader reports the JSON text's parts: open containers on
// a stack, each value put into the innermost one (under the pending key of an object).
class PythonBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  py::object take() { return std::move(result_); }
  const std::string& error() const { return error_; }
  bool parse_failed() const { return parse_failed_; }

  bool null() override { return put(py::none()); }
  bool boolean(bool v) override { return put(py::bool_(v)); }
  bool number_integer(number_integer_t v) override { return put(py::reinterpret_steal<py::object>(PyLong_FromLongLong(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return put(py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(v)));
  }
  bool number_float(number_float_t v, const string_t& token) override {
    // The room's tokens for the floats JSON has no number for (they read as zero otherwise).
    if (v == 0 && token.size() >= 6 && token[token.size() - 5] == 'E') {
      if (token == "0E+999") v = std::numeric_limits<double>::quiet_NaN();
      else if (token == "0E+998") v = std::numeric_limits<double>::infinity();
      else if (token == "-0E+998") v = -std::numeric_limits<double>::infinity();
    }
    return put(py::reinterpret_steal<py::object>(PyFloat_FromDouble(v)));
  }
  bool string(string_t& v) override { return put(text(v)); }
  bool binary(binary_t& v) override {
    return put(py::reinterpret_steal<py::object>(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()))));
  }
  bool start_object(std::size_t) override { return open(py::reinterpret_steal<py::object>(PyDict_New())); }
  bool key(string_t& v) override {
    key_ = text(v);
    return static_cast<bool>(key_) || failed();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(py::reinterpret_steal<py::object>(PyList_New(0))); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    parse_failed_ = true;
    error_ = ex.what();
    return false;
  }

 private:
  static py::object text(const std::string& v) {
    return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
  }
  // A Python error while building: its text, and the reading stops.
  bool failed() {
    if (error_.empty()) error_ = py::error_already_set().what();
    return false;
  }
  bool put(py::object v) {
    if (!v) return failed();
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    PyObject* top = stack_.back().container.ptr();
    const int rc = PyList_Check(top) ? PyList_Append(top, v.ptr()) : PyDict_SetItem(top, key_.ptr(), v.ptr());
    return rc == 0 || failed();
  }
  // A container goes into its parent when it is complete (so that an object's keys can be
  // put in order first), under the key that was pending when it opened.
  bool open(py::object container) {
    if (!container) return failed();
    stack_.push_back(Open{std::move(container), std::move(key_)});
    return true;
  }
  bool close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(done.key);
    py::object value = std::move(done.container);
    if (PyDict_Check(value.ptr()) && !(value = sorted(value))) return failed();
    return put(std::move(value));
  }
  // The dict with its keys in ascending order, as JSON objects keep them (code point order
  // of str is the byte order of their UTF-8 form).
  static py::object sorted(py::object dict) {
    py::object keys = py::reinterpret_steal<py::object>(PyDict_Keys(dict.ptr()));
    if (!keys) return {};
    const Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    bool in_order = true;
    for (Py_ssize_t i = 1; i < n && in_order; ++i) {
      const int lt = PyObject_RichCompareBool(PyList_GET_ITEM(keys.ptr(), i - 1), PyList_GET_ITEM(keys.ptr(), i), Py_LT);
      if (lt < 0) return {};
      in_order = lt == 1;
    }
    if (in_order) return dict;
    if (PyList_Sort(keys.ptr()) < 0) return {};
    py::object out = py::reinterpret_steal<py::object>(PyDict_New());
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* k = PyList_GET_ITEM(keys.ptr(), i);
      PyObject* v = PyDict_GetItemWithError(dict.ptr(), k);
      if (!v || PyDict_SetItem(out.ptr(), k, v) < 0) return {};
    }
    return out;
  }

  struct Open {
    py::object container;
    py::object key;  // in the parent object, when the parent is one
  };
  std::vector<Open> stack_;
  py::object key_;
  py::object result_;
  std::string error_;
  bool parse_failed_ = false;
};

}  // namespace

py::object from_json_text(std::string_view text) {
  PythonBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw JsonTextError(true, e.what());
  }
  if (!ok) throw JsonTextError(builder.parse_failed(), builder.error());
  return builder.take();
}

}  // namespace velk::python
