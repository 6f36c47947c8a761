// The per-channel scale and shift against ggml's broadcasting mul and add: the same bits.
#include "graph/channel_ops.h"
#include "graph_test_util.h"

using namespace graph_test;

namespace {

std::vector<float> run_graph(const std::function<ggml_tensor*(ggml_context*)>& build) {
    TestRunner r;
    HostCtx host;
    ggml_tensor* out = nullptr;
    auto builder     = [&]() {
        ggml_cgraph* gf = ggml_new_graph(r.compute_ctx);
        ggml_build_forward_expand(gf, build(r.compute_ctx));
        return gf;
    };
    EXPECT_TRUE(r.compute(builder, 3, true, &out, host.ctx));
    return out != nullptr ? tensor_values(out) : std::vector<float>();
}

}  // namespace

TEST(ChannelAffine, SameBitsAsGgmlMulAndAdd) {
    struct Case {
        std::vector<int64_t> ne;
        bool scale, shift;
    } cases[] = {
        {{13, 5, 6, 1}, true, true}, {{13, 5, 6, 1}, false, true}, {{13, 5, 6, 1}, true, false},
        {{7, 3, 4, 3}, true, true},  // a batch: the channel index wraps per image
        {{1, 1, 9, 2}, true, true},  {{64, 2, 1, 1}, false, true},
    };
    for (const Case& c : cases) {
        HostCtx host;
        const int64_t n = c.ne[0] * c.ne[1] * c.ne[2] * c.ne[3];
        ggml_tensor* x  = host_tensor(host.ctx, c.ne, random_values((size_t)n, 1, -3.0f, 3.0f));
        ggml_tensor* w  = c.scale ? host_tensor(host.ctx, {c.ne[2]}, random_values((size_t)c.ne[2], 2)) : nullptr;
        ggml_tensor* b  = c.shift ? host_tensor(host.ctx, {c.ne[2]}, random_values((size_t)c.ne[2], 3)) : nullptr;
        // Through a copy, so that the in-place operation leaves the input alone.
        std::vector<float> got = run_graph([&](ggml_context* ctx) {
            return dn_channel_affine_inplace(ctx, ggml_dup(ctx, x), w, b);
        });
        std::vector<float> want = run_graph([&](ggml_context* ctx) {
            ggml_tensor* y = ggml_dup(ctx, x);
            if (w) y = ggml_mul(ctx, y, ggml_reshape_4d(ctx, w, 1, 1, c.ne[2], 1));
            if (b) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, c.ne[2], 1));
            return y;
        });
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << c.ne[0] << "x" << c.ne[1] << "x" << c.ne[2] << "x" << c.ne[3] << " scale " << c.scale << " shift "
            << c.shift;
    }
}

TEST(ChannelAffine, NonContiguousMapsTakeGgmlsOperations) {
    HostCtx host;
    ggml_tensor* x = host_tensor(host.ctx, {8, 4, 3, 1}, random_values(96, 4));
    ggml_tensor* b = host_tensor(host.ctx, {3}, {1, 2, 3});
    std::vector<float> got = run_graph([&](ggml_context* ctx) {
        // The first 6 of every 8 columns: rows with gaps between them.
        ggml_tensor* d = ggml_dup(ctx, x);
        ggml_tensor* t = ggml_view_3d(ctx, d, 6, 4, 3, d->nb[1], d->nb[2], 0);
        ggml_tensor* y = dn_channel_affine_inplace(ctx, t, nullptr, b);
        EXPECT_EQ(y->op, GGML_OP_ADD);
        return ggml_cont(ctx, y);
    });
    std::vector<float> xs = tensor_values(x);
    ASSERT_EQ(got.size(), 72u);
    for (int64_t ch = 0; ch < 3; ch++)
        for (int64_t j = 0; j < 4; j++)
            for (int64_t i = 0; i < 6; i++) {
                EXPECT_EQ(got[(size_t)(ch * 24 + j * 6 + i)], xs[(size_t)(ch * 32 + j * 8 + i)] + (float)(ch + 1));
            }
}

// The fused group norm against ggml's group norm followed by its broadcasting mul and add: groups
// of one and of several channels, a batch (groups counted per image), a map of one pixel, values
// far from zero (the variance must not cancel away), and a channel count the groups do not
// divide (ggml's own operations).
TEST(GroupNormAffine, MatchesGgmlGroupNormThenScaleAndShift) {
    struct Case {
        std::vector<int64_t> ne;
        int groups;
        float offset;
    } cases[] = {
        {{13, 5, 64, 1}, 32, 0.0f}, {{9, 4, 6, 1}, 6, 0.0f},    {{7, 3, 8, 3}, 4, 0.0f},
        {{1, 1, 64, 2}, 32, 0.0f},  {{33, 17, 32, 1}, 32, 500.0f}, {{5, 4, 10, 1}, 4, 0.0f},
    };
    for (const Case& c : cases) {
        HostCtx host;
        const int64_t n = c.ne[0] * c.ne[1] * c.ne[2] * c.ne[3];
        std::vector<float> v = random_values((size_t)n, 5, -3.0f, 3.0f);
        for (float& e : v) e += c.offset;
        ggml_tensor* x = host_tensor(host.ctx, c.ne, v);
        ggml_tensor* w = host_tensor(host.ctx, {c.ne[2]}, random_values((size_t)c.ne[2], 6));
        ggml_tensor* b = host_tensor(host.ctx, {c.ne[2]}, random_values((size_t)c.ne[2], 7));
        std::vector<float> got = run_graph([&](ggml_context* ctx) {
            return dn_group_norm_affine(ctx, x, c.groups, 1e-6f, w, b);
        });
        std::vector<float> want = run_graph([&](ggml_context* ctx) {
            ggml_tensor* y = ggml_group_norm(ctx, x, c.groups, 1e-6f);
            y              = ggml_mul(ctx, y, ggml_reshape_4d(ctx, w, 1, 1, c.ne[2], 1));
            return ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, c.ne[2], 1));
        });
        SCOPED_TRACE(std::to_string(c.ne[0]) + "x" + std::to_string(c.ne[1]) + "x" + std::to_string(c.ne[2]) + "x" +
                     std::to_string(c.ne[3]) + " groups " + std::to_string(c.groups));
        ASSERT_EQ(got.size(), want.size());
        // Relative to the output's scale: a norm's outputs near zero carry the same absolute error.
        float worst = 0.0f, scale = 0.0f;
        for (size_t i = 0; i < got.size(); i++) {
            worst = std::max(worst, std::fabs(got[i] - want[i]));
            scale = std::max(scale, std::fabs(want[i]));
        }
        EXPECT_LT(worst, (c.offset > 0 ? 1e-4f : 1e-5f) * scale);
    }
}
