/*
 * Extends two image layers with mixing across the frames of a clip. The inherited 2-D step runs
 * first and treats frames as separate batch images. Its result is then flattened so that a
 * temporal layer runs along the frames at each pixel position, and is finally restored using the
 * width and height saved beforehand, which the flattened shape no longer holds.
 */
#include "vae/video_decoder.h"

#include "graph/fast_conv.h"
#include "util/log.h"

#include <cmath>

namespace {

// [W, H, C, T] -> [W*H, T, C, 1]: the frames on the axis the temporal
// convolutions run along.
ggml_tensor* frames_to_axis1(ggml_context* ctx, ggml_tensor* x) {
    x = ggml_reshape_4d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3], 1);
    // The permutation only swaps strides; ggml_cont makes the data contiguous, which later
    // reshapes need.
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// Inverse of frames_to_axis1.
ggml_tensor* frames_to_batch(ggml_context* ctx, ggml_tensor* x, int64_t w, int64_t h) {
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [W*H, C, T, 1]
    return ggml_reshape_4d(ctx, x, w, h, x->ne[1], x->ne[2]);
}

}  // namespace

AE3DConv::AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int video_kernel_size,
                   std::pair<int, int> stride, std::pair<int, int> padding)
    : Conv2d(in_channels, out_channels, kernel_size, stride, padding, {1, 1}, true) {
    // Half-kernel padding keeps the frame count for odd kernels: size 3 pads 1, so T stays T.
    child_blocks["time_mix_conv"] =
        std::make_shared<Conv3dnx1x1>(out_channels, out_channels, video_kernel_size, 1, video_kernel_size / 2, 1, true);
}

ggml_tensor* AE3DConv::forward(ggml_context* ctx, ggml_tensor* x) {
    // The fallback inside conv2d_fast calls Conv2d::forward by qualified name; a virtual call
    // would recurse into this method.
    ggml_tensor* y     = conv2d_fast(ctx, *this, x);
    const int64_t w    = y->ne[0];
    const int64_t h    = y->ne[1];
    y                  = frames_to_axis1(ctx, y);
    y                  = child<Conv3dnx1x1>("time_mix_conv")->forward(ctx, y);
    return frames_to_batch(ctx, y, w, h);
}

VideoResnetBlock::VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size)
    : ResnetBlock(in_channels, out_channels) {
    // Kernel pairs are (vertical, horizontal), so this one spans frames and never neighbouring
    // pixels.
    child_blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, 0, out_channels,
                                                            std::pair<int, int>{video_kernel_size, 1}, 3, false, true);
}

void VideoResnetBlock::init_params(ggml_context* ctx, ggml_type wtype) {
    param_tensors["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor* VideoResnetBlock::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* s  = ResnetBlock::forward(ctx, x);
    const int64_t w = s->ne[0];
    const int64_t h = s->ne[1];
    s               = frames_to_axis1(ctx, s);
    ggml_tensor* m  = child<ResBlock>("time_stack")->forward(ctx, s, nullptr);

    // The blend weight is a constant of the graph, read from the loaded
    // parameter while the graph is built.
    const float mix   = read_tensor_scalar(param("mix_factor"));
    // Sigmoid: a mix of 0 gives 0.5, an even blend; 2 gives about 0.88 temporal and 0.12 spatial.
    const float alpha = 1.0f / (1.0f + std::exp(-mix));
    ggml_tensor* r    = ggml_add(ctx, ggml_scale(ctx, m, alpha), ggml_scale(ctx, s, 1.0f - alpha));
    return frames_to_batch(ctx, r, w, h);
}
