// Graph helpers shared by the transformer diffusion networks (MMDiT and Flux).
#pragma once

#include "ggml.h"
#include "graph/layers.h"

#include <vector>

// x * (1 + scale) + shift, computed as (x + x * scale) + shift. x [C, L, N];
// shift and scale [C, N], viewed as [C, 1, N] so that each batch element's
// vector is broadcast over all of its tokens.
ggml_tensor* apply_modulation(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);

// apply_modulation of norm(x): on the CPU one operation for a norm without affine part (see
// graph/row_norms.h), the same roundings.
ggml_tensor* norm_and_modulate(ggml_context* ctx, LayerNorm& norm, ggml_tensor* x, ggml_tensor* shift,
                               ggml_tensor* scale);

// The gated residual x + h * gate: x and h [C, L, N], gate [C, N] broadcast over each batch
// element's tokens. On the CPU one operation (one pass in place of two), the same roundings.
ggml_tensor* add_gated(ggml_context* ctx, ggml_tensor* x, ggml_tensor* h, ggml_tensor* gate);

// A fused projection qkv [3d, L, N] cut into {q, k, v}, each [d, L, N]: q holds
// features 0 .. d-1, k features d .. 2d-1, v features 2d .. 3d-1. The three are
// views of one contiguous [d, L, N, 3] tensor.
std::vector<ggml_tensor*> split_fused_qkv(ggml_context* ctx, ggml_tensor* qkv);
