// A plain-loop Flux forward pass for one sample, written from the network's
// description (not from the graph code): patches, embeddings, modulated
// double- and single-stream blocks with rotary joint attention, final layer.
#pragma once

#include "flux/flux.h"
#include "ggml.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace flux_ref {

using Params = std::map<std::string, std::vector<float>>;
using Vec    = std::vector<float>;

// A token sequence: `width` features per token, tokens after each other.
struct Seq {
    // Token t occupies v[t * width] up to v[(t + 1) * width - 1]. rotate, tokens and join_tokens
    // rely on this contiguous layout.
    int64_t width = 0, len = 0;
    Vec v;
    Seq() = default;
    Seq(int64_t width, int64_t len) : width(width), len(len), v((size_t)(width * len), 0.0f) {}
    float& at(int64_t t, int64_t f) { return v[(size_t)(t * width + f)]; }
    float at(int64_t t, int64_t f) const { return v[(size_t)(t * width + f)]; }
};

// A round trip through half precision keeps about 11 significant bits: 0.1 comes back as
// 0.09997559.
inline float f16(float x) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
}

// The tensor library's GELU on the CPU: the tanh form looked up at half precision.
inline float gelu(float x) {
    if (x <= -10.0f) return 0.0f;
    if (x >= 10.0f) return x;
    // The input is rounded first because the table is indexed by half-precision values; the result
    // is rounded again because its entries are halves as well. Without both, the reference would
    // drift from the library.
    float h = f16(x);
    return f16(0.5f * h * (1.0f + std::tanh(0.7978845608f * (h + 0.044715f * h * h * h))));
}

inline float silu(float x) {
    return x / (1.0f + std::exp(-x));
}

inline Seq linear(const Params& P, const std::string& name, const Seq& x, int64_t out) {
    // A missing weight throws from at(), while a missing bias counts as zero. Weights lie output
    // by output: with 2 inputs, output 2 uses w[4] and w[5].
    const Vec& w = P.at(name + ".weight");
    auto b       = P.find(name + ".bias");
    Seq y(out, x.len);
    for (int64_t t = 0; t < x.len; t++)
        for (int64_t o = 0; o < out; o++) {
            double acc = b == P.end() ? 0.0 : b->second[(size_t)o];
            for (int64_t i = 0; i < x.width; i++) acc += (double)w[(size_t)(o * x.width + i)] * x.at(t, i);
            y.at(t, o) = (float)acc;
        }
    return y;
}

// Has no learned scale or shift of its own; modulate supplies them from the conditioning vector. A
// token (1, 3) has mean 2 and variance 1 and becomes about (-1, 1).
inline Seq layer_norm(const Seq& x) {
    Seq y(x.width, x.len);
    for (int64_t t = 0; t < x.len; t++) {
        double mean = 0, var = 0;
        for (int64_t f = 0; f < x.width; f++) mean += x.at(t, f);
        mean /= x.width;
        for (int64_t f = 0; f < x.width; f++) var += (x.at(t, f) - mean) * (x.at(t, f) - mean);
        var /= x.width;
        // The 1e-6 inside the root turns a token of equal features into zeros instead of dividing
        // by zero.
        for (int64_t f = 0; f < x.width; f++) y.at(t, f) = (float)((x.at(t, f) - mean) / std::sqrt(var + 1e-6));
    }
    return y;
}

// x * (1 + scale) + shift per feature.
inline Seq modulate(const Seq& x, const Vec& shift, const Vec& scale) {
    // Both vectors need x.width entries, and all tokens share them. Zero shift and zero scale
    // leave x unchanged.
    Seq y = x;
    for (int64_t t = 0; t < x.len; t++)
        for (int64_t f = 0; f < x.width; f++) y.at(t, f) = x.at(t, f) * (1.0f + scale[(size_t)f]) + shift[(size_t)f];
    return y;
}

// Takes its input by value, so the caller's sequence is not altered.
inline Seq map(Seq x, float (*fn)(float)) {
    for (float& e : x.v) e = fn(e);
    return x;
}

// chunk k of lin(silu(vec)), each `width` wide.
inline std::vector<Vec> modulation(const Params& P, const std::string& name, const Vec& vec, int chunks) {
    Seq v((int64_t)vec.size(), 1);
    v.v     = vec;
    // One projection yields all chunks side by side. Callers read them as shift, scale, gate;
    // double blocks take six, the first three for attention and the last three for the MLP.
    Seq m   = linear(P, name + ".lin", map(v, silu), (int64_t)vec.size() * chunks);
    std::vector<Vec> out;
    for (int c = 0; c < chunks; c++) out.emplace_back(m.v.begin() + c * vec.size(), m.v.begin() + (c + 1) * vec.size());
    return out;
}

// Position ids (axis 0, 1, 2) of the joint sequence: text tokens 0, image token
// of patch row i and column j (0, i, j).
struct Positions {
    int64_t text = 0, grid_w = 1;
    int64_t id(int64_t token, int axis) const {
        // Position 0 on every axis makes each rotation angle 0, so text tokens pass through rotate
        // unchanged.
        if (token < text || axis == 0) return 0;
        // Image tokens are numbered row by row. With text = 4 and grid_w = 5, token 11 is image
        // token 7, at row 1, column 2.
        return axis == 1 ? (token - text) / grid_w : (token - text) % grid_w;
    }
};

// Rotates the pairs of one head of one token.
inline void rotate(float* h, int64_t token, const Positions& pos, const Flux::FluxParams& fp) {
    // Runs on across the axes, so each axis turns its own consecutive slice of the head. The axis
    // dims must add up to the head width for the whole head to be covered.
    int64_t pair = 0;
    for (int a = 0; a < (int)fp.rope_axis_dims.size(); a++) {
        const int d = fp.rope_axis_dims[a], n = d / 2;
        for (int k = 0; k < n; k++, pair++) {
            // Spreads the exponents evenly from 0 to (d - 2) / d, which equals 2k / d. For d = 16
            // the step is 0.875 / 7 = 0.125. A single pair takes exponent 0, avoiding a division
            // by n - 1 = 0.
            float s = n > 1 ? (float)k * (((float)(d - 2) / (float)d) / (float)(n - 1)) : 0.0f;
            float omega = (float)(1.0 / std::pow((double)fp.rope_theta, (double)s));
            float angle = (float)pos.id(token, a) * omega;
            float c = std::cos(angle), sn = std::sin(angle);
            // Both values are read before either is written, since each output needs the two old
            // ones.
            float x0 = h[2 * pair], x1 = h[2 * pair + 1];
            h[2 * pair]     = x0 * c - x1 * sn;
            h[2 * pair + 1] = x0 * sn + x1 * c;
        }
    }
}

// Per-head RMS norm times scale, in place over a [hidden, L] sequence.
inline void head_rms_norm(Seq& x, int64_t heads, const Vec& scale) {
    // scale holds d entries, one per feature of a head, and all heads share it.
    const int64_t d = x.width / heads;
    for (int64_t t = 0; t < x.len; t++)
        for (int64_t h = 0; h < heads; h++) {
            double ms = 0;
            for (int64_t e = 0; e < d; e++) ms += (double)x.at(t, h * d + e) * x.at(t, h * d + e);
            ms /= d;
            // Unlike layer_norm, no mean is subtracted. The 1e-6 keeps an all-zero head at zero.
            float r = (float)(1.0 / std::sqrt(ms + 1e-6));
            for (int64_t e = 0; e < d; e++) x.at(t, h * d + e) = x.at(t, h * d + e) * r * scale[(size_t)e];
        }
}

// q and k are taken by value because they are rotated in place; v carries no position and is used
// as given. There is no mask, so each token attends to all text and image tokens.
inline Seq joint_attention(Seq q, Seq k, const Seq& v, int64_t heads, const Positions& pos,
                           const Flux::FluxParams& fp) {
    const int64_t d = q.width / heads, L = q.len;
    for (int64_t t = 0; t < L; t++)
        for (int64_t h = 0; h < heads; h++) {
            rotate(&q.at(t, h * d), t, pos, fp);
            rotate(&k.at(t, h * d), t, pos, fp);
        }
    Seq out(q.width, L);
    std::vector<double> s((size_t)L);
    for (int64_t h = 0; h < heads; h++)
        for (int64_t i = 0; i < L; i++) {
            double mx = -1e300;
            for (int64_t j = 0; j < L; j++) {
                double dot = 0;
                for (int64_t e = 0; e < d; e++) dot += (double)q.at(i, h * d + e) * k.at(j, h * d + e);
                s[(size_t)j] = dot / std::sqrt((double)d);
                mx = std::max(mx, s[(size_t)j]);
            }
            double sum = 0;
            // Replaces each score by its unnormalised weight while summing. Subtracting the
            // maximum makes the largest weight 1: two scores of 1000 give 1 + 1 = 2 and half each,
            // where exp(1000) would overflow.
            for (double& e : s) sum += (e = std::exp(e - mx));
            for (int64_t e = 0; e < d; e++) {
                double acc = 0;
                for (int64_t j = 0; j < L; j++) acc += s[(size_t)j] * v.at(j, h * d + e);
                out.at(i, h * d + e) = (float)(acc / sum);
            }
        }
    return out;
}

// Both sequences must have the same width; the result takes it from a.
inline Seq join_tokens(const Seq& a, const Seq& b) {
    Seq r(a.width, a.len + b.len);
    std::copy(a.v.begin(), a.v.end(), r.v.begin());
    std::copy(b.v.begin(), b.v.end(), r.v.begin() + a.v.size());
    return r;
}

// Cuts along the sequence, where features cuts across it. begin + count must not exceed x.len, as
// nothing checks it.
inline Seq tokens(const Seq& x, int64_t begin, int64_t count) {
    Seq r(x.width, count);
    std::copy(x.v.begin() + begin * x.width, x.v.begin() + (begin + count) * x.width, r.v.begin());
    return r;
}

// x + y * gate (gate per feature).
inline Seq gated_add(const Seq& x, const Seq& y, const Vec& gate) {
    // A gate of zero leaves x as it was, so the block then adds nothing for that feature.
    Seq r = x;
    for (int64_t t = 0; t < x.len; t++)
        for (int64_t f = 0; f < x.width; f++) r.at(t, f) += y.at(t, f) * gate[(size_t)f];
    return r;
}

inline Seq features(const Seq& x, int64_t begin, int64_t count) {
    Seq r(count, x.len);
    for (int64_t t = 0; t < x.len; t++)
        for (int64_t f = 0; f < count; f++) r.at(t, f) = x.at(t, begin + f);
    return r;
}

inline std::vector<float> timestep_embedding(float t) {
    std::vector<float> e(256);
    for (int j = 0; j < 128; j++) {
        float freq = std::exp(-std::log(10000.0f) * (float)j / 128.0f);
        // The factor 1000 brings a time between 0 and 1 to the scale of timesteps. Guidance takes
        // the same path, so 3.5 enters as 3500.
        float arg  = t * 1000.0f * freq;
        // Cosines fill the first half and sines the second; they are not interleaved, and the
        // trained input layer depends on that order.
        e[(size_t)j]       = std::cos(arg);
        e[(size_t)j + 128] = std::sin(arg);
    }
    return e;
}

inline Vec mlp_embed(const Params& P, const std::string& name, const Vec& x, int64_t hidden) {
    Seq s((int64_t)x.size(), 1);
    s.v = x;
    Seq h = map(linear(P, name + ".in_layer", s, hidden), silu);
    return linear(P, name + ".out_layer", h, hidden).v;
}

// latent [W, H, C] (W fastest), context [text_in_dim, Lt], y [vector_in_dim].
// Returns the output latent [W, H, C].
inline std::vector<float> forward(const Params& P, const Flux::FluxParams& fp, const std::vector<float>& latent,
                                  int64_t W, int64_t H, const std::vector<float>& context, int64_t Lt,
                                  const std::vector<float>& y, float t, float guidance) {
    // A token holds a 2 x 2 patch of every channel, so 64 input features mean 16 latent channels.
    const int64_t C = fp.token_in_dim / 4, hid = fp.hidden_dim, heads = fp.head_count, mlp = fp.mlp_width();
    // Rounded up, so odd sides get a whole last patch: a 9 x 5 latent gives 5 x 3 patches, 15
    // tokens.
    const int64_t w = (W + 1) / 2, h = (H + 1) / 2, Li = w * h;
    const std::string M = "model.diffusion_model.";
    Seq img(fp.token_in_dim, Li);
    for (int64_t i = 0; i < h; i++)
        for (int64_t j = 0; j < w; j++)
            for (int64_t c = 0; c < C; c++)
                for (int py = 0; py < 2; py++)
                    for (int px = 0; px < 2; px++) {
                        int64_t xx = 2 * j + px, yy = 2 * i + py;
                        // Positions past the right or bottom edge of an odd-sided latent are
                        // filled with zeros.
                        float val  = xx < W && yy < H ? latent[(size_t)((c * H + yy) * W + xx)] : 0.0f;
                        // The channel varies slowest, then the row, then the column inside the
                        // patch: channel 1, lower left is 4 + 2 + 0 = feature 6. The unpacking at
                        // the end must use the same order.
                        img.at(i * w + j, 4 * c + 2 * py + px) = val;
                    }
    img = linear(P, M + "img_in", img, hid);
    Vec vec = mlp_embed(P, M + "time_in", timestep_embedding(t), hid);
    // Without the embedding the guidance argument is ignored and no guidance_in weights are looked
    // up.
    if (fp.use_guidance_embedding) {
        Vec g = mlp_embed(P, M + "guidance_in", timestep_embedding(guidance), hid);
        for (int64_t f = 0; f < hid; f++) vec[(size_t)f] += g[(size_t)f];
    }
    Vec yv = mlp_embed(P, M + "vector_in", y, hid);
    for (int64_t f = 0; f < hid; f++) vec[(size_t)f] += yv[(size_t)f];
    Seq txt(fp.text_in_dim, Lt);
    // Replaces the zeroed storage, so context must hold exactly text_in_dim * Lt values.
    txt.v = context;
    txt   = linear(P, M + "txt_in", txt, hid);

    // Text comes first in each joint sequence below. Swapping the order would give image tokens
    // the text position and the reverse.
    Positions pos{Lt, w};
    for (int64_t b = 0; b < fp.double_block_count; b++) {
        const std::string p = M + "double_blocks." + std::to_string(b) + ".";
        std::vector<Vec> im = modulation(P, p + "img_mod", vec, 6), tm = modulation(P, p + "txt_mod", vec, 6);
        Seq iq = linear(P, p + "img_attn.qkv", modulate(layer_norm(img), im[0], im[1]), 3 * hid);
        Seq tq = linear(P, p + "txt_attn.qkv", modulate(layer_norm(txt), tm[0], tm[1]), 3 * hid);
        // The 3 * hid output is cut into query, key and value in that order.
        Seq q = join_tokens(features(tq, 0, hid), features(iq, 0, hid));
        Seq k = join_tokens(features(tq, hid, hid), features(iq, hid, hid));
        Seq v = join_tokens(features(tq, 2 * hid, hid), features(iq, 2 * hid, hid));
        // The norms are per stream: text rows with the text norms, image rows with the image norms.
        Seq qt = tokens(q, 0, Lt), qi = tokens(q, Lt, Li), kt = tokens(k, 0, Lt), ki = tokens(k, Lt, Li);
        head_rms_norm(qt, heads, P.at(p + "txt_attn.norm.query_norm.scale"));
        head_rms_norm(kt, heads, P.at(p + "txt_attn.norm.key_norm.scale"));
        head_rms_norm(qi, heads, P.at(p + "img_attn.norm.query_norm.scale"));
        head_rms_norm(ki, heads, P.at(p + "img_attn.norm.key_norm.scale"));
        // Computed once from both streams as they stood before the block, so neither sees the
        // other's update.
        Seq a  = joint_attention(join_tokens(qt, qi), join_tokens(kt, ki), v, heads, pos, fp);
        img    = gated_add(img, linear(P, p + "img_attn.proj", tokens(a, Lt, Li), hid), im[2]);
        // Normalises img after the attention result was added: in these blocks the MLP follows
        // attention instead of running beside it.
        Seq hi = map(linear(P, p + "img_mlp.0", modulate(layer_norm(img), im[3], im[4]), mlp), gelu);
        img    = gated_add(img, linear(P, p + "img_mlp.2", hi, hid), im[5]);
        txt    = gated_add(txt, linear(P, p + "txt_attn.proj", tokens(a, 0, Lt), hid), tm[2]);
        Seq ht = map(linear(P, p + "txt_mlp.0", modulate(layer_norm(txt), tm[3], tm[4]), mlp), gelu);
        txt    = gated_add(txt, linear(P, p + "txt_mlp.2", ht, hid), tm[5]);
    }
    Seq x = join_tokens(txt, img);
    for (int64_t b = 0; b < fp.single_block_count; b++) {
        const std::string p = M + "single_blocks." + std::to_string(b) + ".";
        std::vector<Vec> m = modulation(P, p + "modulation", vec, 3);
        // One layer produces query, key, value and the MLP input together, so attention and MLP
        // both start from the same normalised tokens.
        Seq lin = linear(P, p + "linear1", modulate(layer_norm(x), m[0], m[1]), 3 * hid + mlp);
        Seq q = features(lin, 0, hid), k = features(lin, hid, hid), v = features(lin, 2 * hid, hid);
        head_rms_norm(q, heads, P.at(p + "norm.query_norm.scale"));
        head_rms_norm(k, heads, P.at(p + "norm.key_norm.scale"));
        Seq a  = joint_attention(q, k, v, heads, pos, fp);
        Seq hm = map(features(lin, 3 * hid, mlp), gelu);
        // Attention output first, then the activated MLP features, as linear2 expects them in its
        // hid + mlp inputs.
        Seq cat(hid + mlp, x.len);
        for (int64_t t = 0; t < x.len; t++) {
            for (int64_t f = 0; f < hid; f++) cat.at(t, f) = a.at(t, f);
            for (int64_t f = 0; f < mlp; f++) cat.at(t, hid + f) = hm.at(t, f);
        }
        x = gated_add(x, linear(P, p + "linear2", cat, hid), m[2]);
    }
    // Text tokens have served as context only and are dropped here.
    img = tokens(x, Lt, Li);
    Seq vs(hid, 1);
    vs.v     = vec;
    Seq ada  = linear(P, M + "final_layer.adaLN_modulation.1", map(vs, silu), 2 * hid);
    // Shift is the first half and scale the second; the final layer has no gate.
    Vec shift(ada.v.begin(), ada.v.begin() + hid), scale(ada.v.begin() + hid, ada.v.end());
    Seq out  = linear(P, M + "final_layer.linear", modulate(layer_norm(img), shift, scale), fp.token_in_dim);

    // Unpacks the patches and drops the padding. With W = 9 the last column, xx = 8, is read from
    // patch column 4 at offset 0, and offset 1 of that patch is never used.
    std::vector<float> result((size_t)(W * H * C));
    for (int64_t c = 0; c < C; c++)
        for (int64_t yy = 0; yy < H; yy++)
            for (int64_t xx = 0; xx < W; xx++)
                result[(size_t)((c * H + yy) * W + xx)] =
                    out.at((yy / 2) * w + xx / 2, 4 * c + 2 * (yy % 2) + (xx % 2));
    return result;
}

}  // namespace flux_ref
