// Model files with the real published tensor names and shapes and small random
// weights, of the kinds the example program write_random_model offers: sd1,
// sdxl, photomaker, controlnet-sd1, esrgan and taesd. The names and shapes come
// from the library's own networks (their parameter tensors, created without
// data); the weights are streamed to disk one tensor at a time, the same bytes
// for the same seed on any machine and with any thread count.
//
// Norm scales are 1, norm shifts 0, every other value about N(0, 0.02)
// (ESRGAN and TAESD, which have no norms: N(0, 1 / fan-in)). Floating-point
// tensors are stored all F16 (or all F32); for a quantized type, those the
// library's weight-type rule converts are quantized and the rest stay F16.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace dn_test {

struct RandomModelInfo {
    size_t tensors = 0;
    uint64_t bytes = 0;  // of tensor data
};

bool is_random_model_kind(const std::string& kind);

// Writes the model file of `kind` to `path`: GGUF when the path ends in
// ".gguf", else safetensors (F16 and F32 only). What goes wrong is printed on
// stderr; the file may then be left incomplete.
bool write_random_model(const std::string& kind, const std::string& path, ggml_type wtype, uint64_t seed,
                        RandomModelInfo* info = nullptr);

}  // namespace dn_test
