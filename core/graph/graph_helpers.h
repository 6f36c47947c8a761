// Graph helpers shared by the networks (attention) and host-side helpers
// that read, write, add and fill tensors whose data is in ordinary memory.
#pragma once

#include "ggml.h"
#include "graph/rng.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// "[ne0, ne1, ne2, ne3]": a tensor's extents for log lines.
std::string shape_str(const ggml_tensor* t);

// An F32 tensor with contiguous data in host memory (no buffer, or a host buffer).
bool is_host_f32(const ggml_tensor* t);

// An owned host context of `bytes` for short-lived tensors, freed with the holder. Its memory
// is allocated here, so that a failed allocation leaves `ctx` NULL instead of aborting.
class ScratchContext {
public:
    explicit ScratchContext(size_t bytes);
    ~ScratchContext();
    ScratchContext(const ScratchContext&)            = delete;
    ScratchContext& operator=(const ScratchContext&) = delete;

    ggml_context* ctx = NULL;

private:
    void* memory_ = NULL;
};

// Multi-head attention softmax(k^T q / sqrt(d)) v, with the full score matrix: the route the
// attention entry of graph/attention.h takes only where no fused one applies.
// Without skip_reshape: q [C, Lq, N], k [C, Lk, N], v [C, Lk, N], C = heads * d.
// With skip_reshape the caller has split the heads already:
// q [d, Lq, heads * N], k [d, Lk, heads * N], v [d, heads, Lk, N].
// `mask` is added to the scores [Lk, Lq, heads * N] (broadcast); `causal`
// hides key j from query i when j > i. Result: [heads * d, Lq, N].
ggml_tensor* scaled_dot_attention(ggml_context* ctx,
                                  ggml_tensor* q,
                                  ggml_tensor* k,
                                  ggml_tensor* v,
                                  int64_t n_head,
                                  ggml_tensor* mask = NULL,
                                  bool causal = false,
                                  bool skip_reshape = false);

// Every element gets one standard-normal sample, drawn in one randn call in
// flat element order. The tensor must be F32 or F16 with host data; false
// (and an ERROR line) otherwise.
bool fill_tensor_randn(ggml_tensor* tensor, std::shared_ptr<RNG> rng);

// 256 floats per value: 128 cosines then 128 sines of value * 10000^(-j/128).
// `embedding` must be a host F32 tensor of exactly 256 * values.size() elements.
bool sinusoidal_timestep_embedding(std::vector<float> values, ggml_tensor* embedding);

// a[i] += b[i]: both host F32 tensors of equal element count, else false.
bool add_tensor_inplace(ggml_tensor* a, const ggml_tensor* b);

// Interleaved RGB samples (8-bit divided by 255, or floats unchanged) into a
// host F32 tensor [width, height, 3, ...] (first frame); false on another
// channel count or type.
bool image_to_tensor(const uint8_t* data, ggml_tensor* output);
bool image_f32_to_tensor(const float* data, ggml_tensor* output);

// A malloc'ed interleaved RGB buffer of width * height * 3 bytes from an F32
// tensor [width, height, 3] (or a view of one frame): sample * 255 truncated,
// after clamping to 0..1. NULL on another channel count or type.
uint8_t* tensor_to_image(const ggml_tensor* input);

// Copies src into dst. Same type: src's strides, then dst's byte count.
// Different types: converted through a one-node copy graph. Both must hold
// the same number of elements in host memory; false otherwise.
bool copy_tensor(ggml_tensor* dst, const ggml_tensor* src);

// One F32 element at (x, y, c); reads through the backend when the tensor
// sits in a device buffer. Indices must be inside the tensor.
float read_tensor_f32(const ggml_tensor* tensor, int64_t x, int64_t y = 0, int64_t c = 0);
void write_tensor_f32(ggml_tensor* tensor, int64_t x, int64_t y, int64_t c, float value);

// The first element of an F32 or F16 tensor with data (host or backend buffer).
// False (ERROR line) for another type or a tensor without data.
bool read_tensor_scalar(const ggml_tensor* tensor, float* value);
// Same, returning the value; NaN (with the ERROR line) on failure.
float read_tensor_scalar(const ggml_tensor* tensor);
