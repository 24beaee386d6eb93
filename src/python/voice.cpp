#include "python/voice.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace velk::python {

namespace {

bool is_native_f32(const Py_buffer& view) {
  if (view.itemsize != 4 || view.format == nullptr) return false;
  const char* f = view.format;
  if (f[0] == '@' || f[0] == '=' || f[0] == '<') ++f;
  return f[0] == 'f' && f[1] == '\0';
}

// Whether a buffer holds integers: its samples would need scaling, which is the caller's to choose.
bool is_integer_buffer(const Py_buffer& view) {
  const char* f = view.format ? view.format : "B";
  while (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ++f;
  return *f != '\0' && std::string_view("bBhHiIlLqQnN?c").find(*f) != std::string_view::npos;
}

}  // namespace

void ThreadBound::check() const {
  if (std::this_thread::get_id() != owner_) {
    PyErr_SetString(PyExc_RuntimeError, (std::string(cls_) + " is bound to the thread that created it").c_str());
    throw py::error_already_set();
  }
}

FloatInput::FloatInput(py::handle obj, std::vector<float>& scratch, const char* arg) {
  PyObject* o = obj.ptr();
  const std::string refused = std::string("argument '") + arg +
                              "': integer samples are not taken as they are; give float32 samples in [-1, 1] "
                              "(for int16 PCM: samples / 32768)";
  if (PyBytes_Check(o) || PyByteArray_Check(o)) throw py::type_error(refused);
  if (PyObject_CheckBuffer(o)) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      has_view_ = true;
      if (is_native_f32(view_)) {
        samples_ = std::span<const float>(static_cast<const float*>(view_.buf),
                                          static_cast<std::size_t>(view_.len) / sizeof(float));
        return;
      }
      const bool integer = is_integer_buffer(view_);
      PyBuffer_Release(&view_);
      has_view_ = false;
      if (integer) throw py::type_error(refused);
    } else {
      PyErr_Clear();
    }
  }
  if (PyUnicode_Check(o)) {
    throw py::type_error(std::string("argument '") + arg + "': 'str' object cannot be converted to 'Sequence'");
  }
  PyObject* seq = PySequence_Fast(o, "");
  if (seq == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string("argument '") + arg + "': '" + Py_TYPE(o)->tp_name +
                         "' object cannot be converted to 'Sequence'");
  }
  py::object guard = py::reinterpret_steal<py::object>(seq);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  scratch.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    double v = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    scratch[static_cast<std::size_t>(i)] = static_cast<float>(v);
  }
  samples_ = std::span<const float>(scratch.data(), scratch.size());
}

FloatInput::~FloatInput() {
  if (has_view_) PyBuffer_Release(&view_);
}

FloatOutput::FloatOutput(py::handle obj, const char* arg) {
  PyObject* o = obj.ptr();
  if (!PyObject_CheckBuffer(o) ||
      PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) != 0) {
    PyErr_Clear();
    throw py::type_error(std::string("argument '") + arg + "' must be a writable contiguous float32 buffer");
  }
  if (!is_native_f32(view_)) {
    PyBuffer_Release(&view_);
    throw py::type_error(std::string("argument '") + arg + "' must be a writable contiguous float32 buffer");
  }
  samples_ = std::span<float>(static_cast<float*>(view_.buf), static_cast<std::size_t>(view_.len) / sizeof(float));
}

FloatOutput::~FloatOutput() { PyBuffer_Release(&view_); }

}  // namespace velk::python
