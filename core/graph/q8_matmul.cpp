#include "graph/q8_matmul.h"

#include "graph/cpu_kernel_util.h"
#include "graph/q8_interleave.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DN_Q8_X86 1
#include <immintrin.h>
// GCC 12's AVX-512 headers build some results from deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

constexpr int QK = DN_Q8I_BLOCK;

// Quantized activations: every column (a row of x) is its blocks' bytes (value + 128) followed by
// their F32 scales.
inline int64_t column_bytes(int64_t nblocks) {
    // Each block takes 32 + 4 = 36 bytes. With 2 blocks the values fill bytes 0 to 63, the scales
    // sit at 64 and 68, and the next column starts at 72.
    return nblocks * (QK + (int64_t)sizeof(float));
}

constexpr int LEVEL_AVX_VNNI = DN_Q8_LEVEL_AVX_VNNI, LEVEL_AVX512 = DN_Q8_LEVEL_AVX512;

int level() {
    return dn_q8_run_level();
}

inline float f16_to_f32(const uint8_t* p) {
    ggml_fp16_t h;
    memcpy(&h, p, sizeof(h));
    return ggml_fp16_to_fp32(h);
}

// --- quantization of the activations ---

// One block: the scale is amax / 127; values are rounded to nearest (ties to even) and clamped
// so that a NaN or an infinity cannot make an out-of-range integer.
void quantize_block_plain(const float* x, uint8_t* q, float* d) {
    float amax = 0.0f;
    // std::max keeps its first argument when the second is NaN, so a NaN does not become the
    // block's maximum.
    for (int i = 0; i < QK; i++) amax = std::max(amax, std::fabs(x[i]));
    // A block of zeros gets factor 0 instead of a division by zero; its bytes all become 128 and
    // its scale 0.
    const float id = amax > 0.0f ? 127.0f / amax : 0.0f;
    *d = amax / 127.0f;
    for (int i = 0; i < QK; i++) {
        float v = x[i] * id;
        v = std::fmin(std::fmax(v, -127.0f), 127.0f);  // fmax(NaN, -127) = -127
        // The clamp keeps the byte within 1 to 255. With a largest magnitude of 254 the factor is
        // 0.5 and the scale 2, so x = -5 gives -2.5, rounds to -2 and is stored as 126, which
        // stands for -4.
        q[i] = (uint8_t)((int)std::nearbyint(v) + 128);
    }
}

#ifdef DN_Q8_X86
__attribute__((target("avx512f,avx512bw,avx512vl"))) void quantize_block_avx512(const float* x, uint8_t* q,
                                                                                 float* d) {
    const __m512 a = _mm512_loadu_ps(x), b = _mm512_loadu_ps(x + 16);
    const __m512 aa = _mm512_abs_ps(a), ab = _mm512_abs_ps(b);
    // (For finite values both forms give the same bytes; non-finite ones only must not overflow.)
    const float amax = std::max(0.0f, _mm512_reduce_max_ps(_mm512_max_ps(aa, ab)));
    const float id = amax > 0.0f ? 127.0f / amax : 0.0f;
    *d = amax / 127.0f;
    const __m512 vid = _mm512_set1_ps(id), lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
    // max_ps(v, lo) gives lo for a NaN v, as fmax does.
    const __m512 va = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(a, vid), lo), hi);
    const __m512 vb = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(b, vid), lo), hi);
    const __m512i off = _mm512_set1_epi32(128);
    // The conversion rounds by the current mode, to nearest even by default, as nearbyint does in
    // the plain form.
    const __m512i ia = _mm512_add_epi32(_mm512_cvtps_epi32(va), off);
    const __m512i ib = _mm512_add_epi32(_mm512_cvtps_epi32(vb), off);
    // Narrowing keeps the low byte of each lane, which loses nothing for values from 1 to 255.
    _mm_storeu_si128((__m128i*)q, _mm512_cvtepi32_epi8(ia));
    _mm_storeu_si128((__m128i*)(q + 16), _mm512_cvtepi32_epi8(ib));
}

__attribute__((target("avx2,fma"))) void quantize_block_avx2(const float* x, uint8_t* q, float* d) {
    // Only the sign bit is set in this mask, so and-not with it yields absolute values.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 v[4], m = _mm256_setzero_ps();
    for (int i = 0; i < 4; i++) {
        v[i] = _mm256_loadu_ps(x + 8 * i);
        m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v[i]));
    }
    // Folds the 8 maxima to 4, then 2, then 1.
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    // If the folded maximum is NaN the comparison fails and 0 is used, so the factor stays finite.
    const float amax = std::max(0.0f, _mm_cvtss_f32(h));
    const float id = amax > 0.0f ? 127.0f / amax : 0.0f;
    *d = amax / 127.0f;
    const __m256 vid = _mm256_set1_ps(id), lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
    const __m256i off = _mm256_set1_epi32(128);
    __m256i iv[4];
    for (int i = 0; i < 4; i++) {
        const __m256 c = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(v[i], vid), lo), hi);
        iv[i] = _mm256_add_epi32(_mm256_cvtps_epi32(c), off);
    }
    // Packing works within 128-bit lanes: the dword permutation puts the 4-byte groups back in order.
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(iv[0], iv[1]), _mm256_packs_epi32(iv[2], iv[3]));
    // After the two packs, the second half of iv[0] sits in dword 4, and the permutation brings it
    // to position 1. The saturation in the packs changes nothing, as the values already fit a
    // byte.
    _mm256_storeu_si256((__m256i*)q, _mm256_permutevar8x32_epi32(b, _mm256_set_epi32(7, 3, 6, 2, 5, 1, 4, 0)));
}
#endif

void quantize_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    // The width must be a multiple of 32; a remainder would be left out. The product's builder
    // ensures this by requiring the width of an interleaved matrix.
    const int64_t k = x->ne[0], nb = k / QK;
    const int64_t n1 = x->ne[1], n2 = x->ne[2];
    const int64_t rows = n1 * n2 * x->ne[3];
    // Threads take adjoining ranges that cover every row once: 10 rows over 4 threads split into
    // 0-1, 2-4, 5-6 and 7-9.
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    const int64_t cb = column_bytes(nb);
    const int lv = level();
    for (int64_t r = r0; r < r1; r++) {
        // The source is addressed through its strides, so the outer dimensions may be permuted,
        // while the output is packed in order of r. With n1 = 3 and n2 = 2, row 10 is i1 = 1, i2 =
        // 1, i3 = 1.
        const int64_t i1 = r % n1, i2 = (r / n1) % n2, i3 = r / (n1 * n2);
        const float* src = (const float*)((const char*)x->data + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3]);
        uint8_t* q = (uint8_t*)dst->data + r * cb;
        // The column size is a multiple of 4, so the scales stay aligned for float in every
        // column.
        float* d = (float*)(q + nb * QK);
        for (int64_t b = 0; b < nb; b++) {
#ifdef DN_Q8_X86
            if (lv == LEVEL_AVX512) {
                quantize_block_avx512(src + b * QK, q + b * QK, d + b);
                continue;
            }
            if (lv == LEVEL_AVX_VNNI) {
                quantize_block_avx2(src + b * QK, q + b * QK, d + b);
                continue;
            }
#endif
            quantize_block_plain(src + b * QK, q + b * QK, d + b);
        }
    }
}

// --- the product ---

// Rows g*8 .. g*8+7 against `nt` columns: out[c * ldo + r]. The plain form keeps the vector
// kernel's two partial sums per row (even and odd 4-byte chunks) and its rounding steps, so both
// give the same bits.
void tile_plain(const uint8_t* rec, int64_t nb, const uint8_t* xq, int64_t cb, int nt, float* out, int64_t ldo) {
    for (int c = 0; c < nt; c++) {
        const uint8_t* col = xq + c * cb;
        const float* xd = (const float*)(col + nb * QK);
        float acc[2 * DN_Q8I_ROWS] = {};
        for (int64_t b = 0; b < nb; b++) {
            const uint8_t* r8 = rec + b * DN_Q8I_RECORD;
            const uint8_t* qs = r8 + 2 * DN_Q8I_ROWS;
            const uint8_t* a = col + b * QK;
            for (int lane = 0; lane < 2 * DN_Q8I_ROWS; lane++) {
                const int r = lane / 2, h = lane % 2;
                int32_t dot = 0, corr = 0;
                for (int p = 0; p < 4; p++) {
                    const int chunk = 2 * p + h;
                    for (int i = 0; i < 4; i++) {
                        const int8_t w = (int8_t)qs[p * 64 + lane * 4 + i];
                        dot += (int32_t)a[chunk * 4 + i] * w;
                        corr += 128 * w;
                    }
                }
                const float scale = f16_to_f32(r8 + 2 * r) * xd[b];
                acc[lane] = std::fma((float)(dot - corr), scale, acc[lane]);
            }
        }
        for (int r = 0; r < DN_Q8I_ROWS; r++) out[c * ldo + r] = acc[2 * r] + acc[2 * r + 1];
    }
}

#ifdef DN_Q8_X86
// Q4 reads Q4_0 records: the two runs of nibbles give the four runs of weights (each 8 less than
// its nibble).
template <int NT, bool Q4>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,f16c"))) void tile_avx512(
    const uint8_t* rec, int64_t nb, const uint8_t* xq, int64_t cb, float* out, int64_t ldo) {
    __m512 acc[NT];
    // Every column loop is unrolled, so that the accumulators stay in registers.
#pragma GCC unroll 16
    for (int c = 0; c < NT; c++) acc[c] = _mm512_setzero_ps();
    const __m512i k128 = _mm512_set1_epi8((char)0x80);
    const __m512i dup = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    const __m512i low4 = _mm512_set1_epi8(0x0f), eight = _mm512_set1_epi8(8);
    for (int64_t b = 0; b < nb; b++) {
        const uint8_t* r8 = rec + b * (Q4 ? DN_Q4I_RECORD : DN_Q8I_RECORD);
        const __m256 s8 = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)r8));
        const __m512 ws = _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(s8));
        const uint8_t* qs = r8 + 2 * DN_Q8I_ROWS;
        __m512i w0, w1, w2, w3;
        if (Q4) {
            const __m512i n0 = _mm512_loadu_si512(qs), n1 = _mm512_loadu_si512(qs + 64);
            w0 = _mm512_sub_epi8(_mm512_and_si512(n0, low4), eight);
            w1 = _mm512_sub_epi8(_mm512_and_si512(n1, low4), eight);
            w2 = _mm512_sub_epi8(_mm512_and_si512(_mm512_srli_epi16(n0, 4), low4), eight);
            w3 = _mm512_sub_epi8(_mm512_and_si512(_mm512_srli_epi16(n1, 4), low4), eight);
        } else {
            w0 = _mm512_loadu_si512(qs), w1 = _mm512_loadu_si512(qs + 64);
            w2 = _mm512_loadu_si512(qs + 128), w3 = _mm512_loadu_si512(qs + 192);
        }
        // 128 * (sum of each lane's weights), taken off again: the activations carry +128.
        __m512i corr = _mm512_dpbusd_epi32(_mm512_setzero_si512(), k128, w0);
        corr = _mm512_dpbusd_epi32(corr, k128, w1);
        corr = _mm512_dpbusd_epi32(corr, k128, w2);
        corr = _mm512_dpbusd_epi32(corr, k128, w3);
        const __m512i neg = _mm512_sub_epi32(_mm512_setzero_si512(), corr);
#pragma GCC unroll 16
        for (int c = 0; c < NT; c++) {
            const uint8_t* a = xq + c * cb + b * QK;
            int64_t a0, a1, a2, a3;
            memcpy(&a0, a, 8);
            memcpy(&a1, a + 8, 8);
            memcpy(&a2, a + 16, 8);
            memcpy(&a3, a + 24, 8);
            __m512i s = _mm512_dpbusd_epi32(neg, _mm512_set1_epi64(a0), w0);
            s = _mm512_dpbusd_epi32(s, _mm512_set1_epi64(a1), w1);
            s = _mm512_dpbusd_epi32(s, _mm512_set1_epi64(a2), w2);
            s = _mm512_dpbusd_epi32(s, _mm512_set1_epi64(a3), w3);
            float xd;
            memcpy(&xd, xq + c * cb + nb * QK + b * sizeof(float), sizeof(float));
            acc[c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s), _mm512_mul_ps(ws, _mm512_set1_ps(xd)), acc[c]);
        }
    }
    const __m512i even = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 14, 12, 10, 8, 6, 4, 2, 0);
#pragma GCC unroll 16
    for (int c = 0; c < NT; c++) {
        const __m512 pair = _mm512_add_ps(acc[c], _mm512_permute_ps(acc[c], 0xB1));
        _mm256_storeu_ps(out + c * ldo, _mm512_castps512_ps256(_mm512_permutexvar_ps(even, pair)));
    }
}

template <bool Q4>
void tile_vector(const uint8_t* rec, int64_t nb, const uint8_t* xq, int64_t cb, int nt, float* out, int64_t ldo) {
    int c = 0;
    for (; c + 16 <= nt; c += 16) tile_avx512<16, Q4>(rec, nb, xq + c * cb, cb, out + c * ldo, ldo);
    if (c + 8 <= nt) {
        tile_avx512<8, Q4>(rec, nb, xq + c * cb, cb, out + c * ldo, ldo);
        c += 8;
    }
    if (c + 4 <= nt) {
        tile_avx512<4, Q4>(rec, nb, xq + c * cb, cb, out + c * ldo, ldo);
        c += 4;
    }
    for (; c < nt; c++) tile_avx512<1, Q4>(rec, nb, xq + c * cb, cb, out + c * ldo, ldo);
}

// The same tile in 256-bit registers (CPUs with AVX-VNNI but no AVX-512): each 64-byte run is two
// halves, rows 0-3 and rows 4-7, and four columns are taken at a time to stay within 16 registers.
template <int NT>
__attribute__((target("avx2,fma,f16c,avxvnni"))) void tile_avx256(const uint8_t* rec, int64_t nb, const uint8_t* xq,
                                                                  int64_t cb, float* out, int64_t ldo) {
    // `lo` sums rows 0-3 and `hi` rows 4-7, two lanes per row as in the wider kernel.
    __m256 lo[NT], hi[NT];
#pragma GCC unroll 4
    for (int c = 0; c < NT; c++) lo[c] = hi[c] = _mm256_setzero_ps();
    const __m256i k128 = _mm256_set1_epi8((char)0x80);
    const __m256i dup_lo = _mm256_set_epi32(3, 3, 2, 2, 1, 1, 0, 0), dup_hi = _mm256_set_epi32(7, 7, 6, 6, 5, 5, 4, 4);
    for (int64_t b = 0; b < nb; b++) {
        const uint8_t* r8 = rec + b * DN_Q8I_RECORD;
        const __m256 s8 = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)r8));
        const __m256 ws_lo = _mm256_permutevar8x32_ps(s8, dup_lo), ws_hi = _mm256_permutevar8x32_ps(s8, dup_hi);
        const uint8_t* qs = r8 + 2 * DN_Q8I_ROWS;
        __m256i corr_lo = _mm256_setzero_si256(), corr_hi = _mm256_setzero_si256();
        for (int p = 0; p < 4; p++) {
            // The weight bytes of rows 0-3 are the first 32 of a run, those of rows 4-7 the next
            // 32.
            corr_lo = _mm256_dpbusd_avx_epi32(corr_lo, k128, _mm256_loadu_si256((const __m256i*)(qs + 64 * p)));
            corr_hi = _mm256_dpbusd_avx_epi32(corr_hi, k128, _mm256_loadu_si256((const __m256i*)(qs + 64 * p + 32)));
        }
        const __m256i neg_lo = _mm256_sub_epi32(_mm256_setzero_si256(), corr_lo);
        const __m256i neg_hi = _mm256_sub_epi32(_mm256_setzero_si256(), corr_hi);
#pragma GCC unroll 4
        for (int c = 0; c < NT; c++) {
            const uint8_t* a = xq + c * cb + b * QK;
            __m256i sl = neg_lo, sh = neg_hi;
#pragma GCC unroll 4
            for (int p = 0; p < 4; p++) {
                int64_t ap;
                memcpy(&ap, a + 8 * p, 8);
                const __m256i av = _mm256_set1_epi64x(ap);
                sl = _mm256_dpbusd_avx_epi32(sl, av, _mm256_loadu_si256((const __m256i*)(qs + 64 * p)));
                sh = _mm256_dpbusd_avx_epi32(sh, av, _mm256_loadu_si256((const __m256i*)(qs + 64 * p + 32)));
            }
            float xd;
            memcpy(&xd, xq + c * cb + nb * QK + b * sizeof(float), sizeof(float));
            const __m256 vx = _mm256_set1_ps(xd);
            lo[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sl), _mm256_mul_ps(ws_lo, vx), lo[c]);
            hi[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sh), _mm256_mul_ps(ws_hi, vx), hi[c]);
        }
    }
    // Picks lanes 0, 2, 4 and 6, one total for each of the four rows in a half.
    const __m256i even = _mm256_set_epi32(0, 0, 0, 0, 6, 4, 2, 0);
#pragma GCC unroll 4
    for (int c = 0; c < NT; c++) {
        const __m256 pl = _mm256_add_ps(lo[c], _mm256_permute_ps(lo[c], 0xB1));
        const __m256 ph = _mm256_add_ps(hi[c], _mm256_permute_ps(hi[c], 0xB1));
        _mm_storeu_ps(out + c * ldo, _mm256_castps256_ps128(_mm256_permutevar8x32_ps(pl, even)));
        _mm_storeu_ps(out + c * ldo + 4, _mm256_castps256_ps128(_mm256_permutevar8x32_ps(ph, even)));
    }
}

void tile_vector_256(const uint8_t* rec, int64_t nb, const uint8_t* xq, int64_t cb, int nt, float* out, int64_t ldo) {
    int c = 0;
    // Leftover columns go one at a time, so 7 columns run as one tile of 4 and three of 1.
    for (; c + 4 <= nt; c += 4) tile_avx256<4>(rec, nb, xq + c * cb, cb, out + c * ldo, ldo);
    for (; c < nt; c++) tile_avx256<1>(rec, nb, xq + c * cb, cb, out + c * ldo, ldo);
}
#endif

// Q4_0 records of one row group as the Q8_0 records they stand for, for the kernels that read
// only those (the plain loops, the 256-bit one).
void expand_q4_records(const uint8_t* q4, int64_t nb, uint8_t* q8) {
    for (int64_t b = 0; b < nb; b++, q4 += DN_Q4I_RECORD, q8 += DN_Q8I_RECORD) {
        memcpy(q8, q4, 2 * DN_Q8I_ROWS);
        const uint8_t* nib = q4 + 2 * DN_Q8I_ROWS;
        uint8_t* qs = q8 + 2 * DN_Q8I_ROWS;
        for (int h = 0; h < 2; h++) {
            for (int j = 0; j < 64; j++) {
                const uint8_t v = nib[h * 64 + j];
                qs[h * 64 + j] = (uint8_t)((v & 0x0f) - 8);
                qs[(2 + h) * 64 + j] = (uint8_t)((v >> 4) - 8);
            }
        }
    }
}

// Work is split into pieces of ROW_GROUPS x 8 rows by COLS columns, dealt round-robin to the
// threads; pieces that share columns run side by side, so their activations are read once into
// the shared cache.
constexpr int64_t ROW_GROUPS = 4;
// Bounds the activation data a piece reads: at most 128 columns, each used by up to 32 weight
// rows.
constexpr int64_t COLS = 128;

void product_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* xq = dst->src[1];
    const int64_t nb = w->ne[0] / QK, m = w->ne[1], groups = m / DN_Q8I_ROWS;
    const int64_t n = ggml_nelements(dst) / m;
    const int64_t cb = column_bytes(nb);
    const int64_t row_pieces = (groups + ROW_GROUPS - 1) / ROW_GROUPS;
    const int64_t col_pieces = (n + COLS - 1) / COLS;
    const int lv = level();
    const bool q4 = w->type == GGML_TYPE_Q4_0;
    const int64_t record = dn_q8i_record_bytes(w->type);
    const uint8_t* wdata = (const uint8_t*)w->data;
    const uint8_t* xdata = (const uint8_t*)xq->data;
    float* out = (float*)dst->data;
    static thread_local std::vector<uint8_t> expanded;
    for (int64_t piece = ith; piece < row_pieces * col_pieces; piece += nth) {
        const int64_t rp = piece % row_pieces, cp = piece / row_pieces;
        const int64_t g1 = std::min(groups, (rp + 1) * ROW_GROUPS);
        const int64_t c0 = cp * COLS;
        const int nt = (int)std::min(COLS, n - c0);
        for (int64_t g = rp * ROW_GROUPS; g < g1; g++) {
            const uint8_t* rec = wdata + g * nb * record;
            float* o = out + c0 * m + g * DN_Q8I_ROWS;
#ifdef DN_Q8_X86
            if (lv == LEVEL_AVX512) {
                if (q4) {
                    tile_vector<true>(rec, nb, xdata + c0 * cb, cb, nt, o, m);
                } else {
                    tile_vector<false>(rec, nb, xdata + c0 * cb, cb, nt, o, m);
                }
                continue;
            }
#endif
            if (q4) {
                expanded.resize((size_t)(nb * DN_Q8I_RECORD));
                expand_q4_records(rec, nb, expanded.data());
                rec = expanded.data();
            }
#ifdef DN_Q8_X86
            if (lv == LEVEL_AVX_VNNI) {
                tile_vector_256(rec, nb, xdata + c0 * cb, cb, nt, o, m);
                continue;
            }
#endif
            tile_plain(rec, nb, xdata + c0 * cb, cb, nt, o, m);
        }
    }
}

}  // namespace

ggml_tensor* dn_q8i_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    // For a matrix in plain layout this is the normal path, so callers need not test the layout
    // themselves.
    if (!dn_tensor_is_q8i(w) || x->ne[0] != w->ne[0]) {
        return ggml_mul_mat(ctx, w, x);
    }
    if (x->type != GGML_TYPE_F32) {
        // quantize_op reads consecutive floats within a row, so other types are converted and a
        // strided first dimension is made contiguous. Strides of the other dimensions need no
        // copy.
        x = ggml_cast(ctx, x, GGML_TYPE_F32);
    } else if (x->nb[0] != sizeof(float)) {
        x = ggml_cont(ctx, x);
    }
    const int64_t nb = w->ne[0] / QK;
    ggml_tensor* args[2] = {x, nullptr};
    // Quantizing in a node of its own means it is finished before the product starts, and each
    // column is quantized once however many row groups read it. The I8 type merely reserves bytes,
    // since the columns also hold float scales.
    ggml_tensor* xq = ggml_custom_4d(ctx, GGML_TYPE_I8, column_bytes(nb), x->ne[1], x->ne[2], x->ne[3], args, 1,
                                     quantize_op, GGML_N_TASKS_MAX, nullptr);
    args[0] = w;
    args[1] = xq;
    // The result has the shape ggml_mul_mat would give: weight rows first, then the outer
    // dimensions of x.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, product_op,
                          GGML_N_TASKS_MAX, nullptr);
}

bool dn_q8i_is_product(const ggml_tensor* node) {
    return dn_node_runs(node, product_op);
}
