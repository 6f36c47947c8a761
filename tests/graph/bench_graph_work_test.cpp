// The benchmark's FLOP count of a graph: products counted from the shapes of
// small graphs whose work is known by hand.
#include "../../bench/graph_work.h"
#include "graph/q8_interleave.h"
#include "graph/weight_repack.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct WorkCase {
    std::string what;
    std::function<ggml_tensor*(ggml_context*)> build;
    double mul_mat_flop;
    double conv_flop;
    double attn_flop;
    int mul_mats;
};

ggml_tensor* f32(ggml_context* ctx, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
}

ggml_tensor* f16(ggml_context* ctx, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    return ggml_new_tensor_4d(ctx, GGML_TYPE_F16, a, b, c, d);
}

TEST(BenchGraphWork, CountsProductsConvolutionsAndAttentionFromShapes) {
    const std::vector<WorkCase> cases = {
        // [K=6, M=5] x [6, N=7, 3, 2]: every batch counted
        {"batched product",
         [](ggml_context* c) { return ggml_mul_mat(c, f32(c, 6, 5), f32(c, 6, 7, 3, 2)); }, 2.0 * 6 * 5 * 7 * 3 * 2,
         0, 0, 1},
        // 3x3 kernel, 4 -> 8 channels on 10x9, two images, padding 1: output 10x9x8x2
        {"im2col convolution",
         [](ggml_context* c) { return ggml_conv_2d(c, f16(c, 3, 3, 4, 8), f32(c, 10, 9, 4, 2), 1, 1, 1, 1, 1, 1); },
         2.0 * (3 * 3 * 4) * (10 * 9 * 8 * 2), 0, 0, 1},
        // stride 2 without padding: output 4x4 (the count follows the output, not the input)
        {"strided im2col convolution",
         [](ggml_context* c) { return ggml_conv_2d(c, f16(c, 3, 3, 4, 8), f32(c, 10, 9, 4, 1), 2, 2, 0, 0, 1, 1); },
         2.0 * (3 * 3 * 4) * (4 * 4 * 8), 0, 0, 1},
        {"direct convolution",
         [](ggml_context* c) {
             return ggml_conv_2d_direct(c, f32(c, 3, 3, 4, 8), f32(c, 10, 9, 4, 2), 1, 1, 1, 1, 1, 1);
         },
         0, 2.0 * (3 * 3 * 4) * (10 * 9 * 8 * 2), 0, 0},
        // head width 8 (values 6), 5 queries, 7 keys, 3 heads: QK^T and PV
        {"fused attention",
         [](ggml_context* c) {
             return ggml_flash_attn_ext(c, f32(c, 8, 5, 3, 1), f16(c, 8, 7, 3, 1), f16(c, 6, 7, 3, 1), nullptr, 1.0f,
                                        0.0f, 0.0f);
         },
         0, 0, 2.0 * 5 * 7 * (8 + 6) * 3, 0},
        // two products chained through element-wise work, which adds nothing
        {"products with element-wise work",
         [](ggml_context* c) {
             ggml_tensor* h = ggml_gelu(c, ggml_mul_mat(c, f32(c, 16, 32), f32(c, 16, 4)));
             h              = ggml_norm(c, ggml_add(c, h, h), 1e-5f);
             return ggml_soft_max(c, ggml_mul_mat(c, f32(c, 32, 8), h));
         },
         2.0 * 16 * 32 * 4 + 2.0 * 32 * 8 * 4, 0, 0, 2},
    };
    for (const WorkCase& wc : cases) {
        SCOPED_TRACE(wc.what);
        ggml_init_params p = {16 * 1024 * 1024, nullptr, true};
        ggml_context* ctx  = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, wc.build(ctx));
        const GraphWork w = graph_work(gf);
        EXPECT_DOUBLE_EQ(w.mul_mat_flop, wc.mul_mat_flop);
        EXPECT_DOUBLE_EQ(w.conv_flop, wc.conv_flop);
        EXPECT_DOUBLE_EQ(w.attn_flop, wc.attn_flop);
        EXPECT_DOUBLE_EQ(w.total(), wc.mul_mat_flop + wc.conv_flop + wc.attn_flop);
        EXPECT_EQ(w.mul_mats, wc.mul_mats);
        EXPECT_EQ(w.nodes, ggml_graph_n_nodes(gf));
        ggml_free(ctx);
    }
}

// The product of interleaved Q8_0 weights is a custom node: counted as the product it is.
TEST(BenchGraphWork, InterleavedQ8ProductsCountAsProducts) {
    if (dn_q8i_buffer_type() == nullptr) GTEST_SKIP() << "this CPU has no int8 kernel for Q8_0";
    ggml_init_params wp = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* wctx  = ggml_init(wp);
    ggml_tensor* w      = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, 64, 16);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, dn_q8i_buffer_type());
    ASSERT_NE(buf, nullptr);
    ggml_init_params p = {16 * 1024 * 1024, nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    ggml_cgraph* gf    = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, dn_weight_mul_mat(ctx, w, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 5, 2)));
    const GraphWork g = graph_work(gf);
    EXPECT_DOUBLE_EQ(g.mul_mat_flop, 2.0 * 64 * 16 * 5 * 2);
    EXPECT_EQ(g.mul_mats, 1);
    ggml_free(ctx);
    ggml_backend_buffer_free(buf);
    ggml_free(wctx);
}

TEST(BenchGraphWork, CountsTheProjectsAttentionButNoOtherCustomNode) {
    ggml_init_params p = {16 * 1024 * 1024, nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    ASSERT_NE(ctx, nullptr);
    // 2 heads of 40, 70 queries, 9 keys, a batch of 2: q k^T and p v, the padding not counted.
    auto heads = [&](int64_t l) { return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 40, 2, l, 2); };
    ggml_tensor* att = dn_cpu_attention(ctx, heads(70), heads(9), heads(9), nullptr, 1.0f, false);
    if (att == nullptr) {
        ggml_free(ctx);
        GTEST_SKIP() << "this CPU takes ggml's attention";
    }
    // Another custom node counts nothing.
    ggml_tensor* src[3] = {att, f32(ctx, 1), f32(ctx, 1)};
    ggml_tensor* other  = ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, src, 3, [](ggml_tensor*, int, int, void*) {},
                                         1, nullptr);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, other);
    const GraphWork w = graph_work(gf);
    EXPECT_DOUBLE_EQ(w.attn_flop, 2.0 * 70 * 9 * (40 + 40) * 2 * 2);
    EXPECT_DOUBLE_EQ(w.mul_mat_flop, 0.0);
    ggml_free(ctx);
}

}  // namespace
