// Python values as the module takes them (room messages, user data, parameters, RPCs) and
// gives them back (room events), in an embedded interpreter. The input is a small program
// that builds a tree of Python objects: nested lists, tuples and dicts, str with lone
// surrogates, bytes, bytearray, integers of any size, floats with NaN and infinities, bool,
// None, shared and cyclic references, nesting far beyond the depth limit, objects of other
// types. The conversion must either succeed and give the same value back on every path
// (Python -> JSON -> Python; JSON text -> Python while reading; packed and unpacked as a room
// message -> event text -> Python), or fail with TypeError, ValueError or OverflowError and
// leave no Python error behind. A second mode reads the input as a JSON text both ways.
#include <pybind11/embed.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/value.hpp"
#include "python/values.hpp"
#include "room/filter.hpp"

namespace py = pybind11;
using namespace velk;

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "python_values: %s\n", why);
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string take(std::size_t len) {
    len = std::min(len, n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

py::object steal(PyObject* o) {
  if (!o) fail("building a value failed");
  return py::reinterpret_steal<py::object>(o);
}

// Builds one value from the input; `open` holds the lists and dicts being filled (a reference
// to one of them makes a cycle), `done` finished values (a reference to one is shared, not
// cyclic).
class Builder {
 public:
  explicit Builder(Input& in) : in_(in) {}
  // Empties every list and dict made, so that cycles among them are gone with the builder (a
  // cycle left to the collector would count as a leak).
  ~Builder() {
    for (auto& c : made_) {
      if (PyList_Check(c.ptr())) PyList_SetSlice(c.ptr(), 0, PyList_GET_SIZE(c.ptr()), nullptr);
      else PyDict_Clear(c.ptr());
    }
  }

  py::object value() {
    if (in_.empty() || ++count_ > 3000) return py::none();
    switch (in_.byte() % 16) {
      case 0: return py::none();
      case 1: return py::bool_(in_.byte() & 1);
      case 2: return steal(PyLong_FromLongLong(static_cast<long long>(in_.u64())));
      case 3: {
        static const char* edges[] = {"9223372036854775807",  "9223372036854775808", "18446744073709551615",
                                      "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
                                      "-1",                   "0"};
        return steal(PyLong_FromString(edges[in_.byte() % 8], nullptr, 10));
      }
      case 4: {  // any size, either sign
        std::string digits = in_.take(in_.byte() % 48);
        return from_bytes_(py::bytes(digits), "little", py::arg("signed") = true);
      }
      case 5: {
        static const double specials[] = {NAN, -NAN, INFINITY, -INFINITY, -0.0, 0.0, 1e308, 5e-324};
        const std::uint8_t b = in_.byte();
        if (b < 64) return py::float_(specials[b % 8]);
        std::uint64_t bits = in_.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return py::float_(d);
      }
      case 6: return text(true);
      case 7: return text(false);
      case 8: return py::bytes(in_.take(in_.byte() % 16));
      case 9: {
        std::string b = in_.take(in_.byte() % 16);
        return steal(PyByteArray_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
      }
      case 10: {
        py::list out;
        made_.push_back(out);
        open_.push_back(out);
        for (int k = in_.byte() % 6; k > 0; --k) out.append(value());
        open_.pop_back();
        return finish(out);
      }
      case 11: {
        const int k = in_.byte() % 6;
        py::list items;
        for (int i = 0; i < k; ++i) items.append(value());
        return finish(steal(PyList_AsTuple(items.ptr())));
      }
      case 12: {
        py::dict out;
        made_.push_back(out);
        open_.push_back(out);
        for (int k = in_.byte() % 6; k > 0; --k) {
          py::object key = in_.byte() % 8 ? text(in_.byte() % 4 != 0) : value();
          py::object v = value();
          if (PyDict_SetItem(out.ptr(), key.ptr(), v.ptr()) < 0) PyErr_Clear();  // unhashable key
        }
        open_.pop_back();
        return finish(out);
      }
      case 13: {  // a reference to a value being built (a cycle) or to a finished one
        const std::uint8_t b = in_.byte();
        if (b & 1 && !open_.empty()) return open_[(b >> 1) % open_.size()];
        // Shared values are expanded by the conversion: a few keep the tree's size bounded.
        if (!done_.empty() && ++shared_ <= 4) return done_[(b >> 1) % done_.size()];
        return py::none();
      }
      case 14: {  // deep nesting around a value, in lists, tuples or dicts
        const int levels = in_.byte() * 4 + in_.byte() % 4;
        const int kind = in_.byte() % 3;
        py::object v = value();
        for (int i = 0; i < levels; ++i) {
          if (kind == 0) {
            py::list l;
            l.append(v);
            v = l;
          } else if (kind == 1) {
            v = py::make_tuple(v);
          } else {
            py::dict d;
            d["k"] = v;
            v = d;
          }
        }
        return v;
      }
      default: {
        switch (in_.byte() % 5) {
          case 0: return py::set();
          case 1: return steal(PyComplex_FromDoubles(1.0, 2.0));
          case 2: return py::module_::import("builtins").attr("object")();
          case 3: return py::module_::import("collections").attr("OrderedDict")(py::make_tuple(py::make_tuple("a", 1)));
          default: return py::module_::import("builtins").attr("range")(3);
        }
      }
    }
  }

 private:
  // Text from the input's bytes: as UTF-8 with invalid bytes as lone surrogates, or valid.
  py::object text(bool surrogates) {
    std::string b = in_.take(in_.byte() % 12);
    return steal(PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), surrogates ? "surrogateescape" : "replace"));
  }
  py::object finish(py::object v) {
    done_.push_back(v);
    return v;
  }

  Input& in_;
  int count_ = 0;
  int shared_ = 0;
  std::vector<py::object> open_;
  std::vector<py::object> done_;
  std::vector<py::object> made_;
  py::object from_bytes_ = py::module_::import("builtins").attr("int").attr("from_bytes");
};

// Whether `back` is what the conversion of `orig` must give: lists for lists and tuples, dicts
// for dicts, the same types and values otherwise (NaN for NaN; with `nonfinite_none`, None for a
// float that is not finite, as JSON text has no form for those).
bool same(PyObject* orig, PyObject* back, bool nonfinite_none) {
  if (orig == Py_None) return back == Py_None;
  if (PyBool_Check(orig)) return back == orig;
  if (PyLong_Check(orig))
    return PyLong_CheckExact(back) && PyObject_RichCompareBool(orig, back, Py_EQ) == 1;
  if (PyFloat_Check(orig)) {
    const double a = PyFloat_AS_DOUBLE(orig);
    if (!std::isfinite(a) && nonfinite_none) return back == Py_None;
    if (!PyFloat_CheckExact(back)) return false;
    const double b = PyFloat_AS_DOUBLE(back);
    if (std::isnan(a)) return std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
  }
  if (PyUnicode_Check(orig)) return PyUnicode_CheckExact(back) && PyUnicode_Compare(orig, back) == 0;
  if (PyList_Check(orig) || PyTuple_Check(orig)) {
    if (!PyList_CheckExact(back)) return false;
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(orig));
    if (PyList_GET_SIZE(items.ptr()) != PyList_GET_SIZE(back)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(back); ++i)
      if (!same(PyList_GET_ITEM(items.ptr(), i), PyList_GET_ITEM(back, i), nonfinite_none)) return false;
    return true;
  }
  if (PyDict_Check(orig)) {
    if (!PyDict_CheckExact(back) || PyDict_Size(orig) != PyDict_Size(back)) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(orig, &pos, &key, &value)) {
      PyObject* other = PyDict_GetItemWithError(back, key);
      if (!other || !same(value, other, nonfinite_none)) return false;
    }
    return true;
  }
  return false;
}

// Runs `convert`; false when it raised one of the expected exceptions (anything else aborts).
template <class F>
bool expected(F&& convert) {
  try {
    convert();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) {
      std::fprintf(stderr, "unexpected exception: %s\n", e.what());
      std::abort();
    }
    return false;
  } catch (const py::type_error&) {
    return false;
  } catch (const py::value_error&) {
    return false;
  }
  if (PyErr_Occurred()) fail("error left set after success");
  return true;
}

void values(Input in) {
  Builder builder(in);
  py::object obj = builder.value();
  nlohmann::json j;
  if (!expected([&] { j = python::to_json(obj); })) {
    if (PyErr_Occurred()) fail("error left set after the exception");
    return;
  }
  // Python -> JSON -> Python.
  py::object back = python::from_json(j);
  if (!same(obj.ptr(), back.ptr(), false)) fail("from_json(to_json(v)) differs");
  // As a command's JSON text, read back as an event is.
  const std::string text = j.dump();
  py::object read = python::from_json_text(text);
  if (!same(obj.ptr(), read.ptr(), true)) fail("from_json_text(dump) differs");
  // As a room message or user data: packed, unpacked on arrival, written as the event's text
  // and read by Python (non-finite floats included: the event text has tokens for them).
  const protocol::Bytes packed = protocol::json_to_msgpack(j);
  const protocol::api::UserData unpacked = room::unpack_value(protocol::ByteView(packed));
  const nlohmann::json* structured = unpacked.as_structured();
  if (!structured) fail("a packed value does not unpack");
  if (!same(obj.ptr(), python::from_json(*structured).ptr(), false)) fail("packed and unpacked differs");
  auto handle = protocol::unpack_value(protocol::ByteView(packed));
  if (!handle) fail("a packed value does not read");
  auto event_text = room::msgpack_to_json_text(handle.value().get());
  if (!event_text || !protocol::is_valid_utf8(*event_text)) fail("no valid event text for a packed value");
  if (!same(obj.ptr(), python::from_json_text(*event_text).ptr(), false)) fail("event text differs");
}

// Nesting of a JSON text (an upper bound): deeper texts are left out, as the recursive
// conversion of the reference path would exhaust the stack on them.
std::size_t brackets(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '[' || c == '{';
  return n;
}

void text(Input in) {
  const std::string text = in.take(in.n);
  if (brackets(text) > 2000) return;
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  py::object read;
  try {
    read = python::from_json_text(text);
  } catch (const python::JsonTextError& e) {
    if (!parsed.is_discarded() && e.parse) fail("a text nlohmann reads fails to read");
    if (PyErr_Occurred()) fail("error left set after a failed read");
    return;
  }
  if (parsed.is_discarded()) fail("a text nlohmann refuses was read");
  // Reading the text directly gives the objects the value gives (keys sorted in both).
  py::object expect = python::from_json(parsed);
  // NaN cannot come from a JSON text, so equality is exact.
  if (PyObject_RichCompareBool(expect.ptr(), read.ptr(), Py_EQ) != 1) fail("from_json_text differs from from_json(parse)");
  if (PyDict_Check(read.ptr())) {
    py::list a = py::reinterpret_steal<py::list>(PyDict_Keys(expect.ptr()));
    py::list b = py::reinterpret_steal<py::list>(PyDict_Keys(read.ptr()));
    if (PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ) != 1) fail("keys in another order");
  }
}

bool g_exiting = false;

}  // namespace

// The interpreter keeps what it allocated at start-up until the process ends: the leak check
// at exit is left out (the one after each input, which finds what an input leaked, stays).
extern "C" int __lsan_is_turned_off() { return g_exiting; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] { g_exiting = true; });
  // Python's own allocator unless told otherwise (PYTHONMALLOC=malloc shows its objects to the
  // address sanitizer, but then every input that leaves a cache entry behind starts a leak check).
  py::initialize_interpreter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  if (data[0] & 1)
    values(in);
  else
    text(in);
  if (PyErr_Occurred()) fail("error left set");
  return 0;
}
