// The stride-1 convolution of one F32 image as a CPU operation of its own: an AVX-512 kernel that
// keeps a tile of 6 output channels x 64 positions of one output row in registers, reading the
// input through a small buffer per tile (no im2col, no buffer of tap rows) and the weights packed
// once per evaluation into the order the kernel reads them. On CPUs without AVX-512 the caller keeps the
// route of tap rows and ggml's F32 product (graph/fast_conv.cpp).
#pragma once

#include "ggml.h"

#include <cstdint>

// The kernel this CPU runs: 1 AVX-512, 0 none.
int dn_direct_conv_level();

// Test seam: no kernel above `cap` (0 = the route of tap rows and ggml's product). Returns the
// previous cap.
int dn_direct_conv_set_cap(int cap);

// The convolution of x [IW, IH, IC, 1] (contiguous F32) with w [KW, KH, IC, OC] (F16 or F32,
// contiguous) at stride 1 without dilation, paddings p0 (horizontal) and p1 (vertical), plus the
// bias [OC] (F32) if there is one: [IW + 2*p0 - KW + 1, IH + 2*p1 - KH + 1, OC, 1]. NULL when this
// CPU, the cap or the shapes do not allow it (the caller then takes another route).
ggml_tensor* dn_direct_conv2d(ggml_context* ctx, ggml_tensor* w, ggml_tensor* bias, ggml_tensor* x, int p0, int p1);

// The floating-point operations of graph node `node` if it is the convolution of
// dn_direct_conv2d (two per multiply-add, padding taps included), else 0.
double dn_direct_conv_flop(const ggml_tensor* node);
