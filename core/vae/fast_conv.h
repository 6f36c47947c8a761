// The 2-D convolution of a Conv2d layer as one F32 im2col and one F32 matrix
// product. On the CPU the im2col is a custom operation that splits the output
// rows between the threads (ggml's own im2col interleaves channels between
// threads, which makes them share cache lines); together this runs two to
// three times faster than the F16 im2col of ggml_conv_2d. The price is an
// im2col buffer of twice the size, so large images are convolved in bands of
// output rows.
#pragma once

#include "graph/layers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Whether graphs built on this thread may use CPU-only custom operations; the
// runners set it from their backend while they build a graph.
inline bool& dn_fast_conv_cpu() {
    thread_local bool cpu = true;
    return cpu;
}

struct FastConvCpuScope {
    bool saved;
    explicit FastConvCpuScope(bool cpu) : saved(dn_fast_conv_cpu()) { dn_fast_conv_cpu() = cpu; }
    ~FastConvCpuScope() { dn_fast_conv_cpu() = saved; }
};

// dst [K, OW, OH, N] from src[0] [IW, IH, IC, N] (contiguous F32), K = IC * KH
// * KW with the kernel position fastest, as ggml_im2col lays it out. The
// geometry travels in the userdata pointer, one byte per value.
inline void dn_im2col_f32_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const uint64_t g = (uint64_t)(uintptr_t)userdata;
    const int kw = (int)(g & 0xff), kh = (int)((g >> 8) & 0xff);
    const int s0 = (int)((g >> 16) & 0xff), s1 = (int)((g >> 24) & 0xff);
    const int p0 = (int)((g >> 32) & 0xff), p1 = (int)((g >> 40) & 0xff);
    const int d0 = (int)((g >> 48) & 0xff), d1 = (int)((g >> 56) & 0xff);

    const ggml_tensor* x = dst->src[0];
    const int64_t iw = x->ne[0], ih = x->ne[1], ic = x->ne[2];
    const int64_t k = dst->ne[0], ow = dst->ne[1], oh = dst->ne[2], n = dst->ne[3];
    const int64_t rows = n * oh;
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; r++) {
        const int64_t b = r / oh, oy = r % oh;
        const float* src = (const float*)x->data + b * ic * ih * iw;
        float* d         = (float*)dst->data + r * ow * k;
        for (int64_t ox = 0; ox < ow; ox++) {
            for (int64_t c = 0; c < ic; c++) {
                const float* plane = src + c * ih * iw;
                for (int ky = 0; ky < kh; ky++) {
                    const int64_t iy = oy * s1 + (int64_t)ky * d1 - p1;
                    if (iy < 0 || iy >= ih) {
                        for (int kx = 0; kx < kw; kx++) *d++ = 0.0f;
                        continue;
                    }
                    const float* row = plane + iy * iw;
                    for (int kx = 0; kx < kw; kx++) {
                        const int64_t ix = ox * s0 + (int64_t)kx * d0 - p0;
                        *d++             = (ix < 0 || ix >= iw) ? 0.0f : row[ix];
                    }
                }
            }
        }
    }
}

// Packs a convolution geometry into the userdata of dn_im2col_f32_op; false
// when a value does not fit its byte or the custom operation is not allowed.
inline bool dn_pack_im2col_geometry(const int (&geometry)[8], uint64_t* packed) {
    bool ok = dn_fast_conv_cpu() && sizeof(uintptr_t) >= 8;
    *packed = 0;
    for (int i = 0; i < 8; i++) {
        ok = ok && geometry[i] >= 0 && geometry[i] < 256;
        *packed |= (uint64_t)(geometry[i] & 0xff) << (8 * i);
    }
    return ok;
}

// im2col of x for the kernel geometry of `w` [KW, KH, IC, OC]: [IC*KH*KW, OW, OH, N] F32.
inline ggml_tensor* im2col_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1,
                               int d0, int d1) {
    const int64_t ow = (x->ne[0] + 2 * p0 - d0 * (w->ne[0] - 1) - 1) / s0 + 1;
    const int64_t oh = (x->ne[1] + 2 * p1 - d1 * (w->ne[1] - 1) - 1) / s1 + 1;
    const int64_t k  = w->ne[0] * w->ne[1] * x->ne[2];
    const int geometry[8] = {(int)w->ne[0], (int)w->ne[1], s0, s1, p0, p1, d0, d1};
    uint64_t packed       = 0;
    if (dn_pack_im2col_geometry(geometry, &packed)) {
        ggml_tensor* src[1] = {ggml_is_contiguous(x) ? x : ggml_cont(ctx, x)};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, k, ow, oh, x->ne[3], src, 1, dn_im2col_f32_op, GGML_N_TASKS_MAX,
                              (void*)(uintptr_t)packed);
    }
    return ggml_im2col(ctx, w, x, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
}

// Convolution of one image in bands of output rows, each band with its own
// im2col of at most about `band_bytes`, the band results stacked at the end:
// the speed of the F32 route with a bounded im2col buffer. NULL when the
// geometry does not allow it (the caller then takes another route).
inline ggml_tensor* conv2d_f32_banded(ggml_context* ctx, ggml_tensor* w, ggml_tensor* wf2d, ggml_tensor* x, int s0,
                                      int s1, int p0, int p1, int d0, int d1, int64_t ow, int64_t oh,
                                      size_t band_bytes) {
    const int64_t k    = w->ne[0] * w->ne[1] * x->ne[2];
    const int64_t kh   = w->ne[1];
    const int64_t ih   = x->ne[1];
    const size_t row_b = (size_t)k * (size_t)ow * sizeof(float);
    const int64_t band = std::max<int64_t>(1, (int64_t)(band_bytes / row_b));
    std::vector<ggml_tensor*> parts;
    for (int64_t r0 = 0; r0 < oh; r0 += band) {
        const int64_t r1    = std::min(oh, r0 + band);
        const int64_t first = r0 * s1 - p1;                         // input row of the band's first tap
        const int64_t last  = (r1 - 1) * s1 - p1 + (kh - 1) * d1;  // and of its last
        const int64_t a = std::max<int64_t>(0, first), b = std::min<int64_t>(ih, last + 1);
        if (b <= a) {
            return nullptr;  // a band of padding only
        }
        const int geometry[8] = {(int)w->ne[0], (int)kh, s0, s1, p0, (int)(a - first), d0, d1};
        uint64_t packed       = 0;
        if (!dn_pack_im2col_geometry(geometry, &packed)) {
            return nullptr;
        }
        ggml_tensor* rows   = ggml_view_3d(ctx, x, x->ne[0], b - a, x->ne[2], x->nb[1], x->nb[2], (size_t)a * x->nb[1]);
        ggml_tensor* src[1] = {ggml_cont(ctx, rows)};
        ggml_tensor* col    = ggml_custom_4d(ctx, GGML_TYPE_F32, k, ow, r1 - r0, 1, src, 1, dn_im2col_f32_op,
                                             GGML_N_TASKS_MAX, (void*)(uintptr_t)packed);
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

// Beyond `max_im2col_bytes` for one im2col, a single image on the CPU is
// convolved in bands of about `band_bytes`; anything else takes the layer's
// own (F16) route.
inline ggml_tensor* conv2d_fast(ggml_context* ctx, Conv2d& conv, ggml_tensor* x,
                                size_t max_im2col_bytes = (size_t)1 << 30, size_t band_bytes = (size_t)256 << 20) {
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
    if (x->type != GGML_TYPE_F32) {
        return conv.Conv2d::forward(ctx, x);  // not virtual: AE3DConv builds on this
    }
    ggml_tensor* wf   = w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
    ggml_tensor* wf2d = ggml_reshape_2d(ctx, wf, k, oc);
    ggml_tensor* y    = nullptr;
    if ((size_t)(k * ow * oh * n) * sizeof(float) <= max_im2col_bytes) {
        ggml_tensor* col = im2col_f32(ctx, w, x, s0, s1, p0, p1, d0, d1);  // [k, ow, oh, n]
        y                = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, col, k, ow * oh * n), wf2d);
    } else if (n == 1 && ggml_is_contiguous(x)) {
        y = conv2d_f32_banded(ctx, w, wf2d, x, s0, s1, p0, p1, d0, d1, ow, oh, band_bytes);
    }
    if (y == nullptr) {
        return conv.Conv2d::forward(ctx, x);  // not virtual: AE3DConv builds on this
    }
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
