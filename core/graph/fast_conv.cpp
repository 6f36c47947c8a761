#include "graph/fast_conv.h"

#include "graph/channel_ops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A convolution's kernel size, strides, paddings and dilations (horizontal, then vertical). It
// travels to the im2col operation in its userdata pointer, one byte per value.
struct ConvGeometry {
    int kw, kh, s0, s1, p0, p1, d0, d1;

    // False when a value does not fit its byte or a pointer cannot carry eight of them.
    bool pack(uint64_t* packed) const {
        const int values[8] = {kw, kh, s0, s1, p0, p1, d0, d1};
        bool ok             = sizeof(uintptr_t) >= 8;
        *packed             = 0;
        for (int i = 0; i < 8; i++) {
            ok = ok && values[i] >= 0 && values[i] < 256;
            *packed |= (uint64_t)(values[i] & 0xff) << (8 * i);
        }
        return ok;
    }
    static ConvGeometry unpack(uint64_t g) {
        int v[8];
        for (int i = 0; i < 8; i++) v[i] = (int)((g >> (8 * i)) & 0xff);
        return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    }
    int64_t out_w(int64_t iw) const { return (iw + 2 * p0 - (int64_t)d0 * (kw - 1) - 1) / s0 + 1; }
    int64_t out_h(int64_t ih) const { return (ih + 2 * p1 - (int64_t)d1 * (kh - 1) - 1) / s1 + 1; }
};

// dst [K, OW, OH, N] from src[0] [IW, IH, IC, N] (contiguous, of dst's element type T), K = IC *
// KH * KW with the kernel's horizontal position fastest (ggml's im2col layout). Thread ith fills
// the output rows (batch, oy) r0..r1-1.
template <typename T>
void im2col_rows_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ConvGeometry g = ConvGeometry::unpack((uint64_t)(uintptr_t)userdata);
    const ggml_tensor* x = dst->src[0];
    const int64_t iw = x->ne[0], ih = x->ne[1], ic = x->ne[2];
    const int64_t k = dst->ne[0], ow = dst->ne[1], oh = dst->ne[2], n = dst->ne[3];
    const int64_t rows = n * oh;
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    const int64_t kspan = (int64_t)(g.kw - 1) * g.d0;  // from the first to the last horizontal tap
    for (int64_t r = r0; r < r1; r++) {
        const int64_t b = r / oh, oy = r % oh;
        const T* src    = (const T*)x->data + b * ic * ih * iw;
        T* d            = (T*)dst->data + r * ow * k;
        for (int64_t c = 0; c < ic; c++) {
            const T* plane = src + c * ih * iw;
            for (int ky = 0; ky < g.kh; ky++) {
                const int64_t iy = oy * g.s1 + (int64_t)ky * g.d1 - g.p1;
                T* col           = d + (c * g.kh + ky) * g.kw;
                if (iy < 0 || iy >= ih) {
                    for (int64_t ox = 0; ox < ow; ox++) {
                        memset(col + ox * k, 0, g.kw * sizeof(T));
                    }
                    continue;
                }
                const T* row = plane + iy * iw;
                for (int64_t ox = 0; ox < ow; ox++) {
                    const int64_t ix0 = ox * g.s0 - g.p0;
                    T* o              = col + ox * k;
                    if (ix0 >= 0 && ix0 + kspan < iw) {
                        for (int kx = 0; kx < g.kw; kx++) o[kx] = row[ix0 + (int64_t)kx * g.d0];
                    } else {
                        for (int kx = 0; kx < g.kw; kx++) {
                            const int64_t ix = ix0 + (int64_t)kx * g.d0;
                            o[kx]            = (ix < 0 || ix >= iw) ? T(0) : row[ix];
                        }
                    }
                }
            }
        }
    }
}

// The row-split im2col of the contiguous x (F16 or F32, the type of the result): [IC*KH*KW, OW,
// OH, N]. NULL when the geometry cannot travel to the operation.
ggml_tensor* im2col_rows(ggml_context* ctx, ggml_tensor* x, const ConvGeometry& g, int64_t ow, int64_t oh) {
    uint64_t packed = 0;
    if (!g.pack(&packed)) {
        return nullptr;
    }
    const int64_t k     = (int64_t)g.kw * g.kh * x->ne[2];
    ggml_tensor* src[1] = {x};
    return ggml_custom_4d(ctx, x->type, k, ow, oh, x->ne[3], src, 1,
                          x->type == GGML_TYPE_F16 ? im2col_rows_op<uint16_t> : im2col_rows_op<float>,
                          GGML_N_TASKS_MAX, (void*)(uintptr_t)packed);
}

// The matrix product y [OW * OH * N, OC] of an im2col and the kernel as the convolution's
// [OW, OH, OC, N], plus the bias [OC] if there is one.
ggml_tensor* conv_output(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b, int64_t ow, int64_t oh, int64_t n,
                         int64_t oc) {
    if (n == 1) {
        y = ggml_reshape_4d(ctx, y, ow, oh, oc, 1);
    } else {
        y = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, ow, oh, n, oc), 0, 1, 3, 2));
    }
    if (b != nullptr) {
        y = dn_channel_affine_inplace(ctx, y, nullptr, b);
    }
    return y;
}

// ---------------------------------------------------------------------------------------------
// F16 route: the layers' own numerics

#ifndef DN_USE_CUDA

bool f16_usable(ggml_tensor* w, ggml_tensor* x, const ConvGeometry& g) {
    uint64_t packed = 0;
    if (w == nullptr || w->type != GGML_TYPE_F16 || x->type != GGML_TYPE_F32 || !g.pack(&packed) || g.kw <= 0 ||
        g.kh <= 0 || g.s0 <= 0 || g.s1 <= 0 || w->ne[2] != x->ne[2]) {
        return false;
    }
    return x->ne[0] + 2 * g.p0 >= g.kw && x->ne[1] + 2 * g.p1 >= g.kh;
}

// The convolution of x [IW, IH, IC, N] with w [KW, KH, IC, OC] (F16) and bias [OC] or none,
// as ggml_conv_2d computes it.
ggml_tensor* conv_f16_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, const ConvGeometry& g) {
    const int64_t oc = w->ne[3];
    const int64_t ow = g.out_w(x->ne[0]);
    const int64_t oh = g.out_h(x->ne[1]);
    const int64_t k = (int64_t)g.kw * g.kh * x->ne[2], n = x->ne[3];
    ggml_tensor* col = im2col_rows(ctx, ggml_cast(ctx, x, GGML_TYPE_F16), g, ow, oh);
    ggml_tensor* y   = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, col, k, ow * oh * n), ggml_reshape_2d(ctx, w, k, oc));
    return conv_output(ctx, y, b, ow, oh, n, oc);
}

#endif

// ---------------------------------------------------------------------------------------------
// F32 route

// im2col of x for the geometry g: [IC*KH*KW, OW, OH, N] F32, ggml's own where the CPU operation
// is not allowed.
ggml_tensor* im2col_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const ConvGeometry& g, int64_t ow,
                        int64_t oh) {
    uint64_t packed = 0;
    if (dn_fast_conv_cpu() && g.pack(&packed)) {
        return im2col_rows(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), g, ow, oh);
    }
    return ggml_im2col(ctx, w, x, g.s0, g.s1, g.p0, g.p1, g.d0, g.d1, true, GGML_TYPE_F32);
}

// Convolution of one image in bands of output rows, each band with its own im2col of at most
// about `band_bytes`, the band results stacked at the end: the speed of the F32 route with a
// bounded im2col buffer. NULL when the geometry does not allow it (the caller then takes another
// route).
ggml_tensor* conv2d_f32_banded(ggml_context* ctx, ggml_tensor* wf2d, ggml_tensor* x, const ConvGeometry& g,
                               int64_t ow, int64_t oh, size_t band_bytes) {
    if (!dn_fast_conv_cpu()) {
        return nullptr;
    }
    const int64_t k    = (int64_t)g.kw * g.kh * x->ne[2];
    const int64_t ih   = x->ne[1];
    const size_t row_b = (size_t)k * (size_t)ow * sizeof(float);
    const int64_t band = std::max<int64_t>(1, (int64_t)(band_bytes / row_b));
    std::vector<ggml_tensor*> parts;
    for (int64_t r0 = 0; r0 < oh; r0 += band) {
        const int64_t r1    = std::min(oh, r0 + band);
        const int64_t first = r0 * g.s1 - g.p1;                                  // input row of the band's first tap
        const int64_t last  = (r1 - 1) * g.s1 - g.p1 + (int64_t)(g.kh - 1) * g.d1;  // and of its last
        const int64_t a = std::max<int64_t>(0, first), b = std::min<int64_t>(ih, last + 1);
        if (b <= a) {
            return nullptr;  // a band of padding only
        }
        ConvGeometry bg     = g;
        bg.p1               = (int)(a - first);
        ggml_tensor* rows   = ggml_view_3d(ctx, x, x->ne[0], b - a, x->ne[2], x->nb[1], x->nb[2], (size_t)a * x->nb[1]);
        ggml_tensor* col    = im2col_rows(ctx, ggml_cont(ctx, rows), bg, ow, r1 - r0);
        if (col == nullptr) {
            return nullptr;
        }
        parts.push_back(ggml_mul_mat(ctx, ggml_reshape_2d(ctx, col, k, ow * (r1 - r0)), wf2d));  // [ow*rows, oc]
    }
    // Stack the bands pairwise, so that each value is copied about log2(bands) times.
    while (parts.size() > 1) {
        std::vector<ggml_tensor*> merged;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
            merged.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 0));
        }
        if (parts.size() % 2 == 1) {
            merged.push_back(parts.back());
        }
        parts.swap(merged);
    }
    return parts[0];
}

}  // namespace

ggml_tensor* conv2d_forward(ggml_context* ctx, Conv2d& conv, ggml_tensor* x) {
#ifndef DN_USE_CUDA
    ggml_tensor* w = conv.param("weight");
    // The pairs are (vertical, horizontal).
    if (w != nullptr && conv.dilation.first == 1 && conv.dilation.second == 1) {
        const ConvGeometry g = {(int)w->ne[0],       (int)w->ne[1],        conv.stride.second, conv.stride.first,
                                conv.padding.second, conv.padding.first,   1,                  1};
        if (f16_usable(w, x, g)) {
            return conv_f16_rows(ctx, w, conv.param("bias"), x, g);
        }
    }
#endif
    return conv.forward(ctx, x);
}

ggml_tensor* conv3dnx1x1_forward(ggml_context* ctx, Conv3dnx1x1& conv, ggml_tensor* x) {
#ifndef DN_USE_CUDA
    ggml_tensor* w = conv.param("weight");
    if (w != nullptr && conv.dilation == 1) {
        const ConvGeometry g = {(int)w->ne[0], (int)w->ne[1], 1, (int)conv.stride, 0, (int)conv.padding, 1, 1};
        if (f16_usable(w, x, g)) {
            return conv_f16_rows(ctx, w, conv.param("bias"), x, g);
        }
    }
#endif
    return conv.forward(ctx, x);
}

ggml_tensor* conv2d_fast(ggml_context* ctx, Conv2d& conv, ggml_tensor* x, size_t max_im2col_bytes,
                         size_t band_bytes) {
    ggml_tensor* w = conv.param("weight");
    ggml_tensor* b = conv.param("bias");
    // Pairs are (vertical, horizontal).
    const ConvGeometry g = {(int)w->ne[0],       (int)w->ne[1],      conv.stride.second,   conv.stride.first,
                            conv.padding.second, conv.padding.first, conv.dilation.second, conv.dilation.first};
    const int64_t ow = g.out_w(x->ne[0]);
    const int64_t oh = g.out_h(x->ne[1]);
    const int64_t k  = w->ne[0] * w->ne[1] * w->ne[2];
    const int64_t n  = x->ne[3];
    const int64_t oc = w->ne[3];
    if (x->type != GGML_TYPE_F32) {
        return conv.Conv2d::forward(ctx, x);  // not virtual: AE3DConv builds on this
    }
    ggml_tensor* wf   = w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
    ggml_tensor* wf2d = ggml_reshape_2d(ctx, wf, k, oc);
    ggml_tensor* y    = nullptr;
    if ((size_t)(k * ow * oh * n) * sizeof(float) <= max_im2col_bytes) {
        ggml_tensor* col = im2col_f32(ctx, w, x, g, ow, oh);  // [k, ow, oh, n]
        y                = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, col, k, ow * oh * n), wf2d);
    } else if (n == 1 && ggml_is_contiguous(x)) {
        y = conv2d_f32_banded(ctx, wf2d, x, g, ow, oh, band_bytes);
    }
    if (y == nullptr) {
        return conv.Conv2d::forward(ctx, x);  // not virtual: AE3DConv builds on this
    }
    return conv_output(ctx, y, b, ow, oh, n, oc);
}
