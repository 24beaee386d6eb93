// VelkAudioDecoderConfig, VelkDecoder and VelkPosition.
#include "audio/decoder.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/pipeline.hpp"
#include "python/voice.hpp"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <optional>
#include <vector>

namespace velk::python {

namespace {

constexpr const char* kInvalidChannel = "invalid channel; must be in range 0..=63";

struct PyDecoderConfig {
  std::uint32_t sample_rate = 48000;
  bool stereo = false;
};

struct PyPosition {
  float x = 0, y = 0, z = 0;
  std::uint8_t channel = 0;

  static PyPosition from(const protocol::Position& p) {
    return PyPosition{p.x.to_f32(), p.y.to_f32(), p.z.to_f32(), p.channel.value()};
  }
  std::string repr() const { return fmt::format("VelkPosition(channel={}, x={}, y={}, z={})", channel, x, y, z); }
};

class PyDecoder {
 public:
  explicit PyDecoder(const PyDecoderConfig& config) : bound_("VelkDecoder") {
    auto created = audio::Decoder::create(config.sample_rate, config.stereo);
    if (!created) throw_velk(created.error().message());
    decoder_.emplace(std::move(created).value());
  }

  bool push(const py::bytes& datagram) {
    bound_.check();
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(datagram.ptr(), &data, &len) != 0) throw py::error_already_set();
    auto r = decoder_->push(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)));
    if (!r) throw_velk(r.error().message());
    return *r;
  }

  py::tuple pop(std::size_t num_samples) {
    bound_.check();
    // Ten seconds of audio per call at most: the count is the caller's, the memory is ours.
    const std::size_t limit = std::size_t{decoder_->sample_rate()} * (decoder_->stereo() ? 2 : 1) * 10;
    if (num_samples > limit)
      throw py::value_error("argument 'num_samples': at most " + std::to_string(limit) +
                            " samples (10 s of audio) per call");
    scratch_.assign(num_samples, 0.0f);
    auto r = decoder_->pop(std::span<float>(scratch_.data(), scratch_.size()));
    if (!r) throw_velk(r.error().message());
    py::list out(num_samples);
    for (std::size_t i = 0; i < num_samples; ++i) {
      PyObject* f = PyFloat_FromDouble(scratch_[i]);
      if (f == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return py::make_tuple(std::move(out), *r);
  }

  bool pop_into(py::handle buffer) {
    bound_.check();
    FloatOutput out(buffer, "out");
    auto r = decoder_->pop(out.samples());
    if (!r) throw_velk(r.error().message());
    return *r;
  }

  std::optional<PyPosition> position(std::uint8_t channel) {
    bound_.check();
    if (channel > 63) throw_velk(kInvalidChannel);
    for (const auto& p : decoder_->positions()) {
      if (p.channel.value() == channel) return PyPosition::from(p);
    }
    return std::nullopt;
  }

  py::list positions() {
    bound_.check();
    py::list out;
    for (const auto& p : decoder_->positions()) out.append(py::cast(PyPosition::from(p)));
    return out;
  }

  py::object dump() {
    bound_.check();
    return from_json(decoder_->dump());
  }

  std::uint32_t sample_rate() {
    bound_.check();
    return decoder_->sample_rate();
  }
  bool stereo() {
    bound_.check();
    return decoder_->stereo();
  }
  std::uint32_t peer_id() {
    bound_.check();
    return decoder_->peer_id();
  }
  std::uint32_t ssrc_id() {
    bound_.check();
    return decoder_->ssrc_id();
  }
  bool is_silent() {
    bound_.check();
    return decoder_->is_silent();
  }
  std::uint64_t active_channels() {
    bound_.check();
    return decoder_->active_channels();
  }
  py::object pipeline() {
    bound_.check();
    return make_py_pipeline(decoder_->pipeline());
  }

 private:
  ThreadBound bound_;
  std::optional<audio::Decoder> decoder_;
  std::vector<float> scratch_;
};

}  // namespace

void register_decoder(py::module_& m) {
  py::class_<PyDecoder>(m, "VelkDecoder")
      .def(py::init<const PyDecoderConfig&>(), py::arg("config"))
      .def("push", &PyDecoder::push, py::arg("datagram"))
      .def("pop", &PyDecoder::pop, py::arg("num_samples"))
      .def("pop_into", &PyDecoder::pop_into, py::arg("out"),
           "Fills a writable float32 buffer (numpy array, array('f')) completely and returns is_silent.")
      .def("position", &PyDecoder::position, py::arg("channel"))
      .def("dump", &PyDecoder::dump)
      .def_property_readonly("sample_rate", &PyDecoder::sample_rate)
      .def_property_readonly("stereo", &PyDecoder::stereo)
      .def_property_readonly("peer_id", &PyDecoder::peer_id)
      .def_property_readonly("ssrc_id", &PyDecoder::ssrc_id)
      .def_property_readonly("is_silent", &PyDecoder::is_silent)
      .def_property_readonly("active_channels", &PyDecoder::active_channels)
      .def_property_readonly("positions", &PyDecoder::positions)
      .def_property_readonly("pipeline", &PyDecoder::pipeline);
}

void register_decoder_config(py::module_& m) {
  py::class_<PyDecoderConfig>(m, "VelkAudioDecoderConfig")
      .def(py::init([](std::uint32_t sample_rate, bool stereo) { return PyDecoderConfig{sample_rate, stereo}; }),
           py::arg("sample_rate") = 48000, py::arg("stereo") = false)
      .def_readwrite("sample_rate", &PyDecoderConfig::sample_rate)
      .def_readwrite("stereo", &PyDecoderConfig::stereo);
}

void register_position(py::module_& m) {
  py::class_<PyPosition>(m, "VelkPosition")
      .def_readonly("x", &PyPosition::x)
      .def_readonly("y", &PyPosition::y)
      .def_readonly("z", &PyPosition::z)
      .def_readonly("channel", &PyPosition::channel)
      .def("__repr__", &PyPosition::repr)
      .def("__str__", &PyPosition::repr);
}

}  // namespace velk::python
