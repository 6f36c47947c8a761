#include "flux/flux.h"

#include "graph/attention.h"
#include "graph/backend.h"
#include "graph/graph_helpers.h"
#include "model/numbered_blocks.h"
#include "model/tensor_storage.h"
#include "util/log.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace Flux {

namespace {

// ggml's reshapes refuse tensors with gaps between rows, so such a tensor is copied first; a
// packed one passes through at no cost.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// Tokens [begin, begin + count) of a sequence [C, L, N], made contiguous.
ggml_tensor* token_range(ggml_context* ctx, ggml_tensor* x, int64_t begin, int64_t count) {
    // The view keeps the strides of x, so with several samples there are gaps between them until
    // the copy packs them. begin + count must not exceed L.
    ggml_tensor* v = ggml_view_3d(ctx, x, x->ne[0], count, x->ne[2], x->nb[1], x->nb[2], x->nb[1] * begin);
    return ggml_cont(ctx, v);
}

// Features [begin, begin + count) of [C, L, N], made contiguous.
ggml_tensor* feature_range(ggml_context* ctx, ggml_tensor* x, int64_t begin, int64_t count) {
    // The offset is counted in elements here, not rows. Each token keeps its full stride, so the
    // rest of its features lie as a gap between rows until the copy.
    ggml_tensor* v = ggml_view_3d(ctx, x, count, x->ne[1], x->ne[2], x->nb[1], x->nb[2], x->nb[0] * begin);
    return ggml_cont(ctx, v);
}

// [head width, L, heads * N] (the rotary embedding's output) read as [head width, heads, L, N].
ggml_tensor* heads_view(ggml_context* ctx, ggml_tensor* x, int64_t heads) {
    x = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], heads, x->ne[2] / heads);
    return ggml_permute(ctx, x, 0, 2, 1, 3);
}

// Joint attention of the double- and single-stream blocks: q, k, v
// [head width, heads, L, N] -> [hidden, L, N].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pe) {
    const int64_t heads = v->ne[1];
    q = heads_view(ctx, apply_rotary_embedding(ctx, q, pe), heads);
    k = heads_view(ctx, apply_rotary_embedding(ctx, k, pe), heads);
    return dn_attention_heads(ctx, q, k, v);
}

// A value of 0.5 is embedded as 500. The 256 features must equal the input width given to time_in
// and guidance_in in the Flux constructor.
ggml_tensor* timestep_embedding(ggml_context* ctx, ggml_tensor* t) {
    return ggml_timestep_embedding(ctx, ggml_scale(ctx, t, 1000.0f), 256, 10000);
}

}  // namespace

FluxParams FluxParams::for_version(DNVersion version) {
    FluxParams p;
    if (version == MODEL_FLUX_SCHNELL) {
        p.use_guidance_embedding = false;
    }
    return p;
}

bool flux_params_from_records(const std::vector<TensorStorage>& records, DNVersion version, FluxParams* params) {
    FluxParams p = FluxParams::for_version(version);
    const FluxParams published = p;
    int64_t doubles = 0, singles = 0;
    if (!dn_count_numbered_blocks(records, "model.diffusion_model.double_blocks.", &doubles) ||
        !dn_count_numbered_blocks(records, "model.diffusion_model.single_blocks.", &singles)) {
        return false;
    }
    if (doubles == 0 || singles == 0) {
        LOG_ERROR("flux: the diffusion model has no %s blocks", doubles == 0 ? "double-stream" : "single-stream");
        return false;
    }
    if (doubles > published.double_block_count || singles > published.single_block_count) {
        LOG_ERROR("flux: the diffusion model has %lld double-stream and %lld single-stream blocks; at most %lld and "
                  "%lld are known",
                  (long long)doubles, (long long)singles, (long long)published.double_block_count,
                  (long long)published.single_block_count);
        return false;
    }
    p.double_block_count = doubles;
    p.single_block_count = singles;
    *params = p;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Blocks

MLPEmbedder::MLPEmbedder(int64_t in_dim, int64_t hidden_dim) {
    child_blocks["in_layer"]  = std::make_shared<Linear>(in_dim, hidden_dim);
    child_blocks["out_layer"] = std::make_shared<Linear>(hidden_dim, hidden_dim);
}

ggml_tensor* MLPEmbedder::forward(ggml_context* ctx, ggml_tensor* x) {
    x = child<Linear>("in_layer")->forward(ctx, x);
    // May overwrite its input, which is the fresh product of in_layer and has no other reader.
    x = ggml_silu_inplace(ctx, x);
    return child<Linear>("out_layer")->forward(ctx, x);
}

QKNorm::QKNorm(int64_t width) {
    child_blocks["query_norm"] = std::make_shared<RMSNorm>(width, 1e-6f, "scale");
    child_blocks["key_norm"]   = std::make_shared<RMSNorm>(width, 1e-6f, "scale");
}

ggml_tensor* QKNorm::query_norm(ggml_context* ctx, ggml_tensor* q) {
    return child<RMSNorm>("query_norm")->forward(ctx, q);
}

ggml_tensor* QKNorm::key_norm(ggml_context* ctx, ggml_tensor* k) {
    return child<RMSNorm>("key_norm")->forward(ctx, k);
}

// A single product yields q, k and v, hence three times the width. The norms work on one head, so
// their width is width / head_count. proj is not used by pre_attention: the double-stream block
// applies it after the joint attention, to this stream's share.
SelfAttention::SelfAttention(int64_t width, int64_t head_count, bool qkv_bias) : head_count(head_count) {
    child_blocks["qkv"]  = std::make_shared<Linear>(width, width * 3, qkv_bias);
    child_blocks["norm"] = std::make_shared<QKNorm>(width / head_count);
    child_blocks["proj"] = std::make_shared<Linear>(width, width);
}

// q, k, v [width, L, N] -> per head [head width, heads, L, N], q and k normed.
static std::vector<ggml_tensor*> heads_and_norms(ggml_context* ctx, std::vector<ggml_tensor*> qkv, int64_t heads,
                                                 QKNorm& norm) {
    // Splits the width into heads, for example 3072 with 24 heads into 128 x 24. The width must be
    // divisible by the head count, or the reshape fails its assertion.
    for (ggml_tensor*& t : qkv) {
        t = contiguous(ctx, t);
        t = ggml_reshape_4d(ctx, t, t->ne[0] / heads, heads, t->ne[1], t->ne[2]);
    }
    // The vector holds q, k and v in that order; v at index 2 keeps its values and is only
    // reshaped.
    qkv[0] = norm.query_norm(ctx, qkv[0]);
    qkv[1] = norm.key_norm(ctx, qkv[1]);
    return qkv;
}

std::vector<ggml_tensor*> SelfAttention::pre_attention(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* qkv = child<Linear>("qkv")->forward(ctx, x);
    return heads_and_norms(ctx, split_fused_qkv(ctx, qkv), head_count, *child<QKNorm>("norm"));
}

// A double-stream block needs shift, scale and gate for both attention and MLP, six vectors; a
// single-stream block has one joint step and needs three.
Modulation::Modulation(int64_t width, bool is_double) : is_double(is_double), chunk_count(is_double ? 6 : 3) {
    child_blocks["lin"] = std::make_shared<Linear>(width, width * chunk_count);
}

std::vector<ShiftScaleGate> Modulation::forward(ggml_context* ctx, ggml_tensor* vec) {
    // Not in place, because the same vec is read by all blocks and by the last layer; overwriting
    // it would change what the later ones receive.
    ggml_tensor* m      = child<Linear>("lin")->forward(ctx, ggml_silu(ctx, vec));  // [k * width, N]
    const int64_t width = m->ne[0] / chunk_count;
    const int64_t N     = m->ne[1];
    m = ggml_reshape_3d(ctx, m, width, chunk_count, N);
    // Moves the chunk index to the outermost dimension. Chunk i then is one unbroken [width, N]
    // slice starting at nb[2] * i, whatever the number of samples.
    m = ggml_cont(ctx, ggml_permute(ctx, m, 0, 2, 1, 3));  // [width, N, k]
    auto chunk = [&](int i) { return ggml_view_2d(ctx, m, width, N, m->nb[1], m->nb[2] * i); };
    // Two entries in both cases. For a single-stream block the second stays as default
    // constructed, and SingleStreamBlock::forward reads just the first.
    std::vector<ShiftScaleGate> out(2);
    out[0] = {chunk(0), chunk(1), chunk(2)};
    if (is_double) {
        out[1] = {chunk(3), chunk(4), chunk(5)};
    }
    return out;
}

DoubleStreamBlock::DoubleStreamBlock(int64_t hidden_dim, int64_t head_count, float mlp_factor, bool qkv_bias)
    : head_count(head_count) {
    // The product is computed in float and truncated: 3072 with factor 4 gives 12288. It has to
    // agree with the shapes of the stored weights.
    const int64_t mlp = (int64_t)((float)hidden_dim * mlp_factor);
    // Both streams get the same set of layers under their own prefix. The number missing between
    // "mlp.0" and "mlp.2" is the activation, which has no parameters.
    for (const char* s : {"img_", "txt_"}) {
        const std::string p = s;
        child_blocks[p + "mod"]   = std::make_shared<Modulation>(hidden_dim, true);
        child_blocks[p + "norm1"] = std::make_shared<LayerNorm>(hidden_dim, 1e-6f, false);
        child_blocks[p + "attn"]  = std::make_shared<SelfAttention>(hidden_dim, head_count, qkv_bias);
        child_blocks[p + "norm2"] = std::make_shared<LayerNorm>(hidden_dim, 1e-6f, false);
        child_blocks[p + "mlp.0"] = std::make_shared<Linear>(hidden_dim, mlp);
        child_blocks[p + "mlp.2"] = std::make_shared<Linear>(mlp, hidden_dim);
    }
}

std::vector<ggml_tensor*> DoubleStreamBlock::forward(ggml_context* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                     ggml_tensor* vec, ggml_tensor* pe) {
    std::vector<ShiftScaleGate> img_mod = child<Modulation>("img_mod")->forward(ctx, vec);
    std::vector<ShiftScaleGate> txt_mod = child<Modulation>("txt_mod")->forward(ctx, vec);
    auto img_attn = child<SelfAttention>("img_attn");
    auto txt_attn = child<SelfAttention>("txt_attn");

    ggml_tensor* img_in =
        norm_and_modulate(ctx, *child<LayerNorm>("img_norm1"), img, img_mod[0].shift, img_mod[0].scale);
    ggml_tensor* txt_in =
        norm_and_modulate(ctx, *child<LayerNorm>("txt_norm1"), txt, txt_mod[0].shift, txt_mod[0].scale);
    std::vector<ggml_tensor*> qi = img_attn->pre_attention(ctx, img_in);
    std::vector<ggml_tensor*> qt = txt_attn->pre_attention(ctx, txt_in);

    // Text tokens first, as in the rotary table.
    ggml_tensor* q = ggml_concat(ctx, qt[0], qi[0], 2);
    ggml_tensor* k = ggml_concat(ctx, qt[1], qi[1], 2);
    ggml_tensor* v = ggml_concat(ctx, qt[2], qi[2], 2);
    ggml_tensor* a = attention(ctx, q, k, v, pe);  // [hidden, Lt + Li, N]
    const int64_t Lt = txt->ne[1], Li = img->ne[1];
    ggml_tensor* at = token_range(ctx, a, 0, Lt);
    ggml_tensor* ai = token_range(ctx, a, Lt, Li);

    auto mlp = [&](const std::string& p, ggml_tensor* x, const ShiftScaleGate& m) {
        ggml_tensor* h = norm_and_modulate(ctx, *child<LayerNorm>(p + "norm2"), x, m.shift, m.scale);
        h = child<Linear>(p + "mlp.0")->forward(ctx, h);
        h = ggml_gelu_inplace(ctx, h);
        return child<Linear>(p + "mlp.2")->forward(ctx, h);
    };

    img = add_gated(ctx, img, img_attn->child<Linear>("proj")->forward(ctx, ai), img_mod[0].gate);
    img = add_gated(ctx, img, mlp("img_", img, img_mod[1]), img_mod[1].gate);
    txt = add_gated(ctx, txt, txt_attn->child<Linear>("proj")->forward(ctx, at), txt_mod[0].gate);
    txt = add_gated(ctx, txt, mlp("txt_", txt, txt_mod[1]), txt_mod[1].gate);
    return {img, txt};
}

SingleStreamBlock::SingleStreamBlock(int64_t hidden_dim, int64_t head_count, float mlp_factor)
    : head_count(head_count), hidden_dim(hidden_dim), mlp_hidden_dim((int64_t)((float)hidden_dim * mlp_factor)) {
    // One product gives q, k, v and the MLP input together, and linear2 takes attention and MLP
    // results together. With hidden 3072 and factor 4, linear1 has 9216 + 12288 = 21504 outputs
    // and linear2 15360 inputs.
    child_blocks["linear1"]    = std::make_shared<Linear>(hidden_dim, hidden_dim * 3 + mlp_hidden_dim);
    child_blocks["linear2"]    = std::make_shared<Linear>(hidden_dim + mlp_hidden_dim, hidden_dim);
    // "norm" is the pair of norms for q and k, one head wide; the tokens themselves are normalised
    // by "pre_norm".
    child_blocks["norm"]       = std::make_shared<QKNorm>(hidden_dim / head_count);
    child_blocks["pre_norm"]   = std::make_shared<LayerNorm>(hidden_dim, 1e-6f, false);
    child_blocks["modulation"] = std::make_shared<Modulation>(hidden_dim, false);
}

ggml_tensor* SingleStreamBlock::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe) {
    ShiftScaleGate m = child<Modulation>("modulation")->forward(ctx, vec)[0];
    ggml_tensor* xm  = norm_and_modulate(ctx, *child<LayerNorm>("pre_norm"), x, m.shift, m.scale);
    ggml_tensor* p   = child<Linear>("linear1")->forward(ctx, xm);  // [3 * hidden + mlp, L, N]
    ggml_tensor* qkv = feature_range(ctx, p, 0, hidden_dim * 3);
    ggml_tensor* h   = feature_range(ctx, p, hidden_dim * 3, mlp_hidden_dim);

    std::vector<ggml_tensor*> t = heads_and_norms(ctx, split_fused_qkv(ctx, qkv), head_count, *child<QKNorm>("norm"));
    ggml_tensor* a = attention(ctx, t[0], t[1], t[2], pe);  // [hidden, L, N]
    ggml_tensor* o = ggml_concat(ctx, a, ggml_gelu_inplace(ctx, h), 0);
    o = child<Linear>("linear2")->forward(ctx, o);
    return add_gated(ctx, x, o, m.gate);
}

// The linear layer produces patch_size * patch_size * out_channels values per token, and the
// modulation layer a shift and a scale; there is no gate because no residual follows.
LastLayer::LastLayer(int64_t hidden_dim, int64_t patch_size, int64_t out_channels) {
    child_blocks["norm_final"]         = std::make_shared<LayerNorm>(hidden_dim, 1e-6f, false);
    child_blocks["linear"]             = std::make_shared<Linear>(hidden_dim, patch_size * patch_size * out_channels);
    child_blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_dim, hidden_dim * 2);
}

ggml_tensor* LastLayer::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_tensor* m       = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(ctx, c));  // [2 * hidden, N]
    const int64_t hidden = m->ne[0] / 2;
    ggml_tensor* shift   = ggml_cont(ctx, ggml_view_2d(ctx, m, hidden, m->ne[1], m->nb[1], 0));
    ggml_tensor* scale   = ggml_cont(ctx, ggml_view_2d(ctx, m, hidden, m->ne[1], m->nb[1], m->nb[0] * hidden));
    return child<Linear>("linear")->forward(ctx, norm_and_modulate(ctx, *child<LayerNorm>("norm_final"), x, shift, scale));
}

// Registers the layers that the parameter names and forward_orig rely on. Block keys run from 0
// without gaps up to the counts in p.
Flux::Flux(const FluxParams& p) : params(p) {
    const int64_t hidden = p.hidden_dim;
    child_blocks["img_in"]    = std::make_shared<Linear>(p.token_in_dim, hidden);
    child_blocks["time_in"]   = std::make_shared<MLPEmbedder>(256, hidden);
    child_blocks["vector_in"] = std::make_shared<MLPEmbedder>(p.vector_in_dim, hidden);
    // Created only when used: otherwise the network would ask for weights that a model without
    // guidance does not have.
    if (p.use_guidance_embedding) {
        child_blocks["guidance_in"] = std::make_shared<MLPEmbedder>(256, hidden);
    }
    child_blocks["txt_in"] = std::make_shared<Linear>(p.text_in_dim, hidden);
    for (int64_t i = 0; i < p.double_block_count; i++) {
        child_blocks["double_blocks." + std::to_string(i)] =
            std::make_shared<DoubleStreamBlock>(hidden, p.head_count, p.mlp_factor, p.qkv_has_bias);
    }
    for (int64_t i = 0; i < p.single_block_count; i++) {
        child_blocks["single_blocks." + std::to_string(i)] =
            std::make_shared<SingleStreamBlock>(hidden, p.head_count, p.mlp_factor);
    }
    // The patch size is 1 because a token already holds a 2 x 2 patch. The layer therefore returns
    // tokens as wide as the input tokens, and build_graph unfolds them.
    child_blocks["final_layer"] = std::make_shared<LastLayer>(hidden, 1, p.token_in_dim);
}

// Takes image tokens [token_in_dim, Li, N] and text tokens [text_in_dim, Lt, N], and returns as
// many image tokens of the input width. The pe table must cover Lt + Li tokens.
ggml_tensor* Flux::forward_orig(ggml_context* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                                ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe) {
    img              = child<Linear>("img_in")->forward(ctx, img);
    ggml_tensor* vec = child<MLPEmbedder>("time_in")->forward(ctx, timestep_embedding(ctx, timesteps));
    if (params.use_guidance_embedding) {
        GGML_ASSERT(guidance != NULL);
        vec = ggml_add(ctx, vec, child<MLPEmbedder>("guidance_in")->forward(ctx, timestep_embedding(ctx, guidance)));
    }
    // Timestep, optional guidance and vector condition are each embedded to the hidden width and
    // summed. This one vector is all the blocks learn of them.
    vec = ggml_add(ctx, vec, child<MLPEmbedder>("vector_in")->forward(ctx, y));
    txt = child<Linear>("txt_in")->forward(ctx, txt);

    for (int64_t i = 0; i < params.double_block_count; i++) {
        std::vector<ggml_tensor*> r =
            child<DoubleStreamBlock>("double_blocks." + std::to_string(i))->forward(ctx, img, txt, vec, pe);
        img = r[0];
        txt = r[1];
    }
    // Lengths are taken before the join, since x alone no longer tells where the text ends.
    const int64_t Lt = txt->ne[1], Li = img->ne[1];
    ggml_tensor* x = ggml_concat(ctx, txt, img, 1);
    for (int64_t i = 0; i < params.single_block_count; i++) {
        x = child<SingleStreamBlock>("single_blocks." + std::to_string(i))->forward(ctx, x, vec, pe);
    }
    // The text has done its work inside the blocks; only the image tokens go on to the output
    // layer.
    img = token_range(ctx, x, Lt, Li);
    return child<LastLayer>("final_layer")->forward(ctx, img, vec);
}

// Rotates feature pairs of x [d, heads, L, N] by the angles of their token and returns [d, L,
// heads * N], another layout than it received. d must be even, and the table must have d / 2 pairs
// and L tokens.
ggml_tensor* apply_rotary_embedding(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe) {
    const int64_t d = x->ne[0], H = x->ne[1], L = x->ne[2], N = x->ne[3];
    const int64_t half = d / 2;
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [d, L, H, N]
    x = ggml_reshape_4d(ctx, x, 2, half, L, H * N);      // pairs (a, b)
    // Picks element i of the first dimension as a view of length 1, keeping all strides, so
    // nothing is copied until the concatenation.
    auto lane = [&](ggml_tensor* t, int i) {
        return ggml_view_4d(ctx, t, 1, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], t->nb[0] * i);
    };
    // Each pair swapped: (b, a).
    ggml_tensor* swapped = ggml_concat(ctx, lane(x, 1), lane(x, 0), 0);
    // The table's four entries per pair, M00 M01 M10 M11 (column fastest):
    // out = (a, b) * (M00, M11) + (b, a) * (M01, M10).
    ggml_tensor* m    = ggml_reshape_4d(ctx, contiguous(ctx, pe), 4, half, L, 1);
    // With the entries cos, -sin, sin, cos that compute_rope_pe stores, the result is (a cos - b
    // sin, a sin + b cos). At 90 degrees the pair (1, 0) becomes (0, 1).
    ggml_tensor* diag = ggml_concat(ctx, lane(m, 0), lane(m, 3), 0);  // [2, d / 2, L, 1]
    ggml_tensor* anti = ggml_concat(ctx, lane(m, 1), lane(m, 2), 0);
    // diag and anti have size 1 in the last dimension, so one table is broadcast over all heads
    // and samples.
    ggml_tensor* out  = ggml_add(ctx, ggml_mul(ctx, x, diag), ggml_mul(ctx, swapped, anti));
    return ggml_reshape_3d(ctx, out, d, L, H * N);
}

std::vector<float> compute_rope_pe(int h, int w, int p, int bs, int context_len, int theta,
                                   const std::vector<int>& axis_dims) {
    // Rounds odd sides up as the zero padding in build_graph does: with p = 2, a side of 65 gives
    // 33 patches, and the padded 66 / 2 is 33 too. A mismatch would leave the table with the wrong
    // token count.
    const int64_t hp = (h + p / 2) / p, wp = (w + p / 2) / p;
    const int64_t per_sample = context_len + hp * wp;
    int64_t row = 0;
    for (int d : axis_dims) {
        // Each pair of features takes a 2 x 2 matrix, four floats. Axes of 16, 56 and 56 features
        // give 32 + 112 + 112 = 256 floats per token.
        row += d / 2 * 4;
    }
    std::vector<float> out((size_t)(bs * per_sample * row));
    size_t o = 0;
    for (int b = 0; b < bs; b++) {
        for (int64_t t = 0; t < per_sample; t++) {
            // Text tokens keep all ids at 0, so their angles are 0 and their matrices the
            // identity: rotation leaves them unchanged.
            int64_t ids[3] = {0, 0, 0};
            if (t >= context_len) {
                // Image tokens are numbered row by row, as build_graph lays out its patches. With
                // wp = 4, the seventh image token, at offset 6, is in row 1 and column 2.
                ids[1] = (t - context_len) / wp;
                ids[2] = (t - context_len) % wp;
            }
            for (size_t a = 0; a < axis_dims.size(); a++) {
                const int d    = axis_dims[a];
                const int half = d / 2;
                // Spreads the exponents evenly from 0 to (d - 2) / d; for d = 16 the step is 0.875
                // / 7 = 0.125. An axis with a single pair would divide by zero, so its step is set
                // to 0.
                const float step = half > 1 ? ((float)(d - 2) / (float)d) / (float)(half - 1) : 0.0f;
                // There are three ids; an axis beyond the third gets position 0 and so no
                // rotation.
                const float id   = a < 3 ? (float)ids[a] : 0.0f;
                for (int k = 0; k < half; k++) {
                    const float s     = (float)k * step;
                    // The frequency falls as k rises: with theta 10000 and s = 0.5 it is 0.01, so
                    // position 10 is turned by 0.1 radians.
                    const float omega = (float)(1.0 / std::pow((double)theta, (double)s));
                    const float angle = id * omega;
                    const float c = cosf(angle), sn = sinf(angle);
                    // The matrix is written row by row, the order in which apply_rotary_embedding
                    // reads M00, M01, M10 and M11. Exchanging the two sines would reverse the
                    // rotation.
                    out[o++] = c;
                    out[o++] = -sn;
                    out[o++] = sn;
                    out[o++] = c;
                }
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// FluxRunner

FluxRunner::FluxRunner(ggml_backend_t backend, ggml_type wtype, DNVersion version)
    : FluxRunner(backend, wtype, FluxParams::for_version(version)) {}

// Registers the parameter tensors in params_ctx but gives them no values. check_inputs refuses to
// run until their buffer has been allocated.
FluxRunner::FluxRunner(ggml_backend_t backend, ggml_type wtype, const FluxParams& params)
    : GGMLRunner(backend, wtype), flux_params(params), flux(params) {
    flux.init(params_ctx, wtype);
    // The dense layers' matrices are read by their products only: on the CPU the quantized ones
    // take the repacked layouts, whose kernels are several times faster.
    repack_candidates = collect_linear_weights(flux);
}

bool FluxRunner::check_inputs(ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y,
                              ggml_tensor* guidance, ggml_tensor** output) {
    const FluxParams& p = flux_params;
    if (x == NULL || timesteps == NULL || context == NULL || y == NULL) {
        LOG_ERROR("flux: the latent, the timestep, the text context and the vector condition are required");
        return false;
    }
    if (p.use_guidance_embedding && guidance == NULL) {
        LOG_ERROR("flux: this network takes a guidance value and none was given");
        return false;
    }
    ggml_tensor* inputs[] = {x, timesteps, context, y, p.use_guidance_embedding ? guidance : NULL};
    for (ggml_tensor* t : inputs) {
        if (t == NULL) {
            continue;
        }
        if (t->type != GGML_TYPE_F32 || (t->data == NULL && t->buffer == NULL)) {
            LOG_ERROR("flux: input %s must be an F32 tensor with data, got %s", shape_str(t).c_str(),
                      ggml_type_name(t->type));
            return false;
        }
    }
    const int64_t C = p.token_in_dim / 4;
    if (x->ne[3] != 1) {
        LOG_ERROR("flux: one sample per call, got a latent of %lld", (long long)x->ne[3]);
        return false;
    }
    if (x->ne[0] <= 0 || x->ne[1] <= 0 || x->ne[2] != C || x->ne[0] > 4096 || x->ne[1] > 4096) {
        LOG_ERROR("flux: latent %s does not fit (expected [W, H, %lld, 1])", shape_str(x).c_str(), (long long)C);
        return false;
    }
    if (ggml_nelements(timesteps) != 1 || (guidance != NULL && p.use_guidance_embedding && ggml_nelements(guidance) != 1)) {
        LOG_ERROR("flux: one timestep and one guidance value per call");
        return false;
    }
    if (context->ne[0] != p.text_in_dim || context->ne[1] <= 0 || context->ne[2] != 1 || context->ne[3] != 1) {
        LOG_ERROR("flux: text context %s does not fit (expected [%lld, tokens, 1])", shape_str(context).c_str(),
                  (long long)p.text_in_dim);
        return false;
    }
    if (y->ne[0] != p.vector_in_dim || ggml_nelements(y) != p.vector_in_dim) {
        LOG_ERROR("flux: vector condition %s does not fit (expected [%lld, 1])", shape_str(y).c_str(),
                  (long long)p.vector_in_dim);
        return false;
    }
    const int64_t out_ne[4] = {x->ne[0], x->ne[1], C, 1};
    if (!check_output(output, out_ne)) {
        return false;
    }
    if (params_buffer == NULL) {
        LOG_ERROR("flux: parameters are not allocated");
        return false;
    }
    return true;
}

// Expects inputs that passed check_inputs. Inputs are moved to the backend, cut into tokens, run
// through the network and folded back, and expanding from the final tensor then collects all
// operations.
ggml_cgraph* FluxRunner::build_graph(ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y,
                                     ggml_tensor* guidance) {
    GGML_ASSERT(x->ne[3] == 1);
    ggml_cgraph* gf = new_graph();
    x         = to_backend(x);
    context   = to_backend(context);
    y         = to_backend(y);
    timesteps = to_backend(timesteps);
    timesteps = ggml_reshape_1d(compute_ctx, timesteps, 1);
    y         = ggml_reshape_2d(compute_ctx, y, y->ne[0], 1);
    if (flux_params.use_guidance_embedding) {
        guidance = ggml_reshape_1d(compute_ctx, to_backend(guidance), 1);
    } else {
        // forward_orig ignores it for such a network; clearing it keeps an unchecked tensor out of
        // the graph.
        guidance = NULL;
    }

    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    const int64_t Lt = context->ne[1];
    // Stored in a member, so the memory given to set_backend_tensor_data outlives this function.
    // It is computed again for each graph because it depends on the latent's size and the text
    // length.
    rope_table = compute_rope_pe((int)H, (int)W, 2, 1, (int)Lt, flux_params.rope_theta, flux_params.rope_axis_dims);
    const int64_t half = flux_params.rope_dim_total / 2;
    // A token has rope_dim_total / 2 pairs of four floats, so dividing by rope_dim_total and by 2
    // gives the number of tokens. This holds when the axis widths are even and add up to
    // rope_dim_total.
    const int64_t T    = (int64_t)rope_table.size() / flux_params.rope_dim_total / 2;
    ggml_tensor* pe    = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, half, T);
    set_backend_tensor_data(pe, rope_table.data());

    // Patches of 2 x 2: pad an odd side with zeros, then [W', H', C] -> [4C, h * w].
    ggml_tensor* img = ggml_pad(compute_ctx, x, (int)(W % 2), (int)(H % 2), 0, 0);
    // After padding both sides are even, so the halves are exact: a latent 65 wide becomes 66 and
    // gives 33 patches per row.
    const int64_t w = img->ne[0] / 2, h = img->ne[1] / 2;
    // Splits x into pairs and y into pairs at once; the rows of all channels share the last
    // dimension. The permute below then brings the two pixels of the next row beside those of the
    // first.
    img = ggml_reshape_4d(compute_ctx, img, 2, w, 2, h * C);
    img = ggml_cont(compute_ctx, ggml_permute(compute_ctx, img, 0, 2, 1, 3));  // [2 px, 2 py, w, h * C]
    img = ggml_reshape_4d(compute_ctx, img, 4, w * h, C, 1);
    img = ggml_cont(compute_ctx, ggml_permute(compute_ctx, img, 0, 2, 1, 3));  // [4, C, w * h]
    // A token now holds four pixels of channel 0, then four of channel 1, and so on. A 64 x 64
    // latent with 16 channels becomes 1024 tokens of 64 features.
    img = ggml_reshape_3d(compute_ctx, img, 4 * C, w * h, 1);

    ggml_tensor* out = flux.forward_orig(compute_ctx, img, context, timesteps, y, guidance, pe);  // [4C', h * w, 1]

    const int64_t Co = out->ne[0] / 4;
    // The same steps backwards: channels move outwards again, then the second pixel row of each
    // patch is separated from the first, and the reshape joins the pairs into full rows.
    out = ggml_reshape_4d(compute_ctx, out, 4, Co, h * w, 1);
    out = ggml_cont(compute_ctx, ggml_permute(compute_ctx, out, 0, 2, 1, 3));  // [4, h * w, Co]
    out = ggml_reshape_4d(compute_ctx, out, 2, 2, w, h * Co);
    out = ggml_cont(compute_ctx, ggml_permute(compute_ctx, out, 0, 2, 1, 3));  // [2 px, w, 2 py, h * Co]
    out = ggml_reshape_4d(compute_ctx, out, 2 * w, 2 * h, Co, 1);
    // Padding was added at the end of each side, so a view from offset 0 with the old sides drops
    // it.
    if (2 * w != W || 2 * h != H) {
        // The padded column or row is not part of the latent.
        out = ggml_cont(compute_ctx, ggml_view_4d(compute_ctx, out, W, H, Co, 1, out->nb[1], out->nb[2], out->nb[3], 0));
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

// The checks run before the base class is asked to build a graph. Inputs are captured by reference
// and must stay valid until the call returns.
bool FluxRunner::compute(int n_threads, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y,
                         ggml_tensor* guidance, ggml_tensor** output, ggml_context* output_ctx) {
    if (!check_inputs(x, timesteps, context, y, guidance, output)) {
        return false;
    }
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(x, timesteps, context, y, guidance); };
    return GGMLRunner::compute(get_graph, n_threads, false, output, output_ctx);
}

// Declares the whole network in a temporary context without data and adds up the tensor sizes, so
// even a huge model can be measured cheaply. A result of 0 means the context could not be created.
size_t params_bytes(const FluxParams& params, ggml_type wtype) {
    ggml_init_params ip = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead(), NULL, true};
    ggml_context* ctx = ggml_init(ip);
    if (ctx == NULL) {
        return 0;
    }
    Flux tree(params);
    tree.init(ctx, wtype);
    size_t total = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        // Rounds each tensor up to 32 bytes, so 100 bytes count as 128, to allow for alignment in
        // the buffer.
        total += GGML_PAD(ggml_nbytes(t), 32);
    }
    ggml_free(ctx);
    return total;
}

}  // namespace Flux

