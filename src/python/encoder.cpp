// VelkAudioEncoderConfig and VelkEncoder.
#include "audio/encoder.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/pipeline.hpp"
#include "python/voice.hpp"

#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace velk::python {

namespace {

// The bitrates a config gets when none is given (see the README on the voice budget).
constexpr std::uint32_t kVoiceBitrate = audio::kDefaultMonoBitrate;
constexpr std::uint32_t kStereoBitrate = 128000;

struct PyEncoderConfig {
  std::uint32_t sample_rate = 48000;
  bool stereo = false;
  bool application_voip = true;
  std::uint32_t bitrate_bps = kVoiceBitrate;
  std::uint32_t packet_loss_perc = 15;
  std::uint64_t position_update_interval_ms = 0;
};

constexpr const char* kInvalidChannel = "invalid channel; must be in range 0..=63";

class PyEncoder {
 public:
  PyEncoder(const PyEncoderConfig& config, std::uint32_t peer_id) : bound_("VelkEncoder") {
    audio::EncoderConfig c;
    if (config.position_update_interval_ms != 0) {
      c.position_update_interval = std::chrono::milliseconds(config.position_update_interval_ms);
    }
    c.sample_rate = config.sample_rate;
    c.bitrate = config.bitrate_bps;
    c.packet_loss_perc = config.packet_loss_perc;
    c.stereo = config.stereo;
    c.application_voip = config.application_voip;
    auto created = audio::Encoder::create(peer_id, c);
    if (!created) throw_velk(created.error().message());
    encoder_.emplace(std::move(created).value());
    out_ = std::make_unique<std::array<std::uint8_t, 2048>>();
  }

  void push(py::handle samples) {
    bound_.check();
    FloatInput input(samples, scratch_, "samples");
    encoder_->push(input.samples());
  }

  py::object pop() {
    bound_.check();
    auto r = encoder_->pop(std::span<std::uint8_t>(out_->data(), out_->size()));
    if (!r) throw_velk(r.error().message());
    if (!r->has_value()) return py::none();
    bool silent = encoder_->is_silent();
    bool changed = silent != last_silent_;
    last_silent_ = silent;
    py::bytes data(reinterpret_cast<const char*>(out_->data()), **r);
    return py::make_tuple(std::move(data), changed, silent);
  }

  void set_position(float x, float y, float z, std::uint8_t channel) {
    bound_.check();
    if (channel > 63) throw_velk(kInvalidChannel);
    auto p = protocol::Position::create(protocol::Channel::unchecked(channel), x, y, z);
    if (!p) throw_velk(p.error().message());
    if (auto r = encoder_->set_position(*p); !r) throw_velk(r.error().message());
  }

  void clear_position(std::uint8_t channel) {
    bound_.check();
    if (channel > 63) throw_velk(kInvalidChannel);
    encoder_->clear_position(channel);
  }

  py::object dump() {
    bound_.check();
    return from_json(encoder_->dump());
  }

  std::uint32_t observe_path_loss(py::object udp_tx_datagrams, py::object udp_tx_loss) {
    bound_.check();
    const auto sent = cast_arg<std::uint64_t>(udp_tx_datagrams, "udp_tx_datagrams");
    const auto loss = cast_arg<double>(udp_tx_loss, "udp_tx_loss");
    if (!std::isfinite(loss) || loss < 0.0 || loss > 100.0)
      throw_velk("invalid udp_tx_loss; must be a percentage in 0..=100");
    const auto lost = static_cast<std::uint64_t>(std::llround(loss / 100.0 * static_cast<double>(sent)));
    auto r = encoder_->observe_path_loss(sent, lost);
    if (!r) throw_velk(r.error().message());
    return *r;
  }

  std::uint32_t packet_loss_perc() {
    bound_.check();
    return encoder_->packet_loss_perc();
  }
  void pin_packet_loss(std::optional<std::uint32_t> perc) {
    bound_.check();
    if (perc && *perc > 100) throw_velk("invalid packet_loss_perc; must be in range 0..=100");
    if (auto r = encoder_->pin_packet_loss(perc); !r) throw_velk(r.error().message());
  }
  bool packet_loss_pinned() {
    bound_.check();
    return encoder_->packet_loss_pinned();
  }

  void pin_redundancy(py::object on) {
    bound_.check();
    if (!on.is_none() && !PyBool_Check(on.ptr())) throw py::type_error("on must be True, False or None");
    std::optional<bool> value;
    if (!on.is_none()) value = on.ptr() == Py_True;
    if (auto r = encoder_->pin_redundancy(value); !r) throw_velk(r.error().message());
  }
  bool redundancy() {
    bound_.check();
    return encoder_->redundancy();
  }
  bool redundancy_pinned() {
    bound_.check();
    return encoder_->redundancy_pinned();
  }

  std::uint32_t sample_rate() {
    bound_.check();
    return encoder_->sample_rate();
  }
  bool stereo() {
    bound_.check();
    return encoder_->stereo();
  }
  bool is_silent() {
    bound_.check();
    return encoder_->is_silent();
  }
  py::object pipeline() {
    bound_.check();
    return make_py_pipeline(encoder_->pipeline());
  }

 private:
  ThreadBound bound_;
  std::optional<audio::Encoder> encoder_;
  std::unique_ptr<std::array<std::uint8_t, 2048>> out_;
  std::vector<float> scratch_;
  bool last_silent_ = true;

  template <class T>
  static T cast_arg(const py::object& value, const char* name) {
    if (PyBool_Check(value.ptr()) || (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())))
      throw py::type_error(std::string(name) + " must be a number");
    if constexpr (std::is_integral_v<T>) {
      if (!PyLong_Check(value.ptr())) throw py::type_error(std::string(name) + " must be an integer");
      try {
        return value.cast<T>();
      } catch (const py::cast_error&) {
        throw_velk(std::string("invalid ") + name + "; must be a non-negative integer");
      }
    } else {
      return value.cast<T>();
    }
  }
};

}  // namespace

void register_encoder(py::module_& m) {
  py::class_<PyEncoder>(m, "VelkEncoder")
      .def(py::init<const PyEncoderConfig&, std::uint32_t>(), py::arg("config"), py::arg("peer_id") = 0)
      .def("push", &PyEncoder::push, py::arg("samples"),
           "Queues PCM: a sequence of floats, or any object exposing a float32 buffer (numpy array, array('f')).")
      .def("pop", &PyEncoder::pop)
      .def("set_position", &PyEncoder::set_position, py::arg("x"), py::arg("y"), py::arg("z"),
           py::arg("channel") = 0)
      .def("clear_position", &PyEncoder::clear_position, py::arg("channel"))
      .def("dump", &PyEncoder::dump)
      .def("observe_path_loss", &PyEncoder::observe_path_loss, py::arg("udp_tx_datagrams"), py::arg("udp_tx_loss"),
           "Feeds the sender's path statistics (a room's stats.udp_tx_datagrams and stats.udp_tx_loss, both "
           "cumulative) to the expected loss and returns the expected loss now in force.")
      .def("pin_packet_loss", &PyEncoder::pin_packet_loss, py::arg("perc"),
           "Pins the expected loss to perc (0..=100), or with None lets it follow observe_path_loss again.")
      .def_property_readonly("packet_loss_perc", &PyEncoder::packet_loss_perc,
                             "The expected loss in percent: what Opus tunes its in-band FEC for, and what "
                             "turns redundancy on and off when it follows it.")
      .def_property_readonly("packet_loss_pinned", &PyEncoder::packet_loss_pinned)
      .def("pin_redundancy", &PyEncoder::pin_redundancy, py::arg("on"),
           "Pins redundancy on (True) or off (False), or with None lets it follow the expected loss again "
           "(the default).")
      .def_property_readonly("redundancy", &PyEncoder::redundancy,
                             "Whether every voice datagram is sent a second time, 40 ms after the original.")
      .def_property_readonly("redundancy_pinned", &PyEncoder::redundancy_pinned)
      .def_property_readonly("sample_rate", &PyEncoder::sample_rate)
      .def_property_readonly("stereo", &PyEncoder::stereo)
      .def_property_readonly("is_silent", &PyEncoder::is_silent)
      .def_property_readonly("pipeline", &PyEncoder::pipeline);
}

void register_encoder_config(py::module_& m) {
  py::class_<PyEncoderConfig>(m, "VelkAudioEncoderConfig")
      .def(py::init([](std::uint32_t sample_rate, bool stereo, bool application_voip,
                       std::optional<std::uint32_t> bitrate_bps, std::uint32_t packet_loss_perc,
                       std::uint64_t position_update_interval_ms) {
             PyEncoderConfig c;
             c.sample_rate = sample_rate;
             c.stereo = stereo;
             c.application_voip = application_voip;
             c.bitrate_bps = bitrate_bps ? *bitrate_bps : (stereo ? kStereoBitrate : kVoiceBitrate);
             c.packet_loss_perc = packet_loss_perc;
             c.position_update_interval_ms = position_update_interval_ms;
             return c;
           }),
           py::arg("sample_rate") = 48000, py::arg("stereo") = false, py::arg("application_voip") = true,
           py::arg("bitrate_bps") = py::none(), py::arg("packet_loss_perc") = 15,
           py::arg("position_update_interval_ms") = 0)
      .def_static("voice_mono",
                  [](std::uint32_t sample_rate) {
                    PyEncoderConfig c;
                    c.sample_rate = sample_rate;
                    return c;
                  },
                  py::arg("sample_rate"))
      .def_static("music_stereo",
                  [](std::uint32_t sample_rate) {
                    PyEncoderConfig c;
                    c.sample_rate = sample_rate;
                    c.stereo = true;
                    c.application_voip = false;
                    c.bitrate_bps = kStereoBitrate;
                    return c;
                  },
                  py::arg("sample_rate"))
      .def_readwrite("sample_rate", &PyEncoderConfig::sample_rate)
      .def_readwrite("stereo", &PyEncoderConfig::stereo)
      .def_readwrite("application_voip", &PyEncoderConfig::application_voip)
      .def_readwrite("bitrate_bps", &PyEncoderConfig::bitrate_bps)
      .def_readwrite("packet_loss_perc", &PyEncoderConfig::packet_loss_perc)
      .def_readwrite("position_update_interval_ms", &PyEncoderConfig::position_update_interval_ms);
}

}  // namespace velk::python
