// The transformer networks' modulation and fused-projection split.
#include "graph/dit_helpers.h"
#include "graph_test_util.h"

using namespace graph_test;

// Shift and scale have shape [C, N], one vector for each batch entry and none for single tokens,
// so the helper has to stretch them over the L tokens between. C, L and N all differ, so a
// mixed-up dimension shows in the values or the shape.
TEST(DitHelpers, ModulationBroadcastsEachBatchVectorOverItsTokens) {
    const int64_t C = 5, L = 3, N = 2;
    HostCtx host;
    auto xv = random_values(C * L * N, 1), sh = random_values(C * N, 2), sc = random_values(C * N, 3);
    std::vector<ggml_tensor*> in = {host_tensor(host.ctx, {C, L, N}, xv), host_tensor(host.ctx, {C, N}, sh),
                                    host_tensor(host.ctx, {C, N}, sc)};
    GGMLBlock block;
    BlockRun run = run_block(block, GGML_TYPE_F32, in, [](ggml_context* ctx, const std::vector<ggml_tensor*>& x) {
        return apply_modulation(ctx, x[0], x[1], x[2]);
    });
    std::vector<float> want(xv.size());
    for (int64_t n = 0; n < N; n++)
        for (int64_t l = 0; l < L; l++)
            for (int64_t c = 0; c < C; c++) {
                // The first ggml dimension runs fastest: n = 1, l = 2, c = 4 gives (1 * 3 + 2) * 5
                // + 4 = 29, the last of the 30 values.
                size_t i = (size_t)((n * L + l) * C + c);
                float x = xv[i];
                // The shift and scale indices leave out l, and the shift is added after scaling,
                // so it is not scaled itself.
                want[i] = (x + x * sc[n * C + c]) + sh[n * C + c];
            }
    expect_near_all(run.out, want, 1e-6f);
    EXPECT_EQ(run.out_ne, (std::vector<int64_t>{C, L, N, 1}));
}

TEST(DitHelpers, FusedProjectionSplitsIntoThirdsOfTheFeatures) {
    const int64_t d = 4, L = 3, N = 2;
    HostCtx host;
    auto v = random_values(3 * d * L * N, 4);
    std::vector<ggml_tensor*> in = {host_tensor(host.ctx, {3 * d, L, N}, v)};
    for (int part = 0; part < 3; part++) {
        GGMLBlock block;
        BlockRun run = run_block(block, GGML_TYPE_F32, in, [part](ggml_context* ctx, const std::vector<ggml_tensor*>& x) {
            // Packs the part into contiguous memory, since run_block reads the result with one
            // flat copy.
            return ggml_cont(ctx, split_fused_qkv(ctx, x[0])[part]);
        });
        std::vector<float> want;
        // Each row holds 12 features, and part 2 takes 8 to 11. Values are only moved, so the
        // comparison is exact.
        for (int64_t n = 0; n < N; n++)
            for (int64_t l = 0; l < L; l++)
                for (int64_t c = 0; c < d; c++) want.push_back(v[(size_t)((n * L + l) * 3 * d + part * d + c)]);
        EXPECT_EQ(run.out, want) << "part " << part;
        EXPECT_EQ(run.out_ne, (std::vector<int64_t>{d, L, N, 1}));
    }
}
