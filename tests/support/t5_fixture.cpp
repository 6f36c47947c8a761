#include "support/t5_fixture.h"
#include "support/fixture_files.h"
#include "support/random_stream.h"

#include "gguf.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace t5_fixture {

using dn_test::ensure_file;
using dn_test::fixture_dir;

namespace {

using dn_test::name_hash;
using dn_test::splitmix64;

// Rows of one tensor drawn from one random stream each group of 16 rows, so
// that the values do not depend on how the rows are shared among threads.
constexpr int64_t kRowsPerGroup = 16;

// Fills rows row0 to row0 + rows - 1; out points at row0, not at the start of the tensor. With
// row0 = 20 and rows = 30 it visits groups 1 to 3, skips four rows of group 1 and stops after two
// rows of group 3.
void fill_rows(const T5TensorSpec& spec, uint64_t seed, int64_t row0, int64_t rows, float* out) {
    const int64_t ne0 = spec.ne[0];
    float lo = -0.5f, hi = 0.5f;
    if (spec.n_dims >= 2) {
        // A uniform value on [-a, a] has variance a*a/3, so this choice gives 1/ne0. For ne0 =
        // 4096, a is about 0.027.
        const float a = std::sqrt(3.0f / (float)ne0);
        lo            = -a;
        hi            = a;
    } else {
        lo = 0.9f;  // norm scales
        hi = 1.1f;
    }
    const float span = hi - lo;
    const uint64_t h = name_hash(spec.name) ^ (seed * 0x9E3779B97F4A7C15ULL);
    for (int64_t g = row0 / kRowsPerGroup; g * kRowsPerGroup < row0 + rows; g++) {
        uint64_t state = h ^ ((uint64_t)g * 0xD1B54A32D192ED03ULL);
        const int64_t first = std::max(row0, g * kRowsPerGroup);
        const int64_t last  = std::min(row0 + rows, (g + 1) * kRowsPerGroup);
        // skip to the first row of this group that is asked for
        for (int64_t i = g * kRowsPerGroup * ne0; i < first * ne0; i++) {
            splitmix64(state);
        }
        for (int64_t i = first * ne0; i < last * ne0; i++) {
            // The top 24 bits fit a float exactly, so u lies in [0, 1) without rounding up to 1.
            const float u               = (float)(splitmix64(state) >> 40) * (1.0f / 16777216.0f);
            out[(size_t)(i - row0 * ne0)] = lo + span * u;
        }
    }
}

}  // namespace

// The count is 9 tensors in each of 24 blocks, plus the bias table of block 0, the token table and
// the final norm: 216 + 3 = 219.
std::vector<T5TensorSpec> t5xxl_specs(ggml_type matrix_type) {
    const int64_t D = 4096, F = 10240, V = 32128, H = 64, B = 32;
    std::vector<T5TensorSpec> out;
    auto add = [&](const std::string& name, ggml_type type, int64_t ne0, int64_t ne1) {
        T5TensorSpec s;
        s.name   = name;
        s.type   = type;
        s.n_dims = ne1 > 1 ? 2 : 1;
        s.ne[0]  = ne0;
        s.ne[1]  = ne1;
        out.push_back(s);
    };
    add("shared.weight", matrix_type, D, V);
    for (int n = 0; n < 24; n++) {
        const std::string b = "encoder.block." + std::to_string(n) + ".";
        add(b + "layer.0.layer_norm.weight", GGML_TYPE_F32, D, 1);
        for (const char* p : {"q", "k", "v", "o"}) {
            add(b + "layer.0.SelfAttention." + p + ".weight", matrix_type, D, D);
        }
        if (n == 0) {
            add(b + "layer.0.SelfAttention.relative_attention_bias.weight", matrix_type, H, B);
        }
        add(b + "layer.1.layer_norm.weight", GGML_TYPE_F32, D, 1);
        add(b + "layer.1.DenseReluDense.wi_0.weight", matrix_type, D, F);
        add(b + "layer.1.DenseReluDense.wi_1.weight", matrix_type, D, F);
        add(b + "layer.1.DenseReluDense.wo.weight", matrix_type, F, D);
    }
    add("encoder.final_layer_norm.weight", GGML_TYPE_F32, D, 1);
    return out;
}

bool write_t5xxl_gguf(const std::string& path, const std::vector<T5TensorSpec>& specs, uint64_t seed) {
    // The context holds headers only (no_alloc), so the tensors serve for names, shapes and sizes,
    // and their data pointers stay null.
    ggml_init_params ip = {ggml_tensor_overhead() * (specs.size() + 1), NULL, true};
    ggml_context* ctx   = ggml_init(ip);
    gguf_context* gctx  = gguf_init_empty();
    std::vector<ggml_tensor*> tensors;
    for (const T5TensorSpec& s : specs) {
        ggml_tensor* t = s.n_dims == 1 ? ggml_new_tensor_1d(ctx, s.type, s.ne[0])
                                       : ggml_new_tensor_2d(ctx, s.type, s.ne[0], s.ne[1]);
        ggml_set_name(t, s.name.c_str());
        gguf_add_tensor(gctx, t);
        tensors.push_back(t);
    }
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f != NULL && gguf_write_to_file_ptr(gctx, f, true);

    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; 4 is used then, and 8 is the
    // upper limit.
    const int threads = (int)std::max(1u, std::min(hw == 0 ? 4u : hw, 8u));
    // Slabs of about 16M values: one in memory at a time, as floats and as stored.
    std::vector<float> values;
    std::vector<uint8_t> bytes;
    const uint8_t zeros[GGUF_DEFAULT_ALIGNMENT] = {0};
    for (size_t i = 0; ok && i < specs.size(); i++) {
        const T5TensorSpec& s = specs[i];
        const int64_t ne0     = s.ne[0];
        const int64_t rows    = s.n_dims == 1 ? 1 : s.ne[1];
        const size_t row_size = ggml_row_size(s.type, ne0);
        // Rounding down to a multiple of 16 rows makes each slab start on a group boundary. A row
        // of 10240 values gives 1638, hence 1632 rows; a row of 4096 gives 4096 rows.
        const int64_t slab    = std::max<int64_t>(kRowsPerGroup, ((int64_t)1 << 24) / ne0 / kRowsPerGroup * kRowsPerGroup);
        size_t written = 0;
        for (int64_t r0 = 0; ok && r0 < rows; r0 += slab) {
            const int64_t nr = std::min(slab, rows - r0);
            values.resize((size_t)(nr * ne0));
            bytes.resize(row_size * (size_t)nr);
            std::vector<std::thread> pool;
            // Shares are rounded up and may start inside a group: 1632 rows over 8 threads give
            // 204 each, so the second thread starts 12 rows into group 12 and fill_rows skips
            // those. A norm has one row, so one thread runs.
            const int64_t per = (nr + threads - 1) / threads;
            for (int t = 0; t < threads; t++) {
                const int64_t a = t * per, b = std::min(nr, a + per);
                if (a >= b) {
                    break;
                }
                // a and b are copied because they end with the loop pass; the rest can be captured
                // by reference since the join comes before the buffers change.
                pool.emplace_back([&, a, b] {
                    fill_rows(s, seed, r0 + a, b - a, values.data() + a * ne0);
                    if (s.type == GGML_TYPE_F32) {
                        std::memcpy(bytes.data() + a * row_size, values.data() + a * ne0, (size_t)((b - a) * ne0) * 4);
                    } else if (s.type == GGML_TYPE_F16) {
                        ggml_fp32_to_fp16_row(values.data() + a * ne0, (ggml_fp16_t*)(bytes.data() + a * row_size),
                                              (b - a) * ne0);
                    } else {
                        // The start index is 0 because both pointers are already moved to row a.
                        ggml_quantize_chunk(s.type, values.data() + a * ne0, bytes.data() + a * row_size, 0, b - a, ne0,
                                            NULL);
                    }
                });
            }
            for (auto& th : pool) {
                th.join();
            }
            ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
            written += bytes.size();
        }
        ok = ok && written == ggml_nbytes(tensors[i]);
        // Tensor data must start at aligned offsets, so zeros fill the gap: at an alignment of 32,
        // 1000 bytes get 24 more.
        const size_t pad = GGML_PAD(written, GGUF_DEFAULT_ALIGNMENT) - written;
        ok               = ok && fwrite(zeros, 1, pad, f) == pad;
    }
    if (f != NULL) {
        // fclose comes first in the expression so that it runs even after a failure; it can also
        // report buffered writes that did not reach the disk.
        ok = (fclose(f) == 0) && ok;
    }
    gguf_free(gctx);
    ggml_free(ctx);
    return ok;
}

std::string t5xxl_q4_0_gguf() {
    const std::string path = fixture_dir() + "/t5xxl-q4_0.gguf";
    bool ok                = ensure_file(path, [](const std::string& tmp) {
        return write_t5xxl_gguf(tmp, t5xxl_specs(GGML_TYPE_Q4_0), 5);
    });
    return ok ? path : std::string();
}


}  // namespace t5_fixture
