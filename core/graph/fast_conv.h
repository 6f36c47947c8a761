// Convolutions as one im2col and one matrix product, with a CPU im2col that gives each thread
// whole output rows. ggml's own im2col hands the input channels of every output position to the
// threads in turn, so they keep writing into the same cache lines; splitting by rows makes the
// im2col several times faster. Two routes share it:
//  - conv2d_forward / conv3dnx1x1_forward: an F16 im2col of the input converted to F16 exactly as
//    ggml's im2col converts it, so the result is bit for bit the layer's own forward (the UNet);
//  - conv2d_fast: an F32 im2col and an F32 matrix product, more precise and faster still, at the
//    price of an im2col buffer of twice the size, so large single images are convolved in bands
//    of output rows (the first stage and the upscaler). Stride-1 convolutions of one image on the
//    CPU skip the im2col: their product reads overlapping rows of a buffer of the kernel's input
//    rows laid side by side, KW times smaller (see fast_conv.cpp).
#pragma once

#include "graph/layers.h"

#include <cstddef>

// Conv2d::forward through the F16 row-split im2col (the layer's own forward where it cannot apply).
ggml_tensor* conv2d_forward(ggml_context* ctx, Conv2d& conv, ggml_tensor* x);
// Conv3dnx1x1::forward likewise: the kernel runs along the second axis of x.
ggml_tensor* conv3dnx1x1_forward(ggml_context* ctx, Conv3dnx1x1& conv, ggml_tensor* x);

// The convolution of a Conv2d layer through the F32 route. Beyond `max_im2col_bytes` for one
// im2col, a single image on the CPU is convolved in bands of about `band_bytes`; anything else
// takes the layer's own (F16) route. At stride 1 a single image on the CPU is convolved in bands
// whose buffer holds at most about min(`band_bytes`, 64 MiB), one band if the whole buffer fits
// that and `max_im2col_bytes`.
ggml_tensor* conv2d_fast(ggml_context* ctx, Conv2d& conv, ggml_tensor* x, size_t max_im2col_bytes = (size_t)1 << 30,
                         size_t band_bytes = (size_t)256 << 20);

