// Multi-head attention softmax(q k^T / sqrt(d)) v as one CPU operation on the token layout the
// projections produce. ggml's fused attention kernel transposes each tile of keys again for
// every tile of queries, and for head widths that are not a multiple of the SIMD width (40 and
// 80 in SD 1.x) it needs padded copies of its inputs and a copy of its output without the
// padding; here the keys are transposed once per head, the values padded once, and the output
// is written in place. Same maths in F32 with an online softmax; the results agree with ggml's
// to float rounding. Needs AVX-512 (ggml's kernel is taken elsewhere).
#pragma once

#include "ggml.h"

#include <cstdint>

// q [C, Lq, N], k and v [C, Lk, N] (contiguous F32, C = heads * d) -> [C, Lq, N]. NULL when the
// operation does not apply (other types or layouts, a device build): the caller then builds the
// attention from ggml's operations.
ggml_tensor* dn_cpu_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads);

// The arithmetic work of a node made by dn_cpu_attention (2 * d multiply-adds for every pair of
// query and key in every head, the products q k^T and p v), 0 for any other node.
double dn_cpu_attention_flop(const ggml_tensor* t);
