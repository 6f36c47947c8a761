// Video forms of the VAE decoder blocks: they also mix information across
// the frames of a clip, which travel on the batch axis.
#pragma once

#include "unet/common_blocks.h"
#include "vae/autoencoder.h"

// A 2-D convolution followed by a convolution over the frames.
class AE3DConv : public Conv2d {
public:
    AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int video_kernel_size = 3,
             std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0});

    // x: [W, H, C, T] -> [W', H', out, T]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};

// A spatial residual block blended with a temporal residual block over the
// frames; the blend weight is sigmoid("mix_factor") for the temporal part.
class VideoResnetBlock : public ResnetBlock {
protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;

public:
    VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size = 3);

    // x: [W, H, in, T] -> [W, H, out, T]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};
