// Arrays of the compiled-in models: `model_data` is the RNNoise reference
// model, defined in a source generated at build time (scripts/gen-vad-model);
// `trained_model_data` is the default model, written by scripts/train-vad-model
// into src/vad/trained_model_data.cpp.
#pragma once

#include <cstdint>

// The arrays of one model, in blob order: X(name, size).
#define VELK_VAD_MODEL_ARRAYS(X)       \
  X(input_dense_weights, 1008)         \
  X(input_dense_bias, 24)              \
  X(vad_gru_weights, 1728)             \
  X(vad_gru_recurrent_weights, 1728)   \
  X(vad_gru_bias, 72)                  \
  X(vad_output_weights, 24)            \
  X(vad_output_bias, 1)

#define VELK_VAD_DECLARE_ARRAY(name, size) extern const std::int8_t name[size];

namespace velk::vad::model_data {
VELK_VAD_MODEL_ARRAYS(VELK_VAD_DECLARE_ARRAY)
}  // namespace velk::vad::model_data

namespace velk::vad::trained_model_data {
VELK_VAD_MODEL_ARRAYS(VELK_VAD_DECLARE_ARRAY)
}  // namespace velk::vad::trained_model_data

#undef VELK_VAD_DECLARE_ARRAY
