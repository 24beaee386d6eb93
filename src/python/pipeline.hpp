// VelkPipeline: the Python view of an encoder's or decoder's effect pipeline.
// Effect kinds defined in other files add their VelkPipeline methods
// (insert_*, set_*_config, ...) through add_pipeline_extension, e.g. at static
// initialisation of their file:
//
//   static const bool registered = velk::python::add_pipeline_extension(
//       [](velk::python::PipelineClass& cls) { cls.def("insert_vad", ...); });
#pragma once

#include "audio/pipeline.hpp"
#include "python/common.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

namespace velk::python {

struct PyPipeline {
  std::shared_ptr<audio::Pipeline> pipeline;
};

using PipelineClass = py::class_<PyPipeline>;

// Registers a function that adds members to VelkPipeline when the class is
// created. Returns true so it can initialise a static.
bool add_pipeline_extension(std::function<void(PipelineClass&)> extension);

// The Python object for a pipeline handle.
py::object make_py_pipeline(std::shared_ptr<audio::Pipeline> pipeline);

// Unwraps a pipeline result, raising VelkError with the error's text.
template <class T>
T unwrap_pipeline(audio::PipelineResult<T> r) {
  if (!r) throw_velk(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace velk::python
