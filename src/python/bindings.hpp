// Registration functions of the module's attributes, one per attribute, in
// the order the module registers them (see module.cpp). Each is defined in the
// file of its class family.
#pragma once

#include <pybind11/pybind11.h>

namespace velk::python {

namespace py = pybind11;

void register_connection_pool(py::module_& m);          // rooms.cpp
void register_room(py::module_& m);                     // rooms.cpp
void register_connection_stats(py::module_& m);         // rooms.cpp
void register_datagram(py::module_& m);                 // events.cpp
void register_datagram_stream(py::module_& m);          // events.cpp
void register_rpc_stream(py::module_& m);               // events.cpp
void register_socket(py::module_& m);                   // sockets.cpp
void register_socket_info(py::module_& m);              // sockets.cpp
void register_socket_message(py::module_& m);           // sockets.cpp
void register_socket_stream(py::module_& m);            // sockets.cpp
void register_socket_type(py::module_& m);              // sockets.cpp
void register_encoder(py::module_& m);                  // encoder.cpp
void register_decoder(py::module_& m);                  // decoder.cpp
void register_encoder_config(py::module_& m);           // encoder.cpp
void register_decoder_config(py::module_& m);           // decoder.cpp
void register_position(py::module_& m);                 // decoder.cpp
void register_pipeline(py::module_& m);                 // pipeline.cpp
void register_vad_config(py::module_& m);               // vad.cpp
void register_vad_sensitivity(py::module_& m);          // vad.cpp
void register_apm_config(py::module_& m);               // apm.cpp
void register_noise_suppression_level(py::module_& m);  // apm.cpp
void register_gain_controller_version(py::module_& m);  // apm.cpp
void register_vi_config(py::module_& m);                // vi.cpp
void register_effect_type(py::module_& m);              // pipeline.cpp
void register_token_generator(py::module_& m);          // token.cpp
void register_cipher(py::module_& m);                   // cipher.cpp
void register_crypto_peer_status(py::module_& m);       // cipher.cpp

#ifdef VELK_TEST_HOOKS
// Test-only helpers (built with VELK_TESTS), published as `_testing` after every public attribute.
void register_testing(py::module_& m);
void register_vi_testing(py::module_& t);  // vi.cpp
#endif

}  // namespace velk::python
