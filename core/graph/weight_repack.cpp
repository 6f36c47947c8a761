#include "graph/weight_repack.h"

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "graph/backend.h"
#include "graph/f16_matmul.h"
#include "graph/q8_interleave.h"
#include "graph/q8_matmul.h"
#include "util/log.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr const char* REPACK_BUFT_NAME = "CPU_REPACK";

bool is_repack_buft(ggml_backend_buffer_type_t buft) {
    return buft != nullptr && strcmp(ggml_backend_buft_name(buft), REPACK_BUFT_NAME) == 0;
}

// Q4_0 in ggml's 8-row interleave with 8-byte chunks: for every 8 rows and every block column one
// record of the 8 scales and then 16 chunks of 8 quant bytes, chunk i from row i % 8 at byte
// offset (i / 8) * 8 of its block, each byte xor 0x88.
constexpr int Q4_ROWS = 8;
constexpr int Q4_QS   = 16;  // quant bytes of one plain block
// A 2-byte half-float scale and 16 quant bytes make 18 bytes for 32 values.
constexpr int Q4_BLK  = 2 + Q4_QS;

void unpack_q4_0_8x8(const uint8_t* src, uint8_t* dst, int64_t nblocks, int64_t nrows) {
    for (int64_t r0 = 0; r0 < nrows; r0 += Q4_ROWS) {
        for (int64_t x = 0; x < nblocks; x++) {
            // Records run along the block columns, then on to the next eight rows. With nblocks =
            // 2, block 1 of rows 8 to 15 is record 1 * 2 + 1 = 3, at byte 3 * 144 = 432.
            const uint8_t* rec = src + ((r0 / Q4_ROWS) * nblocks + x) * (Q4_ROWS * Q4_BLK);
            for (int i = 0; i < Q4_ROWS; i++) {
                memcpy(dst + ((r0 + i) * nblocks + x) * Q4_BLK, rec + 2 * i, 2);
            }
            const uint8_t* qs = rec + 2 * Q4_ROWS;
            for (int i = 0; i < 2 * Q4_ROWS; i++) {
                // Chunk 11 belongs to row r0 + 3 (11 % 8) and fills the second half of its quant
                // bytes (11 / 8 = 1, so offset 8).
                uint8_t* out = dst + ((r0 + i % Q4_ROWS) * nblocks + x) * Q4_BLK + 2 + (i / Q4_ROWS) * 8;
                // Xor with 0x88 undoes itself: a plain 0x5a is stored as 0xd2 and comes back as
                // 0x5a.
                for (int j = 0; j < 8; j++) out[j] = qs[i * 8 + j] ^ 0x88;
            }
        }
    }
}

// A small buffer of the repacking type for asking ggml which layout it picks for a header.
ggml_backend_buffer_t probe_buffer(ggml_backend_buffer_type_t buft) {
    static std::once_flag once;
    static ggml_backend_buffer_t buf = nullptr;
    // The buffer comes from the type passed first and is not freed. A failed allocation is
    // remembered as well, so has_layout then keeps answering false.
    std::call_once(once, [&] { buf = ggml_backend_buft_alloc_buffer(buft, 4096); });
    return buf;
}

// Whether ggml gives `type` of `ne0` x `ne1` an interleaved layout here.
bool has_layout(ggml_backend_buffer_type_t buft, ggml_type type, int64_t ne0, int64_t ne1) {
    ggml_backend_buffer_t buf = probe_buffer(buft);
    if (buf == nullptr) {
        return false;
    }
    // There is room for one header and no data, so a matrix of any size can be tried against the
    // 4096-byte probe buffer.
    ggml_init_params p = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    if (ctx == nullptr) {
        return false;
    }
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    t->extra       = nullptr;
    // Sets t->extra to the layout, reading only the type and the shape.
    const bool ok  = ggml_backend_buffer_init_tensor(buf, t) == GGML_STATUS_SUCCESS && t->extra != nullptr;
    ggml_free(ctx);
    return ok;
}

// Whether ggml's Q4_0 layout here is the one unpack_q4_0_8x8 reads: a random matrix goes in and
// must come back byte for byte.
bool q4_0_layout_readable(ggml_backend_buffer_type_t buft) {
    // This gives two blocks per row and two groups of eight rows, so a wrong stride in either
    // direction shows up.
    const int64_t ne0 = 64, ne1 = 16;
    if (!has_layout(buft, GGML_TYPE_Q4_0, ne0, ne1)) {
        return false;
    }
    ggml_init_params p = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    if (ctx == nullptr) {
        return false;
    }
    ggml_tensor* t            = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, ne0, ne1);
    // Placing the tensor through this type also sets t->extra, which the test below needs to know
    // that a layout was chosen.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    bool ok                   = false;
    if (buf != nullptr && t->extra != nullptr) {
        std::vector<uint8_t> plain(ggml_nbytes(t)), back(ggml_nbytes(t));
        std::mt19937 rng(7);
        // The bytes need not form sensible scales, because they are only moved and compared, never
        // used in arithmetic.
        for (uint8_t& b : plain) b = (uint8_t)(rng() & 0xff);
        ggml_backend_tensor_set(t, plain.data(), 0, plain.size());
        unpack_q4_0_8x8((const uint8_t*)t->data, back.data(), ne0 / ggml_blck_size(GGML_TYPE_Q4_0), ne1);
        ok = plain == back;
    }
    if (buf != nullptr) {
        ggml_backend_buffer_free(buf);
    }
    ggml_free(ctx);
    return ok;
}

}  // namespace

ggml_backend_buffer_type_t dn_repack_buffer_type(ggml_backend_t backend) {
    if (!dn_backend_is_cpu(backend)) {
        return nullptr;
    }
    static std::once_flag once;
    static ggml_backend_buffer_type_t found = nullptr;
    // The search runs for the first CPU backend alone, and later calls get its answer, even when
    // that is nullptr.
    std::call_once(once, [&] {
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) {
            return;
        }
        auto get_extra = (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(
            reg, "ggml_backend_dev_get_extra_bufts");
        // A backend without this entry point leaves `found` null, and the weights then stay in the
        // normal buffer.
        if (get_extra == nullptr) {
            return;
        }
        for (ggml_backend_buffer_type_t* b = get_extra(dev); b != nullptr && *b != nullptr; b++) {
            if (is_repack_buft(*b)) {
                found = *b;
                return;
            }
        }
    });
    return found;
}

bool dn_repack_usable(ggml_backend_buffer_type_t buft, const ggml_tensor* t) {
    // Unpacking works on whole groups of eight rows and whole blocks, so a matrix of 4100 rows is
    // refused (4100 % 8 = 4).
    if (!is_repack_buft(buft) || t == nullptr || t->type != GGML_TYPE_Q4_0 || t->ne[2] != 1 || t->ne[3] != 1 ||
        t->ne[1] % Q4_ROWS != 0 || t->ne[0] % ggml_blck_size(t->type) != 0 || t->ne[0] <= 0 || t->ne[1] <= 0) {
        return false;
    }
    static std::once_flag once;
    static bool readable = false;
    std::call_once(once, [&] { readable = q4_0_layout_readable(buft); });
    // The trial covers one shape, while ggml's choice of layout can depend on the shape, so
    // has_layout is asked again for each tensor.
    return readable && has_layout(buft, t->type, t->ne[0], t->ne[1]);
}

bool dn_tensor_is_repacked(const ggml_tensor* t) {
    return t != nullptr && t->buffer != nullptr &&
           (is_repack_buft(ggml_backend_buffer_get_type(t->buffer)) || dn_tensor_is_q8i(t));
}

ggml_tensor* dn_weight_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    if (dn_tensor_is_q8i(w)) {
        return dn_q8i_mul_mat(ctx, w, x);
    }
    if (ggml_tensor* y = dn_f16_mul_mat(ctx, w, x)) {
        return y;
    }
    if (x->ne[3] != 1 && ggml_is_contiguous(x) && dn_tensor_is_repacked(w)) {
        // ggml's repacked kernels take at most three dimensions.
        const int64_t n1 = x->ne[1], n2 = x->ne[2], n3 = x->ne[3];
        x = ggml_mul_mat(ctx, w, ggml_reshape_3d(ctx, x, x->ne[0], n1, n2 * n3));
        return ggml_reshape_4d(ctx, x, x->ne[0], n1, n2, n3);
    }
    return ggml_mul_mat(ctx, w, x);
}

const ggml_tensor* dn_weight_product_input(const ggml_tensor* node) {
    if (dn_q8i_is_product(node)) {
        return node->src[1]->src[0];  // (its second source holds the quantized activations)
    }
    if (dn_f16_is_product(node)) {
        return node->src[1];
    }
    return nullptr;
}

bool dn_tensor_get_plain(const ggml_tensor* t, void* dst, size_t size) {
    if (t == nullptr || t->data == nullptr || t->buffer == nullptr || size != ggml_nbytes(t)) {
        LOG_ERROR("cannot read tensor '%s': no data or a wrong size", t != nullptr ? t->name : "");
        return false;
    }
    if (!dn_tensor_is_repacked(t) || dn_tensor_is_q8i(t)) {
        ggml_backend_tensor_get(t, dst, 0, size);  // (the interleave's buffer reads back plain bytes)
        return true;
    }
    // A view is refused because unpacking reads whole groups of eight rows from the start of the
    // data, and a view may begin inside a group.
    if (t->type != GGML_TYPE_Q4_0 || t->view_src != nullptr || t->ne[1] % Q4_ROWS != 0 || t->extra == nullptr) {
        LOG_ERROR("cannot read the repacked tensor '%s' of type %s", t->name, ggml_type_name(t->type));
        return false;
    }
    unpack_q4_0_8x8((const uint8_t*)t->data, (uint8_t*)dst, t->ne[0] / ggml_blck_size(t->type), t->ne[1]);
    return true;
}

bool dn_graph_repack_safe(ggml_cgraph* gf, std::string* why) {
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        const ggml_tensor* n = ggml_graph_node(gf, i);
        // All source slots are examined, since a weight that is fine as the first operand is not
        // allowed as a later one.
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            const ggml_tensor* s = n->src[j];
            if (s == nullptr || !dn_tensor_is_repacked(s)) {
                continue;
            }
            const ggml_tensor* b = n->src[1];
            if (dn_tensor_is_q8i(s)) {
                if (j == 0 && dn_q8i_is_product(n)) {
                    continue;
                }
                if (why != nullptr) {
                    *why = std::string("node '") + n->name + "' (" + ggml_op_desc(n) +
                           ") reads the interleaved weight '" + s->name + "' in a way its layout does not allow";
                }
                return false;
            }
            // The activations must be F32 with adjacent values, in at most three dimensions and in
            // host memory. A null buffer passes, as an input read in place from the caller's
            // memory may have none.
            const bool ok = n->op == GGML_OP_MUL_MAT && j == 0 && s->view_src == nullptr && s->extra != nullptr &&
                            ggml_n_dims(s) == 2 && b != nullptr && b->type == GGML_TYPE_F32 && b->ne[3] == 1 &&
                            b->nb[0] == sizeof(float) &&
                            (b->buffer == nullptr || ggml_backend_buffer_is_host(b->buffer));
            if (!ok) {
                if (why != nullptr) {
                    *why = std::string("node '") + n->name + "' (" + ggml_op_desc(n) + ") reads the repacked weight '" +
                           s->name + "' in a way its layout does not allow";
                }
                // The first offending use ends the walk, so `why` names that node alone.
                return false;
            }
        }
    }
    return true;
}
