// Arrays of the compiled-in default model, defined in a source generated at
// build time (scripts/gen-vad-model) from the RNNoise reference weights.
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
