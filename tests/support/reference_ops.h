// Naive reference computations for network tests: plain loops over planar
// float tensors in ggml's layout, written independently of the code under
// test. Also helpers to fill and read the parameter tensors of a runner.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ref {

// A planar tensor [w, h, c, n] (ggml order: w fastest).
struct Tensor {
    int64_t w = 0, h = 0, c = 0, n = 0;
    std::vector<float> d;

    Tensor() = default;
    Tensor(int64_t w, int64_t h, int64_t c, int64_t n, float value = 0.0f)
        : w(w), h(h), c(c), n(n), d((size_t)(w * h * c * n), value) {}

    float& at(int64_t x, int64_t y, int64_t ch, int64_t b) { return d[(size_t)(((b * c + ch) * h + y) * w + x)]; }
    float at(int64_t x, int64_t y, int64_t ch, int64_t b) const {
        return d[(size_t)(((b * c + ch) * h + y) * w + x)];
    }
    size_t size() const { return d.size(); }
};

// Weights [kw, kh, in, out] as ggml stores a conv kernel (the PyTorch OIHW
// order read backwards), bias [out] (may be empty).
// Padding: left, right, top, bottom zeros; stride on both axes.
Tensor conv2d(const Tensor& x, const std::vector<float>& weight, const std::vector<float>& bias, int64_t out_c,
              int kw, int kh, int stride = 1, int pad_l = 0, int pad_r = 0, int pad_t = 0, int pad_b = 0);

// Group normalisation per batch entry over (w, h, c / groups), then
// per-channel gamma and beta.
Tensor group_norm(const Tensor& x, int groups, float eps, const std::vector<float>& gamma,
                  const std::vector<float>& beta);

Tensor silu(Tensor x);
Tensor leaky_relu(Tensor x, float slope);
Tensor add(Tensor a, const Tensor& b);
Tensor scale(Tensor a, float s);
Tensor upsample_nearest(const Tensor& x, int factor);
Tensor concat_channels(const Tensor& a, const Tensor& b);

// Single-head attention over the pixels of each image: q, k, v [w, h, c, n].
Tensor pixel_attention(const Tensor& q, const Tensor& k, const Tensor& v);

// Maximum absolute difference, and the same relative to the largest |b|.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);
float max_rel_diff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace ref

// The values of a tensor with data (host memory or a backend buffer) as
// floats; F32 and F16 only.
std::vector<float> tensor_values(const ggml_tensor* t);

// Sets a tensor with data (host or backend buffer) from floats, converting
// to F16 when it is F16.
void set_tensor_values(ggml_tensor* t, const std::vector<float>& values);

// Fills every tensor of the map with deterministic random values: weights of
// rank >= 2 ~ U(-a, a) with a = gain * sqrt(3 / fan_in) (fan_in = all
// dimensions but the last), "bias" ~ U(-0.1, 0.1), norm weights 1 +
// U(-0.1, 0.1), norm biases U(-0.1, 0.1), other rank-1 tensors U(-0.5, 0.5).
void fill_random_params(std::map<std::string, ggml_tensor*>& tensors, uint64_t seed, float gain = 1.0f);

// Deterministic uniform samples in [lo, hi).
std::vector<float> random_values(size_t n, uint64_t seed, float lo = -1.0f, float hi = 1.0f);
