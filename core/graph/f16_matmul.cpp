#include "graph/f16_matmul.h"

#include "graph/build_target.h"
#include "graph/cpu_kernel_util.h"
#include "graph/weight_repack.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DN_F16_X86 1
#include <immintrin.h>
// GCC 12's AVX-512 headers build some results from deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

DnKernelLevel kernel_level;

constexpr int COLS          = 12;    // activation columns of one register tile
constexpr int ROWS          = 32;    // weight rows of one register tile (two vectors)
constexpr int KC            = 1024;  // most values of k per weight panel (128 KiB of F32)
constexpr int MAX_TILES     = 32;    // column tiles of one piece of work
constexpr int64_t MIN_COLUMNS = 32;  // fewer columns read the weights once each: ggml's product

#ifdef DN_F16_X86

#define DN_F16_TARGET __attribute__((target("avx512f")))

// r[j] lane i -> r[i] lane j.
DN_F16_TARGET inline void transpose16(__m512 r[16]) {
    __m512 t[16], u[16];
    for (int p = 0; p < 8; p++) {
        t[2 * p]     = _mm512_unpacklo_ps(r[2 * p], r[2 * p + 1]);
        t[2 * p + 1] = _mm512_unpackhi_ps(r[2 * p], r[2 * p + 1]);
    }
    // u[4g + c], 128-bit lane L: rows 4g..4g+3 at column 4L + c.
    for (int g = 0; g < 4; g++) {
        u[4 * g]     = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
        u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
        u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
        u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
    // Column 4L + c gathers lane L of u[c], u[4 + c], u[8 + c], u[12 + c].
    for (int c = 0; c < 4; c++) {
        const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x44);
        const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xEE);
        const __m512 v2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x44);
        const __m512 v3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xEE);
        r[c]      = _mm512_shuffle_f32x4(v0, v2, 0x88);
        r[4 + c]  = _mm512_shuffle_f32x4(v0, v2, 0xDD);
        r[8 + c]  = _mm512_shuffle_f32x4(v1, v3, 0x88);
        r[12 + c] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
    }
}

// Rows 0..31 of w (F16, `ld` values apart), values 0..kc-1: panel[kk * 32 + j] in F32.
DN_F16_TARGET void pack_panel(const ggml_fp16_t* w, int64_t ld, int kc, float* panel) {
    for (int k0 = 0; k0 < kc; k0 += 16) {
        for (int h = 0; h < 2; h++) {
            __m512 r[16];
            for (int j = 0; j < 16; j++) {
                r[j] = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)(w + (16 * h + j) * ld + k0)));
            }
            transpose16(r);
            for (int i = 0; i < 16; i++) _mm512_store_ps(panel + (k0 + i) * ROWS + 16 * h, r[i]);
        }
    }
}

// out[c * ldo + j] (+)= sum over kk of panel[kk * 32 + j] * x[c * ld + kk], for the first `valid`
// columns (the others are read but not written); added to what out holds when `add`. The twelve
// columns are read through four pointers and the stride, so that no register is spent on each.
DN_F16_TARGET void tile(const float* panel, const float* x, int64_t ld, int kc, float* out, int64_t ldo, bool add,
                        int valid) {
    __m512 a[COLS], b[COLS];
#pragma GCC unroll 12
    for (int c = 0; c < COLS; c++) {
        if (add && c < valid) {
            a[c] = _mm512_loadu_ps(out + c * ldo);
            b[c] = _mm512_loadu_ps(out + c * ldo + 16);
        } else {
            a[c] = b[c] = _mm512_setzero_ps();
        }
    }
    const float *p0 = x, *p3 = x + 3 * ld, *p6 = x + 6 * ld, *p9 = x + 9 * ld;
    for (int kk = 0; kk < kc; kk++) {
        const __m512 w0 = _mm512_load_ps(panel + kk * ROWS), w1 = _mm512_load_ps(panel + kk * ROWS + 16);
        const float xv[COLS] = {p0[0], p0[ld], p0[2 * ld], p3[0], p3[ld], p3[2 * ld],
                                p6[0], p6[ld], p6[2 * ld], p9[0], p9[ld], p9[2 * ld]};
#pragma GCC unroll 12
        for (int c = 0; c < COLS; c++) {
            const __m512 v = _mm512_set1_ps(xv[c]);
            a[c]           = _mm512_fmadd_ps(w0, v, a[c]);
            b[c]           = _mm512_fmadd_ps(w1, v, b[c]);
        }
        p0++, p3++, p6++, p9++;
    }
#pragma GCC unroll 12
    for (int c = 0; c < COLS; c++) {
        if (c < valid) {
            _mm512_storeu_ps(out + c * ldo, a[c]);
            _mm512_storeu_ps(out + c * ldo + 16, b[c]);
        }
    }
}

#endif  // DN_F16_X86

int64_t column_tiles(int64_t n) {
    return (n + COLS - 1) / COLS;
}

// The counter of pieces taken, zeroed by a node of its own before the product starts.
void zero_counter_op(ggml_tensor* dst, int ith, int nth, void*) {
    if (ith == 0) {
        __atomic_store_n((int64_t*)dst->data, 0, __ATOMIC_RELAXED);
    }
}

// Column tiles per piece of work: enough pieces for every thread to take several (so that none
// waits long for the last), but as many tiles as allowed, each weight panel being converted once
// per piece.
int64_t tiles_per_piece(int64_t row_blocks, int64_t tiles, int nth) {
    return std::clamp<int64_t>(row_blocks * tiles / (4 * (int64_t)nth), 1, MAX_TILES);
}

void product_op(ggml_tensor* dst, int ith, int nth, void*) {
#ifdef DN_F16_X86
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t k = w->ne[0], m = w->ne[1], n = ggml_nrows(x), ld = x->nb[1] / (int64_t)sizeof(float);
    const int64_t row_blocks = m / ROWS, tiles = column_tiles(n);
    const int64_t per = tiles_per_piece(row_blocks, tiles, nth);
    const int64_t pieces = row_blocks * ((tiles + per - 1) / per);
    // k in even blocks of at most KC values (a whole multiple of 16 each but perhaps the last).
    const int64_t blocks = (k + KC - 1) / KC, step = (k / blocks + 15) / 16 * 16;
    alignas(64) static thread_local float panel[KC * ROWS];
    static thread_local float last[COLS * KC];  // the last, partial column tile, padded with zeros
    const ggml_fp16_t* wdata = (const ggml_fp16_t*)w->data;
    const float* xdata = (const float*)x->data;
    float* out = (float*)dst->data;
    // Each thread takes the next piece until none is left, so that a thread the system holds up
    // leaves its share to the others. Pieces next to each other in the order share their columns:
    // threads running side by side read the same activations.
    int64_t* next = (int64_t*)dst->src[2]->data;
    for (int64_t p = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED); p < pieces;
         p = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED)) {
        const int64_t rb = p % row_blocks, g0 = (p / row_blocks) * per, g1 = std::min(tiles, g0 + per);
        for (int64_t k0 = 0; k0 < k; k0 += step) {
            const int kc = (int)std::min<int64_t>(step, k - k0);
            pack_panel(wdata + rb * ROWS * k + k0, k, kc, panel);
            for (int64_t g = g0; g < g1; g++) {
                const int valid = (int)std::min<int64_t>(COLS, n - g * COLS);
                float* o = out + g * COLS * m + rb * ROWS;
                if (valid == COLS) {
                    tile(panel, xdata + g * COLS * ld + k0, ld, kc, o, m, k0 > 0, valid);
                    continue;
                }
                for (int c = 0; c < COLS; c++) {
                    float* row = last + c * KC;
                    if (c < valid) {
                        std::memcpy(row, xdata + (g * COLS + c) * ld + k0, kc * sizeof(float));
                    } else {
                        std::memset(row, 0, kc * sizeof(float));
                    }
                }
                tile(panel, last, KC, kc, o, m, k0 > 0, valid);
            }
        }
    }
#endif
}

}  // namespace

int dn_f16_matmul_level() {
#ifdef DN_F16_X86
    return kernel_level.level();
#else
    return 0;
#endif
}

int dn_f16_matmul_set_cap(int cap) {
    return kernel_level.set_cap(cap);
}

ggml_tensor* dn_f16_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    if (dn_f16_matmul_level() < 1 || !dn_cpu_ops() || w->type != GGML_TYPE_F16 || w->ne[2] != 1 || w->ne[3] != 1 ||
        !ggml_is_contiguous(w) || dn_tensor_is_repacked(w)) {
        return nullptr;
    }
    const int64_t k = w->ne[0], m = w->ne[1];
    if (k % 16 != 0 || m % ROWS != 0 || x->ne[0] != k || ggml_nrows(x) < MIN_COLUMNS) {
        return nullptr;
    }
    if (x->type != GGML_TYPE_F32) {
        x = ggml_cast(ctx, x, GGML_TYPE_F32);
    } else if (!ggml_is_contiguous(x)) {
        x = ggml_cont(ctx, x);  // (the kernel reads columns one stride apart)
    }
    ggml_tensor* counter = ggml_custom_4d(ctx, GGML_TYPE_I32, 2, 1, 1, 1, nullptr, 0, zero_counter_op, 1, nullptr);
    ggml_tensor* args[3] = {w, x, counter};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, m, x->ne[1], x->ne[2], x->ne[3], args, 3, product_op, GGML_N_TASKS_MAX,
                          nullptr);
}

bool dn_f16_is_product(const ggml_tensor* node) {
    return dn_node_runs(node, product_op);
}
