// The Flux transformer (Flux Dev and Flux Schnell): double-stream blocks with
// separate text and image weights over one joint attention, single-stream
// blocks over the joined sequence, adaptive modulation from the timestep,
// guidance and vector embeddings, and rotary positions over three axes.
#pragma once

#include "graph/dit_helpers.h"
#include "graph/ggml_extend.h"
#include "model/model_version.h"
#include "network/diffusion_network.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct TensorStorage;

namespace Flux {

struct FluxParams {
    int64_t token_in_dim       = 64;
    int64_t vector_in_dim      = 768;
    int64_t text_in_dim        = 4096;
    int64_t hidden_dim         = 3072;
    float mlp_factor           = 4.0f;
    int64_t head_count         = 24;
    int64_t double_block_count = 19;
    int64_t single_block_count = 38;
    std::vector<int> rope_axis_dims = {16, 56, 56};
    int64_t rope_dim_total     = 128;
    int rope_theta             = 10000;
    bool qkv_has_bias          = true;
    bool use_guidance_embedding = true;

    int64_t mlp_width() const { return (int64_t)((float)hidden_dim * mlp_factor); }
    int64_t head_width() const { return hidden_dim / head_count; }

    // The published network of `version` (MODEL_FLUX_SCHNELL has no guidance embedding).
    static FluxParams for_version(DNVersion version);
};

// The published parameters with the block counts a diffusion-model file holds
// (names "model.diffusion_model.double_blocks.<i>." and ".single_blocks.<i>.").
// Files with fewer blocks than the published network are read as they are;
// false (with an ERROR line) when a count exceeds the published one, a file
// has no block at all, or a block index is not a plain decimal number.
bool flux_params_from_records(const std::vector<TensorStorage>& records, DNVersion version, FluxParams* params);

// Shift, scale and gate, each [width, N]; all NULL for an empty triple.
struct ShiftScaleGate {
    ggml_tensor* shift = NULL;
    ggml_tensor* scale = NULL;
    ggml_tensor* gate  = NULL;
};

class MLPEmbedder : public UnaryBlock {
public:
    MLPEmbedder(int64_t in_dim, int64_t hidden_dim);
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};

class QKNorm : public GGMLBlock {
public:
    explicit QKNorm(int64_t width);
    ggml_tensor* query_norm(ggml_context* ctx, ggml_tensor* q);
    ggml_tensor* key_norm(ggml_context* ctx, ggml_tensor* k);
};

class SelfAttention : public GGMLBlock {
public:
    int64_t head_count;
    SelfAttention(int64_t width, int64_t head_count, bool qkv_bias);
    // x [width, L, N] -> {q, k, v}, each [head width, heads, L, N]; q and k normed.
    std::vector<ggml_tensor*> pre_attention(ggml_context* ctx, ggml_tensor* x);
};

class Modulation : public GGMLBlock {
public:
    bool is_double;
    int chunk_count;
    Modulation(int64_t width, bool is_double);
    // vec [width, N] -> two triples (the second empty unless is_double).
    std::vector<ShiftScaleGate> forward(ggml_context* ctx, ggml_tensor* vec);
};

class DoubleStreamBlock : public GGMLBlock {
public:
    int64_t head_count;
    DoubleStreamBlock(int64_t hidden_dim, int64_t head_count, float mlp_factor, bool qkv_bias);
    // img [hidden, Li, N], txt [hidden, Lt, N] -> {img, txt}.
    std::vector<ggml_tensor*> forward(ggml_context* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* vec,
                                      ggml_tensor* pe);
};

class SingleStreamBlock : public GGMLBlock {
public:
    int64_t head_count;
    int64_t hidden_dim;
    int64_t mlp_hidden_dim;
    SingleStreamBlock(int64_t hidden_dim, int64_t head_count, float mlp_factor);
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe);
};

class LastLayer : public GGMLBlock {
public:
    LastLayer(int64_t hidden_dim, int64_t patch_size, int64_t out_channels);
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* c);
};

class Flux : public GGMLBlock {
public:
    FluxParams params;
    explicit Flux(const FluxParams& params);
    // img [token_in_dim, Li, N], txt [text_in_dim, Lt, N], timesteps [N],
    // y [vector_in_dim, N], guidance [N] (read only with the guidance
    // embedding; the caller makes sure it is given), pe the rotary table
    // [2, 2, rope_dim_total / 2, Lt + Li]. Returns [token_in_dim, Li, N].
    ggml_tensor* forward_orig(ggml_context* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                              ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe);
};

// Rotates pair (2i, 2i+1) of every head of token l by the 2x2 matrix
// pe[., ., i, l]. x [d, H, L, N] -> [d, L, H * N] (the layout attention takes
// for q and k with the heads already split).
ggml_tensor* apply_rotary_embedding(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe);

// The rotary table of `context_len` text tokens (position 0, 0, 0) followed
// by the image tokens of a latent of h x w (patches of p, the patch grid
// rounded up), each token's rows (cos, -sin, sin, cos) axis after axis:
// (context_len + grid) * sum(axis_dims) / 2 * 4 floats per sample.
std::vector<float> compute_rope_pe(int h, int w, int p, int bs, int context_len, int theta,
                                   const std::vector<int>& axis_dims);

class FluxRunner : public GGMLRunner {
public:
    FluxParams flux_params;
    Flux flux;
    std::vector<float> rope_table;

    FluxRunner(ggml_backend_t backend, ggml_type wtype, DNVersion version);
    FluxRunner(ggml_backend_t backend, ggml_type wtype, const FluxParams& params);

    std::string get_desc() override { return "flux"; }

    // x [W, H, 16, 1] F32, timesteps [1], context [text_in_dim, Lt, 1],
    // y [vector_in_dim, 1], guidance [1] (needed with the guidance
    // embedding). The result has the latent's extents [W, H, 16, 1] (an odd
    // side is padded for the patches and cropped again). False, with an
    // ERROR line, when an input does not fit.
    bool compute(int n_threads, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y,
                 ggml_tensor* guidance, ggml_tensor** output = NULL, ggml_context* output_ctx = NULL);
    // Flux reads the latent, timesteps, context, vector condition and guidance.
    bool compute(int n_threads, const DiffusionInputs& in, ggml_tensor** output, ggml_context* output_ctx) {
        return compute(n_threads, in.x, in.timesteps, in.context, in.vector, in.guidance, output, output_ctx);
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
        flux.get_param_tensors(tensors, prefix);
    }
    int64_t adm_in_channels() const { return flux_params.vector_in_dim; }

    ggml_cgraph* build_graph(ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y,
                             ggml_tensor* guidance);

private:
    bool check_inputs(ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y,
                      ggml_tensor* guidance, ggml_tensor** output);
};

// Bytes the parameter buffer of a network of `params` takes at weight type
// `wtype` (tensor data with the backend's alignment of 32 bytes).
size_t params_bytes(const FluxParams& params, ggml_type wtype);

}  // namespace Flux

using FluxModel = DiffusionNetwork<Flux::FluxRunner>;
