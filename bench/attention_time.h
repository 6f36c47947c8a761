// The time of one attention at a network's shapes, alone, through the route the network's graph
// takes (graph/attention.h): an evaluation's attention share is this time for each of its
// attention calls over the evaluation's time. The values do not change the time, so the inputs
// are constant.
#pragma once

#include "ggml-cpu.h"
#include "graph/attention.h"
#include "graph/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class AttentionTimeRunner : public GGMLRunner {
public:
    explicit AttentionTimeRunner(ggml_backend_t b) : GGMLRunner(b, GGML_TYPE_F32) {}
    std::string get_desc() override { return "attention"; }
};

// The fastest of `reps` runs (after one that reserves the buffer) of softmax(q k^T) v with
// `heads` heads of width d, Lq queries and Lk keys in a batch of N; with `bias`, a per-head
// additive bias as T5 has.
inline double attention_seconds(int64_t heads, int64_t d, int64_t Lq, int64_t Lk, int64_t N, int threads,
                                bool bias = false, int reps = 3) {
    ggml_backend_t be = ggml_backend_cpu_init();
    double best       = 0.0;
    {
        AttentionTimeRunner r(be);
        const int64_t C = heads * d;
        std::vector<float> q((size_t)(C * Lq * N), 0.01f), kv((size_t)(C * Lk * N), 0.01f);
        std::vector<float> b(bias ? (size_t)(Lk * Lq * heads) : 0, 0.0f);
        ggml_init_params p = {8 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* host = ggml_init(p);
        ggml_tensor* qt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, Lq, N);
        ggml_tensor* kt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, Lk, N);
        ggml_tensor* vt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, Lk, N);
        ggml_tensor* bt    = bias ? ggml_new_tensor_3d(host, GGML_TYPE_F32, Lk, Lq, heads) : nullptr;
        qt->data           = q.data();
        kt->data           = kv.data();
        vt->data           = kv.data();
        if (bt != nullptr) bt->data = b.data();
        auto build = [&]() {
            ggml_cgraph* gf = r.new_graph();
            ggml_build_forward_expand(gf, dn_attention(r.compute_ctx, r.to_backend(qt), r.to_backend(kt),
                                                       r.to_backend(vt), heads,
                                                       bt != nullptr ? r.to_backend(bt) : nullptr));
            return gf;
        };
        for (int i = 0; i <= reps; i++) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!r.compute(build, threads, false)) break;
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (i > 0) best = best == 0.0 ? s : std::min(best, s);
        }
        ggml_free(host);
    }
    ggml_backend_free(be);
    return best;
}
