/*
 * Builds a 2D convolution in the graph as a custom im2col node followed by one matrix product. The
 * two entry points describe the layer as a Geometry and ask usable whether it fits; conv_rows then
 * emits the nodes, or the layer's own forward takes over. The geometry reaches the im2col callback
 * packed into its userdata pointer, so no object has to stay alive until the graph runs. With
 * DN_USE_CUDA defined, only the layers' own forwards remain.
 */
#include "unet/conv.h"

#include <cstdint>
#include <cstring>

namespace {

#ifndef DN_USE_CUDA

// Index 0 is the horizontal axis and 1 the vertical one, for strides s and paddings p.
struct Geometry {
    int kw, kh, s0, s1, p0, p1;

    // One byte per value, lowest first: a 3x3 kernel with stride 1 and padding 1 packs to
    // 0x010101010303.
    uint64_t pack() const {
        return (uint64_t)kw | (uint64_t)kh << 8 | (uint64_t)s0 << 16 | (uint64_t)s1 << 24 | (uint64_t)p0 << 32 |
               (uint64_t)p1 << 40;
    }
    static Geometry unpack(uint64_t g) {
        return {(int)(g & 0xff),         (int)((g >> 8) & 0xff),  (int)((g >> 16) & 0xff),
                (int)((g >> 24) & 0xff), (int)((g >> 32) & 0xff), (int)((g >> 40) & 0xff)};
    }
    // A value above 255 would spill into its neighbour's byte, and a zero stride would divide by
    // zero in conv_rows.
    bool packable() const {
        for (int v : {kw, kh, s0, s1, p0, p1}) {
            if (v < 0 || v > 255) return false;
        }
        return kw > 0 && kh > 0 && s0 > 0 && s1 > 0;
    }
};

// dst [K, OW, OH, N] F16 from src[0] [IW, IH, IC, N] F16 (contiguous), K = IC * KH * KW with the
// kernel's horizontal position fastest (ggml's im2col layout). Thread ith fills output rows
// (batch, oy) r0..r1-1.
void im2col_rows_f16(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Geometry g     = Geometry::unpack((uint64_t)(uintptr_t)userdata);
    const ggml_tensor* x = dst->src[0];
    const int64_t iw = x->ne[0], ih = x->ne[1], ic = x->ne[2];
    const int64_t k = dst->ne[0], ow = dst->ne[1], oh = dst->ne[2], n = dst->ne[3];
    const int64_t rows = n * oh;
    // The ranges are disjoint and cover all rows, so threads need no locking: 10 rows on 4 threads
    // split as 0-1, 2-4, 5-6 and 7-9.
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; r++) {
        const int64_t b = r / oh, oy = r % oh;
        const uint16_t* src = (const uint16_t*)x->data + b * ic * ih * iw;
        uint16_t* d         = (uint16_t*)dst->data + r * ow * k;
        for (int64_t c = 0; c < ic; c++) {
            const uint16_t* plane = src + c * ih * iw;
            for (int ky = 0; ky < g.kh; ky++) {
                const int64_t iy = oy * g.s1 + ky - g.p1;
                uint16_t* col    = d + (c * g.kh + ky) * g.kw;
                // A kernel row in the vertical padding still has to be written, as zeros, because
                // the node's memory may hold old data.
                if (iy < 0 || iy >= ih) {
                    for (int64_t ox = 0; ox < ow; ox++) {
                        memset(col + ox * k, 0, g.kw * sizeof(uint16_t));
                    }
                    continue;
                }
                const uint16_t* row = plane + iy * iw;
                for (int64_t ox = 0; ox < ow; ox++) {
                    const int64_t ix0 = ox * g.s0 - g.p0;
                    uint16_t* o       = col + ox * k;
                    // Positions fully inside the row skip the per-pixel bounds test; only those
                    // touching the horizontal padding take the slower branch.
                    if (ix0 >= 0 && ix0 + g.kw <= iw) {
                        for (int kx = 0; kx < g.kw; kx++) o[kx] = row[ix0 + kx];
                    } else {
                        for (int kx = 0; kx < g.kw; kx++) {
                            const int64_t ix = ix0 + kx;
                            o[kx]            = (ix < 0 || ix >= iw) ? 0 : row[ix];
                        }
                    }
                }
            }
        }
    }
}

// The convolution of x [IW, IH, IC, N] with w [KW, KH, IC, OC] (F16) and bias [OC] or none.
ggml_tensor* conv_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, const Geometry& g) {
    const int64_t oc = w->ne[3];
    // The division rounds down: width 64 with kernel 3, stride 2 and padding 1 gives 63 / 2 + 1 =
    // 32.
    const int64_t ow = (x->ne[0] + 2 * g.p0 - g.kw) / g.s0 + 1;
    const int64_t oh = (x->ne[1] + 2 * g.p1 - g.kh) / g.s1 + 1;
    const int64_t k = (int64_t)g.kw * g.kh * x->ne[2], n = x->ne[3];
    // The callback reads 16-bit values from contiguous memory, which the cast provides.
    ggml_tensor* src[1] = {ggml_cast(ctx, x, GGML_TYPE_F16)};
    ggml_tensor* col    = ggml_custom_4d(ctx, GGML_TYPE_F16, k, ow, oh, n, src, 1, im2col_rows_f16, GGML_N_TASKS_MAX,
                                         (void*)(uintptr_t)g.pack());
    // [ow * oh * n, oc], as ggml_conv_2d computes it
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, col, k, ow * oh * n), ggml_reshape_2d(ctx, w, k, oc));
    // For one image the product is already in [ow, oh, oc] order, so a reshape is enough; a larger
    // batch has n before oc and needs the copying permute.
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

bool usable(ggml_tensor* w, ggml_tensor* x, const Geometry& g) {
    if (w == nullptr || w->type != GGML_TYPE_F16 || x->type != GGML_TYPE_F32 || !g.packable() ||
        sizeof(uintptr_t) < 8 || w->ne[2] != x->ne[2]) {
        return false;
    }
    // The kernel must fit the padded input. Otherwise the truncating division could still yield a
    // size of 1, as in -1 / 2 + 1.
    return x->ne[0] + 2 * g.p0 >= g.kw && x->ne[1] + 2 * g.p1 >= g.kh;
}

#endif

}  // namespace

ggml_tensor* conv2d_forward(ggml_context* ctx, Conv2d& conv, ggml_tensor* x) {
#ifndef DN_USE_CUDA
    ggml_tensor* w = conv.param("weight");
    // The pairs are (vertical, horizontal).
    if (w != nullptr && conv.dilation.first == 1 && conv.dilation.second == 1) {
        const Geometry g = {(int)w->ne[0],        (int)w->ne[1],         conv.stride.second,
                            conv.stride.first,    conv.padding.second,   conv.padding.first};
        if (usable(w, x, g)) {
            return conv_rows(ctx, w, conv.param("bias"), x, g);
        }
    }
#endif
    return conv.forward(ctx, x);
}

ggml_tensor* conv3dnx1x1_forward(ggml_context* ctx, Conv3dnx1x1& conv, ggml_tensor* x) {
#ifndef DN_USE_CUDA
    ggml_tensor* w = conv.param("weight");
    if (w != nullptr && conv.dilation == 1) {
        // Stride and padding go to the vertical slots; horizontally, stride 1 and padding 0 keep
        // the length of the first axis for a kernel of width 1.
        const Geometry g = {(int)w->ne[0], (int)w->ne[1], 1, (int)conv.stride, 0, (int)conv.padding};
        if (usable(w, x, g)) {
            return conv_rows(ctx, w, conv.param("bias"), x, g);
        }
    }
#endif
    return conv.forward(ctx, x);
}
