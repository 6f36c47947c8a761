// The 2-D convolution of a Conv2d layer as one F32 im2col and one F32 matrix
// product. On the CPU this runs two to three times faster than the F16
// im2col of ggml_conv_2d; the price is an im2col buffer of twice the size,
// so beyond `max_im2col_bytes` the layer's own (F16) path is taken.
#pragma once

#include "graph/layers.h"

#include <cstddef>

inline ggml_tensor* conv2d_fast(ggml_context* ctx, Conv2d& conv, ggml_tensor* x,
                                size_t max_im2col_bytes = (size_t)1 << 30) {
    ggml_tensor* w = conv.param("weight");
    ggml_tensor* b = conv.param("bias");
    // Pairs are (vertical, horizontal).
    const int s0 = conv.stride.second, s1 = conv.stride.first;
    const int p0 = conv.padding.second, p1 = conv.padding.first;
    const int d0 = conv.dilation.second, d1 = conv.dilation.first;
    const int64_t ow = (x->ne[0] + 2 * p0 - d0 * (w->ne[0] - 1) - 1) / s0 + 1;
    const int64_t oh = (x->ne[1] + 2 * p1 - d1 * (w->ne[1] - 1) - 1) / s1 + 1;
    const int64_t k  = w->ne[0] * w->ne[1] * w->ne[2];
    const int64_t n  = x->ne[3];
    const int64_t oc = w->ne[3];
    if ((size_t)(k * ow * oh * n) * sizeof(float) > max_im2col_bytes) {
        return conv.forward(ctx, x);
    }
    ggml_tensor* col = ggml_im2col(ctx, w, x, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);  // [k, ow, oh, n]
    ggml_tensor* wf  = w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
    ggml_tensor* y   = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, col, k, ow * oh * n), ggml_reshape_2d(ctx, wf, k, oc));
    // [ow * oh * n, oc] -> [ow, oh, oc, n]
    if (n == 1) {
        y = ggml_reshape_4d(ctx, y, ow, oh, oc, 1);
    } else {
        y = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, ow, oh, n, oc), 0, 1, 3, 2));
    }
    if (b != nullptr) {
        y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, oc, 1));
    }
    return y;
}
