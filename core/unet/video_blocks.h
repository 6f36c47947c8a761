// Video blocks of the image-to-video UNet: each runs its plain spatial counterpart on every
// frame, a temporal counterpart across the frames, and merges both with a learned weight.
// A batch of frames is [W, H, C, N] with N = T * B; frame f of clip b is batch index b * T + f.
#pragma once

#include "unet/common_blocks.h"

// Learned blend: sigmoid(mix_factor) * spatial + (1 - sigmoid(mix_factor)) * temporal.
class AlphaBlender : public GGMLBlock {
protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;

public:
    // The blend weight as the graph uses it (read from the parameter buffer).
    float get_alpha();
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x_spatial, ggml_tensor* x_temporal);
};

class VideoResBlock : public ResBlock {
public:
    VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels);
    // x: [W, H, channels, N], emb: [emb_channels, N] -> [W, H, out_channels, N]
    // N must be a multiple of frame_count.
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* emb, int frame_count);
    using ResBlock::forward;
};

class SpatialVideoTransformer : public SpatialTransformer {
protected:
    int64_t time_depth        = 1;
    int64_t time_embed_period = 10000;

public:
    SpatialVideoTransformer(int64_t in_channels, int64_t head_count, int64_t head_width, int64_t depth,
                            int64_t context_width);
    // x: [W, H, C, N] with N == frame_count (one clip), context: [context_width, tokens, N]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* context, int frame_count);
    using SpatialTransformer::forward;
};
