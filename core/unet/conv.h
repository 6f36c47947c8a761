// Convolutions of the UNet blocks as one im2col and one matrix product, with an im2col that
// gives each CPU thread whole output rows. ggml's own F16 im2col hands the input channels of
// every output position to the threads in turn, so they keep writing into the same cache lines;
// splitting by rows makes the im2col several times faster and the whole 3x3 convolution about a
// fifth faster. The input is converted to F16 first, exactly as ggml's im2col converts it, so
// the result is the same as the layer's own forward.
#pragma once

#include "graph/ggml_extend.h"

// Conv2d::forward through the row-split im2col (the layer's own forward where it cannot apply).
ggml_tensor* conv2d_forward(ggml_context* ctx, Conv2d& conv, ggml_tensor* x);
// Conv3dnx1x1::forward likewise: the kernel runs along the second axis of x.
ggml_tensor* conv3dnx1x1_forward(ggml_context* ctx, Conv3dnx1x1& conv, ggml_tensor* x);
