/*
 * Adds graph nodes that scale and shift token features and that cut a fused projection into three;
 * the arithmetic happens when the graph is computed.
 */
#include "graph/dit_helpers.h"

ggml_tensor* apply_modulation(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // [C, N] -> [C, 1, N]: broadcast over the tokens of each batch element.
    shift = ggml_reshape_3d(ctx, shift, shift->ne[0], 1, shift->ne[1]);
    scale = ggml_reshape_3d(ctx, scale, scale->ne[0], 1, scale->ne[1]);
    x     = ggml_add(ctx, x, ggml_mul(ctx, x, scale));
    return ggml_add(ctx, x, shift);
}

std::vector<ggml_tensor*> split_fused_qkv(ggml_context* ctx, ggml_tensor* qkv) {
    const int64_t d = qkv->ne[0] / 3;
    const int64_t L = qkv->ne[1];
    const int64_t N = qkv->ne[2];
    ggml_tensor* t  = ggml_reshape_4d(ctx, ggml_cont(ctx, qkv), d, 3, L, N);  // [d, 3, L, N]
    // Moves the axis of size 3 outermost, so part i is one slab starting at slab * i; before this,
    // the three parts alternate within each token.
    t               = ggml_cont(ctx, ggml_permute(ctx, t, 0, 3, 1, 2));      // [d, L, N, 3]
    const size_t slab = t->nb[3];
    std::vector<ggml_tensor*> out;
    for (int i = 0; i < 3; i++) {
        out.push_back(ggml_view_3d(ctx, t, d, L, N, t->nb[1], t->nb[2], slab * i));
    }
    return out;
}
