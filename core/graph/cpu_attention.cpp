/*
 * Computes multi-head attention as one ggml custom node, in tiles of 64 queries by 64 keys. While
 * the graph is built, dn_cpu_attention checks the inputs, transposes the keys, pads the values and
 * registers attention_op. When the graph runs, each thread takes a range of units (a query block
 * of one head and batch entry) and attend_unit walks the key tiles for each. It keeps a running
 * maximum and weight sum per query, so no tile's scores outlive it. Other builds get stubs that
 * decline.
 */
#include "graph/cpu_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if !defined(DN_USE_CUDA) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DN_CPU_ATTENTION 1
#endif

#ifdef DN_CPU_ATTENTION

#include <immintrin.h>

namespace {

// Enables AVX-512 for single functions, whatever flags the rest is compiled with, so the CPU must
// be checked at run time before any of them is called.
#define DN_AVX512 __attribute__((target("avx512f")))

typedef float v16 __attribute__((vector_size(64)));
typedef int32_t v16i __attribute__((vector_size(64)));

// The tile kernels take four rows at a time, so this must stay a multiple of 4.
constexpr int QT = 64;  // query rows of one work unit
constexpr int KT = 64;  // keys of one tile (four vectors)

DN_AVX512 inline v16 load(const float* p) {
    v16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

DN_AVX512 inline void store(float* p, v16 v) {
    std::memcpy(p, &v, sizeof v);
}

DN_AVX512 inline v16 splat(float x) {
    return v16{} + x;
}

DN_AVX512 inline v16 vmax(v16 a, v16 b) {
    return a > b ? a : b;
}

// e^x to about two ulp over the range of floats; very negative x gives the smallest normal
// numbers rather than zero (callers zero what must be zero).
DN_AVX512 inline v16 vexp(v16 x) {
    // The clamps keep the exponent built below in the normal range: -87 gives n = -126 and a
    // biased exponent of 1, 88 gives n = 127 and 254. They also turn a score of -infinity into a
    // finite input.
    x            = vmax(x, splat(-87.0f));
    x            = x < splat(88.0f) ? x : splat(88.0f);
    // Adding 1.5 * 2^23 rounds to the nearest integer and leaves n in the low bits of t. For x =
    // 1, n = 1, r is about 0.307, p about 1.359 and the scale 2, giving 2.718. Algebraic
    // simplification of the add and subtract would break this.
    const v16 t  = x * splat(1.44269504088896341f) + splat(12582912.0f);
    const v16 n  = t - splat(12582912.0f);
    // ln 2 is split in two; the first part has so few bits that n times it is exact, which keeps r
    // accurate.
    const v16 r  = x - n * splat(0.693359375f) - n * splat(-2.12194440e-4f);
    v16 p        = splat(1.9875691500e-4f);
    p            = p * r + splat(1.3981999507e-3f);
    p            = p * r + splat(8.3334519073e-3f);
    p            = p * r + splat(4.1665795894e-2f);
    p            = p * r + splat(1.6666665459e-1f);
    p            = p * r + splat(5.0000001201e-1f);
    p            = p * r * r + r + splat(1.0f);
    v16i bits;
    std::memcpy(&bits, &t, sizeof bits);
    const v16i e = (bits - 0x4B400000 + 127) << 23;
    v16 scale;
    std::memcpy(&scale, &e, sizeof scale);
    return p * scale;
}

DN_AVX512 inline float hmax(v16 v) {
    return _mm512_reduce_max_ps(v);
}

DN_AVX512 inline float hsum(v16 v) {
    return _mm512_reduce_add_ps(v);
}

// S[QT][KT] = Qs[QT][d] Kt[d][KT] (rows of Kt `ldk` floats apart).
DN_AVX512 void tile_scores(float* S, const float* Qs, int64_t d, const float* Kt, int64_t ldk) {
    for (int i0 = 0; i0 < QT; i0 += 4) {
        // Sixteen accumulators, four key vectors and a broadcast query fit in the 32 vector
        // registers, so sums stay out of memory until the tile's last channel.
        v16 a[4][4] = {};
        for (int64_t kk = 0; kk < d; kk++) {
            const float* kr = Kt + kk * ldk;
            const v16 b0 = load(kr), b1 = load(kr + 16), b2 = load(kr + 32), b3 = load(kr + 48);
            for (int r = 0; r < 4; r++) {
                const v16 q = splat(Qs[(i0 + r) * d + kk]);
                a[r][0] += q * b0;
                a[r][1] += q * b1;
                a[r][2] += q * b2;
                a[r][3] += q * b3;
            }
        }
        for (int r = 0; r < 4; r++) {
            for (int c = 0; c < 4; c++) store(S + (i0 + r) * KT + c * 16, a[r][c]);
        }
    }
}

// O[QT][dp] = O * corr (per row) + P[QT][KT] Vt[KT][dp], NV vectors of columns from c0.
template <int NV>
DN_AVX512 void tile_values_cols(float* O, const float* corr, const float* P, const float* Vt, int64_t ldv, int64_t dp,
                                int64_t c0) {
    for (int i0 = 0; i0 < QT; i0 += 4) {
        v16 a[4][NV];
        for (int r = 0; r < 4; r++) {
            const v16 s = splat(corr[i0 + r]);
            // The old output is rescaled as it is loaded, so the correction costs no extra pass
            // over O.
            for (int c = 0; c < NV; c++) a[r][c] = load(O + (i0 + r) * dp + c0 + c * 16) * s;
        }
        for (int j = 0; j < KT; j++) {
            v16 b[NV];
            for (int c = 0; c < NV; c++) b[c] = load(Vt + j * ldv + c0 + c * 16);
            for (int r = 0; r < 4; r++) {
                const v16 p = splat(P[(i0 + r) * KT + j]);
                for (int c = 0; c < NV; c++) a[r][c] += p * b[c];
            }
        }
        for (int r = 0; r < 4; r++) {
            for (int c = 0; c < NV; c++) store(O + (i0 + r) * dp + c0 + c * 16, a[r][c]);
        }
    }
}

// O = O * corr + P Vt, rows of Vt `ldv` floats apart.
DN_AVX512 void tile_values(float* O, const float* corr, const float* P, const float* Vt, int64_t ldv, int64_t dp) {
    int64_t c0 = 0;
    for (; c0 + 64 <= dp; c0 += 64) tile_values_cols<4>(O, corr, P, Vt, ldv, dp, c0);
    // dp is a multiple of 16, so 0 to 3 vectors remain: a head width of 40 is padded to 48 and
    // takes the case of 3, while 80 takes one pass of 64 and the case of 1.
    switch ((dp - c0) / 16) {
        case 3: tile_values_cols<3>(O, corr, P, Vt, ldv, dp, c0); break;
        case 2: tile_values_cols<2>(O, corr, P, Vt, ldv, dp, c0); break;
        case 1: tile_values_cols<1>(O, corr, P, Vt, ldv, dp, c0); break;
        default: break;
    }
}

struct Shape {
    int64_t heads, d, dp, Lq, Lk, N, C, q_blocks;
};

// One unit: QT query rows of one head of one batch entry, every key.
// kt: keys transposed, [Lk, d, heads, N]; v: values with each head's rows padded to dp,
// [dp * heads, Lk, N]; q, out: [C, L, N].
DN_AVX512 void attend_unit(const Shape& s, const float* q, const float* kt, const float* v, float* out, int64_t n,
                           int64_t h, int64_t qb, std::vector<float>& scratch) {
    const int64_t d = s.d, dp = s.dp, C = s.C;
    const int64_t i_first = qb * QT;
    const int64_t rows    = std::min<int64_t>(QT, s.Lq - i_first);
    // One buffer holds every work area. Its pointers are taken after the resize, which may move
    // it, and old contents survive from earlier units, so O, M and L are reset below.
    scratch.resize((size_t)(QT * d + QT * KT + QT * dp + KT * dp + d * KT + 3 * QT));
    float* Qs   = scratch.data();
    float* S    = Qs + QT * d;
    float* O    = S + QT * KT;
    float* Vt   = O + QT * dp;
    float* Kpad = Vt + KT * dp;
    float* M    = Kpad + d * KT;
    float* L    = M + QT;
    float* corr = L + QT;

    // Scaling the queries once replaces scaling every score.
    const float scale = (float)(1.0 / std::sqrt((double)d));
    for (int64_t i = 0; i < QT; i++) {
        float* dst = Qs + i * d;
        if (i < rows) {
            const float* src = q + ((n * s.Lq + i_first + i) * C + h * d);
            for (int64_t c = 0; c < d; c++) dst[c] = src[c] * scale;
        } else {
            // Zero rows fill up the last block so that the kernels can run on 64 rows; the final
            // loop stops at `rows` and never copies them out.
            std::memset(dst, 0, sizeof(float) * d);
        }
        M[i] = -INFINITY;
        L[i] = 0.0f;
    }
    std::memset(O, 0, sizeof(float) * QT * dp);

    const float* kh = kt + (n * s.heads + h) * d * s.Lk;
    for (int64_t j0 = 0; j0 < s.Lk; j0 += KT) {
        const int64_t cols = std::min<int64_t>(KT, s.Lk - j0);
        const float* ktile = kh + j0;
        int64_t ldk        = s.Lk;
        // A full load here would run past the end of each channel's row. With Lk = 77 the second
        // tile has 13 keys and 51 columns of padding.
        if (cols < KT) {
            for (int64_t kk = 0; kk < d; kk++) {
                std::memcpy(Kpad + kk * KT, kh + kk * s.Lk + j0, sizeof(float) * cols);
                std::memset(Kpad + kk * KT + cols, 0, sizeof(float) * (KT - cols));
            }
            ktile = Kpad;
            ldk   = KT;
        }
        tile_scores(S, Qs, d, ktile, ldk);

        for (int64_t i = 0; i < QT; i++) {
            float* sr = S + i * KT;
            // Padded keys score 0, which could exceed every real score, so they are taken out
            // before the maximum.
            for (int64_t j = cols; j < KT; j++) sr[j] = -INFINITY;
            const v16 s0 = load(sr), s1 = load(sr + 16), s2 = load(sr + 32), s3 = load(sr + 48);
            const float m_new = std::max(M[i], hmax(vmax(vmax(s0, s1), vmax(s2, s3))));
            const v16 mv      = splat(m_new);
            store(sr, vexp(s0 - mv));
            store(sr + 16, vexp(s1 - mv));
            store(sr + 32, vexp(s2 - mv));
            store(sr + 48, vexp(s3 - mv));
            // Missing keys get exactly zero weight.
            for (int64_t j = cols; j < KT; j++) sr[j] = 0.0f;
            // Earlier weights were relative to the old maximum and are rescaled to the new one: if
            // it rises from 2 to 3, a key of score 2 goes from weight 1 to e^-1, about 0.368. This
            // must read M before it is updated.
            corr[i] = M[i] == -INFINITY ? 0.0f : std::exp(M[i] - m_new);
            M[i]    = m_new;
            L[i]    = L[i] * corr[i] + hsum((load(sr) + load(sr + 16)) + (load(sr + 32) + load(sr + 48)));
        }
        const float* vtile = v + (n * s.Lk + j0) * s.heads * dp + h * dp;
        int64_t ldv        = s.heads * dp;
        if (cols < KT) {
            // The missing keys meet zero rows.
            for (int64_t j = 0; j < cols; j++) std::memcpy(Vt + j * dp, vtile + j * ldv, sizeof(float) * dp);
            std::memset(Vt + cols * dp, 0, sizeof(float) * (KT - cols) * dp);
            vtile = Vt;
            ldv   = dp;
        }
        tile_values(O, corr, S, vtile, ldv, dp);
    }

    for (int64_t i = 0; i < rows; i++) {
        float* dst      = out + ((n * s.Lq + i_first + i) * C + h * d);
        // With finite scores the key holding the maximum has weight 1, so the sum is not near
        // zero.
        const float inv = 1.0f / L[i];
        // Only d of the dp columns are copied, dropping the padding. Units write separate rows or
        // head columns, so threads need no lock.
        for (int64_t c = 0; c < d; c++) dst[c] = O[i * dp + c] * inv;
    }
}

void attention_op(ggml_tensor* dst, const ggml_tensor* q, const ggml_tensor* kt, const ggml_tensor* v, int ith,
                  int nth, void* userdata) {
    Shape s;
    s.heads       = (int64_t)(intptr_t)userdata;
    s.C           = q->ne[0];
    s.d           = s.C / s.heads;
    // Must match the padding made in dn_cpu_attention, as the value offsets are derived from it
    // and not from the tensor's shape.
    s.dp          = (s.d + 15) / 16 * 16;
    s.Lq          = q->ne[1];
    s.N           = q->ne[2];
    s.Lk          = kt->ne[0];
    s.q_blocks    = (s.Lq + QT - 1) / QT;
    const int64_t units = s.N * s.heads * s.q_blocks;
    // Ranges meet without gap or overlap: 10 units on 4 threads split as 0-2, 2-5, 5-7 and 7-10,
    // ends exclusive.
    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    thread_local std::vector<float> scratch;
    for (int64_t u = u0; u < u1; u++) {
        // Query blocks vary fastest, then heads, then batch entries: with 3 blocks and 2 heads,
        // unit 10 is block 1 of head 1 in entry 1.
        const int64_t qb = u % s.q_blocks;
        const int64_t h  = (u / s.q_blocks) % s.heads;
        const int64_t n  = u / (s.q_blocks * s.heads);
        attend_unit(s, (const float*)q->data, (const float*)kt->data, (const float*)v->data, (float*)dst->data, n, h,
                    qb, scratch);
    }
}

// Contiguity matters because attend_unit computes offsets from the sizes alone and ignores the
// tensors' strides.
bool f32_3d(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[3] == 1;
}

}  // namespace

ggml_tensor* dn_cpu_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads) {
    if (!__builtin_cpu_supports("avx512f")) {
        return nullptr;
    }
    // heads is tested first, as the modulo would divide by zero. Zero keys are refused because the
    // weight sum would stay 0 and be inverted.
    if (heads <= 0 || !f32_3d(q) || !f32_3d(k) || !f32_3d(v) || q->ne[0] % heads != 0 || k->ne[0] != q->ne[0] ||
        v->ne[0] != q->ne[0] || k->ne[1] != v->ne[1] || k->ne[1] == 0 || k->ne[2] != q->ne[2] ||
        v->ne[2] != q->ne[2]) {
        return nullptr;
    }
    const int64_t d = q->ne[0] / heads, dp = (d + 15) / 16 * 16, Lk = k->ne[1], N = k->ne[2];
    // Keys transposed once: [Lk, d, heads, N], each head's keys a row per channel.
    ggml_tensor* kt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, d, heads, Lk, N), 1, 2, 0, 3));
    // Value rows of each head padded to whole SIMD rows once: [dp, heads, Lk, N].
    ggml_tensor* vp = v;
    // Without padding v serves as it is: [C, Lk, N] has the same memory order as [d, heads, Lk,
    // N].
    if (dp != d) {
        vp = ggml_pad(ctx, ggml_reshape_4d(ctx, v, d, heads, Lk, N), (int)(dp - d), 0, 0, 0);
    }
    // The head count travels in the pointer value itself, so nothing has to outlive graph
    // building. The result takes its shape from q.
    return ggml_map_custom3(ctx, q, kt, vp, attention_op, GGML_N_TASKS_MAX, (void*)(intptr_t)heads);
}

double dn_cpu_attention_flop(const ggml_tensor* t) {
    // A custom node keeps its function first in its parameters.
    ggml_custom3_op_t fun = nullptr;
    if (t == nullptr || t->op != GGML_OP_MAP_CUSTOM3) {
        return 0.0;
    }
    std::memcpy(&fun, t->op_params, sizeof fun);
    // Other custom nodes share this op code, so only the function pointer tells them apart.
    if (fun != attention_op) {
        return 0.0;
    }
    const ggml_tensor* q  = t->src[0];
    const ggml_tensor* kt = t->src[1];
    // Two products, each with a multiply and an add, make the 4; q->ne[0] already covers all
    // heads.
    return 4.0 * (double)q->ne[0] * (double)q->ne[1] * (double)kt->ne[0] * (double)q->ne[2];
}

#else

ggml_tensor* dn_cpu_attention(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*, int64_t) {
    return nullptr;
}

double dn_cpu_attention_flop(const ggml_tensor*) {
    return 0.0;
}

#endif
