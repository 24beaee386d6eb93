// Arrays of the compiled-in models: `model_data` is the RNNoise reference
// model, defined in a source generated at build time (scripts/gen-vad-model);
// `trained_model_data` is the default model, written by scripts/train-vad-model
// into src/vad/trained_model_data.cpp together with its GRU width.
#pragma once

#include <cstdint>

// The arrays of one model with a GRU of G neurons, in blob order: X(name, size).
#define VELK_VAD_MODEL_ARRAYS(X, G)          \
  X(input_dense_weights, 42 * 24)            \
  X(input_dense_bias, 24)                    \
  X(vad_gru_weights, 24 * 3 * (G))           \
  X(vad_gru_recurrent_weights, (G) * 3 * (G)) \
  X(vad_gru_bias, 3 * (G))                   \
  X(vad_output_weights, (G))                 \
  X(vad_output_bias, 1)

#define VELK_VAD_DECLARE_ARRAY(name, size) extern const std::int8_t name[];

namespace velk::vad::model_data {
VELK_VAD_MODEL_ARRAYS(VELK_VAD_DECLARE_ARRAY, 24)
}  // namespace velk::vad::model_data

namespace velk::vad::trained_model_data {
extern const int vad_gru_size;
VELK_VAD_MODEL_ARRAYS(VELK_VAD_DECLARE_ARRAY, vad_gru_size)
}  // namespace velk::vad::trained_model_data

#undef VELK_VAD_DECLARE_ARRAY
