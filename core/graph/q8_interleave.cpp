#include "graph/q8_interleave.h"

#include "ggml-backend-impl.h"
#include "ggml-cpu.h"
#include "graph/q8_kernel_level.h"
#include "util/log.h"

#include <cstring>
#include <vector>

namespace {

constexpr int QS = DN_Q8I_BLOCK;  // quant bytes of one plain block
constexpr int PLAIN = 2 + QS;     // bytes of one plain block
constexpr int CHUNK = 4;

// Byte offset, in a record, of 4-byte chunk `j` of row `r`'s quants.
inline int chunk_offset(int r, int j) {
    // Skips the 16 scale bytes, then whole runs, then lanes within the run. Row 3, chunk 5 lands
    // at 16 + 2 * 64 + 7 * 4 = 172; the last one, row 7, chunk 7, starts at 268 and so ends
    // exactly at byte 272.
    return 2 * DN_Q8I_ROWS + (j / 2) * 64 + (2 * r + j % 2) * CHUNK;
}

// Q4_0: bytes 8h .. 8h+7 of row r's 16 nibble bytes at 16 + 64h + 8r of a record.
constexpr int Q4_QS = 16, Q4_PLAIN = 2 + Q4_QS, Q4_PIECE = 8;

inline int q4_piece_offset(int r, int h) {
    return 2 * DN_Q8I_ROWS + h * 64 + r * Q4_PIECE;
}

template <bool PACK>
void shuffle_q4(const uint8_t* src, uint8_t* dst, int64_t nblocks, int64_t nrows) {
    for (int64_t r0 = 0; r0 < nrows; r0 += DN_Q8I_ROWS) {
        for (int64_t b = 0; b < nblocks; b++) {
            const int64_t rec = ((r0 / DN_Q8I_ROWS) * nblocks + b) * DN_Q4I_RECORD;
            for (int r = 0; r < DN_Q8I_ROWS; r++) {
                const int64_t blk = ((r0 + r) * nblocks + b) * Q4_PLAIN;
                for (int h = 0; h < 2; h++) {
                    if (PACK) {
                        memcpy(dst + rec + q4_piece_offset(r, h), src + blk + 2 + Q4_PIECE * h, Q4_PIECE);
                    } else {
                        memcpy(dst + blk + 2 + Q4_PIECE * h, src + rec + q4_piece_offset(r, h), Q4_PIECE);
                    }
                }
                if (PACK) {
                    memcpy(dst + rec + 2 * r, src + blk, 2);
                } else {
                    memcpy(dst + blk, src + rec + 2 * r, 2);
                }
            }
        }
    }
}

// Both directions use the same pair of offsets, so unpacking exactly inverts packing. The copy is
// not in place: src and dst must not overlap.
template <bool PACK>
void shuffle(const uint8_t* src, uint8_t* dst, int64_t nblocks, int64_t nrows) {
    // The row loop below always runs a full group of 8, so an `nrows` that is not a multiple of 8
    // would reach past the end of both arrays.
    for (int64_t r0 = 0; r0 < nrows; r0 += DN_Q8I_ROWS) {
        for (int64_t b = 0; b < nblocks; b++) {
            const int64_t rec = ((r0 / DN_Q8I_ROWS) * nblocks + b) * DN_Q8I_RECORD;
            for (int r = 0; r < DN_Q8I_ROWS; r++) {
                // With 2 blocks per row, block 1 of row 9 is at plain offset (9 * 2 + 1) * 34 =
                // 646; its record starts at (1 * 2 + 1) * 272 = 816, and as row 1 of that group
                // its scale goes to 818.
                const int64_t blk = ((r0 + r) * nblocks + b) * PLAIN;
                if (PACK) {
                    memcpy(dst + rec + 2 * r, src + blk, 2);
                    for (int j = 0; j < QS / CHUNK; j++) {
                        memcpy(dst + rec + chunk_offset(r, j), src + blk + 2 + CHUNK * j, CHUNK);
                    }
                } else {
                    memcpy(dst + blk, src + rec + 2 * r, 2);
                    for (int j = 0; j < QS / CHUNK; j++) {
                        memcpy(dst + blk + 2 + CHUNK * j, src + rec + chunk_offset(r, j), CHUNK);
                    }
                }
            }
        }
    }
}

// --- the buffer type: a normal CPU buffer whose tensor reads and writes go through the layout ---

constexpr const char* BUFT_NAME = "CPU_Q8_0_X8";

ggml_backend_buffer_t inner(ggml_backend_buffer_t buffer) {
    return (ggml_backend_buffer_t)buffer->context;
}

int64_t nblocks_of(const ggml_tensor* t) {
    return t->ne[0] / DN_Q8I_BLOCK;
}

// Whether a tensor placed in such a buffer has the form the layout covers (placement checks it;
// this guards the accessors against anything else).
bool layout_ok(const ggml_tensor* t) {
    return (t->type == GGML_TYPE_Q8_0 || t->type == GGML_TYPE_Q4_0) && t->view_src == nullptr && t->ne[2] == 1 &&
           t->ne[3] == 1 && t->ne[1] % DN_Q8I_ROWS == 0 && t->data != nullptr;
}

void pack(const ggml_tensor* t, const void* plain, void* packed) {
    if (t->type == GGML_TYPE_Q4_0) {
        dn_q4i_pack(plain, packed, nblocks_of(t), t->ne[1]);
    } else {
        dn_q8i_pack(plain, packed, nblocks_of(t), t->ne[1]);
    }
}

void unpack(const ggml_tensor* t, const void* packed, void* plain) {
    if (t->type == GGML_TYPE_Q4_0) {
        dn_q4i_unpack(packed, plain, nblocks_of(t), t->ne[1]);
    } else {
        dn_q8i_unpack(packed, plain, nblocks_of(t), t->ne[1]);
    }
}

void buffer_free(ggml_backend_buffer_t buffer) {
    // Releases the wrapped buffer alone; ggml deletes the outer buffer object itself after this
    // callback.
    ggml_backend_buffer_free(inner(buffer));
}

void* buffer_base(ggml_backend_buffer_t buffer) {
    // Tensors get addresses inside the wrapped buffer, so the kernel can read the records directly
    // through `data`.
    return ggml_backend_buffer_get_base(inner(buffer));
}

// Partial accesses (not made by this project's code, but allowed by ggml's interface) go through
// a plain copy of the whole tensor.
std::vector<uint8_t> plain_copy(const ggml_tensor* t) {
    std::vector<uint8_t> plain(ggml_nbytes(t));
    unpack(t, t->data, plain.data());
    return plain;
}

void buffer_set_tensor(ggml_backend_buffer_t, ggml_tensor* t, const void* data, size_t offset, size_t size) {
    if (!layout_ok(t)) {
        LOG_ERROR("tensor '%s' cannot be written in the 8-row interleave", t->name);
        return;
    }
    if (offset == 0 && size == ggml_nbytes(t)) {
        pack(t, data, t->data);
        return;
    }
    std::vector<uint8_t> plain = plain_copy(t);
    memcpy(plain.data() + offset, data, size);
    pack(t, plain.data(), t->data);
}

void buffer_get_tensor(ggml_backend_buffer_t, const ggml_tensor* t, void* data, size_t offset, size_t size) {
    if (!layout_ok(t)) {
        LOG_ERROR("tensor '%s' cannot be read from the 8-row interleave", t->name);
        memset(data, 0, size);
        return;
    }
    if (offset == 0 && size == ggml_nbytes(t)) {
        unpack(t, t->data, data);
        return;
    }
    std::vector<uint8_t> plain = plain_copy(t);
    memcpy(data, plain.data() + offset, size);
}

void buffer_memset_tensor(ggml_backend_buffer_t buffer, ggml_tensor* t, uint8_t value, size_t offset, size_t size) {
    // Goes through the write path because a range of plain bytes is not one range of the stored
    // bytes.
    std::vector<uint8_t> bytes(size, value);
    buffer_set_tensor(buffer, t, bytes.data(), offset, size);
}

void buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    // A uniform fill is the same in either layout.
    ggml_backend_buffer_clear(inner(buffer), value);
}

const char* buft_name(ggml_backend_buffer_type_t) {
    return BUFT_NAME;
}

size_t buft_alignment(ggml_backend_buffer_type_t) {
    return ggml_backend_buft_get_alignment(ggml_backend_cpu_buffer_type());
}

ggml_backend_buffer_t buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    ggml_backend_buffer_t in = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
    if (in == nullptr) {
        return nullptr;
    }
    // Callbacks left null, such as the direct tensor copy, make ggml fall back to get and set,
    // which convert the layout.
    ggml_backend_buffer_i iface = {};
    iface.free_buffer = buffer_free;
    iface.get_base = buffer_base;
    iface.memset_tensor = buffer_memset_tensor;
    iface.set_tensor = buffer_set_tensor;
    iface.get_tensor = buffer_get_tensor;
    iface.clear = buffer_clear;
    ggml_backend_buffer_t out = ggml_backend_buffer_init(buft, iface, in, size);
    if (out == nullptr) {
        // Without an outer buffer nothing else owns the inner one.
        ggml_backend_buffer_free(in);
    }
    return out;
}

ggml_backend_buffer_type* the_buffer_type() {
    // The single static object gives the type one address for the whole process, which the
    // identity test relies on. The null size callback makes ggml use the plain tensor size, which
    // fits because records take no extra bytes.
    static ggml_backend_buffer_type buft = {
        /* .iface   = */ {
            /* .get_name       = */ buft_name,
            /* .alloc_buffer   = */ buft_alloc,
            /* .get_alignment  = */ buft_alignment,
            /* .get_max_size   = */ nullptr,
            /* .get_alloc_size = */ nullptr,
            /* .is_host        = */ nullptr,  // the bytes in memory are not the tensor's plain bytes
        },
        /* .device  = */ ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0),
        /* .context = */ nullptr,
    };
    return &buft;
}

}  // namespace

void dn_q8i_pack(const void* plain, void* packed, int64_t nblocks, int64_t nrows) {
    shuffle<true>((const uint8_t*)plain, (uint8_t*)packed, nblocks, nrows);
}

void dn_q8i_unpack(const void* packed, void* plain, int64_t nblocks, int64_t nrows) {
    shuffle<false>((const uint8_t*)packed, (uint8_t*)plain, nblocks, nrows);
}

void dn_q4i_pack(const void* plain, void* packed, int64_t nblocks, int64_t nrows) {
    shuffle_q4<true>((const uint8_t*)plain, (uint8_t*)packed, nblocks, nrows);
}

void dn_q4i_unpack(const void* packed, void* plain, int64_t nblocks, int64_t nrows) {
    shuffle_q4<false>((const uint8_t*)packed, (uint8_t*)plain, nblocks, nrows);
}

ggml_backend_buffer_type_t dn_q8i_buffer_type() {
    return dn_q8_kernel_available() ? the_buffer_type() : nullptr;
}

bool dn_q8i_buffer_type_is(ggml_backend_buffer_type_t buft) {
    return buft != nullptr && buft == the_buffer_type();
}

bool dn_q8i_usable(const ggml_tensor* t) {
    const bool type_ok = t != nullptr && (t->type == GGML_TYPE_Q8_0 ||
                                          (t->type == GGML_TYPE_Q4_0 && dn_q8_run_level() == DN_Q8_LEVEL_AVX512));
    return type_ok && dn_q8_kernel_available() && t->view_src == nullptr &&
           t->ne[0] > 0 && t->ne[1] > 0 && t->ne[2] == 1 && t->ne[3] == 1 && t->ne[0] % DN_Q8I_BLOCK == 0 &&
           t->ne[1] % DN_Q8I_ROWS == 0 && ggml_is_contiguous(t);
}

bool dn_tensor_is_q8i(const ggml_tensor* t) {
    // A tensor not yet placed in a buffer counts as plain.
    return t != nullptr && t->buffer != nullptr && dn_q8i_buffer_type_is(ggml_backend_buffer_get_type(t->buffer));
}
