// Naive references of the UNet blocks, composed from the plain maths of unet_test_util.h.
#pragma once

#include "unet_test_util.h"

#include <set>

namespace unet_test {

using Params = std::function<Array(const std::string&)>;

// The returned lookup holds r by reference and prefix by value, so it must not outlive the runner.
// Each call reads the tensor back from the backend, so a set_param made later is seen. The prefix
// lets one reference serve a nested block: with "time_stack." the name "in_layers.2.weight" reads
// "time_stack.in_layers.2.weight".
inline Params params_of(BlockRunner& r, const std::string& prefix = "") {
    return [&r, prefix](const std::string& name) { return r.get_param(prefix + name); };
}

inline std::set<std::string> names_of(const std::shared_ptr<GGMLBlock>& block) {
    // The context holds tensor headers without data, which is enough to list names. It is freed
    // before returning, so only the keys of m may be used after that. The block is initialised
    // again here, so call this after its last run.
    ggml_init_params p = {1024 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    block->init(ctx, GGML_TYPE_F32);
    std::map<std::string, ggml_tensor*> m;
    block->get_param_tensors(m, "");
    ggml_free(ctx);
    std::set<std::string> s;
    for (auto& kv : m) s.insert(kv.first);
    return s;
}

// Residual block: dims 2 on [W, H, C, N] with emb [E, N]; dims 3 on [S, T, C, B] with emb
// [E, T, B] and the kernel along T; `swap` as the block's swap_emb_axes.
inline Array resblock_ref(const Params& P, const Array& x, const Array* emb, int64_t out_ch, int dims, bool swap) {
    // With a kernel of 3 along an axis, padding 1 keeps its size, (T + 2 - 3) + 1 = T, which the
    // final add needs. For dims 3 the first axis holds flattened positions, which must not mix, so
    // it gets no padding.
    const int pw = dims == 2 ? 1 : 0, ph = 1;
    Array h = map(group_norm(x, P("in_layers.0.weight"), P("in_layers.0.bias")), silu);
    h       = conv2d(h, P("in_layers.2.weight"), P("in_layers.2.bias"), 1, 1, pw, ph);
    if (emb != nullptr) {
        Array b = P("emb_layers.1.bias");
        Array e = linear(map(*emb, silu), P("emb_layers.1.weight"), &b);  // [out, N] or [out, T, B]
        for (int64_t i3 = 0; i3 < h.ne[3]; i3++)
            for (int64_t c = 0; c < h.ne[2]; c++)
                for (int64_t i1 = 0; i1 < h.ne[1]; i1++)
                    for (int64_t i0 = 0; i0 < h.ne[0]; i0++) {
                        float add;
                        if (dims == 2) {
                            add = e.at(c, i3);
                        } else if (swap) {
                            add = e.at(c, i1, i3);  // frame axis of emb matches the frame axis of h
                        } else {
                            // Array::at checks no bounds, and here i1 walks the out axis of e
                            // while c walks its T axis, so this case needs T equal to out.
                            add = e.at(i1, c, i3);  // unswapped: [1, out, T, B] broadcast as is
                        }
                        h.at(i0, i1, c, i3) += add;
                    }
    }
    h = map(group_norm(h, P("out_layers.0.weight"), P("out_layers.0.bias")), silu);
    h = conv2d(h, P("out_layers.3.weight"), P("out_layers.3.bias"), 1, 1, pw, ph);
    Array skip = x;
    // The skip weights are looked up only when the channel count changes. A block with equal
    // counts has no such parameter, and the lookup would throw.
    if (out_ch != x.ne[2]) {
        skip = conv2d(x, P("skip_connection.weight"), P("skip_connection.bias"), 1, 1, 0, 0);
    }
    return add(h, skip);
}

inline Array geglu_ref(const Params& P, const Array& x) {
    Array w = P("proj.weight"), b = P("proj.bias");
    Array y = linear(x, w, &b);
    // The projection is twice the output width: the first half of a row is the value and the
    // second its gate. With w.ne[1] = 8, out is 4 and row t multiplies y[8t..8t+3] by gelu of
    // y[8t+4..8t+7].
    const int64_t out = w.ne[1] / 2, rows = y.size() / w.ne[1];
    Array r(out, x.ne[1], x.ne[2], x.ne[3]);
    for (int64_t t = 0; t < rows; t++)
        for (int64_t o = 0; o < out; o++) r.v[t * out + o] = y.v[t * 2 * out + o] * gelu(y.v[t * 2 * out + out + o]);
    return r;
}

inline Array feed_forward_ref(const Params& P, const std::string& p, const Array& x) {
    Array h = geglu_ref([&](const std::string& n) { return P(p + "net.0." + n); }, x);
    Array b = P(p + "net.2.bias");
    return linear(h, P(p + "net.2.weight"), &b);
}

// Queries come from x, keys and values from ctx, so the result has the token count of x whatever
// the length of ctx. Passing the same array twice gives self-attention.
inline Array cross_attention_ref(const Params& P, const std::string& p, const Array& x, const Array& ctx, int64_t heads) {
    Array q = linear(x, P(p + "to_q.weight"), nullptr);
    Array k = linear(ctx, P(p + "to_k.weight"), nullptr);
    Array v = linear(ctx, P(p + "to_v.weight"), nullptr);
    Array a = attention(q, k, v, heads);
    Array b = P(p + "to_out.0.bias");
    return linear(a, P(p + "to_out.0.weight"), &b);
}

inline Array layer_norm_ref(const Params& P, const std::string& n, const Array& x) {
    return layer_norm(x, P(n + ".weight"), P(n + ".bias"));
}

inline Array transformer_block_ref(const Params& P, const std::string& p, const Array& x0, const Array& ctx, int64_t heads,
                            bool has_ff_in) {
    Array x = x0;
    // Each step normalises its input first and adds the unnormalised x back afterwards. has_ff_in
    // must agree with the block, since the "ff_in." names exist only in blocks built with that
    // step.
    if (has_ff_in) x = add(feed_forward_ref(P, p + "ff_in.", layer_norm_ref(P, p + "norm_in", x)), x);
    Array n = layer_norm_ref(P, p + "norm1", x);
    x       = add(cross_attention_ref(P, p + "attn1.", n, n, heads), x);
    x       = add(cross_attention_ref(P, p + "attn2.", layer_norm_ref(P, p + "norm2", x), ctx, heads), x);
    x       = add(feed_forward_ref(P, p + "ff.", layer_norm_ref(P, p + "norm3", x)), x);
    return x;
}

// Feature map [W, H, C, N] -> tokens [C, W*H, N], token index y * W + x.
inline Array to_tokens(const Array& m) {
    Array t(m.ne[2], m.ne[0] * m.ne[1], m.ne[3]);
    for (int64_t n = 0; n < m.ne[3]; n++)
        for (int64_t c = 0; c < m.ne[2]; c++)
            for (int64_t y = 0; y < m.ne[1]; y++)
                for (int64_t x = 0; x < m.ne[0]; x++) t.at(c, y * m.ne[0] + x, n) = m.at(x, y, c, n);
    return t;
}

// Inverse of to_tokens. W and H must be passed in because the tokens keep only their product: with
// W = 2, token 5 goes back to x = 1, y = 2.
inline Array from_tokens(const Array& t, int64_t W, int64_t H) {
    Array m(W, H, t.ne[0], t.ne[2]);
    for (int64_t n = 0; n < t.ne[2]; n++)
        for (int64_t c = 0; c < t.ne[0]; c++)
            for (int64_t y = 0; y < H; y++)
                for (int64_t x = 0; x < W; x++) m.at(x, y, c, n) = t.at(c, y * W + x, n);
    return m;
}

inline Array spatial_transformer_ref(const Params& P, const Array& x, const Array& ctx, int64_t heads, int depth) {
    Array h = group_norm(x, P("norm.weight"), P("norm.bias"));
    h       = conv2d(h, P("proj_in.weight"), P("proj_in.bias"), 1, 1, 0, 0);
    Array t = to_tokens(h);
    for (int i = 0; i < depth; i++) {
        t = transformer_block_ref(P, "transformer_blocks." + std::to_string(i) + ".", t, ctx, heads, false);
    }
    h = conv2d(from_tokens(t, x.ne[0], x.ne[1]), P("proj_out.weight"), P("proj_out.bias"), 1, 1, 0, 0);
    // The residual is the input from before the group norm. The 1x1 projections leave W and H
    // unchanged, so x also supplies the sizes for from_tokens.
    return add(h, x);
}

}  // namespace unet_test
