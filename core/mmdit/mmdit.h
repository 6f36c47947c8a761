// The MMDiT of SD3 and SD3.5: 2x2 patch tokens of the 16-channel latent and
// the text-context tokens processed jointly by a stack of joint blocks (one
// stream each, one shared attention), then turned back into a latent.
#pragma once

#include "graph/ggml_extend.h"
#include "graph/layers.h"
#include "model/model_version.h"
#include "network/diffusion_network.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Hyper-parameters of the network. for_version gives the published ones;
// tests build reduced networks of the same layout from other values.
struct MMDiTConfig {
    int64_t patch_size          = 2;
    int64_t in_channels         = 16;
    int64_t depth               = 24;
    int64_t num_heads           = 24;
    float mlp_ratio             = 4.0f;
    int64_t adm_in_channels     = 2048;  // width of the vector condition y
    int64_t out_channels        = 16;
    int64_t pos_embed_max_size  = 192;   // side of the position grid
    int64_t context_size        = 4096;  // width of the text context
    int64_t context_embed_dim   = 1536;
    int64_t hidden_size         = 1536;
    std::string qk_norm;                 // "", "rms" or "ln"
    int64_t frequency_embedding = 256;

    static MMDiTConfig for_version(DNVersion version);
    int64_t num_patches() const { return pos_embed_max_size * pos_embed_max_size; }
    int64_t mlp_hidden() const { return (int64_t)((float)hidden_size * mlp_ratio); }
};

// The blocks live in a namespace of their own: the Flux network has blocks of
// the same names.
namespace mmdit {

class PatchEmbed : public GGMLBlock {
public:
    int64_t patch_size;
    PatchEmbed(int64_t patch_size, int64_t in_channels, int64_t embed_dim);
    // x [W, H, C, N] (padded at the end to whole patches) -> tokens [embed_dim, w * h, N],
    // token index = column + w * row.
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

class TimestepEmbedder : public GGMLBlock {
public:
    int64_t frequency_embedding_size;
    TimestepEmbedder(int64_t hidden_size, int64_t frequency_embedding_size = 256);
    // t [N] -> [hidden, N]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* t);
};

class VectorEmbedder : public GGMLBlock {
public:
    VectorEmbedder(int64_t input_dim, int64_t hidden_size);
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

class SelfAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t num_heads;
    bool pre_only;
    std::string qk_norm;
    SelfAttention(int64_t dim, int64_t num_heads, const std::string& qk_norm, bool qkv_bias, bool pre_only);
    // x [dim, L, N] -> {q, k, v}, each [dim, L, N]
    std::vector<ggml_tensor*> pre_attention(ggml_context* ctx, ggml_tensor* x);
    ggml_tensor* post_attention(ggml_context* ctx, ggml_tensor* x);
};

class DismantledBlock : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t num_heads;
    bool pre_only;
    DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                    bool qkv_bias, bool pre_only);
    // {q, k, v} and, unless pre-only, {x, gate1, shift2, scale2, gate2}.
    std::pair<std::vector<ggml_tensor*>, std::vector<ggml_tensor*>> pre_attention(ggml_context* ctx, ggml_tensor* x,
                                                                                  ggml_tensor* c);
    ggml_tensor* post_attention(ggml_context* ctx, ggml_tensor* attn, ggml_tensor* x, ggml_tensor* gate1,
                                ggml_tensor* shift2, ggml_tensor* scale2, ggml_tensor* gate2);
};

class JointBlock : public GGMLBlock {
public:
    JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm, bool qkv_bias,
               bool pre_only);
    // (context, x) after the block; the context is NULL after the pre-only block.
    std::pair<ggml_tensor*, ggml_tensor*> forward(ggml_context* ctx, ggml_tensor* context, ggml_tensor* x,
                                                  ggml_tensor* c);
};

class FinalLayer : public GGMLBlock {
public:
    int64_t hidden_size;
    FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels);
    // x [H, L, N], c [H, N] -> [p * p * out_channels, L, N]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* c);
};

}  // namespace mmdit

class MMDiT : public GGMLBlock {
public:
    DNVersion version;
    MMDiTConfig cfg;

    explicit MMDiT(DNVersion version);
    explicit MMDiT(const MMDiTConfig& config, DNVersion version = MODEL_SD3_2B);

    // The patch grid (columns w, rows h) of a latent W x Hl and the centred crop of the
    // position grid it takes (left, top). False when the grid is empty or larger than
    // the position grid.
    bool patch_grid(int64_t W, int64_t Hl, int64_t* w, int64_t* h, int64_t* left, int64_t* top) const;

    // x [W, Hl, in_channels, N], timesteps [N], y [adm, N] or NULL, context [context_size, L, N]
    // -> the prediction [p * ceil(W / p), p * ceil(Hl / p), out_channels, N] (not cropped).
    // The patch grid must fit (patch_grid); the caller checks it.
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* y,
                         ggml_tensor* context);
    ggml_tensor* forward_core_with_concat(ggml_context* ctx, ggml_tensor* x, ggml_tensor* c, ggml_tensor* context);

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;

private:
    void build();
    ggml_tensor* cropped_pos_embed(ggml_context* ctx, int64_t h, int64_t w);
    ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t h, int64_t w);
};

class MMDiTRunner : public GGMLRunner {
public:
    MMDiT mmdit;

    MMDiTRunner(ggml_backend_t backend, ggml_type wtype, DNVersion version = MODEL_SD3_2B);
    MMDiTRunner(ggml_backend_t backend, ggml_type wtype, const MMDiTConfig& config);

    std::string get_desc() override { return "mmdit"; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    // Checks the inputs (ERROR line and false when they do not fit the network: wrong
    // types or shapes, no context, a latent side above the position grid), builds the
    // graph and writes the prediction, cropped back to x's width and height, to
    // *output as GGMLRunner::compute does.
    bool compute(int n_threads, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y,
                 ggml_tensor** output = NULL, ggml_context* output_ctx = NULL);
    // The MMDiT reads the latent, timesteps, context and vector condition.
    bool compute(int n_threads, const DiffusionInputs& in, ggml_tensor** output, ggml_context* output_ctx) {
        return compute(n_threads, in.x, in.timesteps, in.context, in.vector, output, output_ctx);
    }
    int64_t adm_in_channels() const { return mmdit.cfg.adm_in_channels; }

    bool check_inputs(const ggml_tensor* x, const ggml_tensor* timesteps, const ggml_tensor* context,
                      const ggml_tensor* y) const;

private:
    ggml_cgraph* build_graph(ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y);
};

using MMDiTModel = DiffusionNetwork<MMDiTRunner>;
