// Full-size UNet model files with random weights, written tensor by tensor (a whole network
// never sits in memory twice): GGUF with each tensor in the type its network gives it.
#pragma once

#include "ggml.h"
#include "ggml-cpu.h"
#include "gguf.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace unet_test {

// Uniform values in +-1 from a 64-bit xorshift; fast enough for billions of weights.
struct FastRandom {
    uint64_t state;
    explicit FastRandom(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    float next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const uint64_t r = state * 0x2545F4914F6CDD1Dull;
        return (float)((r >> 40) * (1.0 / 8388608.0)) - 1.0f;
    }
};

// Values that keep a deep random network finite: weights scaled by 1/sqrt(fan-in), norm
// weights near 1, small biases.
inline void random_weights(const std::string& name, const ggml_tensor* t, FastRandom& rng, std::vector<float>& out) {
    const int64_t n = ggml_nelements(t);
    out.resize(n);
    const bool is_bias   = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
    const bool is_norm   = ggml_n_dims(t) == 1 && !is_bias && name.find("mix_factor") == std::string::npos;
    const bool is_mix    = name.find("mix_factor") != std::string::npos;
    int64_t fan_in       = ggml_n_dims(t) >= 3 ? t->ne[0] * t->ne[1] * t->ne[2] : t->ne[0];
    const float w_scale  = 1.5f / std::sqrt((float)fan_in);
    for (int64_t i = 0; i < n; i++) {
        const float u = rng.next();
        if (is_mix) {
            out[i] = 2.0f * u;
        } else if (is_bias) {
            out[i] = 0.05f * u;
        } else if (is_norm) {
            out[i] = 1.0f + 0.1f * u;
        } else {
            out[i] = w_scale * u;
        }
    }
}

// Writes every tensor of `params` under its name, shape and type. False on any failure.
inline bool write_random_unet_gguf(const std::string& path, const std::map<std::string, ggml_tensor*>& params,
                                   uint64_t seed) {
    ggml_init_params p = {(params.size() + 16) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* meta = ggml_init(p);
    gguf_context* gguf = gguf_init_empty();
    std::vector<std::pair<std::string, ggml_tensor*>> order;
    for (const auto& kv : params) {
        ggml_tensor* t = ggml_dup_tensor(meta, kv.second);
        ggml_set_name(t, kv.first.c_str());
        gguf_add_tensor(gguf, t);
        order.push_back({kv.first, t});
    }
    std::vector<uint8_t> header(gguf_get_meta_size(gguf));
    gguf_get_meta_data(gguf, header.data());
    const size_t alignment = gguf_get_alignment(gguf);
    gguf_free(gguf);

    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f != nullptr && fwrite(header.data(), 1, header.size(), f) == header.size();
    FastRandom rng(seed);
    std::vector<float> values;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; ok && i < order.size(); i++) {
        ggml_tensor* t = order[i].second;
        random_weights(order[i].first, t, rng, values);
        const size_t nbytes = ggml_nbytes(t);
        bytes.assign(GGML_PAD(nbytes, alignment), 0);
        if (t->type == GGML_TYPE_F32) {
            memcpy(bytes.data(), values.data(), nbytes);
        } else if (t->type == GGML_TYPE_F16) {
            ggml_cpu_fp32_to_fp16(values.data(), (ggml_fp16_t*)bytes.data(), (int64_t)values.size());
        } else {
            ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        }
        ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    if (f != nullptr && fclose(f) != 0) {
        ok = false;
    }
    ggml_free(meta);
    return ok;
}

}  // namespace unet_test
