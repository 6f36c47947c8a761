#include "graph/dit_helpers.h"

#include "graph/build_target.h"
#include "graph/row_norms.h"

namespace {

// dst = x + h * gate per row: x, h [C, L, N] (src 0, 1), gate rows of C floats per batch entry.
void add_gated_rows(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* h = dst->src[1];
    const ggml_tensor* g = dst->src[2];
    const int64_t n = x->ne[0], L = x->ne[1];
    const int64_t rows = ggml_nrows(x);
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; r++) {
        const float* xr = (const float*)x->data + r * n;
        const float* hr = (const float*)h->data + r * n;
        const float* gr = (const float*)((const char*)g->data + (r / L) * g->nb[1]);
        float* o        = (float*)dst->data + r * n;
        for (int64_t i = 0; i < n; i++) {
            const float t = hr[i] * gr[i];  // rounded before the sum, as in two operations
            o[i]          = xr[i] + t;
        }
    }
}

bool contiguous_f32(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t);
}

}  // namespace


ggml_tensor* apply_modulation(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // [C, N] -> [C, 1, N]: broadcast over the tokens of each batch element.
    shift = ggml_reshape_3d(ctx, shift, shift->ne[0], 1, shift->ne[1]);
    scale = ggml_reshape_3d(ctx, scale, scale->ne[0], 1, scale->ne[1]);
    x     = ggml_add(ctx, x, ggml_mul(ctx, x, scale));
    return ggml_add(ctx, x, shift);
}

ggml_tensor* norm_and_modulate(ggml_context* ctx, LayerNorm& norm, ggml_tensor* x, ggml_tensor* shift,
                               ggml_tensor* scale) {
    if (!norm.affine) {
        ggml_tensor* y = dn_layer_norm_modulate(ctx, x, shift, scale, norm.eps);
        if (y != nullptr) {
            return y;
        }
    }
    return apply_modulation(ctx, norm.forward(ctx, x), shift, scale);
}

ggml_tensor* add_gated(ggml_context* ctx, ggml_tensor* x, ggml_tensor* h, ggml_tensor* gate) {
    const bool fused = dn_cpu_ops() && contiguous_f32(x) && contiguous_f32(h) && ggml_are_same_shape(x, h) &&
                       x->ne[3] == 1 && gate->type == GGML_TYPE_F32 && gate->nb[0] == sizeof(float) &&
                       gate->ne[0] == x->ne[0] && gate->ne[1] == x->ne[2] && gate->ne[2] == 1 && gate->ne[3] == 1;
    if (fused) {
        ggml_tensor* args[3] = {x, h, gate};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 3, add_gated_rows,
                              GGML_N_TASKS_MAX, nullptr);
    }
    gate = ggml_is_contiguous(gate) ? gate : ggml_cont(ctx, gate);
    return ggml_add(ctx, x, ggml_mul(ctx, h, ggml_reshape_3d(ctx, gate, gate->ne[0], 1, gate->ne[1])));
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
