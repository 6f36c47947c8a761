// Q8_0 and Q4_0 matrices in the 8-row interleave the project's int8 matrix kernel reads
// (graph/q8_matmul.h).
//
// ggml has no repacked Q8_0 form on x86, and its Q8_0 products run well below its F16 ones there.
// In this layout every 8 rows and every block column of 32 weights make one record of the same
// size as the 8 plain blocks, first the 8 F16 scales:
//  - Q8_0 (272 bytes): then four 64-byte runs; run p holds, for row r = 0..7, the 4-byte chunks
//    2p and 2p + 1 of that row's block (lanes 2r and 2r + 1 of a 512-bit register, one
//    dot-product instruction per run);
//  - Q4_0 (144 bytes): then two 64-byte runs; run h holds, for row r, bytes 8h .. 8h+7 of that
//    row's 16 bytes of nibbles. Their low nibbles are the row's weights 8h .. 8h+7 and their high
//    nibbles weights 16 + 8h .. 23 + 8h (plus 8), so the four runs of the Q8_0 record come out of
//    two loads with a mask and a shift, and the same kernel takes both. (On machines with only
//    256-bit int8 dot products Q4_0 keeps ggml's repacked layout.)
//
// Such weights live in a buffer type of their own: writing them (whole, at offset 0, as loading
// and LoRA merges do) interleaves, reading them back gives the plain bytes again, and only the
// product of graph/q8_matmul.h may read them in a graph (graph/weight_repack.h checks that).
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>

constexpr int DN_Q8I_ROWS = 8;
constexpr int DN_Q8I_BLOCK = 32;                           // weights per block
constexpr int DN_Q8I_RECORD = DN_Q8I_ROWS * (2 + 32);      // bytes of one Q8_0 record
constexpr int DN_Q4I_RECORD = DN_Q8I_ROWS * (2 + 16);      // bytes of one Q4_0 record

// Bytes of one record of `type` (Q8_0 or Q4_0).
inline int dn_q8i_record_bytes(ggml_type type) {
    return type == GGML_TYPE_Q4_0 ? DN_Q4I_RECORD : DN_Q8I_RECORD;
}

// Plain Q8_0 rows -> the interleave, and back: `nrows` (a multiple of 8) rows of `nblocks` blocks.
void dn_q8i_pack(const void* plain, void* packed, int64_t nblocks, int64_t nrows);
void dn_q8i_unpack(const void* packed, void* plain, int64_t nblocks, int64_t nrows);
// The same for Q4_0 rows.
void dn_q4i_pack(const void* plain, void* packed, int64_t nblocks, int64_t nrows);
void dn_q4i_unpack(const void* packed, void* plain, int64_t nblocks, int64_t nrows);

// The buffer type of interleaved weights, or NULL when this machine has no kernel for them.
ggml_backend_buffer_type_t dn_q8i_buffer_type();

// Whether `buft` is that buffer type.
bool dn_q8i_buffer_type_is(ggml_backend_buffer_type_t buft);

// Whether the weight header `t` can take the interleave: a whole 2-D Q8_0 matrix of a multiple of
// 8 rows (and a kernel for it on this machine), or such a Q4_0 matrix where the AVX-512 kernel
// runs (below a lower test cap Q4_0 stays with ggml's layouts).
bool dn_q8i_usable(const ggml_tensor* t);

// Whether `t` holds its data in the interleave.
bool dn_tensor_is_q8i(const ggml_tensor* t);
