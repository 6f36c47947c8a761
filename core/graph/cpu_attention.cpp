#include "graph/cpu_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DN_CPU_ATTENTION 1
#endif

#ifdef DN_CPU_ATTENTION

#include <immintrin.h>

namespace {

// Enables AVX-512 for single functions, whatever flags the rest is compiled with, so the CPU must
// be checked at run time before any of them is called.
#define DN_AVX512 __attribute__((target("avx512f")))

typedef float v16 __attribute__((vector_size(64)));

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

// A broadcast the compiler can fold into a multiply-add as a memory operand (adding x to a zero
// vector would cost a scalar add and a shuffle, since 0 + x is not x for x = -0).
DN_AVX512 inline v16 splat(float x) {
    return (v16)_mm512_set1_ps(x);
}

DN_AVX512 inline v16 vmax(v16 a, v16 b) {
    return a > b ? a : b;
}

// e^x to about two ulp over the range of floats, the power of two applied by one scaling
// instruction; x below about -103 gives zero (callers zero what must be exactly zero).
DN_AVX512 inline v16 vexp(v16 x) {
    x            = vmax(x, splat(-104.0f));
    x            = x < splat(88.0f) ? x : splat(88.0f);
    const v16 n  = (v16)_mm512_roundscale_ps((__m512)(x * splat(1.44269504088896341f)),
                                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const v16 r  = x - n * splat(0.693359375f) - n * splat(-2.12194440e-4f);
    v16 p        = splat(1.9875691500e-4f);
    p            = p * r + splat(1.3981999507e-3f);
    p            = p * r + splat(8.3334519073e-3f);
    p            = p * r + splat(4.1665795894e-2f);
    p            = p * r + splat(1.6666665459e-1f);
    p            = p * r + splat(5.0000001201e-1f);
    p            = p * r * r + r + splat(1.0f);
    return (v16)_mm512_scalef_ps((__m512)p, (__m512)n);
}

struct Shape {
    int64_t heads, d, dp, Lq, Lk, N, C, q_blocks;
    float scale;
    bool causal;
    // Strides in floats: q, k and v by head, token and batch entry; the bias by query row, head and
    // batch entry (0 where it is broadcast).
    int64_t q_h, q_t, q_n, k_h, k_t, k_n, v_h, v_t, v_n, b_q, b_h, b_n;
};

// St[KT][QT] = K[KT][d] Qt[d][QT]: the scores of one tile with the queries along the vectors, so
// that each row statistic of the softmax is a lane and needs no reduction across a vector. Rows of
// keys are read where they lie (`krow[j]`).
DN_AVX512 void tile_scores(float* St, const float* Qt, int64_t d, const float* const* krow) {
    for (int j0 = 0; j0 < KT; j0 += 4) {
        v16 a[4][4] = {};
        const float* k0 = krow[j0];
        const float* k1 = krow[j0 + 1];
        const float* k2 = krow[j0 + 2];
        const float* k3 = krow[j0 + 3];
        for (int64_t kk = 0; kk < d; kk++) {
            const float* qr = Qt + kk * QT;
            const v16 q0 = load(qr), q1 = load(qr + 16), q2 = load(qr + 32), q3 = load(qr + 48);
            const v16 b[4] = {splat(k0[kk]), splat(k1[kk]), splat(k2[kk]), splat(k3[kk])};
            for (int r = 0; r < 4; r++) {
                a[r][0] += b[r] * q0;
                a[r][1] += b[r] * q1;
                a[r][2] += b[r] * q2;
                a[r][3] += b[r] * q3;
            }
        }
        for (int r = 0; r < 4; r++) {
            for (int c = 0; c < 4; c++) store(St + (j0 + r) * QT + c * 16, a[r][c]);
        }
    }
}

// O[QT][dp] = O * corr (per row) + P Vt with P given transposed, Pt[KT][QT]; NV vectors of
// columns from c0, R rows at a time.
template <int NV, int R>
DN_AVX512 void tile_values_cols(float* O, const float* corr, const float* Pt, const float* Vt, int64_t ldv,
                                int64_t dp, int64_t c0) {
    for (int i0 = 0; i0 < QT; i0 += R) {
        v16 a[R][NV];
        for (int r = 0; r < R; r++) {
            const v16 s = splat(corr[i0 + r]);
            for (int c = 0; c < NV; c++) a[r][c] = load(O + (i0 + r) * dp + c0 + c * 16) * s;
        }
        for (int j = 0; j < KT; j++) {
            v16 b[NV];
            for (int c = 0; c < NV; c++) b[c] = load(Vt + j * ldv + c0 + c * 16);
            const float* pr = Pt + j * QT + i0;
            for (int r = 0; r < R; r++) {
                const v16 p = splat(pr[r]);
                for (int c = 0; c < NV; c++) a[r][c] += p * b[c];
            }
        }
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < NV; c++) store(O + (i0 + r) * dp + c0 + c * 16, a[r][c]);
        }
    }
}

DN_AVX512 void tile_values(float* O, const float* corr, const float* Pt, const float* Vt, int64_t ldv,
                           int64_t dp) {
    int64_t c0 = 0;
    for (; c0 + 64 <= dp; c0 += 64) tile_values_cols<4, 4>(O, corr, Pt, Vt, ldv, dp, c0);
    switch ((dp - c0) / 16) {
        case 3: tile_values_cols<3, 8>(O, corr, Pt, Vt, ldv, dp, c0); break;
        case 2: tile_values_cols<2, 8>(O, corr, Pt, Vt, ldv, dp, c0); break;
        case 1: tile_values_cols<1, 8>(O, corr, Pt, Vt, ldv, dp, c0); break;
        default: break;
    }
}

// One unit: QT query rows of one head of one batch entry, every key it may see, a tile of KT keys
// at a time. The scores of a tile are held keys by queries (see tile_scores), so the running
// maximum, the sum and the correction of 16 query rows are one vector each. q, k and v are read by
// the strides in `s`; out [C, L, N].
DN_AVX512 void attend_unit(const Shape& s, const float* q, const float* k, const float* v, const float* bias,
                           float* out, int64_t n, int64_t h, int64_t qb, std::vector<float>& scratch) {
    const int64_t d = s.d, dp = s.dp, C = s.C;
    const int64_t i_first = qb * QT;
    const int64_t rows    = std::min<int64_t>(QT, s.Lq - i_first);
    const int64_t Lk      = s.causal ? std::min<int64_t>(s.Lk, i_first + rows) : s.Lk;
    scratch.resize((size_t)(d * QT + KT * QT + QT * dp + KT * dp + d + 3 * QT));
    float* Qt   = scratch.data();
    float* St   = Qt + d * QT;
    float* O    = St + KT * QT;
    float* Vt   = O + QT * dp;
    float* zero = Vt + KT * dp;
    float* M    = zero + d;
    float* L    = M + QT;
    float* corr = L + QT;

    for (int64_t i = 0; i < QT; i++) {
        if (i < rows) {
            const float* src = q + n * s.q_n + (i_first + i) * s.q_t + h * s.q_h;
            for (int64_t c = 0; c < d; c++) Qt[c * QT + i] = src[c] * s.scale;
        } else {
            for (int64_t c = 0; c < d; c++) Qt[c * QT + i] = 0.0f;
        }
        M[i] = -INFINITY;
        L[i] = 0.0f;
    }
    std::memset(zero, 0, sizeof(float) * d);
    std::memset(O, 0, sizeof(float) * QT * dp);

    const float* kh = k + n * s.k_n + h * s.k_h;
    const float* bh = bias != nullptr ? bias + n * s.b_n + h * s.b_h + i_first * s.b_q : nullptr;
    const v16 minus_inf = splat(-INFINITY);
    const v16 zero_v    = splat(0.0f);
    const float* krow[KT];
    for (int64_t j0 = 0; j0 < Lk; j0 += KT) {
        const int64_t cols = std::min<int64_t>(KT, Lk - j0);
        for (int64_t j = 0; j < KT; j++) krow[j] = j < cols ? kh + (j0 + j) * s.k_t : zero;
        tile_scores(St, Qt, d, krow);

        if (bh != nullptr) {
            for (int64_t i = 0; i < rows; i++) {
                const float* br = bh + i * s.b_q + j0;
                for (int64_t j = 0; j < cols; j++) St[j * QT + i] += br[j];
            }
        }
        // Missing keys, and keys after the query (causal), get exactly zero weight.
        for (int64_t j = cols; j < KT; j++) {
            for (int c = 0; c < QT; c += 16) store(St + j * QT + c, minus_inf);
        }
        if (s.causal && j0 + cols > i_first + 1) {
            for (int64_t j = 0; j < cols; j++) {
                const int64_t first_hidden = j0 + j - i_first;  // rows i < this do not see key j0 + j
                for (int64_t i = 0; i < std::min<int64_t>(first_hidden, QT); i++) St[j * QT + i] = -INFINITY;
            }
        }
        for (int c = 0; c < QT; c += 16) {
            v16 m = load(St + c);
            for (int64_t j = 1; j < KT; j++) m = vmax(m, load(St + j * QT + c));
            const v16 m_old = load(M + c);
            const v16 m_new = vmax(m_old, m);
            // A row that has seen no key yet keeps zero weights.
            const v16 mv = m_new > minus_inf ? m_new : zero_v;
            v16 sum      = zero_v;
            for (int64_t j = 0; j < KT; j++) {
                const v16 x = load(St + j * QT + c) - mv;
                const v16 e = x > minus_inf ? vexp(x) : zero_v;
                store(St + j * QT + c, e);
                sum += e;
            }
            const v16 cr = m_old > minus_inf ? vexp(m_old - m_new) : zero_v;
            store(corr + c, cr);
            store(M + c, m_new);
            store(L + c, load(L + c) * cr + sum);
        }
        const float* vtile = v + n * s.v_n + j0 * s.v_t + h * s.v_h;
        int64_t ldv        = s.v_t;
        if (cols < KT) {
            for (int64_t j = 0; j < cols; j++) std::memcpy(Vt + j * dp, vtile + j * ldv, sizeof(float) * dp);
            std::memset(Vt + cols * dp, 0, sizeof(float) * (KT - cols) * dp);
            vtile = Vt;
            ldv   = dp;
        }
        tile_values(O, corr, St, vtile, ldv, dp);
    }

    for (int64_t i = 0; i < rows; i++) {
        float* dst      = out + ((n * s.Lq + i_first + i) * C + h * d);
        const float inv = 1.0f / L[i];
        for (int64_t c = 0; c < d; c++) dst[c] = O[i * dp + c] * inv;
    }
}

// The operation's parameters in its user pointer: head count (low 31 bits), causal flag, scale.
uint64_t pack_params(int64_t heads, bool causal, float scale) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    return (uint64_t)bits << 32 | (causal ? 1u << 31 : 0u) | (uint64_t)heads;
}

// The work counter of one attention node (src 3 of the node), set to zero by a node of its own
// just before, since the threads of one node meet no barrier.
void zero_counter_op(ggml_tensor* dst, int ith, int, void*) {
    if (ith == 0) {
        *(int64_t*)dst->data = 0;
    }
}

void attention_op(ggml_tensor* dst, int, int, void* userdata) {
    const ggml_tensor* q    = dst->src[0];
    const ggml_tensor* k    = dst->src[1];
    const ggml_tensor* v    = dst->src[2];
    int64_t* next_unit      = (int64_t*)dst->src[3]->data;
    const ggml_tensor* bias = dst->src[4];
    const uint64_t p        = (uint64_t)(uintptr_t)userdata;
    Shape s;
    s.heads  = (int64_t)(p & 0x7fffffffu);
    s.causal = (p >> 31 & 1u) != 0;
    const uint32_t bits = (uint32_t)(p >> 32);
    std::memcpy(&s.scale, &bits, sizeof bits);
    s.d        = q->ne[0];
    s.C        = s.d * s.heads;
    s.dp       = v->ne[0];
    s.Lq       = q->ne[2];
    s.N        = q->ne[3];
    s.Lk       = k->ne[2];
    s.q_blocks = (s.Lq + QT - 1) / QT;
    const int64_t f = (int64_t)sizeof(float);
    s.q_h = q->nb[1] / f, s.q_t = q->nb[2] / f, s.q_n = q->nb[3] / f;
    s.k_h = k->nb[1] / f, s.k_t = k->nb[2] / f, s.k_n = k->nb[3] / f;
    s.v_h = v->nb[1] / f, s.v_t = v->nb[2] / f, s.v_n = v->nb[3] / f;
    s.b_q = s.b_h = s.b_n = 0;
    if (bias != nullptr) {
        s.b_q = bias->nb[1] / f;
        s.b_h = bias->ne[2] == 1 ? 0 : bias->nb[2] / f;
        s.b_n = bias->ne[3] == 1 ? 0 : bias->nb[3] / f;
    }
    // The threads take units in turn from a shared counter, so a thread that the system holds
    // back (other work on the machine) leaves its share to the others instead of making them
    // all wait for it at the end of the node.
    const int64_t units = s.N * s.heads * s.q_blocks;
    thread_local std::vector<float> scratch;
    for (;;) {
        const int64_t u = __atomic_fetch_add(next_unit, 1, __ATOMIC_RELAXED);
        if (u >= units) break;
        const int64_t qb = u % s.q_blocks;
        const int64_t h  = (u / s.q_blocks) % s.heads;
        const int64_t n  = u / (s.q_blocks * s.heads);
        attend_unit(s, (const float*)q->data, (const float*)k->data, (const float*)v->data,
                    bias != nullptr ? (const float*)bias->data : nullptr, (float*)dst->data, n, h, qb, scratch);
    }
}

// F32 with whole rows of floats: the first axis contiguous, every stride a whole float.
bool f32_rows(const ggml_tensor* t) {
    if (t->type != GGML_TYPE_F32 || t->nb[0] != sizeof(float)) {
        return false;
    }
    for (int i = 1; i < 4; i++) {
        if (t->nb[i] % sizeof(float) != 0) return false;
    }
    return true;
}

}  // namespace

ggml_tensor* dn_cpu_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* bias,
                              float scale, bool causal) {
    if (!__builtin_cpu_supports("avx512f") || sizeof(uintptr_t) < 8) {
        return nullptr;
    }
    const int64_t d = q->ne[0], heads = q->ne[1], Lq = q->ne[2], Lk = k->ne[2], N = q->ne[3];
    if (!f32_rows(q) || !f32_rows(k) || !f32_rows(v) || d <= 0 || heads <= 0 || heads > 0x7fffffff || Lq <= 0 ||
        Lk <= 0 || N <= 0 || !std::isfinite(scale) || k->ne[0] != d || v->ne[0] != d || k->ne[1] != heads ||
        v->ne[1] != heads || v->ne[2] != Lk || k->ne[3] != N || v->ne[3] != N) {
        return nullptr;
    }
    if (bias != nullptr &&
        (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || bias->ne[0] != Lk || bias->ne[1] != Lq ||
         (bias->ne[2] != 1 && bias->ne[2] != heads) || (bias->ne[3] != 1 && bias->ne[3] != N))) {
        return nullptr;
    }
    const int64_t dp = (d + 15) / 16 * 16;
    // Value rows of each head padded to whole SIMD rows once: [dp, heads, Lk, N].
    ggml_tensor* vp = v;
    if (dp != d) {
        vp = ggml_pad(ctx, ggml_is_contiguous(v) ? v : ggml_cont(ctx, v), (int)(dp - d), 0, 0, 0);
    }
    ggml_tensor* counter = ggml_custom_4d(ctx, GGML_TYPE_I32, 2, 1, 1, 1, nullptr, 0, zero_counter_op, 1, nullptr);
    ggml_tensor* args[5] = {q, k, vp, counter, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d * heads, Lq, N, 1, args, bias != nullptr ? 5 : 4, attention_op,
                          GGML_N_TASKS_MAX, (void*)(uintptr_t)pack_params(heads, causal, scale));
}

double dn_cpu_attention_flop(const ggml_tensor* t) {
    // A custom node keeps its function first in its parameters.
    ggml_custom_op_t fun = nullptr;
    if (t == nullptr || t->op != GGML_OP_CUSTOM) {
        return 0.0;
    }
    std::memcpy(&fun, t->op_params, sizeof fun);
    if (fun != attention_op) {
        return 0.0;
    }
    const ggml_tensor* q  = t->src[0];
    const ggml_tensor* k = t->src[1];
    return 4.0 * (double)q->ne[0] * (double)q->ne[1] * (double)q->ne[2] * (double)k->ne[2] * (double)q->ne[3];
}

#else

ggml_tensor* dn_cpu_attention(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*, ggml_tensor*, float, bool) {
    return nullptr;
}

double dn_cpu_attention_flop(const ggml_tensor*) {
    return 0.0;
}

#endif
