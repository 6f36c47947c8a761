#include "graph/direct_conv.h"

#include "graph/cpu_kernel_util.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DN_DIRECT_CONV_X86 1
#include <immintrin.h>
#endif

// How it works. Output row y of channel o is
//     out[o][y][x] = bias[o] + sum over (kx, c, ky) of w[o][c][ky][kx] * in[c][y + ky - p1][x + kx - p0],
// so for a fixed tap (kx, c, ky) the 16 positions of a vector read 16 consecutive input values of
// one row. A tile of kMR channels x kNV vectors (24 accumulators) takes, per tap, kNV loads of the
// input and kMR broadcasts of the packed weights. The input channels are taken a few at a time:
// the KH input rows of these channels under a tile are first copied side by side into a small
// buffer (zeros outside the image), which stays in the first-level cache while the tiles of up to
// kGroupBlocks blocks of output channels read it; the partial sums go to the output between
// passes, and the positions past the row's end are masked off. The threads share out (row, block
// of output channels) pairs in equal parts, group by group, so that a thread keeps reading the
// same weights.

namespace {

constexpr int kMR           = 6;         // output channels of a tile
constexpr int kNV           = 4;         // vectors of 16 positions in a tile
constexpr int kTileW        = 16 * kNV;  // positions of a tile
constexpr int kPassTaps     = 288;       // kernel taps (input channels x KH x KW) per pass over a tile
constexpr int kMaxChanBlock = 128;       // input channels per pass at most
constexpr int kGroupBlocks  = 32;        // blocks of kMR channels that share the staged input
// Vectors of a staged row at most: the tile and a kernel of up to 255 columns.
constexpr int kMaxStagedVectors = (16 * kNV + 254 + 15) / 16;
constexpr int LEVEL_AVX512 = 1;

DnKernelLevel g_level;

#ifdef DN_DIRECT_CONV_X86

// Kernel and padding (8 bits each), carried in the operations' userdata pointer.
struct Geometry {
    int kw, kh, p0, p1;

    bool pack(uintptr_t* packed) const {
        const int v[4] = {kw, kh, p0, p1};
        *packed        = 0;
        bool ok        = true;
        for (int i = 0; i < 4; i++) {
            ok = ok && v[i] >= 0 && v[i] < 256;
            *packed |= (uintptr_t)(v[i] & 0xff) << (8 * i);
        }
        return ok;
    }
    static Geometry unpack(uintptr_t g) {
        return {(int)(g & 0xff), (int)((g >> 8) & 0xff), (int)((g >> 16) & 0xff), (int)((g >> 24) & 0xff)};
    }
};

// dst (F32, OC * K values) from src[0] w [KW, KH, IC, OC]: the channels in blocks of kMR (the last
// one may be shorter), block b from value b * kMR * K on, laid out [KW][IC][KH][rows of the block].
void pack_weights_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w = dst->src[0];
    const int64_t kw = w->ne[0], kh = w->ne[1], ic = w->ne[2], oc = w->ne[3];
    const int64_t k       = kw * kh * ic;
    const int64_t nblocks = (oc + kMR - 1) / kMR;
    const int64_t b0 = nblocks * ith / nth, b1 = nblocks * (ith + 1) / nth;
    float* out       = (float*)dst->data;
    std::vector<float> row((size_t)k);
    for (int64_t b = b0; b < b1; b++) {
        const int64_t o0 = b * kMR, mr = std::min<int64_t>(kMR, oc - o0);
        float* blk       = out + o0 * k;
        for (int64_t r = 0; r < mr; r++) {
            if (w->type == GGML_TYPE_F16) {
                ggml_fp16_to_fp32_row((const ggml_fp16_t*)w->data + (o0 + r) * k, row.data(), k);
            } else {
                std::memcpy(row.data(), (const float*)w->data + (o0 + r) * k, (size_t)k * sizeof(float));
            }
            for (int64_t kx = 0; kx < kw; kx++) {
                for (int64_t c = 0; c < ic; c++) {
                    for (int64_t ky = 0; ky < kh; ky++) {
                        blk[((kx * ic + c) * kh + ky) * mr + r] = row[(size_t)((c * kh + ky) * kw + kx)];
                    }
                }
            }
        }
    }
}

// What a tile reads and where it writes.
struct Tile {
    const float* in;    // the staged input: rows of `stride` values, `kh` rows per channel
    int64_t stride;     // values per staged row
    int kw, kh;         // kernel width and height
    int64_t nc;         // channels staged
    int64_t wstep;      // packed weights from one kernel column to the next: IC * KH * MR
    const float* wblk;  // the packed weights of the tile's channels, first staged channel and row
    float* out;         // output of the tile's first channel, row y, position x0
    int64_t out_stride; // from one channel to the next
    int64_t valid;      // positions of the tile inside the row
    const float* bias;  // of the tile's first channel, or NULL
    bool first;         // the first pass: start from the bias, else from the output
};

inline __mmask16 first_lanes(int64_t n) {
    return (__mmask16)dn_first_lanes(n);
}

// One tile of MR channels x NV vectors.
template <int MR, int NV>
__attribute__((target("avx512f"))) void tile_avx512(const Tile& t) {
    __m512 acc[MR][NV];
    for (int r = 0; r < MR; r++) {
        const float* o = t.out + r * t.out_stride;
        for (int v = 0; v < NV; v++) {
            if (t.first) {
                acc[r][v] = t.bias != nullptr ? _mm512_set1_ps(t.bias[r]) : _mm512_setzero_ps();
            } else {
                acc[r][v] = _mm512_maskz_loadu_ps(first_lanes(t.valid - 16 * v), o + 16 * v);
            }
        }
    }
    const int64_t rows = t.nc * t.kh;  // staged rows, in the packed weights' order
    for (int kx = 0; kx < t.kw; kx++) {
        const float* w  = t.wblk + kx * t.wstep;
        const float* xr = t.in + kx;
        for (int64_t i = 0; i < rows; i++, w += MR, xr += t.stride) {
            __m512 xv[NV];
            for (int v = 0; v < NV; v++) {
                xv[v] = _mm512_loadu_ps(xr + 16 * v);
            }
            for (int r = 0; r < MR; r++) {
                const __m512 wv = _mm512_set1_ps(w[r]);
                for (int v = 0; v < NV; v++) {
                    acc[r][v] = _mm512_fmadd_ps(wv, xv[v], acc[r][v]);
                }
            }
        }
    }
    for (int r = 0; r < MR; r++) {
        float* o = t.out + r * t.out_stride;
        for (int v = 0; v < NV; v++) {
            _mm512_mask_storeu_ps(o + 16 * v, first_lanes(t.valid - 16 * v), acc[r][v]);
        }
    }
}

using TileFn = void (*)(const Tile&);

template <int MR>
constexpr TileFn tile_row[kNV] = {tile_avx512<MR, 1>, tile_avx512<MR, 2>, tile_avx512<MR, 3>, tile_avx512<MR, 4>};

TileFn tile_fn(int mr, int nv) {
    static const TileFn* const rows[kMR] = {tile_row<1>, tile_row<2>, tile_row<3>,
                                            tile_row<4>, tile_row<5>, tile_row<6>};
    return rows[mr - 1][nv - 1];
}

// Copies the input a tile reads, channels [c0, c1) and the KH input rows from iy0 on, from column
// col0 on, into rows of `stride` values, a multiple of 16 (zeros outside the image).
__attribute__((target("avx512f"))) void stage_rows(const float* in, int64_t iw, int64_t ih, int64_t c0, int64_t c1,
                                                   int64_t iy0, int kh, int64_t col0, int64_t stride, float* staged) {
    // The lanes of each vector of a row inside the image: columns [a, b) of the staged row.
    const int64_t a = std::max<int64_t>(0, -col0), b = std::min<int64_t>(stride, iw - col0);
    const int64_t nvec = stride / 16;
    __mmask16 inside[kMaxStagedVectors];
    for (int64_t i = 0; i < nvec; i++) {
        inside[i] = (__mmask16)(first_lanes(b - 16 * i) & ~first_lanes(a - 16 * i));
    }
    for (int64_t c = c0; c < c1; c++) {
        for (int ky = 0; ky < kh; ky++, staged += stride) {
            const int64_t iy = iy0 + ky;
            if (iy < 0 || iy >= ih) {
                for (int64_t i = 0; i < nvec; i++) _mm512_storeu_ps(staged + 16 * i, _mm512_setzero_ps());
                continue;
            }
            // Address arithmetic in integers: the masked-off lanes may lie before the row.
            const uintptr_t row = (uintptr_t)(in + (c * ih + iy) * iw) + (uintptr_t)(col0 * (int64_t)sizeof(float));
            for (int64_t i = 0; i < nvec; i++) {
                _mm512_storeu_ps(staged + 16 * i, _mm512_maskz_loadu_ps(inside[i], (const float*)(row + 64 * i)));
            }
            if (ky == kh - 1 && iy + 1 < ih) {
                // The one new row the next output row will read (the thread's next unit, usually).
                for (int64_t i = 0; i < nvec; i++) {
                    if (inside[i] != 0) {
                        _mm_prefetch((const char*)(row + iw * sizeof(float) + 64 * i), _MM_HINT_T1);
                    }
                }
            }
        }
    }
}

// dst [OW, OH, OC, 1] from src = {x [IW, IH, IC, 1], packed weights, bias [OC]?}.
void conv_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Geometry g     = Geometry::unpack((uintptr_t)userdata);
    const ggml_tensor* x = dst->src[0];
    const float* in      = (const float*)x->data;
    const float* wp      = (const float*)dst->src[1]->data;
    const float* bias    = dst->src[2] != nullptr ? (const float*)dst->src[2]->data : nullptr;
    const int64_t iw = x->ne[0], ih = x->ne[1], ic = x->ne[2];
    const int64_t ow = dst->ne[0], oh = dst->ne[1], oc = dst->ne[2];
    const int64_t k = (int64_t)g.kw * g.kh * ic;
    // Channels per pass: about kPassTaps taps of the kernel.
    const int64_t chans = std::min<int64_t>(ic, std::clamp<int64_t>(kPassTaps / ((int64_t)g.kw * g.kh), 1, kMaxChanBlock));
    // The work is (row, block of kMR channels) in groups of kGroupBlocks blocks, group by group and
    // row by row; each thread takes an equal share of it.
    const int64_t nblocks = (oc + kMR - 1) / kMR;
    const int64_t ngroups = (nblocks + kGroupBlocks - 1) / kGroupBlocks;
    const int64_t work    = nblocks * oh;
    const int64_t w0 = work * ith / nth, w1 = work * (ith + 1) / nth;
    // A staged row: the tile's positions and the kernel's width beyond, rounded to whole vectors.
    const int64_t stride = (kTileW + g.kw - 1 + 15) / 16 * 16;
    thread_local std::vector<float> staged;
    staged.resize((size_t)(chans * g.kh * stride));

    Tile t;
    t.in         = staged.data();
    t.stride     = stride;
    t.kw         = g.kw;
    t.kh         = g.kh;
    t.out_stride = ow * oh;
    for (int64_t wi = w0; wi < w1;) {
        const int64_t grp   = std::min(ngroups - 1, wi / (oh * kGroupBlocks));
        const int64_t first = grp * kGroupBlocks;  // the group's first block
        const int64_t nbg   = std::min<int64_t>(kGroupBlocks, nblocks - first);
        const int64_t local = wi - first * oh;
        const int64_t y = local / nbg, b0 = local % nbg, b1 = std::min(nbg, b0 + (w1 - wi));
        wi += b1 - b0;
        for (int64_t c0 = 0; c0 < ic; c0 += chans) {
            const int64_t c1 = std::min(ic, c0 + chans);
            t.nc             = c1 - c0;
            t.first          = c0 == 0;
            for (int64_t x0 = 0; x0 < ow; x0 += kTileW) {
                const int nv = (int)std::min<int64_t>(kNV, (ow - x0 + 15) / 16);
                stage_rows(in, iw, ih, c0, c1, y - g.p1, g.kh, x0 - g.p0, stride, staged.data());
                t.valid = ow - x0;
                for (int64_t blk = first + b0; blk < first + b1; blk++) {
                    const int64_t o = blk * kMR;
                    const int mr    = (int)std::min<int64_t>(kMR, oc - o);
                    t.wstep         = ic * g.kh * mr;
                    t.wblk          = wp + o * k + c0 * g.kh * mr;
                    t.out           = (float*)dst->data + (o * oh + y) * ow + x0;
                    t.bias          = bias != nullptr ? bias + o : nullptr;
                    tile_fn(mr, nv)(t);
                }
            }
        }
    }
}

#endif

}  // namespace

int dn_direct_conv_level() {
    return g_level.level();
}

int dn_direct_conv_set_cap(int cap) {
    return g_level.set_cap(cap);
}

ggml_tensor* dn_direct_conv2d(ggml_context* ctx, ggml_tensor* w, ggml_tensor* bias, ggml_tensor* x, int p0, int p1) {
#ifdef DN_DIRECT_CONV_X86
    const Geometry g = {(int)w->ne[0], (int)w->ne[1], p0, p1};
    uintptr_t packed = 0;
    if (dn_direct_conv_level() < LEVEL_AVX512 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) ||
        x->ne[3] != 1 || (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) || !ggml_is_contiguous(w) ||
        w->ne[2] != x->ne[2] || !g.pack(&packed) || sizeof(uintptr_t) < 4 ||
        (bias != nullptr &&
         (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != w->ne[3]))) {
        return nullptr;
    }
    const int64_t ow = x->ne[0] + 2 * (int64_t)p0 - w->ne[0] + 1;
    const int64_t oh = x->ne[1] + 2 * (int64_t)p1 - w->ne[1] + 1;
    if (g.kw < 1 || g.kh < 1 || ow < 1 || oh < 1) {
        return nullptr;
    }
    ggml_tensor* wsrc[1] = {w};
    ggml_tensor* wpk     = ggml_custom_4d(ctx, GGML_TYPE_F32, ggml_nelements(w), 1, 1, 1, wsrc, 1, pack_weights_op,
                                          GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* src[3]  = {x, wpk, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, w->ne[3], 1, src, bias != nullptr ? 3 : 2, conv_op,
                          GGML_N_TASKS_MAX, (void*)packed);
#else
    (void)ctx, (void)w, (void)bias, (void)x, (void)p0, (void)p1;
    return nullptr;
#endif
}

double dn_direct_conv_flop(const ggml_tensor* node) {
#ifdef DN_DIRECT_CONV_X86
    if (!dn_node_runs(node, conv_op)) {
        return 0.0;
    }
    const ggml_tensor* w = node->src[1];  // the packed weights: OC * K values
    return 2.0 * (double)ggml_nelements(w) * (double)node->ne[0] * (double)node->ne[1];
#else
    (void)node;
    return 0.0;
#endif
}
