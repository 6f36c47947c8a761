// The product peak of a weight type: GFLOP/s of one dense product of a network's shape, with the
// weight in the layout the networks' dense layers use on the CPU (repacked where ggml or the
// project repacks that type), the fastest of three runs after one that reserves the buffer.
#pragma once

#include "graph/runner.h"
#include "graph/weight_repack.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

class ProductRunner : public GGMLRunner {
public:
    ProductRunner(ggml_backend_t b, ggml_type t) : GGMLRunner(b, t) {}
    std::string get_desc() override { return "product"; }
};

// A [K, M] weight of type t (zeros) times `tokens` activations.
struct ProductPeak {
    ProductRunner r;
    ggml_tensor* w;
    ggml_context* host;
    ggml_tensor* x;
    int64_t K, M, tokens;
    ProductPeak(ggml_backend_t be, ggml_type t, int64_t K, int64_t M, int64_t tokens)
        : r(be, t), K(K), M(M), tokens(tokens) {
        w = ggml_new_tensor_2d(r.params_ctx, t, K, M);
        r.repack_candidates = {w};
        r.alloc_params_buffer();
        for (ggml_backend_buffer_t b : {r.params_buffer, r.params_repack_buffer, r.params_q8_buffer}) {
            if (b != nullptr) ggml_backend_buffer_clear(b, 0);
        }
        ggml_init_params p = {ggml_tensor_overhead() + (size_t)(K * tokens * 4) + 64, nullptr, false};
        host               = ggml_init(p);
        x                  = ggml_new_tensor_2d(host, GGML_TYPE_F32, K, tokens);
        std::fill((float*)x->data, (float*)x->data + K * tokens, 0.25f);
    }
    ~ProductPeak() { ggml_free(host); }
    ProductPeak(const ProductPeak&) = delete;
    ProductPeak& operator=(const ProductPeak&) = delete;

    double gflops(int threads) {
        auto build = [&]() {
            ggml_cgraph* gf = r.new_graph();
            ggml_build_forward_expand(gf, dn_weight_mul_mat(r.compute_ctx, w, r.to_backend(x)));
            return gf;
        };
        if (!r.compute(build, threads, false)) return 0.0;
        double best = 0;
        for (int i = 0; i < 3; i++) {
            const auto t0 = std::chrono::steady_clock::now();
            r.compute(build, threads, false);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best           = best == 0 ? s : std::min(best, s);
        }
        return 2.0 * (double)K * (double)M * (double)tokens / best / 1e9;
    }
};
