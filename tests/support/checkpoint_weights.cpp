#include "checkpoint_weights.h"

#include "random_stream.h"

#include <algorithm>
#include <cstring>

namespace dn_test {

RandomPool::RandomPool(ggml_type type) : type_(type) {
    const int64_t per_row = 4096;
    const int64_t rows    = 1024;  // 4 Mi values
    std::vector<float> values((size_t)(per_row * rows));
    uint64_t s = 0x9E3779B97F4A7C15ull ^ (uint64_t)type;
    for (float& v : values) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // uniform in [-0.035, 0.035]: a standard deviation of about 0.02
        v = ((float)((s >> 40) & 0xFFFFFF) / 16777216.0f - 0.5f) * 0.07f;
    }
    block_bytes_ = ggml_type_size(type);
    bytes_.resize((size_t)(rows * ggml_row_size(type, per_row)));
    if (type == GGML_TYPE_F32) {
        std::memcpy(bytes_.data(), values.data(), bytes_.size());
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t*)bytes_.data(), (int64_t)values.size());
    } else {
        ggml_quantize_chunk(type, values.data(), bytes_.data(), 0, rows, per_row, nullptr);
    }
}

void RandomPool::fill(uint8_t* dst, size_t n, uint64_t seed) const {
    const size_t blocks = bytes_.size() / block_bytes_;
    size_t pos          = (size_t)(seed % blocks) * block_bytes_;
    while (n > 0) {
        size_t take = std::min(n, bytes_.size() - pos);
        std::memcpy(dst, bytes_.data() + pos, take);
        dst += take;
        n -= take;
        pos = 0;
    }
}

namespace {

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

void fill_param(const std::string& name, ggml_type type, uint8_t* dst, size_t nbytes, RandomPools& pools) {
    const bool is_bias  = ends_with(name, ".bias");
    const bool is_scale = !is_bias && name.find("norm") != std::string::npos;
    if (is_bias || is_scale) {
        const float v = is_bias ? 0.0f : 1.0f;
        if (type == GGML_TYPE_F32) {
            for (size_t i = 0; i < nbytes / 4; i++) {
                std::memcpy(dst + 4 * i, &v, 4);
            }
            return;
        }
        if (type == GGML_TYPE_F16) {
            ggml_fp16_t h = ggml_fp32_to_fp16(v);
            for (size_t i = 0; i < nbytes / 2; i++) {
                std::memcpy(dst + 2 * i, &h, 2);
            }
            return;
        }
    }
    auto& pool = pools[type];
    if (!pool) {
        pool.reset(new RandomPool(type));
    }
    pool->fill(dst, nbytes, name_hash(name));
}

}  // namespace dn_test
