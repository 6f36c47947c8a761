// The product of a plain F16 weight with F32 activations as one CPU operation: an AVX-512 kernel
// keeps 32 weight rows x 12 activation columns in registers, the weight rows converted to F32 and
// laid out value by value into a panel once per piece of the output, each column's value broadcast
// against a panel row. ggml's route rounds the activations to F16 and sums with horizontal
// reductions over short rows (k = 320 runs at half its rate for long ones); here the activations
// stay F32 and every output value is one chain of F32 multiply-adds along k, so the result does
// not depend on the thread count. The threads take pieces from a shared counter (a node of its
// own zeroes it first).
#pragma once

#include "ggml.h"

// The kernel this CPU runs: 1 AVX-512, 0 none (ggml's product).
int dn_f16_matmul_level();

// Test seam: no kernel above `cap` (0 = ggml's product). Returns the previous cap.
int dn_f16_matmul_set_cap(int cap);

// w x for a 2-D F16 weight w [K, M] in its plain layout and activations x [K, ...] (F32, or any
// type ggml can cast to it): [M, ...], as ggml_mul_mat gives it. NULL when this CPU, the cap or
// the shapes do not allow it (K and M whole multiples of 16 and 32, enough columns to fill the
// kernel); the caller then takes ggml_mul_mat.
ggml_tensor* dn_f16_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// Whether graph node `node` is the product of dn_f16_mul_mat (its first source is the weight, its
// second the activations as the kernel reads them).
bool dn_f16_is_product(const ggml_tensor* node);
