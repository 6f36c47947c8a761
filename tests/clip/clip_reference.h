// Naive CLIP transformer maths for the encoder tests, written from the
// published architecture with plain loops, and helpers that fill a runner's
// parameters with random values and keep a host copy of them.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace clipref {

// Host copy of every parameter, as floats after rounding to the tensor's type.
using Params = std::map<std::string, std::vector<float>>;

// Fills every tensor of `tensors` (data allocated) with random normal values
// of standard deviation `stddev` (LayerNorm weights around 1) and returns
// the values as stored. Only F32 and F16 tensors are filled as floats; other
// types get quantized copies of the same values, read back dequantized.
inline Params fill_random(const std::map<std::string, ggml_tensor*>& tensors, uint32_t seed, float stddev = 0.2f) {
    Params out;
    std::mt19937 rng(seed);
    for (const auto& kv : tensors) {
        ggml_tensor* t = kv.second;
        int64_t n      = ggml_nelements(t);
        std::normal_distribution<float> nd(0.0f, stddev);
        std::vector<float> v((size_t)n);
        bool is_norm_weight = kv.first.find("layer_norm") != std::string::npos ||
                              kv.first.find("layernorm") != std::string::npos;
        bool is_weight = kv.first.size() >= 6 && kv.first.compare(kv.first.size() - 6, 6, "weight") == 0;
        for (auto& x : v) {
            x = nd(rng);
            if (is_norm_weight && is_weight) {
                x = 1.0f + 0.5f * x;
            }
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            memcpy(bytes.data(), v.data(), bytes.size());
        } else if (t->type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)bytes.data(), n);
            for (int64_t i = 0; i < n; i++) {
                v[(size_t)i] = ggml_fp16_to_fp32(((ggml_fp16_t*)bytes.data())[i]);
            }
        } else {
            ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, n / t->ne[0], t->ne[0], nullptr);
            const auto* traits = ggml_get_type_traits(t->type);
            traits->to_float(bytes.data(), v.data(), n);
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        out[kv.first] = v;
    }
    return out;
}

// Values of an F32 tensor with data (host or backend buffer).
inline std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    } else {
        memcpy(v.data(), t->data, v.size() * sizeof(float));
    }
    return v;
}

// Row-major token matrices: x[t * width + i] (ggml [width, tokens]).
struct Mat {
    int64_t rows = 0, cols = 0;
    std::vector<float> d;
    Mat() = default;
    Mat(int64_t r, int64_t c) : rows(r), cols(c), d((size_t)(r * c), 0.0f) {}
    float& at(int64_t r, int64_t c) { return d[(size_t)(r * cols + c)]; }
    float at(int64_t r, int64_t c) const { return d[(size_t)(r * cols + c)]; }
};

inline Mat layer_norm(const Mat& x, const std::vector<float>& g, const std::vector<float>& b, float eps = 1e-5f) {
    Mat y(x.rows, x.cols);
    for (int64_t r = 0; r < x.rows; r++) {
        double mean = 0, var = 0;
        for (int64_t c = 0; c < x.cols; c++) {
            mean += x.at(r, c);
        }
        mean /= (double)x.cols;
        for (int64_t c = 0; c < x.cols; c++) {
            double d = x.at(r, c) - mean;
            var += d * d;
        }
        var /= (double)x.cols;
        for (int64_t c = 0; c < x.cols; c++) {
            y.at(r, c) = (float)((x.at(r, c) - mean) / std::sqrt(var + eps)) * g[(size_t)c] + b[(size_t)c];
        }
    }
    return y;
}

// Weight as ggml stores a dense layer: [in, out], element (i, o) at o * in + i.
inline Mat linear(const Mat& x, const std::vector<float>& w, const std::vector<float>* bias, int64_t out) {
    Mat y(x.rows, out);
    for (int64_t r = 0; r < x.rows; r++) {
        for (int64_t o = 0; o < out; o++) {
            double s = bias ? (*bias)[(size_t)o] : 0.0;
            for (int64_t i = 0; i < x.cols; i++) {
                s += (double)x.at(r, i) * w[(size_t)(o * x.cols + i)];
            }
            y.at(r, o) = (float)s;
        }
    }
    return y;
}

inline Mat attention(const Mat& q, const Mat& k, const Mat& v, int64_t heads, bool causal) {
    int64_t T = q.rows, C = q.cols, d = C / heads;
    Mat out(T, C);
    for (int64_t h = 0; h < heads; h++) {
        for (int64_t i = 0; i < T; i++) {
            std::vector<double> s((size_t)T, -INFINITY);
            double mx = -INFINITY;
            for (int64_t j = 0; j < T; j++) {
                if (causal && j > i) {
                    continue;
                }
                double dot = 0;
                for (int64_t e = 0; e < d; e++) {
                    dot += (double)q.at(i, h * d + e) * k.at(j, h * d + e);
                }
                s[(size_t)j] = dot / std::sqrt((double)d);
                mx           = std::max(mx, s[(size_t)j]);
            }
            double sum = 0;
            for (auto& x : s) {
                x = std::isinf(x) ? 0.0 : std::exp(x - mx);
                sum += x;
            }
            for (int64_t e = 0; e < d; e++) {
                double acc = 0;
                for (int64_t j = 0; j < T; j++) {
                    acc += s[(size_t)j] / sum * v.at(j, h * d + e);
                }
                out.at(i, h * d + e) = (float)acc;
            }
        }
    }
    return out;
}

inline float gelu(float x) {
    return 0.5f * x * (1.0f + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x)));
}
inline float quick_gelu(float x) {
    return x / (1.0f + std::exp(-1.702f * x));
}

// One pre-norm CLIP layer below `p` ("...encoder.layers.3.").
inline Mat clip_layer(const Mat& x, const Params& P, const std::string& p, int64_t heads, bool use_gelu, bool causal) {
    auto W   = [&](const std::string& n) -> const std::vector<float>& { return P.at(p + n); };
    int64_t C = x.cols;
    Mat h     = layer_norm(x, W("layer_norm1.weight"), W("layer_norm1.bias"));
    Mat q     = linear(h, W("self_attn.q_proj.weight"), &W("self_attn.q_proj.bias"), C);
    Mat k     = linear(h, W("self_attn.k_proj.weight"), &W("self_attn.k_proj.bias"), C);
    Mat v     = linear(h, W("self_attn.v_proj.weight"), &W("self_attn.v_proj.bias"), C);
    Mat a     = linear(attention(q, k, v, heads, causal), W("self_attn.out_proj.weight"), &W("self_attn.out_proj.bias"), C);
    Mat y     = x;
    for (size_t i = 0; i < y.d.size(); i++) {
        y.d[i] += a.d[i];
    }
    int64_t mlp = (int64_t)W("mlp.fc1.bias").size();
    Mat m       = linear(layer_norm(y, W("layer_norm2.weight"), W("layer_norm2.bias")), W("mlp.fc1.weight"),
                         &W("mlp.fc1.bias"), mlp);
    for (auto& e : m.d) {
        e = use_gelu ? gelu(e) : quick_gelu(e);
    }
    Mat o = linear(m, W("mlp.fc2.weight"), &W("mlp.fc2.bias"), C);
    for (size_t i = 0; i < y.d.size(); i++) {
        y.d[i] += o.d[i];
    }
    return y;
}

// Hidden states of a text model whose parameters sit below `prefix`
// ("" or "...text_model."): token rows (ids past `vocab` read `custom`),
// positions, the first `layers` causal layers, then the final norm.
inline Mat text_hidden(const Params& P, const std::string& prefix, const std::vector<int>& ids, int64_t layers,
                       int64_t heads, bool final_ln, const std::vector<float>& custom = {}, int vocab = 49408) {
    const auto& tok = P.at(prefix + "embeddings.token_embedding.weight");
    const auto& pos = P.at(prefix + "embeddings.position_embedding.weight");
    int64_t C       = (int64_t)pos.size() / 77;
    Mat x((int64_t)ids.size(), C);
    for (size_t t = 0; t < ids.size(); t++) {
        for (int64_t c = 0; c < C; c++) {
            float e = ids[t] < vocab ? tok[(size_t)(ids[t] * C + c)] : custom[(size_t)((ids[t] - vocab) * C + c)];
            x.at((int64_t)t, c) = e + pos[(size_t)((int64_t)t * C + c)];
        }
    }
    for (int64_t l = 0; l < layers; l++) {
        x = clip_layer(x, P, prefix + "encoder.layers." + std::to_string(l) + ".", heads, C == 1024 || C == 1280, true);
    }
    if (final_ln) {
        x = layer_norm(x, P.at(prefix + "final_layer_norm.weight"), P.at(prefix + "final_layer_norm.bias"));
    }
    return x;
}

// Row `idx` of final-normed hidden states times "text_projection" ([proj, hidden]).
inline std::vector<float> text_pooled(const Params& P, const std::string& prefix, const Mat& normed, int64_t idx) {
    const auto& prj = P.at(prefix + "text_projection");
    int64_t C = normed.cols, proj = (int64_t)prj.size() / C;
    std::vector<float> out((size_t)proj);
    for (int64_t p = 0; p < proj; p++) {
        double s = 0;
        for (int64_t h = 0; h < C; h++) {
            s += (double)normed.at(idx, h) * prj[(size_t)(h * proj + p)];
        }
        out[(size_t)p] = (float)s;
    }
    return out;
}

inline float max_rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double mx = 1e-6, diff = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        mx   = std::max(mx, (double)std::fabs(b[i]));
        diff = std::max(diff, (double)std::fabs(a[i] - b[i]));
    }
    return a.size() == b.size() ? (float)(diff / mx) : INFINITY;
}

}  // namespace clipref
