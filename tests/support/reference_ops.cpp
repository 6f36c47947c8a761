/*
 * Computes network operations with plain loops over planar float tensors, so that tests can
 * compare a network's output with an independent result. Each operation returns a new Tensor and
 * leaves its inputs unchanged, so calls can be chained in a network's own order. The helpers after
 * the namespace connect this to ggml: fill_random_params draws weights with random_values and
 * stores them through set_tensor_values, and tensor_values reads a tensor back as floats. The
 * max_*_diff functions then reduce two such float vectors to a single error figure.
 */
#include "support/reference_ops.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ref {

Tensor conv2d(const Tensor& x, const std::vector<float>& weight, const std::vector<float>& bias, int64_t out_c,
              int kw, int kh, int stride, int pad_l, int pad_r, int pad_t, int pad_b) {
    const int64_t in_c = x.c;
    // Integer division drops a last partial step: width 5 with padding 1 and 1, kernel 3 and
    // stride 2 gives (5 + 2 - 3) / 2 + 1 = 3 columns.
    const int64_t ow   = (x.w + pad_l + pad_r - kw) / stride + 1;
    const int64_t oh   = (x.h + pad_t + pad_b - kh) / stride + 1;
    Tensor y(ow, oh, out_c, x.n);
    for (int64_t b = 0; b < x.n; b++) {
        for (int64_t o = 0; o < out_c; o++) {
            const float bv = bias.empty() ? 0.0f : bias[(size_t)o];
            for (int64_t oy = 0; oy < oh; oy++) {
                for (int64_t ox = 0; ox < ow; ox++) {
                    // Sums in double so that rounding in the reference stays well below that of
                    // the float code it is compared with.
                    double acc = bv;
                    for (int64_t i = 0; i < in_c; i++) {
                        for (int ky = 0; ky < kh; ky++) {
                            const int64_t iy = oy * stride + ky - pad_t;
                            // Skipping a position outside the image has the same effect as reading
                            // a zero there, which is how the padding is applied without building a
                            // padded copy.
                            if (iy < 0 || iy >= x.h) {
                                continue;
                            }
                            for (int kx = 0; kx < kw; kx++) {
                                const int64_t ix = ox * stride + kx - pad_l;
                                if (ix < 0 || ix >= x.w) {
                                    continue;
                                }
                                // The kernel is not flipped (cross-correlation, as in neural
                                // network libraries). The weight index runs kx fastest, then ky,
                                // input channel and output channel.
                                acc += (double)weight[(size_t)(((o * in_c + i) * kh + ky) * kw + kx)] *
                                       x.at(ix, iy, i, b);
                            }
                        }
                    }
                    y.at(ox, oy, o, b) = (float)acc;
                }
            }
        }
    }
    return y;
}

Tensor group_norm(const Tensor& x, int groups, float eps, const std::vector<float>& gamma,
                  const std::vector<float>& beta) {
    Tensor y(x.w, x.h, x.c, x.n);
    // The channel count must be a multiple of groups; gamma and beta are indexed by absolute
    // channel, so each needs x.c entries.
    const int64_t per   = x.c / groups;
    const int64_t plane = x.w * x.h;
    for (int64_t b = 0; b < x.n; b++) {
        for (int g = 0; g < groups; g++) {
            double sum = 0, sq = 0;
            for (int64_t ch = g * per; ch < (g + 1) * per; ch++) {
                const float* p = &x.d[(size_t)((b * x.c + ch) * plane)];
                for (int64_t i = 0; i < plane; i++) {
                    sum += p[i];
                }
            }
            const double cnt  = (double)(per * plane);
            const double mean = sum / cnt;
            // A second pass is needed because the squared deviations depend on the finished mean
            // of the whole group.
            for (int64_t ch = g * per; ch < (g + 1) * per; ch++) {
                const float* p = &x.d[(size_t)((b * x.c + ch) * plane)];
                for (int64_t i = 0; i < plane; i++) {
                    sq += (p[i] - mean) * (p[i] - mean);
                }
            }
            // The variance divides by the full count, not count - 1, and eps is added inside the
            // square root, so a constant group does not divide by zero when eps is positive.
            const double inv = 1.0 / std::sqrt(sq / cnt + eps);
            for (int64_t ch = g * per; ch < (g + 1) * per; ch++) {
                const float* p = &x.d[(size_t)((b * x.c + ch) * plane)];
                float* q       = &y.d[(size_t)((b * x.c + ch) * plane)];
                for (int64_t i = 0; i < plane; i++) {
                    q[i] = (float)((p[i] - mean) * inv * gamma[(size_t)ch] + beta[(size_t)ch]);
                }
            }
        }
    }
    return y;
}

Tensor silu(Tensor x) {
    for (float& v : x.d) {
        // Equals v * sigmoid(v). For a very negative v such as -100 the exponential overflows to
        // infinity and the quotient becomes -0, which is the right limit.
        v = v / (1.0f + std::exp(-v));
    }
    return x;
}

Tensor leaky_relu(Tensor x, float slope) {
    for (float& v : x.d) {
        v = v > 0 ? v : v * slope;
    }
    return x;
}

// Adds element by element without broadcasting, so b must have the same shape as a.
Tensor add(Tensor a, const Tensor& b) {
    for (size_t i = 0; i < a.d.size(); i++) {
        a.d[i] += b.d[i];
    }
    return a;
}

Tensor scale(Tensor a, float s) {
    for (float& v : a.d) {
        v *= s;
    }
    return a;
}

Tensor upsample_nearest(const Tensor& x, int f) {
    Tensor y(x.w * f, x.h * f, x.c, x.n);
    // Integer division maps each f by f block of output to one input pixel: with f = 2, columns 0
    // and 1 read column 0, and 2 and 3 read column 1.
    for (int64_t b = 0; b < x.n; b++)
        for (int64_t ch = 0; ch < x.c; ch++)
            for (int64_t yy = 0; yy < y.h; yy++)
                for (int64_t xx = 0; xx < y.w; xx++) y.at(xx, yy, ch, b) = x.at(xx / f, yy / f, ch, b);
    return y;
}

// Puts the channels of a first, then those of b: with a.c = 2, output channel 3 is b's channel 1.
// Width, height and batch count come from a, so b must match them.
Tensor concat_channels(const Tensor& a, const Tensor& b) {
    Tensor y(a.w, a.h, a.c + b.c, a.n);
    for (int64_t n = 0; n < a.n; n++) {
        for (int64_t ch = 0; ch < y.c; ch++) {
            for (int64_t yy = 0; yy < a.h; yy++) {
                for (int64_t xx = 0; xx < a.w; xx++) {
                    y.at(xx, yy, ch, n) = ch < a.c ? a.at(xx, yy, ch, n) : b.at(xx, yy, ch - a.c, n);
                }
            }
        }
    }
    return y;
}

// For each query pixel i, takes a softmax over its scaled dot products with every key pixel j,
// then averages the values with those weights. Offsets into k and v are computed from q's shape,
// so the three must have equal shapes.
Tensor pixel_attention(const Tensor& q, const Tensor& k, const Tensor& v) {
    const int64_t P = q.w * q.h, C = q.c;
    Tensor out(q.w, q.h, C, q.n);
    std::vector<double> s((size_t)P);
    for (int64_t b = 0; b < q.n; b++) {
        for (int64_t i = 0; i < P; i++) {
            double mx = -1e300;
            for (int64_t j = 0; j < P; j++) {
                double dot = 0;
                for (int64_t ch = 0; ch < C; ch++) {
                    dot += (double)q.d[(size_t)((b * C + ch) * P + i)] * k.d[(size_t)((b * C + ch) * P + j)];
                }
                s[(size_t)j] = dot / std::sqrt((double)C);
                mx           = std::max(mx, s[(size_t)j]);
            }
            double sum = 0;
            for (int64_t j = 0; j < P; j++) {
                // Subtracting the maximum leaves the softmax unchanged but makes the largest
                // exponent 0, so exp cannot overflow and, for finite scores, sum is at least 1.
                s[(size_t)j] = std::exp(s[(size_t)j] - mx);
                sum += s[(size_t)j];
            }
            for (int64_t ch = 0; ch < C; ch++) {
                double acc = 0;
                for (int64_t j = 0; j < P; j++) {
                    acc += s[(size_t)j] * v.d[(size_t)((b * C + ch) * P + j)];
                }
                out.d[(size_t)((b * C + ch) * P + i)] = (float)(acc / sum);
            }
        }
    }
    return out;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        float d = std::fabs(a[i] - b[i]);
        if (!(d <= m)) {
            m = d;  // NaN propagates as a failure
        }
    }
    // Vectors of different lengths count as infinitely far apart, so a wrong output shape cannot
    // pass a tolerance check.
    return a.size() == b.size() ? m : INFINITY;
}

float max_rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float mb = 0;
    for (float v : b) {
        mb = std::max(mb, std::fabs(v));
    }
    // The floor of 1e-6 avoids division by zero when b is empty or all zeros. A difference of 0.5
    // against a largest |b| of 2 gives 0.25.
    return max_abs_diff(a, b) / std::max(mb, 1e-6f);
}

}  // namespace ref

// Elements are taken in memory order without looking at strides, so the tensor must be contiguous.
std::vector<float> tensor_values(const ggml_tensor* t) {
    const size_t n = (size_t)ggml_nelements(t);
    std::vector<float> out(n);
    std::vector<uint8_t> raw(ggml_nbytes(t));
    // A tensor in a backend buffer may live in device memory, so its bytes go through the backend
    // call; one without a buffer is read directly from host memory.
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    } else {
        std::memcpy(raw.data(), t->data, raw.size());
    }
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), raw.data(), n * sizeof(float));
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row((const ggml_fp16_t*)raw.data(), out.data(), (int64_t)n);
    }
    return out;
}

// Counterpart of tensor_values: converts into a staging byte buffer first, then stores it by the
// same buffer or host route. values must hold at least as many floats as the tensor has elements.
void set_tensor_values(ggml_tensor* t, const std::vector<float>& values) {
    const size_t n = (size_t)ggml_nelements(t);
    std::vector<uint8_t> raw(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t*)raw.data(), (int64_t)n);
    } else {
        std::memcpy(raw.data(), values.data(), n * sizeof(float));
    }
    if (t->buffer != nullptr) {
        ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
    } else {
        std::memcpy(t->data, raw.data(), raw.size());
    }
}

std::vector<float> random_values(size_t n, uint64_t seed, float lo, float hi) {
    std::vector<float> v(n);
    // Scrambles the seed first, so that nearby seeds do not start from nearby states.
    uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (size_t i = 0; i < n; i++) {
        s ^= s >> 33;
        s *= 0xff51afd7ed558ccdULL;
        s ^= s >> 33;
        s += 0x9e3779b97f4a7c15ULL;
        // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, giving u
        // in [0, 1).
        const double u = (double)(s >> 11) / 9007199254740992.0;
        v[i]           = (float)(lo + (hi - lo) * u);
    }
    return v;
}

void fill_random_params(std::map<std::string, ggml_tensor*>& tensors, uint64_t seed, float gain) {
    uint64_t k = 0;
    // The map iterates in name order and k grows by one per tensor, so each gets its own seed;
    // adding or renaming a tensor can change the values of those sorted after it.
    for (auto& kv : tensors) {
        ggml_tensor* t   = kv.second;
        const size_t n   = (size_t)ggml_nelements(t);
        const bool bias  = kv.first.size() >= 4 && kv.first.compare(kv.first.size() - 4, 4, "bias") == 0;
        const bool rank1 = ggml_n_dims(t) == 1;
        std::vector<float> v;
        // Rank is tested before the name, so a tensor of rank 2 or more takes the fan-in range
        // even if its name ends in "bias".
        if (!rank1) {
            const int64_t fan_in = n / (size_t)t->ne[ggml_n_dims(t) - 1];
            // U(-a, a) has variance a * a / 3, here gain^2 / fan_in, which keeps activations at a
            // similar scale from layer to layer. A [3, 3, 64, 128] kernel has fan_in 576, so a is
            // about 0.072 at gain 1.
            const float a        = gain * std::sqrt(3.0f / (float)fan_in);
            v                    = random_values(n, seed + 7919 * ++k, -a, a);
        } else if (bias) {
            v = random_values(n, seed + 7919 * ++k, -0.1f, 0.1f);
        } else if (kv.first.size() >= 6 && kv.first.compare(kv.first.size() - 6, 6, "weight") == 0) {
            v = random_values(n, seed + 7919 * ++k, 0.9f, 1.1f);
        } else {
            v = random_values(n, seed + 7919 * ++k, -0.5f, 0.5f);
        }
        set_tensor_values(t, v);
    }
}
