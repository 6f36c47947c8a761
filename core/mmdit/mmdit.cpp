#include "mmdit/mmdit.h"

#include "graph/attention.h"
#include "graph/dit_helpers.h"
#include "graph/graph_helpers.h"
#include "util/log.h"

#include <cstdio>

namespace {

// The embedders and the final projection pass force_f32 as true; the layers inside the joint
// blocks leave it false.
std::shared_ptr<GGMLBlock> linear(int64_t in, int64_t out, bool bias = true, bool force_f32 = false) {
    return std::shared_ptr<GGMLBlock>(new Linear(in, out, bias, force_f32));
}

ggml_tensor* linear_forward(const GGMLBlock& b, const std::string& name, ggml_context* ctx, ggml_tensor* x) {
    return b.child<Linear>(name)->forward(ctx, x);
}

// m [k * H, N] -> k views [H, N] of one contiguous [H, N, k] tensor.
std::vector<ggml_tensor*> chunk_modulation(ggml_context* ctx, ggml_tensor* m, int64_t H, int k) {
    // The k chunks of one sample lie next to each other in `m`, so a chunk taken over all samples
    // would have gaps. Moving k to the last axis makes each chunk one unbroken piece, which the
    // reshape in per_sample requires. With H = 2432, k = 6 and N = 2, [14592, 2] becomes [2432, 6,
    // 2], then [2432, 2, 6], and view j starts at nb[2] * j.
    const int64_t N = m->ne[1];
    ggml_tensor* t  = ggml_reshape_3d(ctx, m, H, k, N);
    t               = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [H, N, k]
    std::vector<ggml_tensor*> out;
    for (int j = 0; j < k; j++) {
        out.push_back(ggml_view_2d(ctx, t, H, N, t->nb[1], t->nb[2] * j));
    }
    return out;
}

// Does not accept null: callers test the pointer first. The data test refuses tensors that have a
// shape but no memory, since the values are read when the graph runs.
bool is_f32_input(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->data != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

MMDiTConfig MMDiTConfig::for_version(DNVersion version) {
    // MODEL_SD35_8B is the one version with values of its own; the others get the defaults of the
    // struct. Its width of 64 * 38 = 2432 over 38 heads leaves 64 channels per head.
    MMDiTConfig c;
    if (version == MODEL_SD35_8B) {
        c.depth             = 38;
        c.num_heads         = 38;
        c.hidden_size       = 64 * 38;
        c.context_embed_dim = 64 * 38;
        c.qk_norm           = "rms";
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Blocks

namespace mmdit {

PatchEmbed::PatchEmbed(int64_t patch_size, int64_t in_channels, int64_t embed_dim) : patch_size(patch_size) {
    const int p          = (int)patch_size;
    // Kernel and stride are both the patch size, so patches do not overlap and each yields one
    // token.
    child_blocks["proj"] = std::shared_ptr<GGMLBlock>(new Conv2d(in_channels, embed_dim, {p, p}, {p, p}));
}

ggml_tensor* PatchEmbed::forward(ggml_context* ctx, ggml_tensor* x) {
    const int64_t p     = patch_size;
    // Rounds a side up to whole patches. For p = 2 a side of 65 gets 1 and a side of 64 gets 0,
    // thanks to the outer remainder. The zeros go on the right and bottom, which build_graph
    // relies on when it crops the result.
    const int pad_w     = (int)((p - x->ne[0] % p) % p);
    const int pad_h     = (int)((p - x->ne[1] % p) % p);
    if (pad_w != 0 || pad_h != 0) {
        x = ggml_pad(ctx, x, pad_w, pad_h, 0, 0);
    }
    x = child<Conv2d>("proj")->forward(ctx, x);  // [w, h, H, N]
    const int64_t w = x->ne[0], h = x->ne[1], H = x->ne[2], N = x->ne[3];
    // Tokens are numbered with the column running fastest. cropped_pos_embed and unpatchify use
    // the same order, so the three must change together.
    x               = ggml_reshape_3d(ctx, x, w * h, H, N);
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [H, w * h, N]
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden_size, int64_t frequency_embedding_size)
    : frequency_embedding_size(frequency_embedding_size) {
    child_blocks["mlp.0"] = linear(frequency_embedding_size, hidden_size, true, true);
    child_blocks["mlp.2"] = linear(hidden_size, hidden_size, true, true);
}

ggml_tensor* TimestepEmbedder::forward(ggml_context* ctx, ggml_tensor* t) {
    ggml_tensor* e = ggml_timestep_embedding(ctx, t, (int)frequency_embedding_size, 10000);  // [256, N]
    e              = linear_forward(*this, "mlp.0", ctx, e);
    // Working in place is fine here because nothing else reads the result of the first layer.
    e              = ggml_silu_inplace(ctx, e);
    return linear_forward(*this, "mlp.2", ctx, e);
}

VectorEmbedder::VectorEmbedder(int64_t input_dim, int64_t hidden_size) {
    child_blocks["mlp.0"] = linear(input_dim, hidden_size, true, true);
    child_blocks["mlp.2"] = linear(hidden_size, hidden_size, true, true);
}

// Gives [H, N] like TimestepEmbedder, so that the two embeddings can be added.
ggml_tensor* VectorEmbedder::forward(ggml_context* ctx, ggml_tensor* x) {
    x = linear_forward(*this, "mlp.0", ctx, x);
    x = ggml_silu_inplace(ctx, x);
    return linear_forward(*this, "mlp.2", ctx, x);
}

// Holds the layers on both sides of attention but not attention itself, which JointBlock computes
// over two streams. With pre_only there is no output projection, as the result for that stream is
// thrown away. A qk_norm other than "rms" or "ln" creates no normalization layers, and
// pre_attention tests the same two names.
SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, const std::string& qk_norm, bool qkv_bias,
                             bool pre_only)
    : dim(dim), num_heads(num_heads), pre_only(pre_only), qk_norm(qk_norm) {
    child_blocks["qkv"] = linear(dim, dim * 3, qkv_bias);
    if (!pre_only) {
        child_blocks["proj"] = linear(dim, dim);
    }
    const int64_t head_dim = dim / num_heads;
    if (qk_norm == "rms") {
        child_blocks["ln_q"] = std::shared_ptr<GGMLBlock>(new RMSNorm(head_dim, 1e-06f));
        child_blocks["ln_k"] = std::shared_ptr<GGMLBlock>(new RMSNorm(head_dim, 1e-06f));
    } else if (qk_norm == "ln") {
        child_blocks["ln_q"] = std::shared_ptr<GGMLBlock>(new LayerNorm(head_dim, 1e-06f));
        child_blocks["ln_k"] = std::shared_ptr<GGMLBlock>(new LayerNorm(head_dim, 1e-06f));
    }
}

// Returns query, key and value in that order, as [dim, L, N] tensors. The loop stops at 2, so the
// value is never normalized.
std::vector<ggml_tensor*> SelfAttention::pre_attention(ggml_context* ctx, ggml_tensor* x) {
    std::vector<ggml_tensor*> qkv = split_fused_qkv(ctx, linear_forward(*this, "qkv", ctx, x));
    if (qk_norm == "rms" || qk_norm == "ln") {
        const int64_t head_dim = dim / num_heads;
        for (int i = 0; i < 2; i++) {
            ggml_tensor* t = qkv[i];
            const int64_t L = t->ne[1], N = t->ne[2];
            // The head axis is split off so that the norm works within one head: [2432, L, N]
            // becomes [64, 38, L, N]. Normalizing over the full width would mix the heads and
            // would not fit the weights, which have head_dim entries.
            t = ggml_reshape_4d(ctx, t, head_dim, num_heads, L, N);
            t = std::static_pointer_cast<UnaryBlock>(child_blocks[i == 0 ? "ln_q" : "ln_k"])->forward(ctx, t);
            qkv[i] = ggml_reshape_3d(ctx, t, dim, L, N);
        }
    }
    return qkv;
}

ggml_tensor* SelfAttention::post_attention(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(!pre_only);
    return linear_forward(*this, "proj", ctx, x);
}

// One stream's share of a joint block, split in two so that attention can run between
// pre_attention and post_attention. A pre_only block makes just the shift and scale for its first
// norm; a full block makes six chunks, which also cover the attention gate and the shift, scale
// and gate of the MLP.
DismantledBlock::DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                                 bool qkv_bias, bool pre_only)
    : hidden_size(hidden_size), num_heads(num_heads), pre_only(pre_only) {
    child_blocks["norm1"] = std::shared_ptr<GGMLBlock>(new LayerNorm(hidden_size, 1e-06f, false, false));
    child_blocks["attn"]  = std::shared_ptr<GGMLBlock>(
        new SelfAttention(hidden_size, num_heads, qk_norm, qkv_bias, pre_only));
    if (!pre_only) {
        child_blocks["norm2"]   = std::shared_ptr<GGMLBlock>(new LayerNorm(hidden_size, 1e-06f, false, false));
        // The product is computed in float and cut to an integer: 2432 with a ratio of 4 gives
        // 9728.
        const int64_t mlp_dim   = (int64_t)((float)hidden_size * mlp_ratio);
        child_blocks["mlp.fc1"] = linear(hidden_size, mlp_dim);
        child_blocks["mlp.fc2"] = linear(mlp_dim, hidden_size);
    }
    child_blocks["adaLN_modulation.1"] = linear(hidden_size, (pre_only ? 2 : 6) * hidden_size);
}

std::pair<std::vector<ggml_tensor*>, std::vector<ggml_tensor*>> DismantledBlock::pre_attention(ggml_context* ctx,
                                                                                                 ggml_tensor* x,
                                                                                                 ggml_tensor* c) {
    const int k    = pre_only ? 2 : 6;
    ggml_tensor* m = linear_forward(*this, "adaLN_modulation.1", ctx, ggml_silu(ctx, c));  // [k * H, N]
    std::vector<ggml_tensor*> mod = chunk_modulation(ctx, m, hidden_size, k);

    ggml_tensor* h = norm_and_modulate(ctx, *child<LayerNorm>("norm1"), x, mod[0], mod[1]);
    std::vector<ggml_tensor*> qkv = child<SelfAttention>("attn")->pre_attention(ctx, h);
    if (pre_only) {
        return {qkv, {}};
    }
    return {qkv, {x, mod[2], mod[3], mod[4], mod[5]}};
}

ggml_tensor* DismantledBlock::post_attention(ggml_context* ctx, ggml_tensor* attn, ggml_tensor* x, ggml_tensor* gate1,
                                             ggml_tensor* shift2, ggml_tensor* scale2, ggml_tensor* gate2) {
    GGML_ASSERT(!pre_only);
    attn = child<SelfAttention>("attn")->post_attention(ctx, attn);
    x    = add_gated(ctx, x, attn, gate1);

    ggml_tensor* h = norm_and_modulate(ctx, *child<LayerNorm>("norm2"), x, shift2, scale2);
    h              = linear_forward(*this, "mlp.fc1", ctx, h);
    h              = ggml_gelu_inplace(ctx, h);
    h              = linear_forward(*this, "mlp.fc2", ctx, h);
    return add_gated(ctx, x, h, gate2);
}

// pre_only applies to the context stream alone. The image stream is always a full block, since its
// tokens are what the network returns.
JointBlock::JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                       bool qkv_bias, bool pre_only) {
    child_blocks["context_block"] = std::shared_ptr<GGMLBlock>(
        new DismantledBlock(hidden_size, num_heads, mlp_ratio, qk_norm, qkv_bias, pre_only));
    child_blocks["x_block"] = std::shared_ptr<GGMLBlock>(
        new DismantledBlock(hidden_size, num_heads, mlp_ratio, qk_norm, qkv_bias, false));
}

std::pair<ggml_tensor*, ggml_tensor*> JointBlock::forward(ggml_context* ctx, ggml_tensor* context, ggml_tensor* x,
                                                          ggml_tensor* c) {
    auto context_block = child<DismantledBlock>("context_block");
    auto x_block       = child<DismantledBlock>("x_block");

    auto ctx_pre = context_block->pre_attention(ctx, context, c);
    auto x_pre   = x_block->pre_attention(ctx, x, c);

    const int64_t Lc = context->ne[1];
    const int64_t Lx = x->ne[1];
    ggml_tensor* q   = ggml_concat(ctx, ctx_pre.first[0], x_pre.first[0], 1);
    ggml_tensor* k   = ggml_concat(ctx, ctx_pre.first[1], x_pre.first[1], 1);
    ggml_tensor* v   = ggml_concat(ctx, ctx_pre.first[2], x_pre.first[2], 1);

    ggml_tensor* a = dn_attention(ctx, q, k, v, x_block->num_heads);  // [H, Lc + Lx, N]
    const int64_t H = a->ne[0], N = a->ne[2];
    ggml_tensor* a_x = ggml_cont(ctx, ggml_view_3d(ctx, a, H, Lx, N, a->nb[1], a->nb[2], a->nb[1] * Lc));

    ggml_tensor* new_context = nullptr;
    if (!context_block->pre_only) {
        ggml_tensor* a_c = ggml_cont(ctx, ggml_view_3d(ctx, a, H, Lc, N, a->nb[1], a->nb[2], 0));
        const auto& i    = ctx_pre.second;
        new_context      = context_block->post_attention(ctx, a_c, i[0], i[1], i[2], i[3], i[4]);
    }
    const auto& i = x_pre.second;
    x             = x_block->post_attention(ctx, a_x, i[0], i[1], i[2], i[3], i[4]);
    return {new_context, x};
}

FinalLayer::FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels) : hidden_size(hidden_size) {
    child_blocks["norm_final"]         = std::shared_ptr<GGMLBlock>(new LayerNorm(hidden_size, 1e-06f, false, false));
    // Gives each token all the samples of its patch: with p = 2 and 16 output channels that is 64
    // values, which unpatchify spreads out.
    child_blocks["linear"]             = linear(hidden_size, patch_size * patch_size * out_channels, true, true);
    child_blocks["adaLN_modulation.1"] = linear(hidden_size, 2 * hidden_size);
}

ggml_tensor* FinalLayer::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_tensor* m = linear_forward(*this, "adaLN_modulation.1", ctx, ggml_silu(ctx, c));
    std::vector<ggml_tensor*> mod = chunk_modulation(ctx, m, hidden_size, 2);
    x = norm_and_modulate(ctx, *child<LayerNorm>("norm_final"), x, mod[0], mod[1]);
    return linear_forward(*this, "linear", ctx, x);
}

}  // namespace mmdit

// ---------------------------------------------------------------------------------------------
// MMDiT

using namespace mmdit;

MMDiT::MMDiT(DNVersion version) : version(version), cfg(MMDiTConfig::for_version(version)) {
    build();
}

// The configuration is taken as given; `version` is stored but does not influence the layer sizes.
MMDiT::MMDiT(const MMDiTConfig& config, DNVersion version) : version(version), cfg(config) {
    build();
}

// The forward methods look the children up by these exact names, so a name changed here must be
// changed there as well.
void MMDiT::build() {
    const int64_t H           = cfg.hidden_size;
    child_blocks["x_embedder"] = std::shared_ptr<GGMLBlock>(new PatchEmbed(cfg.patch_size, cfg.in_channels, H));
    child_blocks["t_embedder"] = std::shared_ptr<GGMLBlock>(new TimestepEmbedder(H, cfg.frequency_embedding));
    // An adm_in_channels of -1 means the model takes no vector condition; forward tests the same
    // value before it asks for this child.
    if (cfg.adm_in_channels != -1) {
        child_blocks["y_embedder"] = std::shared_ptr<GGMLBlock>(new VectorEmbedder(cfg.adm_in_channels, H));
    }
    child_blocks["context_embedder"] = linear(cfg.context_size, cfg.context_embed_dim, true, true);
    for (int64_t i = 0; i < cfg.depth; i++) {
        // The last block is pre_only because the final layer reads image tokens alone. With a
        // depth of 38, blocks 0 to 36 return a context and block 37 does not.
        child_blocks["joint_blocks." + std::to_string(i)] = std::shared_ptr<GGMLBlock>(
            new JointBlock(H, cfg.num_heads, cfg.mlp_ratio, cfg.qk_norm, true, i == cfg.depth - 1));
    }
    child_blocks["final_layer"] = std::shared_ptr<GGMLBlock>(new FinalLayer(H, cfg.patch_size, cfg.out_channels));
}

void MMDiT::init_params(ggml_context* ctx, ggml_type) {
    // One embedding per cell of the full square grid. cropped_pos_embed treats it as
    // pos_embed_max_size rows of that many columns, so num_patches() has to equal that side
    // squared.
    param_tensors["pos_embed"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, cfg.hidden_size, cfg.num_patches(), 1);
}

// Sides are in latent samples and the results in patches. Left and top are set on success only.
// With p = 2 and a grid side of 192, a width of 65 gives 33 patches and left = (192 - 33) / 2 =
// 79.
bool MMDiT::patch_grid(int64_t W, int64_t Hl, int64_t* w, int64_t* h, int64_t* left, int64_t* top) const {
    const int64_t p    = cfg.patch_size;
    const int64_t side = cfg.pos_embed_max_size;
    if (W < 1 || Hl < 1) {
        return false;
    }
    *w = (W + p - 1) / p;
    *h = (Hl + p - 1) / p;
    if (*w > side || *h > side) {
        return false;
    }
    *left = (side - *w) / 2;
    *top  = (side - *h) / 2;
    return true;
}

// Takes the centred h by w window out of the grid, with the same rounding as patch_grid. For side
// 192 and h = w = 64, top and left are 64 and the view starts at entry 64 * 192 + 64 = 12352. Its
// row stride is a full grid row, which skips the columns outside the window. The caller must have
// checked that the window fits.
ggml_tensor* MMDiT::cropped_pos_embed(ggml_context* ctx, int64_t h, int64_t w) {
    ggml_tensor* pos   = param_tensors["pos_embed"];  // [H, side * side, 1]
    const int64_t side = cfg.pos_embed_max_size;
    const int64_t H    = cfg.hidden_size;
    const int64_t top  = (side - h) / 2;
    const int64_t left = (side - w) / 2;
    ggml_tensor* grid  = ggml_view_3d(ctx, pos, H, w, h, pos->nb[1], pos->nb[1] * side,
                                      pos->nb[1] * (top * side + left));
    // The copy closes the gaps between window rows; the reshape needs contiguous data.
    grid = ggml_cont(ctx, grid);                    // [H, w, h]: column fastest
    return ggml_reshape_3d(ctx, grid, H, w * h, 1);
}

// The inverse of patch embedding. Channels run fastest within a token, so they are moved outward
// first; then the patch column `a` and the grid column `j` are made neighbours, so that reshaping
// joins them into one image row. With p = 2, the entry a = 1, b = 0 of the token in grid column 1,
// row 0 lands at x = 1 + 2 * 1 = 3, y = 0. For w = h = 64 and 16 channels, [64, 4096, N] ends as
// [128, 128, 16, N].
ggml_tensor* MMDiT::unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t h, int64_t w) {
    const int64_t p = cfg.patch_size, C = cfg.out_channels, N = x->ne[2];
    GGML_ASSERT(h * w == x->ne[1]);
    x = ggml_reshape_4d(ctx, x, C, p * p, h * w, N);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [p * p, h * w, C, N]
    x = ggml_reshape_4d(ctx, x, p, p, w, h * C * N);       // [a, b, j, (i, c, n)]
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [a, j, b, (i, c, n)]
    return ggml_reshape_4d(ctx, x, p * w, p * h, C, N);
}

ggml_tensor* MMDiT::forward_core_with_concat(ggml_context* ctx, ggml_tensor* x, ggml_tensor* c,
                                             ggml_tensor* context) {
    for (int64_t i = 0; i < cfg.depth; i++) {
        auto block = child<JointBlock>("joint_blocks." + std::to_string(i));
        auto out   = block->forward(ctx, context, x, c);
        // Becomes null after the last block, when no block is left to read it.
        context    = out.first;
        x          = out.second;
    }
    return child<FinalLayer>("final_layer")->forward(ctx, x, c);
}

ggml_tensor* MMDiT::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* y,
                            ggml_tensor* context) {
    int64_t w = 0, h = 0, left = 0, top = 0;
    // The call inside the assert also sets w and h, which the rest of the method needs.
    // GGML_ASSERT is evaluated in release builds too, unlike the standard assert.
    GGML_ASSERT(patch_grid(x->ne[0], x->ne[1], &w, &h, &left, &top));

    ggml_tensor* tokens = child<PatchEmbed>("x_embedder")->forward(ctx, x);  // [H, w * h, N]
    // The position embedding has size 1 on the last axis, so one copy serves all samples of the
    // batch.
    tokens              = ggml_add(ctx, tokens, cropped_pos_embed(ctx, h, w));

    ggml_tensor* c = child<TimestepEmbedder>("t_embedder")->forward(ctx, timesteps);  // [H, N]
    if (y != nullptr && cfg.adm_in_channels != -1) {
        c = ggml_add(ctx, c, child<VectorEmbedder>("y_embedder")->forward(ctx, y));
    }
    if (context != nullptr) {
        context = linear_forward(*this, "context_embedder", ctx, context);
    }
    ggml_tensor* out = forward_core_with_concat(ctx, tokens, c, context);  // [p * p * C, w * h, N]
    return unpatchify(ctx, out, h, w);
}

// ---------------------------------------------------------------------------------------------
// MMDiTRunner

MMDiTRunner::MMDiTRunner(ggml_backend_t backend, ggml_type wtype, DNVersion version)
    : GGMLRunner(backend, wtype), mmdit(version) {
    // Comes before the weights are collected, since it sets up the tensors that
    // collect_linear_weights gathers.
    mmdit.init(params_ctx, wtype);
    // The dense layers' matrices are read by their products only: on the CPU the quantized ones
    // take the repacked layouts, whose kernels are several times faster.
    repack_candidates = collect_linear_weights(mmdit);
}

MMDiTRunner::MMDiTRunner(ggml_backend_t backend, ggml_type wtype, const MMDiTConfig& config)
    : GGMLRunner(backend, wtype), mmdit(config) {
    mmdit.init(params_ctx, wtype);
    repack_candidates = collect_linear_weights(mmdit);
}

void MMDiTRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    mmdit.get_param_tensors(tensors, prefix);
}

// Checks shapes, types and data up front, because a mismatch inside the graph would hit a ggml
// assert and end the process instead of returning false. Null tests come first: the later checks
// and messages read the tensors.
bool MMDiTRunner::check_inputs(const ggml_tensor* x, const ggml_tensor* timesteps, const ggml_tensor* context,
                               const ggml_tensor* y) const {
    const MMDiTConfig& c = mmdit.cfg;
    if (x == nullptr || timesteps == nullptr) {
        LOG_ERROR("mmdit: the latent and the timesteps are required");
        return false;
    }
    // Required because JointBlock::forward reads the context's token count.
    if (context == nullptr) {
        LOG_ERROR("mmdit: a text context is required");
        return false;
    }
    if (!is_f32_input(x) || x->ne[2] != c.in_channels) {
        LOG_ERROR("mmdit: the latent %s must be F32 with %lld channels", shape_str(x).c_str(),
                  (long long)c.in_channels);
        return false;
    }
    // The latent sets the batch size, and the other inputs are measured against it.
    const int64_t N = x->ne[3];
    int64_t w, h, left, top;
    if (!mmdit.patch_grid(x->ne[0], x->ne[1], &w, &h, &left, &top)) {
        LOG_ERROR("mmdit: a latent of %lldx%lld does not fit the position grid (sides 1 to %lld)",
                  (long long)x->ne[0], (long long)x->ne[1], (long long)(c.pos_embed_max_size * c.patch_size));
        return false;
    }
    if (!is_f32_input(timesteps) || ggml_nelements(timesteps) != N) {
        LOG_ERROR("mmdit: %lld F32 timesteps are needed, got %s", (long long)N, shape_str(timesteps).c_str());
        return false;
    }
    if (!is_f32_input(context) || context->ne[0] != c.context_size || context->ne[1] < 1 || context->ne[2] != N ||
        context->ne[3] != 1) {
        LOG_ERROR("mmdit: the context %s must be F32 [%lld, tokens, %lld]", shape_str(context).c_str(),
                  (long long)c.context_size, (long long)N);
        return false;
    }
    // The vector is optional. When adm_in_channels is -1, any vector given is refused, as no
    // tensor has that size. Only the element count is compared beyond the first axis, so [C, 1, N]
    // passes as well as [C, N].
    if (y != nullptr && (!is_f32_input(y) || y->ne[0] != c.adm_in_channels || ggml_nelements(y) != c.adm_in_channels * N)) {
        LOG_ERROR("mmdit: the vector condition %s must be F32 [%lld, %lld]", shape_str(y).c_str(),
                  (long long)c.adm_in_channels, (long long)N);
        return false;
    }
    return true;
}

ggml_cgraph* MMDiTRunner::build_graph(ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                      ggml_tensor* y) {
    ggml_cgraph* gf = new_graph();
    // The original size is kept for the crop at the end, as the network works on whole patches.
    const int64_t W = x->ne[0], Hl = x->ne[1];
    x               = to_backend(x);
    timesteps       = to_backend(timesteps);
    context         = to_backend(context);
    if (y != nullptr) {
        // Brings a vector such as [2048, 1, 2] to [2048, 2], so that its embedding has the [H, N]
        // shape of the timestep embedding it is added to.
        const int64_t rows = ggml_nelements(y) / y->ne[0];
        y                  = to_backend(y);
        if (y->ne[1] != rows) {
            y = ggml_reshape_2d(compute_ctx, y, y->ne[0], rows);
        }
    }
    // Here y comes before the context, the reverse of this method's own parameters. Both are
    // tensor pointers, so the compiler would not notice a swap.
    ggml_tensor* out = mmdit.forward(compute_ctx, x, timesteps, y, context);
    if (out->ne[0] != W || out->ne[1] != Hl) {
        // An odd latent side was padded to whole patches: crop back.
        out = ggml_cont(compute_ctx, ggml_view_4d(compute_ctx, out, W, Hl, out->ne[2], out->ne[3], out->nb[1],
                                                  out->nb[2], out->nb[3], 0));
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

bool MMDiTRunner::compute(int n_threads, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                          ggml_tensor* y, ggml_tensor** output, ggml_context* output_ctx) {
    if (!check_inputs(x, timesteps, context, y)) {
        return false;
    }
    const int64_t out_ne[4] = {x->ne[0], x->ne[1], mmdit.cfg.out_channels, x->ne[3]};
    if (!check_output(output, out_ne)) {
        return false;
    }
    if (params_buffer == nullptr) {
        LOG_ERROR("mmdit: parameters are not allocated");
        return false;
    }
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(x, timesteps, context, y); };
    return GGMLRunner::compute(get_graph, n_threads, false, output, output_ctx);
}
