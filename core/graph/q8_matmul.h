// The product of an interleaved Q8_0 or Q4_0 weight (graph/q8_interleave.h) with F32 activations,
// as two CPU operations: the activations are quantized per 32 values (an F32 scale, bytes offset
// by 128), then an int8 dot-product kernel (AVX-512 VNNI, or AVX-VNNI in 256-bit registers) takes
// 8 weight rows against 16 (or 4) activation columns at a time, Q4_0's nibbles widened to bytes in
// registers. The integer dot products are exact; each block's sum is scaled once, so the result
// differs from an F32 product only by the rounding of the activations to 8 bits, as ggml's own
// quantized products do.
#pragma once

#include "ggml.h"
#include "graph/q8_kernel_level.h"

#include <cstdint>

// w x for an interleaved weight w [K, M] and activations x [K, ...] (any type ggml can cast to F32):
// [M, ...], as ggml_mul_mat gives it. A weight of another layout or a width that does not match
// goes to ggml_mul_mat.
ggml_tensor* dn_q8i_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// Whether graph node `node` is the product of dn_q8i_mul_mat (its first source is the weight).
bool dn_q8i_is_product(const ggml_tensor* node);
