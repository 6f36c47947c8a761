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

// Group normalisation of x [W, H, C, N] over `groups` groups of channels, then the per-channel
// scale w and shift b (both [C]), as two CPU operations: the groups' sums in slices spread evenly
// over the threads, then one pass over whole rows. ggml's group norm (three passes, one group per
// thread) plus the affine operation compute the same values to a few units in the last place.
// Takes those operations where the fast one does not apply (a device build, other types or
// shapes).
ggml_tensor* dn_group_norm_affine(ggml_context* ctx, ggml_tensor* x, int groups, float eps, ggml_tensor* w,
                                  ggml_tensor* b);
