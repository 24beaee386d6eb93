// Arrays of the compiled-in models: `model_data` is the RNNoise reference
// model, defined in a source generated at build time (scripts/gen-vad-model);
// `trained_model_data` is the default model, written by scripts/train-vad-model
// into src/vad/trained_model_data.cpp.
#pragma once

#include <cstdint>

namespace velk::vad::model_data {

extern const std::int8_t input_dense_weights[1008];
extern const std::int8_t input_dense_bias[24];
extern const std::int8_t vad_gru_weights[1728];
extern const std::int8_t vad_gru_recurrent_weights[1728];
extern const std::int8_t vad_gru_bias[72];
extern const std::int8_t vad_output_weights[24];
extern const std::int8_t vad_output_bias[1];

}  // namespace velk::vad::model_data

namespace velk::vad::trained_model_data {

extern const std::int8_t input_dense_weights[1008];
extern const std::int8_t input_dense_bias[24];
extern const std::int8_t vad_gru_weights[1728];
extern const std::int8_t vad_gru_recurrent_weights[1728];
extern const std::int8_t vad_gru_bias[72];
extern const std::int8_t vad_output_weights[24];
extern const std::int8_t vad_output_bias[1];

}  // namespace velk::vad::trained_model_data
