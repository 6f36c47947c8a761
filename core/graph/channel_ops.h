// Per-channel scale and shift of [W, H, C, N] maps (the affine part of a group norm, the bias of
// a convolution) as one CPU operation over whole rows. ggml's broadcasting mul and add handle a
// [1, 1, C, 1] operand one element per call, which costs more than the products around them in
// the autoencoder; the values here are the same, bit for bit: the product is rounded to float
// before the shift is added, as two separate ggml operations round it.
#pragma once

#include "ggml.h"

// x * w + b over the channels (third dimension) of x, in place; w or b may be NULL (no scale, no
// shift). Takes ggml's own operations where the fast one does not apply (a device build, other
// types or shapes).
ggml_tensor* dn_channel_affine_inplace(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
