#include "graph/fast_conv.h"

#include "graph/build_target.h"
#include "graph/channel_ops.h"
#include "graph/direct_conv.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DN_TAPS_AVX 1
#include <immintrin.h>
#endif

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

// ---------------------------------------------------------------------------------------------
// F32 route

// im2col of x for the geometry g: [IC*KH*KW, OW, OH, N] F32, ggml's own where the CPU operation
// is not allowed.
ggml_tensor* im2col_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const ConvGeometry& g, int64_t ow,
                        int64_t oh) {
    uint64_t packed = 0;
    if (dn_cpu_ops() && g.pack(&packed)) {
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
    if (!dn_cpu_ops()) {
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

// ---------------------------------------------------------------------------------------------
// F32 route for stride-1 convolutions: tap rows

// A stride-1, undilated convolution needs no im2col. Lay the padded input out position by position
// with the kernel's KH input rows side by side: taps[y][x] = (x[c][y + ky - p1][x - p0] for ky, c).
// The KW * KH * IC values an output position (y, ox) needs are then the KW consecutive positions
// from taps[y][ox]: one contiguous run, and the next position's run starts KH * IC values later.
// The product reads these overlapping runs as the rows of one strided matrix over the padded grid
// of positions (the last KW - 1 of each row are padding, dropped when the output is written),
// from a buffer KW times smaller than the im2col, which it also reads KW times more often from
// cache.

// The tap buffer of one band of output rows holds at most about this many bytes (fewer bands
// are not faster, and this keeps the peak of a decode below the im2col route's)...
constexpr size_t kTapBandBytes = (size_t)64 << 20;
// ...unless a convolution would then take more bands than this (each band adds graph nodes).
constexpr int64_t kMaxTapBands = 32;
// The product's row count is rounded up to this, which its fastest kernel needs.
constexpr int64_t kProductRows = 16;

// Kernel and padding of a tap buffer (8 bits each) and the output row of its first position (31
// bits), carried in the operation's userdata pointer.
struct TapGeometry {
    int kw, kh, p0, p1;
    int64_t row0;

    bool pack(uint64_t* packed) const {
        const int small[4] = {kw, kh, p0, p1};
        bool ok            = sizeof(uintptr_t) >= 8 && row0 >= 0 && row0 < ((int64_t)1 << 31);
        *packed            = (uint64_t)row0 << 32;
        for (int i = 0; i < 4; i++) {
            ok = ok && small[i] >= 0 && small[i] < 256;
            *packed |= (uint64_t)(small[i] & 0xff) << (8 * i);
        }
        return ok;
    }
    static TapGeometry unpack(uint64_t g) {
        return {(int)(g & 0xff), (int)((g >> 8) & 0xff), (int)((g >> 16) & 0xff), (int)((g >> 24) & 0xff),
                (int64_t)(g >> 32)};
    }
};

#ifdef DN_TAPS_AVX
bool cpu_has_avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

// Eight consecutive positions of eight channels: rows[i] is channel i's input row, read from
// column `col` on; position j is written at o + j * stride.
__attribute__((target("avx"))) void transpose8(const float* const rows[8], int64_t col, float* o, int64_t stride) {
    __m256 r[8];
    for (int i = 0; i < 8; i++) {
        r[i] = _mm256_loadu_ps(rows[i] + col);
    }
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    _mm256_storeu_ps(o + 0 * stride, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(o + 1 * stride, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(o + 2 * stride, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(o + 3 * stride, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(o + 4 * stride, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(o + 5 * stride, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(o + 6 * stride, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(o + 7 * stride, _mm256_permute2f128_ps(u3, u7, 0x31));
}
#endif

// dst [KH*IC, P] from src[0] x [IW, IH, IC, 1] (contiguous F32): position p is column p % WP of
// output row row0 + p / WP, WP = IW + 2*p0. Positions past the band (the rounding of the product's
// rows and the KW-1 the last ones read beyond) hold the rows that follow or zeros: they only feed
// output positions that are dropped.
void tap_rows_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const TapGeometry g  = TapGeometry::unpack((uint64_t)(uintptr_t)userdata);
    const ggml_tensor* x = dst->src[0];
    const int64_t iw = x->ne[0], ih = x->ne[1], ic = x->ne[2];
    const int64_t wp   = iw + 2 * (int64_t)g.p0;
    const int64_t kc   = dst->ne[0];  // KH * IC values per position
    const int64_t npos = dst->ne[1];
    const int64_t rows = (npos + wp - 1) / wp;
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    const float* src = (const float*)x->data;
    float* out       = (float*)dst->data;
    constexpr int64_t kBlock = 16;  // positions filled together, so that their values stay in cache
    for (int64_t y = r0; y < r1; y++) {
        const int64_t oy  = g.row0 + y;
        const int64_t end = std::min(wp, npos - y * wp);  // positions of this row inside the buffer
        for (int64_t x0 = 0; x0 < end; x0 += kBlock) {
            const int64_t x1 = std::min(end, x0 + kBlock);
            for (int ky = 0; ky < g.kh; ky++) {
                const int64_t iy = oy + ky - g.p1;
                float* d         = out + (y * wp + x0) * kc + (int64_t)ky * ic;
                if (iy < 0 || iy >= ih) {
                    for (int64_t xp = x0; xp < x1; xp++) {
                        std::memset(d + (xp - x0) * kc, 0, (size_t)ic * sizeof(float));
                    }
                    continue;
                }
                // Columns xp with ix = xp - p0 inside [0, iw): [a, b).
                const int64_t a = std::min(x1, std::max(x0, (int64_t)g.p0));
                const int64_t b = std::max(a, std::min(x1, iw + g.p0));
                int64_t c = 0;
#ifdef DN_TAPS_AVX
                // Eight channels at a time, eight positions transposed together in registers.
                const int64_t nvec = (b - a) / 8;
                if (nvec > 0 && cpu_has_avx()) {
                    for (; c + 8 <= ic; c += 8) {
                        const float* rows[8];
                        for (int i = 0; i < 8; i++) rows[i] = src + ((c + i) * ih + iy) * iw - g.p0;
                        float* o = d + c - x0 * kc;  // o + xp * kc: position xp, channel c
                        for (int64_t xp = x0; xp < a; xp++) std::memset(o + xp * kc, 0, 8 * sizeof(float));
                        for (int64_t v = 0; v < nvec; v++) {
                            const int64_t xp = a + 8 * v;
                            transpose8(rows, xp, o + xp * kc, kc);
                        }
                        for (int64_t xp = a + 8 * nvec; xp < b; xp++) {
                            for (int i = 0; i < 8; i++) o[xp * kc + i] = rows[i][xp];
                        }
                        for (int64_t xp = b; xp < x1; xp++) std::memset(o + xp * kc, 0, 8 * sizeof(float));
                    }
                }
#endif
                for (; c < ic; c++) {
                    const float* row = src + (c * ih + iy) * iw - g.p0;
                    float* o         = d + c - x0 * kc;
                    for (int64_t xp = x0; xp < a; xp++) o[xp * kc] = 0.0f;
                    for (int64_t xp = a; xp < b; xp++) o[xp * kc] = row[xp];
                    for (int64_t xp = b; xp < x1; xp++) o[xp * kc] = 0.0f;
                }
            }
        }
    }
}

// Where a band's product goes: its first output row, its row count and the padded row width,
// 21 bits each, in the userdata.
constexpr int64_t kPlaceLimit = (int64_t)1 << 21;

uint64_t band_place(int64_t row0, int64_t rows, int64_t wp) {
    return (uint64_t)row0 << 42 | (uint64_t)rows << 21 | (uint64_t)wp;
}

// Writes the band's product res [>= rows*WP, OC] (padding positions included) into the output
// [OW, OH, OC, 1] from output row row0, plus the bias [OC] if there is one.
void write_band(ggml_tensor* dst, const ggml_tensor* res, const ggml_tensor* bias, uint64_t place, int ith, int nth) {
    const int64_t mask = kPlaceLimit - 1;
    const int64_t row0 = (int64_t)(place >> 42), rows = (int64_t)(place >> 21) & mask, wp = (int64_t)place & mask;
    const int64_t ow = dst->ne[0], oh = dst->ne[1], oc = dst->ne[2];
    const int64_t n  = rows * oc;
    const int64_t j0 = n * ith / nth, j1 = n * (ith + 1) / nth;
    const float* b   = bias != nullptr ? (const float*)bias->data : nullptr;
    for (int64_t j = j0; j < j1; j++) {
        const int64_t ch = j / rows, y = j % rows;
        const float* in  = (const float*)((const char*)res->data + ch * res->nb[1]) + y * wp;
        float* o         = (float*)dst->data + (ch * oh + row0 + y) * ow;
        if (b != nullptr) {
            const float v = b[ch];
            for (int64_t i = 0; i < ow; i++) o[i] = in[i] + v;
        } else {
            std::memcpy(o, in, (size_t)ow * sizeof(float));
        }
    }
}

// The first band creates the output: src = {res, bias?}.
void write_first_band_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    write_band(dst, dst->src[0], dst->src[1], (uint64_t)(uintptr_t)userdata, ith, nth);
}

// The others write into it in place: src = {output, res, bias?}.
void write_next_band_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    write_band(dst, dst->src[1], dst->src[2], (uint64_t)(uintptr_t)userdata, ith, nth);
}

// The stride-1 convolution of the single contiguous image x [IW, IH, IC, 1] with w [KW, KH, IC,
// OC] (F16 or F32) through tap rows, in bands of output rows each with a tap buffer of at most
// about min(band_bytes, kTapBandBytes) (one band if the whole buffer is within that and
// `whole_bytes`). NULL when the geometry does not allow it (the caller then takes another route).
ggml_tensor* conv2d_f32_taps(ggml_context* ctx, ggml_tensor* w, ggml_tensor* bias, ggml_tensor* x,
                             const ConvGeometry& g, int64_t ow, int64_t oh, size_t whole_bytes, size_t band_bytes) {
    const int64_t iw = x->ne[0], ic = x->ne[2], oc = w->ne[3];
    const int64_t wp = iw + 2 * (int64_t)g.p0;
    TapGeometry tg   = {g.kw, g.kh, g.p0, g.p1, 0};
    uint64_t packed  = 0;
    if (!dn_cpu_ops() || x->type != GGML_TYPE_F32 || x->ne[3] != 1 || !ggml_is_contiguous(x) || g.s0 != 1 ||
        g.s1 != 1 || g.d0 != 1 || g.d1 != 1 || g.kw < 1 || g.kh < 1 || ow < 1 || oh < 1 || ow > wp ||
        wp >= kPlaceLimit || oh >= kPlaceLimit || !tg.pack(&packed) ||
        (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) || w->ne[2] != ic ||
        (bias != nullptr && (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != oc))) {
        return nullptr;
    }
    // Where the CPU has the direct kernel, it convolves without the buffer of tap rows.
    if (ggml_tensor* y = dn_direct_conv2d(ctx, w, bias, x, g.p0, g.p1)) {
        return y;
    }
    const int64_t kc    = (int64_t)g.kh * ic;
    const int64_t k     = (int64_t)g.kw * kc;
    const size_t row_b  = (size_t)kc * (size_t)wp * sizeof(float);
    const size_t budget = std::min(band_bytes, kTapBandBytes);
    int64_t band        = oh;
    if (row_b * (size_t)oh > std::min(whole_bytes, budget)) {
        band = std::max<int64_t>(1, (int64_t)(budget / row_b));
        band = std::max(band, (oh + kMaxTapBands - 1) / kMaxTapBands);
    }
    // The kernel as [IC, KH, KW, OC] in F32: the order of the values in a run of taps.
    ggml_tensor* wk  = ggml_reshape_2d(ctx, ggml_cast(ctx, ggml_permute(ctx, w, 2, 1, 0, 3), GGML_TYPE_F32), k, oc);
    ggml_tensor* out = nullptr;
    for (int64_t r0 = 0; r0 < oh; r0 += band) {
        const int64_t rows = std::min(band, oh - r0);
        const int64_t m    = (rows * wp + kProductRows - 1) / kProductRows * kProductRows;
        tg.row0            = r0;
        tg.pack(&packed);
        ggml_tensor* src[1] = {x};
        ggml_tensor* taps   = ggml_custom_4d(ctx, GGML_TYPE_F32, kc, m + g.kw - 1, 1, 1, src, 1, tap_rows_op,
                                             GGML_N_TASKS_MAX, (void*)(uintptr_t)packed);
        // Rows of K values one position (KH * IC values) apart: a view of the first m positions
        // widened to K values each (ggml checks a view's size as if its rows did not overlap).
        ggml_tensor* a = ggml_view_2d(ctx, taps, kc, m, (size_t)kc * sizeof(float), 0);
        a->ne[0]       = k;
        ggml_tensor* res     = ggml_mul_mat(ctx, a, wk);  // [m, oc]
        void* place          = (void*)(uintptr_t)band_place(r0, rows, wp);
        ggml_tensor* args[2] = {res, bias};
        const int n_args     = bias != nullptr ? 2 : 1;
        out = out == nullptr ? ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, oc, 1, args, n_args, write_first_band_op,
                                              GGML_N_TASKS_MAX, place)
                             : ggml_custom_inplace(ctx, out, args, n_args, write_next_band_op, GGML_N_TASKS_MAX, place);
    }
    return out;
}

}  // namespace

ggml_tensor* conv2d_forward(ggml_context* ctx, Conv2d& conv, ggml_tensor* x) {
    ggml_tensor* w = dn_cpu_ops() ? conv.param("weight") : nullptr;
    // The pairs are (vertical, horizontal).
    if (w != nullptr && conv.dilation.first == 1 && conv.dilation.second == 1) {
        const ConvGeometry g = {(int)w->ne[0],       (int)w->ne[1],        conv.stride.second, conv.stride.first,
                                conv.padding.second, conv.padding.first,   1,                  1};
        if (f16_usable(w, x, g)) {
            return conv_f16_rows(ctx, w, conv.param("bias"), x, g);
        }
    }
    return conv.forward(ctx, x);
}

ggml_tensor* conv3dnx1x1_forward(ggml_context* ctx, Conv3dnx1x1& conv, ggml_tensor* x) {
    ggml_tensor* w = dn_cpu_ops() ? conv.param("weight") : nullptr;
    if (w != nullptr && conv.dilation == 1) {
        const ConvGeometry g = {(int)w->ne[0], (int)w->ne[1], 1, (int)conv.stride, 0, (int)conv.padding, 1, 1};
        if (f16_usable(w, x, g)) {
            return conv_f16_rows(ctx, w, conv.param("bias"), x, g);
        }
    }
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
    if (ggml_tensor* y = conv2d_f32_taps(ctx, w, b, x, g, ow, oh, max_im2col_bytes, band_bytes)) {
        return y;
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
