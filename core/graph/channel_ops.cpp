#include "graph/channel_ops.h"

#include <cstdint>

namespace {

// Rows [W] of x [W, H, C, N] (contiguous F32) split among the threads; `scale` and `shift` are
// the per-channel vectors or NULL.
void affine_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* scale, const ggml_tensor* shift, int ith,
                 int nth) {
    const int64_t w = x->ne[0], h = x->ne[1], c = x->ne[2];
    const int64_t rows = h * c * x->ne[3];
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    const float* src = (const float*)x->data;
    float* out       = (float*)dst->data;
    const float* s   = scale != nullptr ? (const float*)scale->data : nullptr;
    const float* t   = shift != nullptr ? (const float*)shift->data : nullptr;
    for (int64_t r = r0; r < r1; r++) {
        const int64_t ch = (r / h) % c;
        const float* in  = src + r * w;
        float* o         = out + r * w;
        // Two passes, so that the product is rounded before the sum as in two operations.
        if (s != nullptr) {
            const float v = s[ch];
            for (int64_t i = 0; i < w; i++) o[i] = in[i] * v;
            in = o;
        }
        if (t != nullptr) {
            const float v = t[ch];
            for (int64_t i = 0; i < w; i++) o[i] = in[i] + v;
        }
    }
}

void scale_shift_op(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int ith,
                    int nth, void*) {
    affine_rows(dst, x, w, b, ith, nth);
}

void shift_op(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* b, int ith, int nth, void*) {
    affine_rows(dst, x, nullptr, b, ith, nth);
}

void scale_op(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* w, int ith, int nth, void*) {
    affine_rows(dst, x, w, nullptr, ith, nth);
}

bool channel_vector(const ggml_tensor* v, int64_t channels) {
    return v == nullptr || (v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == channels);
}

}  // namespace

ggml_tensor* dn_channel_affine_inplace(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
#ifndef DN_USE_CUDA
    const int64_t channels = x->ne[2];
    if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && channel_vector(w, channels) &&
        channel_vector(b, channels) && (w != nullptr || b != nullptr)) {
        if (w != nullptr && b != nullptr) {
            return ggml_map_custom3_inplace(ctx, x, w, b, scale_shift_op, GGML_N_TASKS_MAX, nullptr);
        }
        return w != nullptr ? ggml_map_custom2_inplace(ctx, x, w, scale_op, GGML_N_TASKS_MAX, nullptr)
                            : ggml_map_custom2_inplace(ctx, x, b, shift_op, GGML_N_TASKS_MAX, nullptr);
    }
#endif
    if (w != nullptr) {
        x = ggml_mul_inplace(ctx, x, ggml_reshape_4d(ctx, w, 1, 1, ggml_nelements(w), 1));
    }
    if (b != nullptr) {
        x = ggml_add_inplace(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
    }
    return x;
}
