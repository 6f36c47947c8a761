// Shared pieces of the graph tests: a log capture, a minimal runner, random
// parameters and a one-call "run this block on these inputs" helper.
#pragma once

#include "graph/ggml_extend.h"
#include "graph/weight_repack.h"
#include "support/cpu_backend.h"
#include "support/log_recorder.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace graph_test {

using LogCapture = dn_test::LogRecorder;

using dn_test::cpu_backend;

// Adds only a name to the base runner. The graph comes from the builder that the caller passes to
// compute.
class TestRunner : public GGMLRunner {
public:
    std::string desc = "test";
    explicit TestRunner(ggml_type wtype = GGML_TYPE_F32, ggml_backend_t backend = cpu_backend())
        : GGMLRunner(backend, wtype) {}
    std::string get_desc() override { return desc; }
};

// An allocating host context that frees itself.
struct HostCtx {
    ggml_context* ctx;
    explicit HostCtx(size_t bytes = 16 * 1024 * 1024) {
        // The last field is no_alloc = false: tensors get their data from this pool at once, so
        // bytes has to cover headers and data together.
        ggml_init_params p = {bytes, nullptr, false};
        ctx = ggml_init(p);
    }
    // Ends the life of every tensor made in the context, so results have to be copied out before
    // the scope closes.
    ~HostCtx() { ggml_free(ctx); }
    // A copy would free the same context a second time.
    HostCtx(const HostCtx&) = delete;
    HostCtx& operator=(const HostCtx&) = delete;
};

// The same seed and range repeat the same values, so tests give each input its own seed to keep
// them unrelated.
inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(gen);
    }
    return v;
}

// Applies the loss of storing a value as F16, so that a reference loop can work with the same
// rounded number.
inline float round_f16(float x) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
}

// The sizes in ne go fastest dimension first and their product has to equal values.size(). The
// context must allocate tensor data, as HostCtx does.
inline ggml_tensor* host_tensor(ggml_context* ctx, const std::vector<int64_t>& ne, const std::vector<float>& values) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
    EXPECT_EQ((size_t)ggml_nelements(t), values.size());
    memcpy(t->data, values.data(), values.size() * sizeof(float));
    return t;
}

// A flat copy that ignores strides: the tensor has to be F32, contiguous and in host memory. Pass
// a view with gaps through ggml_cont first.
inline std::vector<float> tensor_values(const ggml_tensor* t) {
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    std::vector<float> v((size_t)ggml_nelements(t));
    memcpy(v.data(), t->data, v.size() * sizeof(float));
    return v;
}

using InputShape = std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>;

// y = w x through dn_weight_mul_mat on the CPU backend with `threads` threads, x first given the
// form `shape` makes of it; *ok says whether it ran, and `inspect` sees the product node as built.
inline std::vector<float> weight_product(ggml_tensor* w, ggml_tensor* x, int threads, bool* ok,
                                         const InputShape& shape = nullptr,
                                         const std::function<void(const ggml_tensor*)>& inspect = nullptr) {
    TestRunner r;
    HostCtx host(64 * 1024 * 1024);
    ggml_tensor* out = nullptr;
    auto build = [&]() {
        ggml_cgraph* gf = ggml_new_graph(r.compute_ctx);
        ggml_tensor* in = r.to_backend(x);
        ggml_tensor* y = dn_weight_mul_mat(r.compute_ctx, w, shape ? shape(r.compute_ctx, in) : in);
        if (inspect) inspect(y);
        ggml_build_forward_expand(gf, y);
        return gf;
    };
    *ok = r.compute(build, threads, true, &out, host.ctx);
    return *ok ? tensor_values(out) : std::vector<float>();
}

// Fills every parameter of `tensors` with random values (stored in the
// tensor's own type) and returns the values as the graph sees them.
inline std::map<std::string, std::vector<float>> fill_params(const std::map<std::string, ggml_tensor*>& tensors,
                                                             uint32_t seed) {
    std::map<std::string, std::vector<float>> seen;
    for (const auto& kv : tensors) {
        ggml_tensor* t = kv.second;
        size_t n = (size_t)ggml_nelements(t);
        // The seed moves on with each tensor, so no two get the same sequence. The map iterates in
        // name order, which keeps the assignment stable between runs.
        std::vector<float> v = random_values(n, seed++, -0.5f, 0.5f);
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            memcpy(bytes.data(), v.data(), bytes.size());
        } else if (t->type == GGML_TYPE_F16) {
            for (size_t i = 0; i < n; i++) {
                ((ggml_fp16_t*)bytes.data())[i] = ggml_fp32_to_fp16(v[i]);
                // Returns the rounded value, not the drawn one; otherwise a reference loop would
                // use weights the graph never saw.
                v[i] = round_f16(v[i]);
            }
        } else {
            // Quantizes n / ne[0] rows of ne[0] values, for example 5 rows of 32 for a [32, 5]
            // weight, then decodes them back into v so that the caller sees the quantization error
            // too.
            ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, n / t->ne[0], t->ne[0], nullptr);
            ggml_get_type_traits(t->type)->to_float(bytes.data(), v.data(), (int64_t)n);
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        seen[kv.first] = v;
    }
    return seen;
}

// Runs `forward` once on a CPU runner holding `block` and returns the result.
struct BlockRun {
    std::map<std::string, std::vector<float>> params;  // as the graph saw them
    std::vector<float> out;
    // Holds GGML_MAX_DIMS sizes, so expected shapes are written with their trailing ones, as in
    // {C, L, N, 1}.
    std::vector<int64_t> out_ne;
};

inline BlockRun run_block(GGMLBlock& block,
                          ggml_type wtype,
                          const std::vector<ggml_tensor*>& inputs,
                          const std::function<ggml_tensor*(ggml_context*, const std::vector<ggml_tensor*>&)>& forward,
                          uint32_t seed = 7) {
    BlockRun run;
    TestRunner runner(wtype);
    // The order matters: init creates the parameter tensors, get_param_tensors collects them,
    // alloc_params_buffer gives them memory, and only then can fill_params write to them.
    block.init(runner.params_ctx, wtype);
    std::map<std::string, ggml_tensor*> tensors;
    block.get_param_tensors(tensors, "");
    // A block without parameters needs no buffer, and run.params stays empty.
    if (!tensors.empty()) {
        EXPECT_TRUE(runner.alloc_params_buffer());
        run.params = fill_params(tensors, seed);
    }
    // Runs inside compute, and it captures by reference, so block inputs and runner have to
    // outlive that call.
    auto builder = [&]() {
        ggml_cgraph* gf = runner.new_graph();
        std::vector<ggml_tensor*> xs;
        for (ggml_tensor* t : inputs) {
            xs.push_back(runner.to_backend(t));
        }
        ggml_build_forward_expand(gf, forward(runner.compute_ctx, xs));
        return gf;
    };
    HostCtx out_ctx(64 * 1024 * 1024);
    ggml_tensor* out = nullptr;
    EXPECT_TRUE(runner.compute(builder, 2, true, &out, out_ctx.ctx));
    // Without a result, out and out_ne stay empty, and the caller's comparison fails instead of
    // reading a null tensor.
    if (out != nullptr) {
        run.out = tensor_values(out);
        for (int i = 0; i < GGML_MAX_DIMS; i++) {
            run.out_ne.push_back(out->ne[i]);
        }
    }
    return run;
}

inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        float allowed = tol * std::max(1.0f, std::fabs(want[i]));
        // Written as a negated <= so that a NaN, for which every comparison is false, counts as a
        // mismatch.
        if (!(std::fabs(got[i] - want[i]) <= allowed)) {
            // Prints the first five mismatches only, while bad still counts them all for the final
            // check.
            if (bad++ < 5) {
                ADD_FAILURE() << "element " << i << ": got " << got[i] << ", want " << want[i];
            }
        }
    }
    EXPECT_EQ(bad, 0u);
}

}  // namespace graph_test
