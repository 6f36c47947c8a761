// Repacked weights: ggml's CPU backend keeps some quantized matrices (Q4_0 on x86 with AVX2) in an
// interleaved layout of its "extra" buffer type, which its fastest matrix kernels read. Such a
// tensor may only be the first operand of a 2-D matrix product with F32 activations: any other
// operation would read the interleaved bytes as if they were plain ones. Its buffer cannot be read
// back by ggml and takes only whole-tensor writes at offset 0 (each write repacks).
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include <string>

// The repacking buffer type of a CPU backend, NULL for any other backend or when this ggml has none.
ggml_backend_buffer_type_t dn_repack_buffer_type(ggml_backend_t backend);

// Whether `t` (a weight header) can live in `buft` (from dn_repack_buffer_type): a 2-D matrix of a
// type whose interleaved form this CPU computes and this code can read back, of a fitting shape.
bool dn_repack_usable(ggml_backend_buffer_type_t buft, const ggml_tensor* t);

// Whether `t` holds its data in a repacking buffer: ggml's, or the Q8_0 interleave of
// graph/q8_interleave.h.
bool dn_tensor_is_repacked(const ggml_tensor* t);

// w x for a weight of any layout: the repacked kernels where `w` is repacked, the F16 kernel of
// graph/f16_matmul.h where it takes the case, ggml_mul_mat otherwise. This is the one way graphs
// may read a repacked weight.
ggml_tensor* dn_weight_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// The activations (as given, before any quantization) of graph node `node` if it is one of the
// project's own weight products (its first source the weight, 2 K values of work per output
// value), else NULL. ggml's GGML_OP_MUL_MAT nodes are not among them.
const ggml_tensor* dn_weight_product_input(const ggml_tensor* node);

// The whole of `t` in its plain (file) layout into `dst` (`size` must be ggml_nbytes(t)), from
// a repacked buffer or any other. False (with an ERROR line) when it cannot be read.
bool dn_tensor_get_plain(const ggml_tensor* t, void* dst, size_t size);

// Checks that every use of a repacked tensor in `gf` is the first operand of a matrix product
// the repacked kernels compute. False, with the offending node in *why, otherwise.
bool dn_graph_repack_safe(ggml_cgraph* gf, std::string* why);
