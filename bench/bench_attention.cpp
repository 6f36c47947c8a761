// The attention of the UNet's transformer blocks alone, at the shapes of an SD 1.x (or SDXL)
// evaluation: ggml's fused attention and the project's CPU kernel timed in turns in one process,
// with the largest difference of their results.
// Usage: bench_attention [threads, default 8] [repeats, default 5] [batch, default 2]
#include "graph/fused_ops.h"
#include "graph/runner.h"
#include "unet/common_blocks.h"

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

// Channels are heads * head_width, so {8, 40} means 320. Self-attention has equal token counts;
// cross-attention reads 77 context tokens.
struct Shape {
    const char* what;
    int64_t heads, head_width, tokens, context_tokens;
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
    };
    printf("%d threads, batch %lld, %d alternating repeats\n", threads, (long long)N, repeats);
    for (const Shape& s : shapes) {
        const int64_t C = s.heads * s.head_width;
        AttentionRunner r(be);
        // The fixed seed gives both kernels, and each new run of the program, the same inputs.
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> q(C * s.tokens * N), kv(C * s.context_tokens * N), v(kv.size());
        for (float& x : q) x = dist(gen);
        for (float& x : kv) x = dist(gen);
        for (float& x : v) x = dist(gen);
        // With no_alloc set, the context holds tensor headers only. The data pointers below lead
        // into the vectors, which therefore must not be resized or destroyed before the last
        // compute.
        ggml_init_params p = {16 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* host = ggml_init(p);
        ggml_tensor* qt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, s.tokens, N);
        ggml_tensor* kt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, s.context_tokens, N);
        ggml_tensor* vt    = ggml_new_tensor_3d(host, GGML_TYPE_F32, C, s.context_tokens, N);
        qt->data           = q.data();
        kt->data           = kv.data();
        vt->data           = v.data();
        std::vector<float> out[2];
        double seconds[2] = {0, 0};
        // Round 0 is a warm-up whose time is dropped below, so 5 repeats mean 6 rounds.
        // Alternating the two kernels inside a round spreads slow phases of the machine over both.
        for (int rep = 0; rep <= repeats; rep++) {
            for (int fused = 0; fused < 2; fused++) {
                // Index 0 is ggml's attention and 1 the project's kernel. The scope has to cover
                // compute, since the graph is built from within it.
                FusedCpuOpsScope scope(fused == 1);
                auto build = [&]() {
                    ggml_cgraph* gf = r.new_graph();
                    ggml_build_forward_expand(gf, multihead_attention(r.compute_ctx, r.to_backend(qt), r.to_backend(kt),
                                                                      r.to_backend(vt), s.heads));
                    return gf;
                };
                // Zeroed before each run, so that results left from the previous round cannot pass
                // for new ones.
                out[fused].assign(q.size(), 0.0f);
                ggml_init_params op = {ggml_tensor_overhead(), nullptr, true};
                ggml_context* octx  = ggml_init(op);
                ggml_tensor* o      = ggml_new_tensor_3d(octx, GGML_TYPE_F32, C, s.tokens, N);
                o->data             = out[fused].data();
                auto t0             = std::chrono::steady_clock::now();
                if (!r.compute(build, threads, true, &o, nullptr)) return 1;
                const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (rep > 0) seconds[fused] += dt;
                ggml_free(octx);
            }
        }
        // Compares the outputs of the last round only; the timing covers all rounds after the
        // warm-up.
        double maxd = 0;
        for (size_t i = 0; i < q.size(); i++) maxd = std::max(maxd, (double)std::fabs(out[0][i] - out[1][i]));
        // Two matrix products, query by key and weights by value, cost 2 * head_width * tokens *
        // context_tokens each per head. For the first shape at batch 2 that is 4 * 40 * 4096 *
        // 4096 * 8 * 2, or 42.9 GFLOP. The softmax is not counted.
        const double gflop = 4.0 * s.head_width * s.tokens * s.context_tokens * s.heads * N / 1e9;
        // The ratio is ggml's time over the project's, so a value above 1 means that the project's
        // kernel is faster.
        printf("%-18s ggml %7.2f ms (%6.1f GFLOP/s)  project %7.2f ms (%6.1f GFLOP/s)  %.2fx  max diff %.2g\n", s.what,
               1e3 * seconds[0] / repeats, gflop * repeats / seconds[0], 1e3 * seconds[1] / repeats,
               gflop * repeats / seconds[1], seconds[0] / seconds[1], maxd);
        ggml_free(host);
    }
    ggml_backend_free(be);
    return 0;
}
