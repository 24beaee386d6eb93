// Helpers shared by the encoder and decoder classes: the binding of an object
// to the thread that created it, and float32 sample input/output that takes
// buffer-protocol objects (numpy arrays, array('f')) without per-element
// conversion.
#pragma once

#include "python/common.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <thread>
#include <vector>

namespace velk::python {

// Remembers the creating thread; check() raises RuntimeError on any other.
class ThreadBound {
 public:
  explicit ThreadBound(const char* cls) : cls_(cls), owner_(std::this_thread::get_id()) {}
  void check() const;

 private:
  const char* cls_;
  std::thread::id owner_;
};

// A contiguous float32 view of a Python object: the object's own buffer when
// it exposes native float32 items, else a copy of a sequence of numbers into
// `scratch`. A str is refused with TypeError like any non-sequence.
class FloatInput {
 public:
  FloatInput(py::handle obj, std::vector<float>& scratch, const char* arg);
  ~FloatInput();
  FloatInput(const FloatInput&) = delete;
  FloatInput& operator=(const FloatInput&) = delete;

  std::span<const float> samples() const noexcept { return samples_; }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  std::span<const float> samples_;
};

// A writable, C-contiguous native float32 buffer of a Python object (TypeError otherwise).
class FloatOutput {
 public:
  FloatOutput(py::handle obj, const char* arg);
  ~FloatOutput();
  FloatOutput(const FloatOutput&) = delete;
  FloatOutput& operator=(const FloatOutput&) = delete;

  std::span<float> samples() const noexcept { return samples_; }

 private:
  Py_buffer view_{};
  std::span<float> samples_;
};

}  // namespace velk::python
