// Multi-head attention softmax(scale * q k^T + bias) v as one CPU operation, with no score
// matrix. ggml's fused attention kernel transposes each tile of keys again for every tile of
// queries, and for head widths that are not a multiple of the SIMD width (40 and 80 in SD 1.x)
// it needs padded copies of its inputs and a copy of its output without the padding; here the
// queries and keys are read where they lie, the values padded once (only where the head width
// needs it), and the output written in the token layout the output projection reads. Same maths
// in F32 with an online softmax; the results agree with ggml's to float rounding. The work is
// shared as units of 64 query rows of one head; each tile of scores is held keys by queries, so
// the softmax's running maximum, sum and correction of 16 query rows are one vector each, with
// no reduction across a vector. Needs AVX-512 (the attention entry of graph/attention.h takes
// another route elsewhere).
#pragma once

#include "ggml.h"

#include <cstdint>

// q [d, heads, Lq, N], k and v [d, heads, Lk, N]: F32 with contiguous rows, any other strides
// (views of a joint sequence or of a head-major layout are read in place). bias NULL or F32
// contiguous [Lk, Lq, 1 or heads, 1 or N], added to the scaled scores; `causal` hides key j from
// query i when j > i. Result: [heads * d, Lq, N] contiguous. NULL when the operation does not
// apply (another type or layout, a CPU without AVX-512): the caller then takes another route.
ggml_tensor* dn_cpu_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* bias,
                              float scale, bool causal);

// The arithmetic work of a node made by dn_cpu_attention (2 * d multiply-adds for every pair of
// query and key in every head, the products q k^T and p v), 0 for any other node.
double dn_cpu_attention_flop(const ggml_tensor* t);
