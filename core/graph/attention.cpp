#include "graph/attention.h"

#include "graph/build_target.h"
#include "graph/cpu_attention.h"
#include "graph/graph_helpers.h"

#include <cmath>

namespace {

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// ggml's fused attention, or NULL where the graph's backend does not have it for these inputs.
// The CPU kernel takes its tiled path only when the rows of v (and so of its output) fill whole
// SIMD rows, so narrower heads (40 in SD 1.x) get v zero-padded to a multiple of 16 and the
// padded output columns are dropped; q and k keep their width.
ggml_tensor* flash_route(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
    const GraphBuildTarget& target = dn_graph_target();
    const int64_t d = q->ne[0], heads = q->ne[1], Lq = q->ne[2], N = q->ne[3];
    const int64_t dp = target.cpu ? (d + 15) / 16 * 16 : d;
    if (dp != d) {
        v = ggml_pad(ctx, contiguous(ctx, v), (int)(dp - d), 0, 0, 0);
    }
    if (!target.cpu) {
        // Devices keep their keys and values in half precision.
        k = ggml_cast(ctx, k, GGML_TYPE_F16);
        v = ggml_cast(ctx, v, GGML_TYPE_F16);
    }
    q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [d, Lq, heads, N]
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    v = ggml_permute(ctx, v, 0, 2, 1, 3);
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);  // out: [dp, heads, Lq, N]
    if (target.backend != nullptr && !ggml_backend_supports_op(target.backend, out)) {
        return nullptr;
    }
    if (dp != d) {
        out = ggml_cont(ctx, ggml_view_3d(ctx, out, d, heads, Lq * N, out->nb[1], out->nb[2], 0));
    }
    return ggml_reshape_3d(ctx, out, d * heads, Lq, N);
}

// The full score matrix through scaled_dot_attention's split-heads form.
ggml_tensor* score_route(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* bias,
                         bool causal, float scale) {
    const int64_t d = q->ne[0], heads = q->ne[1], Lq = q->ne[2], Lk = k->ne[2], N = q->ne[3];
    const float plain = (float)(1.0 / std::sqrt((double)d));
    if (scale != plain) {
        q = ggml_scale(ctx, q, scale / plain);
    }
    q = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)), d, Lq, heads * N);
    k = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3)), d, Lk, heads * N);
    if (bias != nullptr && bias->ne[3] > 1) {
        // One bias per head and batch entry: the scores' third axis runs over both.
        if (bias->ne[2] != heads) {
            bias = ggml_repeat(ctx, bias, ggml_new_tensor_4d(ctx, bias->type, Lk, Lq, heads, N));
        }
        bias = ggml_reshape_3d(ctx, contiguous(ctx, bias), Lk, Lq, heads * N);
    }
    return scaled_dot_attention(ctx, q, k, v, heads, bias, causal, true);
}

}  // namespace

ggml_tensor* dn_attention_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* bias,
                                bool causal, float scale) {
    GGML_ASSERT(q->ne[0] > 0 && k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0] && k->ne[1] == q->ne[1] &&
                v->ne[1] == q->ne[1] && v->ne[2] == k->ne[2] && k->ne[3] == q->ne[3] && v->ne[3] == q->ne[3]);
    if (scale == 0.0f) {
        scale = (float)(1.0 / std::sqrt((double)q->ne[0]));
    }
    if (dn_cpu_ops()) {
        ggml_tensor* out = dn_cpu_attention(ctx, q, k, v, bias, scale, causal);
        if (out != nullptr) {
            return out;
        }
    }
    if (bias == nullptr && !causal) {
        ggml_tensor* out = flash_route(ctx, q, k, v, scale);
        if (out != nullptr) {
            return out;
        }
    }
    return score_route(ctx, q, k, v, bias, causal, scale);
}

ggml_tensor* dn_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads,
                          ggml_tensor* bias, bool causal, float scale) {
    GGML_ASSERT(heads > 0 && q->ne[0] % heads == 0 && k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0]);
    const int64_t d = q->ne[0] / heads;
    q = ggml_reshape_4d(ctx, contiguous(ctx, q), d, heads, q->ne[1], q->ne[2]);
    k = ggml_reshape_4d(ctx, contiguous(ctx, k), d, heads, k->ne[1], k->ne[2]);
    v = ggml_reshape_4d(ctx, contiguous(ctx, v), d, heads, v->ne[1], v->ne[2]);
    return dn_attention_heads(ctx, q, k, v, bias, causal, scale);
}
