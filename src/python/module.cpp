// The velk_voice extension module: registers the exception type, the classes
// and the version, in this order.
#include "python/bindings.hpp"
#include "python/common.hpp"

#ifndef VELK_VERSION
#define VELK_VERSION "2.0.0"
#endif

namespace py = pybind11;
using namespace velk::python;

PYBIND11_MODULE(velk_voice, m) {
  m.doc() = "velk_voice: real-time voice rooms over QUIC, HTTP/3 and WebTransport";
  install_error_translators();
  register_bridge_types(m);

  m.add_object("VelkError", velk_error_type());
  register_connection_pool(m);
  register_room(m);
  register_connection_stats(m);
  register_datagram(m);
  register_datagram_stream(m);
  register_rpc_stream(m);
  register_socket(m);
  register_socket_info(m);
  register_socket_message(m);
  register_socket_stream(m);
  register_socket_type(m);
  register_encoder(m);
  register_decoder(m);
  register_encoder_config(m);
  register_decoder_config(m);
  register_position(m);
  register_pipeline(m);
  register_vad_config(m);
  register_vad_sensitivity(m);
  register_apm_config(m);
  register_noise_suppression_level(m);
  register_gain_controller_version(m);
  register_vi_config(m);
  register_effect_type(m);
  register_token_generator(m);
  register_cipher(m);
  register_crypto_peer_status(m);
  m.attr("__version__") = VELK_VERSION;

#ifdef VELK_TEST_HOOKS
  register_testing(m);
#endif
  seal_constructors();
  start_log_pump(m);
}
