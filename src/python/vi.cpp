// VelkViConfig and the VelkPipeline methods of the voice isolation effect
// (insert_vi, set_vi_config).
#include "audio/vi_effect.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/pipeline.hpp"
#include "python/voice.hpp"
#include "vi/model.hpp"
#include "vi/runner.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace velk::python {

namespace {

struct ViConfig {
  bool enabled = true;
  float attenuation_limit_db = 100.0f;
};

const bool pipeline_methods_registered = add_pipeline_extension([](PipelineClass& cls) {
  cls.def(
      "insert_vi",
      [](PyPipeline& self, std::size_t index, const ViConfig& config) {
        return unwrap_pipeline(audio::insert_vi(*self.pipeline, index, config.enabled, config.attenuation_limit_db));
      },
      py::arg("index"), py::arg("config"));
  cls.def(
      "set_vi_config",
      [](PyPipeline& self, audio::EffectId id, const ViConfig& config) {
        unwrap_pipeline(self.pipeline->update_effect_as<audio::VoiceIsolationProcessor>(
            id, [&](audio::VoiceIsolationProcessor& vi) -> audio::PipelineResult<void> {
              vi.set_config(config.enabled, config.attenuation_limit_db);
              return {};
            }));
      },
      py::arg("effect_id"), py::arg("config"));
});

std::string format_float(float v) { return py::repr(py::float_(v)).cast<std::string>(); }

}  // namespace

void register_vi_config(py::module_& m) {
  py::class_<ViConfig>(m, "VelkViConfig",
                       "Configuration of the voice isolation effect: enabled, and the attenuation limit in dB\n"
                       "(100 or more: no limit; 0: the model runs but the audio is left as it is).")
      .def(py::init([](bool enabled, float attenuation_limit_db) { return ViConfig{enabled, attenuation_limit_db}; }),
           py::arg("enabled") = true, py::arg("attenuation_limit_db") = 100.0f)
      .def_readwrite("enabled", &ViConfig::enabled)
      .def_readwrite("attenuation_limit_db", &ViConfig::attenuation_limit_db)
      .def("__repr__", [](const ViConfig& c) {
        return "VelkViConfig(enabled=" + std::string(c.enabled ? "True" : "False") +
               ", attenuation_limit_db=" + format_float(c.attenuation_limit_db) + ")";
      });
}

#ifdef VELK_TEST_HOOKS
namespace {

// One runner per hook call, cloned from a model loaded once for the hooks.
std::unique_ptr<vi::Runner> hook_runner(float attenuation_limit_db) {
  static std::shared_ptr<const vi::Model> model;
  if (!model) {
    auto m = vi::load_model(vi::embedded_model_archive());
    if (!m) throw_velk(m.error());
    model = *m;
  }
  auto r = std::make_unique<vi::Runner>(model, vi::RunnerParams{});
  r->set_atten_lim(attenuation_limit_db);
  return r;
}

}  // namespace

void register_vi_testing(py::module_& t) {
  t.def("vi_model_loads", [] { return vi::model_load_count(); });
  t.def("vi_latency", [] { return vi::Runner::kLatencySamples; });
  // Runs a fresh runner hop by hop over mono 48 kHz samples (the length is cut
  // to whole hops); returns the output samples and the local SNR per hop.
  t.def(
      "vi_run",
      [](py::handle samples, float attenuation_limit_db) {
        std::vector<float> scratch;
        FloatInput input(samples, scratch, "samples");
        auto runner = hook_runner(attenuation_limit_db);
        const std::size_t hop = runner->hop_size();
        const std::size_t hops = input.samples().size() / hop;
        std::vector<float> out(hops * hop);
        std::vector<float> lsnr(hops);
        {
          py::gil_scoped_release nogil;
          for (std::size_t i = 0; i < hops; ++i) {
            auto r = runner->process(input.samples().subspan(i * hop, hop), std::span<float>(out).subspan(i * hop, hop));
            if (!r) throw VelkErrorException(r.error());
            lsnr[i] = *r;
          }
        }
        return py::make_tuple(py::cast(out), py::cast(lsnr));
      },
      py::arg("samples"), py::arg("attenuation_limit_db") = 100.0f);
  // Runs interleaved stereo samples (whole 1920-sample blocks) through a
  // pipeline, block by block; returns what comes out (absent blocks as zeros),
  // with `flags`: a tuple (samples, flags), one flag per block: 0 absent,
  // 1 present, 2 present and marked silent.
  t.def(
      "pipeline_process",
      [](py::object pipeline, py::handle samples, bool flags) -> py::object {
        auto& p = pipeline.cast<PyPipeline&>();
        std::vector<float> scratch;
        FloatInput input(samples, scratch, "samples");
        const std::size_t blocks = input.samples().size() / audio::kBlockSamples;
        std::vector<float> out(blocks * audio::kBlockSamples, 0.0f);
        std::vector<int> kinds(blocks, 0);
        for (std::size_t b = 0; b < blocks; ++b) {
          audio::Block block;
          std::copy_n(input.samples().data() + b * audio::kBlockSamples, audio::kBlockSamples, block.data());
          auto r = p.pipeline->process(std::optional<audio::Block>(std::move(block)));
          auto res = unwrap_pipeline(std::move(r));
          if (res) {
            std::copy_n(res->data(), audio::kBlockSamples, out.data() + b * audio::kBlockSamples);
            kinds[b] = res->silent ? 2 : 1;
          }
        }
        if (flags) return py::make_tuple(py::cast(out), py::cast(kinds));
        return py::cast(out);
      },
      py::arg("pipeline"), py::arg("samples"), py::arg("flags") = false);
  // The next model call (or reset) of a voice isolation effect fails with `error`.
  t.def(
      "vi_inject_failure",
      [](py::object pipeline, audio::EffectId id, std::string error, bool on_reset) {
        auto& p = pipeline.cast<PyPipeline&>();
        unwrap_pipeline(p.pipeline->update_effect_as<audio::VoiceIsolationProcessor>(
            id, [&](audio::VoiceIsolationProcessor& vi) -> audio::PipelineResult<void> {
              if (on_reset)
                vi.inject_reset_failure(error);
              else
                vi.inject_failure(error);
              return {};
            }));
      },
      py::arg("pipeline"), py::arg("effect_id"), py::arg("error"), py::arg("on_reset") = false);
}
#endif

}  // namespace velk::python
