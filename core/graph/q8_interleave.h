// Q8_0 matrices in the 8-row interleave the project's int8 matrix kernel reads (graph/q8_matmul.h).
//
// ggml has no repacked Q8_0 form on x86, and its Q8_0 products run well below its F16 ones there.
// In this layout every 8 rows and every block column of 32 weights make one record of the same
// 272 bytes as the 8 plain blocks: first the 8 F16 scales, then four 64-byte runs; run p holds,
// for row r = 0..7, the 4-byte chunks 2p and 2p + 1 of that row's block (lanes 2r and 2r + 1 of a
// 512-bit register, one dot-product instruction per run).
//
// Such weights live in a buffer type of their own: writing them (whole, at offset 0, as loading
// and LoRA merges do) interleaves, reading them back gives the plain bytes again, and only the
// product of graph/q8_matmul.h may read them in a graph (graph/weight_repack.h checks that).
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>

constexpr int DN_Q8I_ROWS = 8;
constexpr int DN_Q8I_BLOCK = 32;                      // weights per block
constexpr int DN_Q8I_RECORD = DN_Q8I_ROWS * (2 + 32);  // bytes of one record

// Plain Q8_0 rows -> the interleave, and back: `nrows` (a multiple of 8) rows of `nblocks` blocks.
void dn_q8i_pack(const void* plain, void* packed, int64_t nblocks, int64_t nrows);
void dn_q8i_unpack(const void* packed, void* plain, int64_t nblocks, int64_t nrows);

// The buffer type of interleaved weights, or NULL when this machine has no kernel for them.
ggml_backend_buffer_type_t dn_q8i_buffer_type();

// Whether `buft` is that buffer type.
bool dn_q8i_buffer_type_is(ggml_backend_buffer_type_t buft);

// Whether the weight header `t` can take the interleave: a whole 2-D Q8_0 matrix of a multiple of
// 8 rows (and a kernel for it on this machine).
bool dn_q8i_usable(const ggml_tensor* t);

// Whether `t` holds its data in the interleave.
bool dn_tensor_is_q8i(const ggml_tensor* t);
