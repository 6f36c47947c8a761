// The attention entry against the full score matrix on the shapes of every network that uses it,
// on each route it can take, and the route each build target gets.
#include "graph/attention.h"
#include "graph/build_target.h"
#include "graph/cpu_attention.h"
#include "graph_test_util.h"

#include <algorithm>
#include <cmath>

using namespace graph_test;

namespace {

enum class Layout {
    Tokens,      // q, k, v [C, L, N], the projections' output
    Joint,       // the same, each the concatenation of a text and an image sequence
    HeadMajor,   // q and k [d, L, heads * N] (Flux's rotary output), v [d, heads, L, N]
};

struct Family {
    const char* name;
    int64_t heads, d, Lq, Lk, N;
    Layout layout;
    bool causal, bias, unscaled;
};

const Family kFamilies[] = {
    {"CLIP text, causal", 12, 64, 77, 77, 1, Layout::Tokens, true, false, false},
    {"CLIP vision", 4, 80, 257, 257, 1, Layout::Tokens, false, false, false},
    {"T5 with its relative-position bias", 4, 64, 128, 128, 1, Layout::Tokens, false, true, true},
    {"MMDiT joint text and image", 4, 64, 410, 410, 2, Layout::Joint, false, false, false},
    {"Flux joint, batch 2", 3, 128, 320, 320, 2, Layout::HeadMajor, false, false, false},
    {"UNet cross-attention", 8, 40, 256, 77, 2, Layout::Tokens, false, false, false},
    {"UNet self-attention", 2, 64, 256, 256, 2, Layout::Tokens, false, false, false},
};

struct Inputs {
    std::vector<float> q, k, v, bias;
    std::vector<ggml_tensor*> tensors;
};

Inputs make_inputs(HostCtx& host, const Family& f) {
    const int64_t C = f.heads * f.d;
    Inputs in;
    in.q = random_values(C * f.Lq * f.N, 11, -2, 2);
    in.k = random_values(C * f.Lk * f.N, 12, -2, 2);
    in.v = random_values(C * f.Lk * f.N, 13);
    if (f.layout == Layout::HeadMajor) {
        in.tensors = {host_tensor(host.ctx, {f.d, f.Lq, f.heads * f.N}, in.q),
                      host_tensor(host.ctx, {f.d, f.Lk, f.heads * f.N}, in.k),
                      host_tensor(host.ctx, {f.d, f.heads, f.Lk, f.N}, in.v)};
    } else {
        in.tensors = {host_tensor(host.ctx, {C, f.Lq, f.N}, in.q), host_tensor(host.ctx, {C, f.Lk, f.N}, in.k),
                      host_tensor(host.ctx, {C, f.Lk, f.N}, in.v)};
    }
    if (f.bias) {
        in.bias = random_values(f.Lk * f.Lq * f.heads, 14, -3, 3);
        in.tensors.push_back(host_tensor(host.ctx, {f.Lk, f.Lq, f.heads}, in.bias));
    }
    return in;
}

// The network's own way to reach the attention entry.
ggml_tensor* entry(ggml_context* ctx, const Family& f, const std::vector<ggml_tensor*>& x) {
    ggml_tensor* bias = f.bias ? x[3] : nullptr;
    const float scale = f.unscaled ? 1.0f : 0.0f;
    switch (f.layout) {
        case Layout::Joint: {
            // Text tokens first, then image tokens, joined along the tokens as MMDiT does.
            const int64_t text = 154 % f.Lq;
            auto joint         = [&](ggml_tensor* t) {
                ggml_tensor* a = ggml_cont(ctx, ggml_view_3d(ctx, t, t->ne[0], text, t->ne[2], t->nb[1], t->nb[2], 0));
                ggml_tensor* b = ggml_cont(ctx, ggml_view_3d(ctx, t, t->ne[0], t->ne[1] - text, t->ne[2], t->nb[1],
                                                             t->nb[2], t->nb[1] * text));
                return ggml_concat(ctx, a, b, 1);
            };
            return dn_attention(ctx, joint(x[0]), joint(x[1]), joint(x[2]), f.heads, bias, f.causal, scale);
        }
        case Layout::HeadMajor: {
            auto heads = [&](ggml_tensor* t) {
                return ggml_permute(ctx, ggml_reshape_4d(ctx, t, f.d, t->ne[1], f.heads, f.N), 0, 2, 1, 3);
            };
            return dn_attention_heads(ctx, heads(x[0]), heads(x[1]), x[2], bias, f.causal, scale);
        }
        case Layout::Tokens: break;
    }
    return dn_attention(ctx, x[0], x[1], x[2], f.heads, bias, f.causal, scale);
}

// The score route as the networks built it before the entry existed.
ggml_tensor* scores(ggml_context* ctx, const Family& f, const std::vector<ggml_tensor*>& x) {
    ggml_tensor* q = x[0];
    if (f.unscaled) {
        q = ggml_scale(ctx, q, std::sqrt((float)f.d));
    }
    return scaled_dot_attention(ctx, q, x[1], x[2], f.heads, f.bias ? x[3] : nullptr, f.causal,
                                f.layout == Layout::HeadMajor);
}

double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0.0, scale = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        diff  = std::max(diff, (double)std::fabs(a[i] - b[i]));
        scale = std::max(scale, (double)std::fabs(b[i]));
    }
    return diff / scale;
}

bool has_node(ggml_cgraph* gf, const std::function<bool(const ggml_tensor*)>& pred) {
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (pred(ggml_graph_node(gf, i))) return true;
    }
    return false;
}

bool kernel_node(const ggml_tensor* t) {
    return dn_cpu_attention_flop(t) > 0.0;
}

bool flash_node(const ggml_tensor* t) {
    return t->op == GGML_OP_FLASH_ATTN_EXT;
}

bool kernel_available() {
    HostCtx host;
    auto t = [&](int64_t l) { return ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, 16, 1, l, 1); };
    return dn_cpu_attention(host.ctx, t(4), t(4), t(4), nullptr, 1.0f, false) != nullptr;
}

TEST(AttentionRoutes, AgreeWithTheScoreMatrixOnEachFamilysShapes) {
    for (const Family& f : kFamilies) {
        for (bool fused : {true, false}) {
            SCOPED_TRACE(std::string(f.name) + (fused ? ", project's operations" : ", ggml's operations"));
            HostCtx host(64 * 1024 * 1024);
            Inputs in = make_inputs(host, f);
            GGMLBlock none;
            BlockRun want = run_block(none, GGML_TYPE_F32, in.tensors, [&](ggml_context* ctx,
                                                                             const std::vector<ggml_tensor*>& x) {
                return scores(ctx, f, x);
            });
            bool kernel = false, flash = false;
            BlockRun got = run_block(none, GGML_TYPE_F32, in.tensors, [&](ggml_context* ctx,
                                                                            const std::vector<ggml_tensor*>& x) {
                FusedCpuOpsScope scope(fused);
                ggml_tensor* out = entry(ctx, f, x);
                ggml_cgraph* gf  = ggml_new_graph(ctx);
                ggml_build_forward_expand(gf, out);
                kernel = has_node(gf, kernel_node);
                flash  = has_node(gf, flash_node);
                return out;
            });
            ASSERT_EQ(got.out_ne, (std::vector<int64_t>{f.heads * f.d, f.Lq, f.N, 1}));
            EXPECT_LT(relative_difference(got.out, want.out), 1e-3);
            // The kernel on the CPU wherever it runs; ggml's fused attention where it takes the case.
            EXPECT_EQ(kernel, fused && kernel_available());
            EXPECT_EQ(flash, !kernel && !f.causal && !f.bias);
        }
    }
}

// A graph for a device gets no CPU-only operation: ggml's fused attention on keys and values in
// half precision, the score matrix where there is a mask or bias.
TEST(AttentionRoutes, DeviceGraphsTakeOnlyGgmlsOperations) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        HostCtx host(64 * 1024 * 1024);
        Inputs in = make_inputs(host, f);
        ggml_init_params p = {64 * 1024 * 1024, nullptr, true};
        ggml_context* ctx  = ggml_init(p);
        ggml_cgraph* gf    = ggml_new_graph(ctx);
        {
            GraphBackendScope device(false);
            ggml_build_forward_expand(gf, entry(ctx, f, in.tensors));
        }
        EXPECT_FALSE(has_node(gf, kernel_node));
        EXPECT_FALSE(has_node(gf, [](const ggml_tensor* t) { return t->op == GGML_OP_CUSTOM; }));
        const bool plain = !f.causal && !f.bias;
        EXPECT_EQ(has_node(gf, [](const ggml_tensor* t) {
                      return flash_node(t) && t->src[1]->type == GGML_TYPE_F16 && t->src[2]->type == GGML_TYPE_F16;
                  }),
                  plain);
        EXPECT_EQ(has_node(gf, [](const ggml_tensor* t) { return t->op == GGML_OP_SOFT_MAX; }), !plain);
        ggml_free(ctx);
    }
}

}  // namespace
