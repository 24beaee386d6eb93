// VelkApmConfig, VelkNoiseSuppressionLevel and VelkGainControllerVersion, and
// the VelkPipeline methods of the audio processing effect (insert_apm,
// set_apm_config, update_apm_playback).
#include "audio/apm_effect.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/pipeline.hpp"
#include "python/voice.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::python {

namespace {

using audio::BasicConfig;
using audio::GainControllerVersion;
using audio::NoiseSuppressionLevel;

// The Python-side enumerations, with 0 meaning "off".
enum class PyNoiseSuppressionLevel : std::int64_t { None = 0, Low = 1, Moderate = 2, High = 3, VeryHigh = 4 };
enum class PyGainControllerVersion : std::int64_t { None = 0, V1 = 1, V2 = 2 };

// Python None is taken as the "off" member too, which is also what the
// constructor's defaults stand for.
std::optional<NoiseSuppressionLevel> level_from_py(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  auto v = enum_from_py<PyNoiseSuppressionLevel>(obj, "noise_suppression_level");
  if (v == PyNoiseSuppressionLevel::None) return std::nullopt;
  return static_cast<NoiseSuppressionLevel>(v);
}

py::object level_to_py(std::optional<NoiseSuppressionLevel> level) {
  return enum_to_py(level ? static_cast<PyNoiseSuppressionLevel>(*level) : PyNoiseSuppressionLevel::None);
}

std::optional<GainControllerVersion> version_from_py(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  auto v = enum_from_py<PyGainControllerVersion>(obj, "gain_controller_version");
  if (v == PyGainControllerVersion::None) return std::nullopt;
  return static_cast<GainControllerVersion>(v);
}

py::object version_to_py(std::optional<GainControllerVersion> version) {
  return enum_to_py(version ? static_cast<PyGainControllerVersion>(*version) : PyGainControllerVersion::None);
}

const bool pipeline_methods_registered = add_pipeline_extension([](PipelineClass& cls) {
  cls.def(
      "insert_apm",
      [](PyPipeline& self, std::size_t index, std::uint32_t playback_sample_rate, bool playback_stereo,
         const BasicConfig& config) {
        std::string error;
        auto effect = audio::ApmEffect::create(playback_sample_rate, playback_stereo, config, error);
        if (!effect) throw_velk(error);
        return unwrap_pipeline(self.pipeline->insert(index, std::move(effect)));
      },
      py::arg("index"), py::arg("playback_sample_rate"), py::arg("playback_stereo"), py::arg("config"));
  cls.def(
      "set_apm_config",
      [](PyPipeline& self, audio::EffectId id, const BasicConfig& config) {
        unwrap_pipeline(self.pipeline->update_effect_as<audio::ApmEffect>(
            id, [&](audio::ApmEffect& apm) -> audio::PipelineResult<void> {
              apm.set_config(config);
              return {};
            }));
      },
      py::arg("effect_id"), py::arg("config"));
  cls.def(
      "update_apm_playback",
      [](PyPipeline& self, audio::EffectId id, py::handle samples, std::uint64_t delay_ms) {
        std::vector<float> scratch;
        FloatInput input(samples, scratch, "samples");
        unwrap_pipeline(self.pipeline->update_effect_as<audio::ApmEffect>(
            id, [&](audio::ApmEffect& apm) -> audio::PipelineResult<void> {
              apm.update_playback(input.samples(), delay_ms);
              return {};
            }));
      },
      py::arg("effect_id"), py::arg("samples"), py::arg("delay_ms"));
});

constexpr const char* kApmConfigDoc =
    "Configuration of the audio processing effect (echo cancellation, high-pass filter, transient\n"
    "suppression, noise suppression, gain control). Every step is off by default.\n\n"
    "noise_suppression_level and gain_controller_version take the enumeration members; their\n"
    "'off' member is named None, which Python syntax does not allow after a dot: write\n"
    "VelkNoiseSuppressionLevel.Off (an alias of the same member) or\n"
    "getattr(VelkNoiseSuppressionLevel, 'None'). Passing Python None also means off.";

constexpr const char* kLevelDoc =
    "Noise suppression level: None (0, off), Low (1), Moderate (2), High (3), VeryHigh (4).\n\n"
    "'None' cannot be written after a dot in Python: use the alias Off (the same member, printed\n"
    "as VelkNoiseSuppressionLevel.None) or getattr(VelkNoiseSuppressionLevel, 'None').";

constexpr const char* kVersionDoc =
    "Gain controller version: None (0, off), V1 (1), V2 (2).\n\n"
    "'None' cannot be written after a dot in Python: use the alias Off (the same member, printed\n"
    "as VelkGainControllerVersion.None) or getattr(VelkGainControllerVersion, 'None').";

void set_class_doc(py::module_& m, const char* cls, const char* doc) {
  py::setattr(m.attr(cls), "__doc__", py::str(doc));
}

}  // namespace

void register_apm_config(py::module_& m) {
  py::class_<BasicConfig>(m, "VelkApmConfig", kApmConfigDoc)
      .def(py::init([](bool echo_canceller, bool high_pass_filter, bool transient_suppressor,
                       py::handle noise_suppression_level, py::handle gain_controller_version) {
             BasicConfig c;
             c.echo_canceller_enabled = echo_canceller;
             c.high_pass_filter_enabled = high_pass_filter;
             c.transient_suppression_enabled = transient_suppressor;
             c.noise_suppression_level = level_from_py(noise_suppression_level);
             c.gain_controller_version = version_from_py(gain_controller_version);
             return c;
           }),
           py::arg("echo_canceller") = false, py::arg("high_pass_filter") = false,
           py::arg("transient_suppressor") = false,
           py::arg_v("noise_suppression_level", py::none(), "VelkNoiseSuppressionLevel.None"),
           py::arg_v("gain_controller_version", py::none(), "VelkGainControllerVersion.None"))
      .def_static(
          "with_noise_suppression",
          [](py::handle level) {
            BasicConfig c;
            c.noise_suppression_level = level_from_py(level);
            return c;
          },
          py::arg("level"))
      .def_readwrite("echo_canceller", &BasicConfig::echo_canceller_enabled)
      .def_readwrite("high_pass_filter", &BasicConfig::high_pass_filter_enabled)
      .def_readwrite("transient_suppressor", &BasicConfig::transient_suppression_enabled)
      .def_property(
          "noise_suppression_level", [](const BasicConfig& c) { return level_to_py(c.noise_suppression_level); },
          [](BasicConfig& c, py::handle v) { c.noise_suppression_level = level_from_py(v); })
      .def_property(
          "gain_controller_version", [](const BasicConfig& c) { return version_to_py(c.gain_controller_version); },
          [](BasicConfig& c, py::handle v) { c.gain_controller_version = version_from_py(v); })
      .def("__repr__", [](const BasicConfig& c) {
        return "VelkApmConfig(echo_canceller=" + std::string(c.echo_canceller_enabled ? "True" : "False") +
               ", high_pass_filter=" + (c.high_pass_filter_enabled ? "True" : "False") +
               ", transient_suppressor=" + (c.transient_suppression_enabled ? "True" : "False") +
               ", noise_suppression_level=" + py::repr(level_to_py(c.noise_suppression_level)).cast<std::string>() +
               ", gain_controller_version=" +
               py::repr(version_to_py(c.gain_controller_version)).cast<std::string>() + ")";
      });
}

void register_noise_suppression_level(py::module_& m) {
  // The first name of a value is the one shown; Off is an alias of None.
  define_enum<PyNoiseSuppressionLevel>(
      m, "VelkNoiseSuppressionLevel",
      {{"None", 0}, {"Off", 0}, {"Low", 1}, {"Moderate", 2}, {"High", 3}, {"VeryHigh", 4}});
  set_class_doc(m, "VelkNoiseSuppressionLevel", kLevelDoc);
}

void register_gain_controller_version(py::module_& m) {
  define_enum<PyGainControllerVersion>(m, "VelkGainControllerVersion",
                                       {{"None", 0}, {"Off", 0}, {"V1", 1}, {"V2", 2}});
  set_class_doc(m, "VelkGainControllerVersion", kVersionDoc);
}

}  // namespace velk::python
