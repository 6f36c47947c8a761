// The transformer blocks' norm-and-modulation and gated residual: the CPU operations against
// ggml's chains (the same roundings) and against plain loops, with per-sample vectors that are
// views of one modulation tensor, as the networks cut them.
#include "graph/build_target.h"
#include "graph/dit_helpers.h"
#include "graph_test_util.h"

#include <cmath>

using namespace graph_test;

namespace {

// [C, N, 3] read as three [C, N] views: shift, scale and gate of each batch entry.
std::vector<ggml_tensor*> chunks(ggml_context* ctx, ggml_tensor* m) {
    std::vector<ggml_tensor*> out;
    for (int i = 0; i < 3; i++) out.push_back(ggml_view_2d(ctx, m, m->ne[0], m->ne[1], m->nb[1], m->nb[2] * i));
    return out;
}

bool has_custom(ggml_cgraph* gf) {
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (ggml_graph_node(gf, i)->op == GGML_OP_CUSTOM) return true;
    }
    return false;
}

TEST(DitHelpers, NormModulateAndGatedResidualMatchTheirChains) {
    for (int64_t C : {10, 1536}) {
        const int64_t L = 7, N = 2;
        LayerNorm norm(C, 1e-6f, false, false);
        HostCtx host(64 * 1024 * 1024);
        std::vector<float> x = random_values(C * L * N, 21, -3, 5), h = random_values(C * L * N, 22);
        std::vector<float> m = random_values(C * N * 3, 23, -2, 2);
        std::vector<ggml_tensor*> in = {host_tensor(host.ctx, {C, L, N}, x), host_tensor(host.ctx, {C, L, N}, h),
                                        host_tensor(host.ctx, {C, N, 3}, m)};
        std::vector<float> out[2][2];
        for (bool fused : {false, true}) {
            SCOPED_TRACE("width " + std::to_string(C) + (fused ? ", CPU operations" : ", ggml's chains"));
            for (int which = 0; which < 2; which++) {
                bool custom = false;
                BlockRun run = run_block(norm, GGML_TYPE_F32, in, [&](ggml_context* ctx,
                                                                      const std::vector<ggml_tensor*>& t) {
                    FusedCpuOpsScope scope(fused);
                    std::vector<ggml_tensor*> mod = chunks(ctx, t[2]);
                    ggml_tensor* y = which == 0 ? norm_and_modulate(ctx, norm, t[0], mod[0], mod[1])
                                                : add_gated(ctx, t[0], t[1], mod[2]);
                    ggml_cgraph* gf = ggml_new_graph(ctx);
                    ggml_build_forward_expand(gf, y);
                    custom = has_custom(gf);
                    return y;
                });
                EXPECT_EQ(custom, fused);
                ASSERT_EQ(run.out_ne, (std::vector<int64_t>{C, L, N, 1}));
                std::vector<float> want(x.size());
                for (int64_t n = 0; n < N; n++) {
                    const float* shift = &m[(0 * N + n) * C];
                    const float* scale = &m[(1 * N + n) * C];
                    const float* gate  = &m[(2 * N + n) * C];
                    for (int64_t t = 0; t < L; t++) {
                        const float* r = &x[(n * L + t) * C];
                        double mean = 0, var = 0;
                        for (int64_t i = 0; i < C; i++) mean += r[i];
                        mean /= C;
                        for (int64_t i = 0; i < C; i++) var += (r[i] - mean) * (r[i] - mean);
                        var /= C;
                        for (int64_t i = 0; i < C; i++) {
                            const double y = (r[i] - mean) / std::sqrt(var + 1e-6);
                            want[(n * L + t) * C + i] =
                                which == 0 ? (float)(y * (1.0 + scale[i]) + shift[i])
                                           : (float)(r[i] + (double)h[(n * L + t) * C + i] * gate[i]);
                        }
                    }
                }
                expect_near_all(run.out, want, 1e-4f);
                out[which][fused] = run.out;
            }
        }
        // The CPU operations round as the chains do: only the norm's sums may differ.
        expect_near_all(out[0][1], out[0][0], 2e-6f);
        EXPECT_EQ(out[1][1], out[1][0]);
    }
}

}  // namespace
