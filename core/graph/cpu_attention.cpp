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

#define DN_AVX512 __attribute__((target("avx512f")))

typedef float v16 __attribute__((vector_size(64)));
typedef int32_t v16i __attribute__((vector_size(64)));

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
    x            = vmax(x, splat(-87.0f));
    x            = x < splat(88.0f) ? x : splat(88.0f);
    const v16 t  = x * splat(1.44269504088896341f) + splat(12582912.0f);
    const v16 n  = t - splat(12582912.0f);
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
    switch ((dp - c0) / 16) {
        case 3: tile_values_cols<3>(O, corr, P, Vt, ldv, dp, c0); break;
        case 2: tile_values_cols<2>(O, corr, P, Vt, ldv, dp, c0); break;
        case 1: tile_values_cols<1>(O, corr, P, Vt, ldv, dp, c0); break;
        default: break;
    }
}

struct Shape {
    int64_t heads, d, dp, Lq, Lk, N, C, q_blocks;
    float scale;
    bool causal;
    // Strides in floats: q and v by head, token and batch entry; the bias by query row, head and
    // batch entry (0 where it is broadcast).
    int64_t q_h, q_t, q_n, v_h, v_t, v_n, b_q, b_h, b_n;
};

// One unit: QT query rows of one head of one batch entry, every key it may see.
// kt: keys transposed, [Lk, d, heads, N]; v: value rows of dp floats (see Shape); out [C, L, N].
DN_AVX512 void attend_unit(const Shape& s, const float* q, const float* kt, const float* v, const float* bias,
                           float* out, int64_t n, int64_t h, int64_t qb, std::vector<float>& scratch) {
    const int64_t d = s.d, dp = s.dp, C = s.C;
    const int64_t i_first = qb * QT;
    const int64_t rows    = std::min<int64_t>(QT, s.Lq - i_first);
    // Under the causal mask no row of this unit sees a key after its last query.
    const int64_t Lk = s.causal ? std::min<int64_t>(s.Lk, i_first + rows) : s.Lk;
    scratch.resize((size_t)(QT * d + QT * KT + QT * dp + KT * dp + d * KT + 3 * QT));
    float* Qs   = scratch.data();
    float* S    = Qs + QT * d;
    float* O    = S + QT * KT;
    float* Vt   = O + QT * dp;
    float* Kpad = Vt + KT * dp;
    float* M    = Kpad + d * KT;
    float* L    = M + QT;
    float* corr = L + QT;

    for (int64_t i = 0; i < QT; i++) {
        float* dst = Qs + i * d;
        if (i < rows) {
            const float* src = q + n * s.q_n + (i_first + i) * s.q_t + h * s.q_h;
            for (int64_t c = 0; c < d; c++) dst[c] = src[c] * s.scale;
        } else {
            std::memset(dst, 0, sizeof(float) * d);
        }
        M[i] = -INFINITY;
        L[i] = 0.0f;
    }
    std::memset(O, 0, sizeof(float) * QT * dp);

    const float* kh = kt + (n * s.heads + h) * d * s.Lk;
    const float* bh = bias != nullptr ? bias + n * s.b_n + h * s.b_h + i_first * s.b_q : nullptr;
    const v16 minus_inf = splat(-INFINITY);
    for (int64_t j0 = 0; j0 < Lk; j0 += KT) {
        const int64_t cols = std::min<int64_t>(KT, Lk - j0);
        const float* ktile = kh + j0;
        int64_t ldk        = s.Lk;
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
            if (bh != nullptr && i < rows) {
                const float* br = bh + i * s.b_q + j0;
                for (int64_t j = 0; j < cols; j++) sr[j] += br[j];
            }
            // Keys after the query (causal) and missing keys get exactly zero weight.
            const int64_t seen = s.causal ? std::min<int64_t>(cols, i_first + i + 1 - j0) : cols;
            for (int64_t j = std::max<int64_t>(seen, 0); j < KT; j++) sr[j] = -INFINITY;
            const v16 s0 = load(sr), s1 = load(sr + 16), s2 = load(sr + 32), s3 = load(sr + 48);
            const float m_tile = hmax(vmax(vmax(s0, s1), vmax(s2, s3)));
            const float m_new  = std::max(M[i], m_tile);
            // A row that has seen no key yet keeps zero weights.
            const v16 mv = splat(m_new == -INFINITY ? 0.0f : m_new);
            const v16 zero = splat(0.0f);
            const v16 x0 = s0 - mv, x1 = s1 - mv, x2 = s2 - mv, x3 = s3 - mv;
            const v16 e0 = x0 > minus_inf ? vexp(x0) : zero, e1 = x1 > minus_inf ? vexp(x1) : zero;
            const v16 e2 = x2 > minus_inf ? vexp(x2) : zero, e3 = x3 > minus_inf ? vexp(x3) : zero;
            store(sr, e0);
            store(sr + 16, e1);
            store(sr + 32, e2);
            store(sr + 48, e3);
            corr[i] = M[i] == -INFINITY ? 0.0f : std::exp(M[i] - m_new);
            M[i]    = m_new;
            L[i]    = L[i] * corr[i] + hsum((e0 + e1) + (e2 + e3));
        }
        const float* vtile = v + n * s.v_n + j0 * s.v_t + h * s.v_h;
        int64_t ldv        = s.v_t;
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
    const ggml_tensor* kt   = dst->src[1];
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
    s.Lk       = kt->ne[0];
    s.q_blocks = (s.Lq + QT - 1) / QT;
    const int64_t f = (int64_t)sizeof(float);
    s.q_h = q->nb[1] / f, s.q_t = q->nb[2] / f, s.q_n = q->nb[3] / f;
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
        attend_unit(s, (const float*)q->data, (const float*)kt->data, (const float*)v->data,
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
    // Keys transposed once: [Lk, d, heads, N], each head's keys a row per channel.
    ggml_tensor* kt = ggml_cont(ctx, ggml_permute(ctx, k, 1, 2, 0, 3));
    // Value rows of each head padded to whole SIMD rows once: [dp, heads, Lk, N].
    ggml_tensor* vp = v;
    if (dp != d) {
        vp = ggml_pad(ctx, ggml_is_contiguous(v) ? v : ggml_cont(ctx, v), (int)(dp - d), 0, 0, 0);
    }
    ggml_tensor* counter = ggml_custom_4d(ctx, GGML_TYPE_I32, 2, 1, 1, 1, nullptr, 0, zero_counter_op, 1, nullptr);
    ggml_tensor* args[5] = {q, kt, vp, counter, bias};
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
    const ggml_tensor* kt = t->src[1];
    return 4.0 * (double)q->ne[0] * (double)q->ne[1] * (double)q->ne[2] * (double)kt->ne[0] * (double)q->ne[3];
}

#else

ggml_tensor* dn_cpu_attention(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*, ggml_tensor*, float, bool) {
    return nullptr;
}

double dn_cpu_attention_flop(const ggml_tensor*) {
    return 0.0;
}

#endif
