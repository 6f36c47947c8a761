// The attention alone at the shapes of the UNet's transformer blocks (SD 1.x, SDXL) and of the
// joint sequences of SD3's MMDiT and Flux at 1024x1024: the full score matrix, ggml's fused
// attention and the project's CPU kernel timed in turns in one process, with the largest
// difference of their results from the score route's.
// Usage: bench_attention [threads, default 8] [repeats, default 5] [batch, default 2]
#include "graph/build_target.h"
#include "ggml-cpu.h"
#include "graph/runner.h"
#include "graph/attention.h"
#include "graph/graph_helpers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Supplies only the backend, contexts and compute buffer; the graph itself comes from the build
// lambda in main.
class AttentionRunner : public GGMLRunner {
public:
    explicit AttentionRunner(ggml_backend_t b) : GGMLRunner(b, GGML_TYPE_F32) {}
    std::string get_desc() override { return "attention"; }
};

struct Shape {
    const char* what;
    int64_t heads, head_width, tokens, context_tokens;
    // Queries and keys in Flux's head-major layout [d, L, heads * N] (its rotary embedding's
    // output), values [d, heads, L, N]; else all three [heads * d, L, N].
    bool head_major = false;
};

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 8;
    const int repeats = argc > 2 ? atoi(argv[2]) : 5;
    const int64_t N   = argc > 3 ? atoi(argv[3]) : 2;
    ggml_backend_t be = ggml_backend_cpu_init();
    const Shape shapes[] = {
        {"SD1 64x64 self", 8, 40, 4096, 4096}, {"SD1 64x64 cross", 8, 40, 4096, 77},
        {"SD1 32x32 self", 8, 80, 1024, 1024}, {"SD1 16x16 self", 8, 160, 256, 256},
        {"SDXL 64x64 self", 10, 64, 4096, 4096}, {"SDXL 32x32 self", 20, 64, 1024, 1024},
        {"SD3 1024 joint", 24, 64, 4250, 4250},   {"Flux 1024 joint", 24, 128, 4608, 4608},
        {"Flux 1024 rotary", 24, 128, 4352, 4352, true},
    };
    printf("%d threads, batch %lld, %d alternating repeats\n", threads, (long long)N, repeats);
    for (const Shape& s : shapes) {
        const int64_t C = s.heads * s.head_width;
        AttentionRunner r(be);
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> q(C * s.tokens * N), kv(C * s.context_tokens * N), v(kv.size());
        for (float& x : q) x = dist(gen);
        for (float& x : kv) x = dist(gen);
        for (float& x : v) x = dist(gen);
        ggml_init_params p = {16 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* host = ggml_init(p);
        ggml_tensor* qt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, s.tokens, N);
        ggml_tensor* kt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, s.context_tokens, N);
        ggml_tensor* vt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, s.context_tokens, N);
        qt->data           = q.data();
        kt->data           = kv.data();
        vt->data           = v.data();
        // 0: the score matrix, 1: ggml's fused attention, 2: the project's kernel.
        std::vector<float> out[3];
        double seconds[3] = {0, 0, 0};
        for (int rep = 0; rep <= repeats; rep++) {
            for (int route = 0; route < 3; route++) {
                FusedCpuOpsScope scope(route == 2);
                auto build = [&]() {
                    ggml_cgraph* gf = r.new_graph();
                    ggml_context* c = r.compute_ctx;
                    ggml_tensor *a = r.to_backend(qt), *b = r.to_backend(kt), *d = r.to_backend(vt);
                    if (s.head_major) {
                        const int64_t dw = s.head_width;
                        a = ggml_reshape_3d(c, a, dw, s.tokens, s.heads * N);
                        b = ggml_reshape_3d(c, b, dw, s.context_tokens, s.heads * N);
                        d = ggml_reshape_4d(c, d, dw, s.heads, s.context_tokens, N);
                        auto heads = [&](ggml_tensor* t) {
                            return ggml_permute(c, ggml_reshape_4d(c, t, dw, t->ne[1], s.heads, N), 0, 2, 1, 3);
                        };
                        ggml_build_forward_expand(gf, route == 0
                                                          ? scaled_dot_attention(c, a, b, d, s.heads, nullptr, false, true)
                                                          : dn_attention_heads(c, heads(a), heads(b), d));
                    } else {
                        ggml_build_forward_expand(gf, route == 0 ? scaled_dot_attention(c, a, b, d, s.heads)
                                                                 : dn_attention(c, a, b, d, s.heads));
                    }
                    return gf;
                };
                out[route].assign(q.size(), 0.0f);
                ggml_init_params op = {ggml_tensor_overhead(), nullptr, true};
                ggml_context* octx  = ggml_init(op);
                ggml_tensor* o      = ggml_new_tensor_3d(octx, GGML_TYPE_F32, C, s.tokens, N);
                o->data             = out[route].data();
                auto t0             = std::chrono::steady_clock::now();
                if (!r.compute(build, threads, true, &o, nullptr)) return 1;
                const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (rep > 0) seconds[route] += dt;
                ggml_free(octx);
            }
        }
        double maxd[3] = {0, 0, 0};
        for (int route = 1; route < 3; route++) {
            for (size_t i = 0; i < q.size(); i++) {
                maxd[route] = std::max(maxd[route], (double)std::fabs(out[0][i] - out[route][i]));
            }
        }
        const double gflop = 4.0 * s.head_width * s.tokens * s.context_tokens * s.heads * N / 1e9;
        auto rate          = [&](int route) { return gflop * repeats / seconds[route]; };
        printf("%-18s scores %7.2f ms (%6.1f GFLOP/s)  ggml %7.2f ms (%6.1f)  project %7.2f ms (%6.1f)  "
               "project/ggml %.2fx  project/scores %.2fx  max diff %.2g %.2g\n",
               s.what, 1e3 * seconds[0] / repeats, rate(0), 1e3 * seconds[1] / repeats, rate(1),
               1e3 * seconds[2] / repeats, rate(2), seconds[1] / seconds[2], seconds[0] / seconds[2], maxd[1], maxd[2]);
        ggml_free(host);
    }
    ggml_backend_free(be);
    return 0;
}
