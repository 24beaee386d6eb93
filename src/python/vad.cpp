// VelkVadConfig and VelkVadSensitivity, and the VelkPipeline methods of the
// voice activity effect (insert_vad, set_vad_config).
#include "audio/vad_effect.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/pipeline.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <string>
#include <optional>

namespace velk::python {

namespace {

using audio::SensitivityRange;
using audio::VadProcessorConfig;

const bool pipeline_methods_registered = add_pipeline_extension([](PipelineClass& cls) {
  cls.def(
      "insert_vad",
      [](PyPipeline& self, std::size_t index, const VadProcessorConfig& config) {
        auto effect = std::make_unique<audio::VadProcessor>(config);
        return unwrap_pipeline(self.pipeline->insert(index, std::move(effect)));
      },
      py::arg("index"), py::arg("config"));
  cls.def(
      "set_vad_config",
      [](PyPipeline& self, audio::EffectId id, const VadProcessorConfig& config) {
        unwrap_pipeline(self.pipeline->update_effect_as<audio::VadProcessor>(
            id, [&](audio::VadProcessor& vad) -> audio::PipelineResult<void> {
              vad.set_config(config);
              return {};
            }));
      },
      py::arg("effect_id"), py::arg("config"));
});

}  // namespace

void register_vad_config(py::module_& m) {
  py::class_<VadProcessorConfig>(m, "VelkVadConfig")
      .def(py::init([](std::optional<SensitivityRange> voice_activity, std::optional<SensitivityRange> volume_gate) {
             // Voice activity detection is on unless disabled() is used or None is assigned later.
             return VadProcessorConfig{voice_activity.value_or(SensitivityRange{}), volume_gate};
           }),
           py::arg("voice_activity") = py::none(), py::arg("volume_gate") = py::none())
      .def_static("disabled", &VadProcessorConfig::disabled)
      .def_readwrite("voice_activity", &VadProcessorConfig::voice_activity)
      .def_readwrite("volume_gate", &VadProcessorConfig::volume_gate);
}

namespace {

// A NaN threshold compares false with every level: the gate would never open nor close.
float threshold(float v, const char* name) {
  if (std::isnan(v)) throw py::value_error(std::string("argument '") + name + "': a threshold cannot be NaN");
  return v;
}

}  // namespace

void register_vad_sensitivity(py::module_& m) {
  py::class_<SensitivityRange>(m, "VelkVadSensitivity")
      .def(py::init([](float attack, float release) {
             return SensitivityRange{threshold(attack, "attack_threshold"), threshold(release, "release_threshold")};
           }),
           py::arg("attack_threshold") = 0.9f, py::arg("release_threshold") = 0.8f)
      .def_property(
          "attack_threshold", [](const SensitivityRange& r) { return r.attack_threshold; },
          [](SensitivityRange& r, float v) { r.attack_threshold = threshold(v, "attack_threshold"); })
      .def_property(
          "release_threshold", [](const SensitivityRange& r) { return r.release_threshold; },
          [](SensitivityRange& r, float v) { r.release_threshold = threshold(v, "release_threshold"); });
}

}  // namespace velk::python
