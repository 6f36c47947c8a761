// A plain-loop MMDiT in double precision over the parameters of a runner,
// written from the network's maths: patch embedding, centred position crop,
// timestep and vector embedding, joint blocks with one attention over context
// and image tokens, final layer and unpatchify.
#pragma once

#include "mmdit/mmdit.h"
#include "support/reference_ops.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace mmdit_ref {

using Vec = std::vector<double>;

inline float f16_round(float v) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
}

// cfg and p must be filled before forward is called. Values are flat rows, one per token, and
// hidden_size has to be divisible by num_heads because each row is cut into equal head slices.
struct Net {
    MMDiTConfig cfg;
    std::map<std::string, std::vector<float>> p;

    // A missing name throws instead of yielding an empty vector, so a misnamed parameter cannot
    // pass unnoticed.
    const std::vector<float>& P(const std::string& name) const { return p.at(name); }
    bool has(const std::string& name) const { return p.count(name) != 0; }

    // x: L rows of `in` values -> L rows of `out` values.
    Vec linear(const Vec& x, int64_t L, const std::string& name, int64_t in, int64_t out) const {
        // Row o of the weight holds the `in` factors for output o, so input i is found at o * in +
        // i. Both weight and bias must exist.
        const auto& w = P(name + ".weight");
        const auto& b = P(name + ".bias");
        Vec y((size_t)(L * out));
        for (int64_t t = 0; t < L; t++) {
            for (int64_t o = 0; o < out; o++) {
                double s = b[(size_t)o];
                for (int64_t i = 0; i < in; i++) {
                    s += (double)w[(size_t)(o * in + i)] * x[(size_t)(t * in + i)];
                }
                y[(size_t)(t * out + o)] = s;
            }
        }
        return y;
    }

    // Takes its argument by value, so the conditioning vector survives and can be reused by the
    // following blocks.
    static Vec silu(Vec x) {
        for (double& v : x) v = v / (1.0 + std::exp(-v));
        return x;
    }

    // The tensor library's GELU: the tanh form looked up at half precision.
    static double gelu(double v) {
        // Values at or beyond 10 in magnitude bypass the rounding: they become 0 on the negative
        // side and pass unchanged on the positive side.
        if (v <= -10.0) return 0.0;
        if (v >= 10.0) return v;
        // Rounding before and after the formula imitates a table indexed and stored in half
        // precision. Leaving out either step would make this differ from such a table by more than
        // double arithmetic does.
        const double x = f16_round((float)v);
        const double g = 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x)));
        return f16_round((float)g);
    }

    // Normalises each token on its own and has no learned scale or shift; modulate supplies those
    // afterwards. A row of 1 and 3 has mean 2 and variance 1, and becomes about -1 and 1.
    static Vec layer_norm(const Vec& x, int64_t L, int64_t H) {
        Vec y(x.size());
        for (int64_t t = 0; t < L; t++) {
            double m = 0, v = 0;
            for (int64_t f = 0; f < H; f++) m += x[(size_t)(t * H + f)];
            m /= H;
            for (int64_t f = 0; f < H; f++) {
                const double d = x[(size_t)(t * H + f)] - m;
                v += d * d;
            }
            v /= H;
            // The small term under the root turns a constant row into zeros instead of dividing by
            // zero.
            for (int64_t f = 0; f < H; f++) y[(size_t)(t * H + f)] = (x[(size_t)(t * H + f)] - m) / std::sqrt(v + 1e-6);
        }
        return y;
    }

    // shift = chunk s, scale = chunk s + 1 of mod (chunks H wide).
    static void modulate(Vec& x, int64_t L, int64_t H, const Vec& mod, int shift, int scale) {
        for (int64_t t = 0; t < L; t++)
            for (int64_t f = 0; f < H; f++) {
                double& v = x[(size_t)(t * H + f)];
                // With H = 32, shift 3 and scale 4, feature f reads its scale at 128 + f and its
                // shift at 96 + f. Zero modulation leaves the value as it is.
                v         = v * (1.0 + mod[(size_t)(scale * H + f)]) + mod[(size_t)(shift * H + f)];
            }
    }

    // Carries one token stream from pre, across the joint attention, to post.
    struct Stream {
        Vec q, k, v;
        // x is the input before normalisation, which post needs for its residual. mod holds six
        // chunks of H values, or two for a pre-only stream.
        Vec x, mod;
    };

    // Chunks 0 and 1 shift and scale the attention input, 2 gates the attention result, 3 and 4
    // shift and scale the MLP input, and 5 gates its result. A pre-only stream has just the first
    // two, so it must not be given to post.
    Stream pre(const std::string& name, const Vec& x, int64_t L, const Vec& c, bool pre_only) const {
        const int64_t H = cfg.hidden_size;
        const int k     = pre_only ? 2 : 6;
        Stream s;
        s.x   = x;
        // The condition is a single row, so all tokens of a stream share the same modulation.
        s.mod = linear(silu(c), 1, name + ".adaLN_modulation.1", H, k * H);
        Vec h = layer_norm(x, L, H);
        modulate(h, L, H, s.mod, 0, 1);
        Vec qkv = linear(h, L, name + ".attn.qkv", H, 3 * H);
        s.q.resize((size_t)(L * H));
        s.k.resize((size_t)(L * H));
        s.v.resize((size_t)(L * H));
        for (int64_t t = 0; t < L; t++)
            for (int64_t f = 0; f < H; f++) {
                // Each row of qkv holds the query, key and value one after another. With H = 32,
                // the key of token 1 starts at 1 * 96 + 32 = 128.
                s.q[(size_t)(t * H + f)] = qkv[(size_t)(t * 3 * H + f)];
                s.k[(size_t)(t * H + f)] = qkv[(size_t)(t * 3 * H + H + f)];
                s.v[(size_t)(t * H + f)] = qkv[(size_t)(t * 3 * H + 2 * H + f)];
            }
        // An empty setting means no such parameters are looked up. Values are never normalised,
        // just queries and keys.
        if (!cfg.qk_norm.empty()) {
            norm_heads(s.q, L, name + ".attn.ln_q");
            norm_heads(s.k, L, name + ".attn.ln_k");
        }
        return s;
    }

    void norm_heads(Vec& x, int64_t L, const std::string& name) const {
        // Works in place on one head of one token at a time. The weight has d entries, shared by
        // all heads: 32 features in 2 heads give d = 16.
        const int64_t H = cfg.hidden_size, d = H / cfg.num_heads;
        const auto& w   = P(name + ".weight");
        for (int64_t t = 0; t < L; t++)
            for (int64_t hd = 0; hd < cfg.num_heads; hd++) {
                double* v = &x[(size_t)(t * H + hd * d)];
                // "rms" divides by the root mean square and has no bias; any other non-empty
                // setting subtracts the mean, divides by the deviation and reads a bias too.
                if (cfg.qk_norm == "rms") {
                    double ms = 0;
                    for (int64_t i = 0; i < d; i++) ms += v[i] * v[i];
                    ms /= d;
                    for (int64_t i = 0; i < d; i++) v[i] = v[i] / std::sqrt(ms + 1e-6) * w[(size_t)i];
                } else {
                    const auto& b = P(name + ".bias");
                    double m = 0, var = 0;
                    for (int64_t i = 0; i < d; i++) m += v[i];
                    m /= d;
                    for (int64_t i = 0; i < d; i++) var += (v[i] - m) * (v[i] - m);
                    var /= d;
                    for (int64_t i = 0; i < d; i++) v[i] = (v[i] - m) / std::sqrt(var + 1e-6) * w[(size_t)i] + b[(size_t)i];
                }
            }
    }

    // Takes this stream's rows of the joint attention result and applies two gated residual steps,
    // attention first and then the MLP.
    Vec post(const std::string& name, const Vec& a, int64_t L, const Stream& s) const {
        const int64_t H = cfg.hidden_size, F = cfg.mlp_hidden();
        Vec pa = linear(a, L, name + ".attn.proj", H, H);
        Vec x  = s.x;
        for (int64_t t = 0; t < L; t++)
            for (int64_t f = 0; f < H; f++) x[(size_t)(t * H + f)] += pa[(size_t)(t * H + f)] * s.mod[(size_t)(2 * H + f)];
        // Normalises x after the attention residual has been added; using s.x here would hide the
        // attention result from the MLP.
        Vec h = layer_norm(x, L, H);
        modulate(h, L, H, s.mod, 3, 4);
        h = linear(h, L, name + ".mlp.fc1", H, F);
        for (double& v : h) v = gelu(v);
        h = linear(h, L, name + ".mlp.fc2", F, H);
        for (int64_t t = 0; t < L; t++)
            for (int64_t f = 0; f < H; f++) x[(size_t)(t * H + f)] += h[(size_t)(t * H + f)] * s.mod[(size_t)(5 * H + f)];
        return x;
    }

    // q, k, v: L rows of H; per head softmax(q k^T / sqrt(d)) v.
    Vec attention(const Vec& q, const Vec& k, const Vec& v, int64_t L) const {
        // Each head reads its own slice of d features from every row. There is no mask, so each of
        // the L tokens attends to all of them.
        const int64_t H = cfg.hidden_size, nh = cfg.num_heads, d = H / nh;
        Vec out((size_t)(L * H), 0.0);
        std::vector<double> s((size_t)L);
        for (int64_t hd = 0; hd < nh; hd++)
            for (int64_t i = 0; i < L; i++) {
                // Starts below any realistic score, so the first one replaces it.
                double mx = -1e300;
                for (int64_t j = 0; j < L; j++) {
                    double dot = 0;
                    for (int64_t e = 0; e < d; e++) dot += q[(size_t)(i * H + hd * d + e)] * k[(size_t)(j * H + hd * d + e)];
                    s[(size_t)j] = dot / std::sqrt((double)d);
                    mx           = std::max(mx, s[(size_t)j]);
                }
                double sum = 0;
                // Subtracting the largest score keeps each exponential at or below 1 and cancels
                // out in the division. Scores 1000 and 999 become 1 and 0.368, giving weights
                // 0.731 and 0.269 without overflow.
                for (int64_t j = 0; j < L; j++) sum += (s[(size_t)j] = std::exp(s[(size_t)j] - mx));
                for (int64_t j = 0; j < L; j++)
                    for (int64_t e = 0; e < d; e++) out[(size_t)(i * H + hd * d + e)] += s[(size_t)j] / sum * v[(size_t)(j * H + hd * d + e)];
            }
        return out;
    }

    // x [W, Hl, C, N], t [N], y [adm * N] or empty, ctx [Cc, Lc, N] -> [2 ceil(W/2), 2 ceil(Hl/2), C, N].
    std::vector<float> forward(const std::vector<float>& x, int64_t W, int64_t Hl, int64_t N,
                               const std::vector<float>& t, const std::vector<float>& y,
                               const std::vector<float>& context, int64_t Lc) const {
        const int64_t p = cfg.patch_size, C = cfg.in_channels, H = cfg.hidden_size, side = cfg.pos_embed_max_size;
        // Rounds up to whole patches: a 5 x 4 latent with patch size 2 gives w = 3, h = 2 and 6
        // image tokens. With 3 context tokens, L is 9.
        const int64_t w = (W + p - 1) / p, h = (Hl + p - 1) / p, Lx = w * h, L = Lc + Lx;
        // Centres the patch grid in the position table; for side 6 that example gives left 1 and
        // top 2. Neither w nor h may exceed side, or the lookup leaves the crop's valid range.
        const int64_t left = (side - w) / 2, top = (side - h) / 2;
        const int64_t OC = cfg.out_channels;
        std::vector<float> out((size_t)(p * w * p * h * OC * N));
        const auto& cw = P("x_embedder.proj.weight");
        const auto& cb = P("x_embedder.proj.bias");
        const auto& pos = P("pos_embed");
        for (int64_t n = 0; n < N; n++) {
            // Patch tokens, position embedding.
            Vec tok((size_t)(Lx * H));
            for (int64_t i = 0; i < h; i++)
                for (int64_t j = 0; j < w; j++)
                    for (int64_t o = 0; o < H; o++) {
                        double s = cb[(size_t)o];
                        for (int64_t ci = 0; ci < C; ci++)
                            for (int64_t ky = 0; ky < p; ky++)
                                for (int64_t kx = 0; kx < p; kx++) {
                                    const int64_t X = p * j + kx, Y = p * i + ky;
                                    // Pixels beyond the latent count as zero, which pads the right
                                    // and bottom edges.
                                    if (X >= W || Y >= Hl) continue;
                                    // The pixel is rounded to half precision before the product,
                                    // so that loss is part of the reference; the weight is used as
                                    // stored in p.
                                    const float xv = f16_round(x[(size_t)(((n * C + ci) * Hl + Y) * W + X)]);
                                    s += (double)cw[(size_t)(((o * C + ci) * p + ky) * p + kx)] * xv;
                                }
                        // For the 5 x 4 example, token (0, 0) reads table row 2 * 6 + 1 = 13.
                        s += pos[(size_t)(((top + i) * side + left + j) * H + o)];
                        tok[(size_t)((i * w + j) * H + o)] = s;
                    }
            // Conditioning vector.
            const int64_t Fq = cfg.frequency_embedding, half = Fq / 2;
            Vec e((size_t)Fq);
            // The first half holds cosines and the second sines. Frequencies fall from 1 at j = 0
            // to 0.01 halfway and approach 1 / 10000.
            for (int64_t j = 0; j < half; j++) {
                const float freq = expf(-logf(10000.0f) * (float)j / (float)half);
                // The angle is formed in single precision; with timesteps in the hundreds its
                // rounding visibly shifts the cosine and sine, so computing it in double would
                // give another embedding.
                const float arg  = t[(size_t)n] * freq;
                e[(size_t)j]        = std::cos((double)arg);
                e[(size_t)(j + half)] = std::sin((double)arg);
            }
            Vec cvec = linear(silu(linear(e, 1, "t_embedder.mlp.0", Fq, H)), 1, "t_embedder.mlp.2", H, H);
            // Without a vector condition nothing is added and the y_embedder parameters are not
            // read.
            if (!y.empty()) {
                Vec yv(y.begin() + n * cfg.adm_in_channels, y.begin() + (n + 1) * cfg.adm_in_channels);
                Vec ye = linear(silu(linear(yv, 1, "y_embedder.mlp.0", cfg.adm_in_channels, H)), 1, "y_embedder.mlp.2", H, H);
                for (int64_t f = 0; f < H; f++) cvec[(size_t)f] += ye[(size_t)f];
            }
            Vec cx(context.begin() + n * Lc * cfg.context_size, context.begin() + (n + 1) * Lc * cfg.context_size);
            // The blocks treat these rows as H wide, so context_embed_dim must equal hidden_size.
            Vec ctx = linear(cx, Lc, "context_embedder", cfg.context_size, cfg.context_embed_dim);
            // Joint blocks.
            for (int64_t b = 0; b < cfg.depth; b++) {
                const std::string base = "joint_blocks." + std::to_string(b);
                const bool last        = b == cfg.depth - 1;
                // In the last block the context still supplies queries, keys and values, but is
                // not updated, as nothing reads it afterwards.
                Stream sc = pre(base + ".context_block", ctx, Lc, cvec, last);
                Stream sx = pre(base + ".x_block", tok, Lx, cvec, false);
                Vec q(sc.q), k(sc.k), v(sc.v);
                // Context rows come first and image rows follow; the split of the attention result
                // below depends on this order.
                q.insert(q.end(), sx.q.begin(), sx.q.end());
                k.insert(k.end(), sx.k.begin(), sx.k.end());
                v.insert(v.end(), sx.v.begin(), sx.v.end());
                Vec a = attention(q, k, v, L);
                Vec ac(a.begin(), a.begin() + Lc * H), ax(a.begin() + Lc * H, a.end());
                if (!last) ctx = post(base + ".context_block", ac, Lc, sc);
                tok = post(base + ".x_block", ax, Lx, sx);
            }
            Vec fm = linear(silu(cvec), 1, "final_layer.adaLN_modulation.1", H, 2 * H);
            Vec hf = layer_norm(tok, Lx, H);
            modulate(hf, Lx, H, fm, 0, 1);
            Vec o = linear(hf, Lx, "final_layer.linear", H, p * p * OC);
            // Unpatchify: feature ch + OC * (a + p * b) of token (i, j) -> (p j + a, p i + b).
            const int64_t OW = p * w, OH = p * h;
            for (int64_t i = 0; i < h; i++)
                for (int64_t j = 0; j < w; j++)
                    for (int64_t bb = 0; bb < p; bb++)
                        for (int64_t a = 0; a < p; a++)
                            for (int64_t ch = 0; ch < OC; ch++)
                                out[(size_t)(((n * OC + ch) * OH + p * i + bb) * OW + p * j + a)] =
                                    (float)o[(size_t)((i * w + j) * p * p * OC + ch + OC * (a + p * bb))];
        }
        return out;
    }

};

}  // namespace mmdit_ref
