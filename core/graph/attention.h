// The one attention entry of every network: softmax(scale * q k^T + bias) v per head. The route
// follows the graph's build target (graph/build_target.h):
//  - on the CPU, the project's kernel (graph/cpu_attention.h) wherever it takes the case;
//  - ggml's fused attention (ggml_flash_attn_ext) where the backend has it and there is neither
//    bias nor causal mask (a device, a CPU without the kernel, or the project's operations
//    turned off);
//  - the full score matrix (scaled_dot_attention) only where neither can.
#pragma once

#include "ggml.h"

#include <cstdint>

// q [C, Lq, N], k and v [C, Lk, N], C = heads * d. bias: NULL, or added to the scaled scores,
// [Lk, Lq, 1 or heads, 1 or N] (CLIP's causal mask is the flag instead, T5's relative-position
// bias a tensor). scale 0 means 1 / sqrt(d). Result [C, Lq, N].
ggml_tensor* dn_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads,
                          ggml_tensor* bias = nullptr, bool causal = false, float scale = 0.0f);

// The same with the heads already split: q [d, heads, Lq, N], k and v [d, heads, Lk, N], each
// with contiguous rows and any other strides. Result [heads * d, Lq, N].
ggml_tensor* dn_attention_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                ggml_tensor* bias = nullptr, bool causal = false, float scale = 0.0f);
