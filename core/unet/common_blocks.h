// Building blocks shared by the UNet, its video variant, the VAE and the ControlNet:
// residual and resampling blocks, and the transformer blocks of the UNet's attention layers.
// Child names are path components of the published checkpoints' tensor names.
#pragma once

#include "graph/ggml_extend.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A 1x1 convolution applied to tokens [C, T, N] (channels innermost): one matrix product with
// the kernel [1, 1, C, OC] read as the matrix [C, OC]. Result [OC, T, N].
ggml_tensor* pointwise_conv_tokens(ggml_context* ctx, Conv2d& conv, ggml_tensor* x);


// Residual block with an optional time-embedding injection. dims 2 works on feature maps
// [W, H, C, N]; dims 3 on frame stacks [S, T, C, B], convolving along the frame axis.
class ResBlock : public GGMLBlock {
protected:
    int64_t channels;
    int64_t emb_channels;
    int64_t out_channels;
    std::pair<int, int> kernel_size;
    int dims;
    bool skip_t_emb;
    bool swap_emb_axes;

    std::shared_ptr<GGMLBlock> conv_nd(int dims, int64_t in_channels, int64_t out_channels,
                                       std::pair<int, int> kernel_size, std::pair<int, int> padding);
    ggml_tensor* conv_forward(ggml_context* ctx, const std::string& name, ggml_tensor* x);

public:
    ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
             std::pair<int, int> kernel_size = {3, 3}, int dims = 2,
             bool swap_emb_axes = false, bool skip_t_emb = false);

    // x: [W, H, channels, N] (dims 2) or [S, T, channels, B] (dims 3).
    // emb: [emb_channels, N] (dims 2) or [emb_channels, T, B, 1] (dims 3); may be null only
    // when the block has no time-embedding path.
    virtual ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* emb);
};

// Stride-2 convolution. The UNet layout ("op") pads one pixel on every side; the VAE layout
// ("conv") pads only the right column and the bottom row.
class DownSampleBlock : public GGMLBlock {
protected:
    int channels;
    int out_channels;
    bool vae_style;

public:
    DownSampleBlock(int channels, int out_channels, bool vae_style = false);
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

// Nearest-neighbour doubling of width and height followed by a 3x3 convolution.
class UpSampleBlock : public GGMLBlock {
protected:
    int channels;
    int out_channels;

public:
    UpSampleBlock(int channels, int out_channels);
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

// Gated projection: one weight holds the value rows (first half) and the gate rows (second
// half); the result is value * GELU(gate).
class GEGLU : public GGMLBlock {
protected:
    int64_t in_width;
    int64_t out_width;

    void init_params(ggml_context* ctx, ggml_type wtype) override;

public:
    GEGLU(int64_t in_width, int64_t out_width);
    // x: [in_width, T, N] -> [out_width, T, N]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

// The matrices of the dense layers and gated projections in the tree of `root`: each read by one
// matrix product only, so they may take a repacked layout (graph/weight_repack.h).
std::vector<ggml_tensor*> collect_repackable_weights(const GGMLBlock& root);

class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t width, int64_t out_width, int64_t multiplier = 4);
    // x: [width, T, N] -> [out_width, T, N]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

class CrossAttention : public GGMLBlock {
protected:
    int64_t query_width;
    int64_t context_width;
    int64_t head_count;
    int64_t head_width;

public:
    CrossAttention(int64_t query_width, int64_t context_width, int64_t head_count, int64_t head_width);
    // x: [query_width, T, N], context: [context_width, T_ctx, N] -> [query_width, T, N]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* context);
};

class BasicTransformerBlock : public GGMLBlock {
protected:
    int64_t head_count;
    int64_t head_width;
    bool has_ff_in;

public:
    BasicTransformerBlock(int64_t dim, int64_t head_count, int64_t head_width, int64_t context_width,
                          bool has_ff_in = false);
    // x: [dim, T, N] -> same shape
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* context);
};

class SpatialTransformer : public GGMLBlock {
protected:
    int64_t in_channels;
    int64_t head_count;
    int64_t head_width;
    int64_t depth;
    int64_t context_width;

public:
    SpatialTransformer(int64_t in_channels, int64_t head_count, int64_t head_width, int64_t depth,
                       int64_t context_width);
    // x: [W, H, in_channels, N], context: [context_width, T_ctx, N] -> same shape as x
    virtual ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* context);
};
