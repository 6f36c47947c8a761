// The basic layers every network is assembled from. Parameters are named
// "weight" and "bias"; convolution weights are F16, biases and normalisation
// weights F32, dense and embedding weights of the runner's weight type.
#pragma once

#include "graph/block.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// (height, width) pairs of the convolutions.
using dn_pair = std::pair<int, int>;

// y = W x + b over the first dimension: [in_width, ...] -> [out_width, ...].
class Linear : public UnaryBlock {
public:
    int64_t in_width;
    int64_t out_width;
    bool has_bias;
    bool force_f32;

    Linear(int64_t in_width, int64_t out_width, bool has_bias = true, bool force_f32 = false)
        : in_width(in_width), out_width(out_width), has_bias(has_bias), force_f32(force_f32) {}

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

// The weights of every Linear layer (exactly that class) in the tree of `root`: matrices only
// Linear::forward reads, as the first operand of one matrix product.
std::vector<ggml_tensor*> collect_linear_weights(const GGMLBlock& root);

// Token ids [tokens, batch] (I32) -> rows [embedding_width, tokens, batch].
class Embedding : public UnaryBlock {
public:
    int64_t embedding_width;
    int64_t vocab_size;

    Embedding(int64_t embedding_width, int64_t vocab_size)
        : embedding_width(embedding_width), vocab_size(vocab_size) {}

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* ids) override;
    // The same lookup in another table of the same width (for example the
    // token table extended by textual-inversion embeddings).
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* ids, ggml_tensor* weight);

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

// 2-D convolution of [width, height, in_channels, batch].
class Conv2d : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    dn_pair kernel_size;
    dn_pair stride;
    dn_pair padding;
    dn_pair dilation;
    bool has_bias;

    Conv2d(int64_t in_channels,
           int64_t out_channels,
           dn_pair kernel_size,
           dn_pair stride = {1, 1},
           dn_pair padding = {0, 0},
           dn_pair dilation = {1, 1},
           bool has_bias = true)
        : in_channels(in_channels),
          out_channels(out_channels),
          kernel_size(kernel_size),
          stride(stride),
          padding(padding),
          dilation(dilation),
          has_bias(has_bias) {}

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

// Convolution along the second dimension only (a temporal convolution when
// the frames are laid out there): kernel [1, kernel_size].
class Conv3dnx1x1 : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int64_t kernel_size;
    int64_t stride;
    int64_t padding;
    int64_t dilation;
    bool has_bias;

    Conv3dnx1x1(int64_t in_channels,
                int64_t out_channels,
                int64_t kernel_size,
                int64_t stride = 1,
                int64_t padding = 0,
                int64_t dilation = 1,
                bool has_bias = true)
        : in_channels(in_channels),
          out_channels(out_channels),
          kernel_size(kernel_size),
          stride(stride),
          padding(padding),
          dilation(dilation),
          has_bias(has_bias) {}

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

// Normalisation over the first dimension.
class LayerNorm : public UnaryBlock {
public:
    int64_t norm_width;
    float eps;
    bool affine;
    bool has_bias;

    LayerNorm(int64_t norm_width, float eps = 1e-05f, bool affine = true, bool has_bias = true)
        : norm_width(norm_width), eps(eps), affine(affine), has_bias(has_bias) {}

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

// Root-mean-square normalisation over the first dimension with a learned scale and no shift:
// x / sqrt(mean(x^2) + eps) * scale. The scale's parameter name differs between checkpoint
// families ("weight" in T5 and SD3, "scale" in Flux).
class RMSNorm : public UnaryBlock {
public:
    int64_t norm_width;
    float eps;
    std::string scale_name;

    RMSNorm(int64_t norm_width, float eps = 1e-06f, std::string scale_name = "weight")
        : norm_width(norm_width), eps(eps), scale_name(std::move(scale_name)) {}

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

// Normalisation over groups of channels (the third dimension).
class GroupNorm : public GGMLBlock {
public:
    int64_t num_groups;
    int64_t num_channels;
    float eps;
    bool affine;

    GroupNorm(int64_t num_groups, int64_t num_channels, float eps = 1e-06f, bool affine = true)
        : num_groups(num_groups), num_channels(num_channels), eps(eps), affine(affine) {}

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

// 32 groups, eps 1e-6, affine.
class GroupNorm32 : public GroupNorm {
public:
    explicit GroupNorm32(int64_t channels) : GroupNorm(32, channels, 1e-06f, true) {}
};

// Self-attention over x [embed_width, tokens, batch] with four projections.
class MultiheadAttention : public GGMLBlock {
public:
    int64_t embed_width;
    int64_t num_heads;
    std::string q_name;
    std::string k_name;
    std::string v_name;
    std::string out_name;

    MultiheadAttention(int64_t embed_width,
                       int64_t num_heads,
                       bool qkv_bias = true,
                       bool out_bias = true,
                       std::string q_name = "q_proj",
                       std::string k_name = "k_proj",
                       std::string v_name = "v_proj",
                       std::string out_name = "out_proj");

    // `causal` hides later tokens from earlier ones.
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, bool causal = false);
};
