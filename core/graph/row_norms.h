// Layer normalisation with its affine part, (x - mean) / sqrt(var + eps) * w + b over the rows of
// x, as one CPU operation: ggml's norm, mul and add pass over the tensor three times and wait
// for each other in between, which costs the transformer blocks more than the norm itself. The
// maths is ggml's: the mean and variance summed in double, each step rounded to float in turn.
#pragma once

#include "ggml.h"

// x [W, ...] contiguous F32, w and b [W] F32. NULL when the operation does not apply (other
// types or shapes, a graph not for the CPU or with the project's CPU operations off): the caller then takes ggml's operations. `eps` must stay
// valid while the graph exists.
ggml_tensor* dn_layer_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const float* eps);

// The layer norm without affine part of x [C, L, N] (F32, contiguous) modulated per batch entry,
// y * (1 + scale) + shift computed as (y + y * scale) + shift, as one CPU operation: the
// transformer blocks' norm and modulation chain, four passes in ggml. shift and scale [C, N]
// with contiguous rows (views of one modulation tensor). NULL when it does not apply.
ggml_tensor* dn_layer_norm_modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale,
                                    float eps);
