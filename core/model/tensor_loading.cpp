// Reading tensor data into parameter tensors: widening of BF16 and F8 E4M3
// data, conversion and quantization to the destination's type, host and
// device destinations. One read buffer and one conversion buffer per file.
#include "model/file_io.h"
#include "model/model_loader.h"
#include "model/tensor_preprocess.h"
#include "model/zip_io.h"

#include "denoro.h"
#include "util/log.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>

// ---------------------------------------------------------------------------
// Widening

float bf16_to_f32(uint16_t value) {
    // BF16 is the upper half of an F32, so a shift is the whole conversion: 0x3F80 becomes
    // 0x3F800000, which is 1.0.
    uint32_t bits = (uint32_t)value << 16;
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// Both widening loops may run in place: the narrow input fills the front of
// the buffer the wide output fills whole. They work in chunks from the last
// one down; each chunk's input is first copied aside, so the conversion loop
// itself never aliases and vectorises, and the chunks not yet done lie below
// everything written so far.
static constexpr int64_t WIDEN_CHUNK = 4096;

void bf16_to_f32_vec(const uint16_t* src, float* dst, int64_t count) {
    uint16_t in[WIDEN_CHUNK];
    for (int64_t end = count; end > 0;) {
        // For 10000 values the chunks start at 5904, 1808 and 0. The first writes from byte 23616
        // on, while the input still to be read ends at byte 11808, so nothing unread is
        // overwritten.
        const int64_t begin = end > WIDEN_CHUNK ? end - WIDEN_CHUNK : 0;
        const int64_t n = end - begin;
        std::memcpy(in, src + begin, (size_t)n * sizeof(uint16_t));
        uint32_t* out = reinterpret_cast<uint32_t*>(dst + begin);
        for (int64_t i = 0; i < n; i++) {
            out[i] = (uint32_t)in[i] << 16;
        }
        end = begin;
    }
}

uint16_t f8_e4m3_to_f16(uint8_t value) {
    const uint32_t sign = (uint32_t)(value >> 7) << 31;
    const uint32_t e = (value >> 3) & 0xF;
    const uint32_t m = value & 0x7;
    uint32_t bits;
    if ((value & 0x7F) == 0x7F) {
        bits = sign | 0x7FC00000u;  // E4M3 has no infinities; all-ones is NaN
    } else if (e != 0) {
        // The exponent bias is 7 in E4M3 and 127 in F32, hence the 120; the three mantissa bits
        // move to the top of F32's 23. 0x3C has e = 7 and m = 4 and gives 1.5.
        bits = sign | ((e + 120) << 23) | (m << 20);
    } else if (m == 0) {
        // Keeps the sign, so negative zero survives.
        bits = sign;
    } else if (m >= 4) {
        // From here on the values are subnormal, worth m * 2^-9, and F32 needs them normalised:
        // the leading bit of m becomes the implicit one. m = 5 is 1.25 * 2^-7, so the exponent
        // field is 120 and the remainder 1 lands on the 0.25 bit.
        bits = sign | (120u << 23) | ((m - 4) << 21);
    } else if (m >= 2) {
        // One binade lower: m = 3 is 1.5 * 2^-8.
        bits = sign | (119u << 23) | ((m - 2) << 22);
    } else {
        // Only m = 1 is left, exactly 2^-9.
        bits = sign | (118u << 23);
    }
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    // No rounding takes place: the finite values run from 2^-9 to 448 in magnitude with at most
    // four significant bits, which F16 holds exactly.
    return ggml_fp32_to_fp16(f);
}

void f8_e4m3_to_f16_vec(const uint8_t* src, uint16_t* dst, int64_t count) {
    // With only 256 possible inputs, decoding each once leaves a plain lookup per element.
    uint16_t table[256];
    for (int i = 0; i < 256; i++) {
        table[i] = f8_e4m3_to_f16((uint8_t)i);
    }
    uint8_t in[WIDEN_CHUNK];
    for (int64_t end = count; end > 0;) {
        const int64_t begin = end > WIDEN_CHUNK ? end - WIDEN_CHUNK : 0;
        const int64_t n = end - begin;
        std::memcpy(in, src + begin, (size_t)n);
        for (int64_t i = 0; i < n; i++) {
            dst[begin + i] = table[in[i]];
        }
        end = begin;
    }
}

// ---------------------------------------------------------------------------
// Type conversion

// Types ggml_quantize_chunk (or the F16 row conversion) can produce.
static bool is_conversion_target(ggml_type type) {
    return type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 ||
           ((int)type != DN_TYPE_COUNT_VALUE && dn_type_is_weight_type((int)type) && dn_ggml_type_is_valid(type));
}

[[noreturn]] static void throw_no_dequantization(ggml_type type) {
    std::string msg = std::string("type ") + (dn_ggml_type_is_valid(type) ? ggml_type_name(type) : "unknown") +
                      " unsupported for integer quantization: no dequantization available";
    LOG_ERROR("%s", msg.c_str());
    throw std::runtime_error(msg);
}

static ggml_to_float_t to_float_of(ggml_type type) {
    // Must come first, since ggml uses the type as an index into its traits table. A valid type
    // can also lack a converter, so callers test the result for null.
    if (!dn_ggml_type_is_valid(type)) {
        return nullptr;
    }
    return ggml_get_type_traits(type)->to_float;
}

static void from_f32(const float* src, void* dst, ggml_type dst_type, int nrows, int n_per_row) {
    const int64_t n = (int64_t)nrows * n_per_row;
    // F16 has no blocks, so it takes any row length and bypasses the check below.
    if (dst_type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(src, (ggml_fp16_t*)dst, n);
        return;
    }
    // Quantized types store whole blocks per row. With blocks of 32, a row of 320 elements can be
    // converted and one of 330 cannot.
    if (!is_conversion_target(dst_type) || n_per_row % ggml_blck_size(dst_type) != 0) {
        std::string msg = std::string("cannot convert tensor data to type ") +
                          (dn_ggml_type_is_valid(dst_type) ? ggml_type_name(dst_type) : "unknown");
        LOG_ERROR("%s", msg.c_str());
        throw std::runtime_error(msg);
    }
    // Some quantizers require importance weights; equal ones favour no column.
    std::vector<float> importance((size_t)n_per_row, 1.0f);
    ggml_quantize_chunk(dst_type, src, dst, 0, nrows, n_per_row, importance.data());
}

// Chooses the shortest route between two types: a plain copy, one step from or to F32, or two
// steps through F32. `dst` must already have room for the result. Throws std::runtime_error when a
// needed step does not exist.
void convert_tensor(void* src, ggml_type src_type, void* dst, ggml_type dst_type, int nrows, int n_per_row) {
    const int64_t n = (int64_t)nrows * n_per_row;
    if (src_type == dst_type) {
        if (!dn_ggml_type_is_valid(src_type)) {
            throw_no_dequantization(src_type);
        }
        // Multiplies before dividing, because a quantized type has a size per block only: 64
        // elements in blocks of 32 at 18 bytes make 36 bytes.
        std::memcpy(dst, src, (size_t)(n * ggml_type_size(src_type) / ggml_blck_size(src_type)));
        return;
    }
    if (src_type == GGML_TYPE_F32) {
        from_f32((const float*)src, dst, dst_type, nrows, n_per_row);
        return;
    }
    if (dst_type == GGML_TYPE_F32) {
        if (src_type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t*)src, (float*)dst, n);
            return;
        }
        ggml_to_float_t to_float = to_float_of(src_type);
        if (!to_float) {
            throw_no_dequantization(src_type);
        }
        to_float(src, (float*)dst, n);
        return;
    }
    ggml_to_float_t to_float = to_float_of(src_type);
    if (!to_float) {
        throw_no_dequantization(src_type);
    }
    // ggml converts rows only to and from F32, so the whole tensor is held once more as floats,
    // four bytes per element on top of the caller's buffers.
    std::vector<float> tmp((size_t)n);
    to_float(src, tmp.data(), n);
    from_f32(tmp.data(), dst, dst_type, nrows, n_per_row);
}

// ---------------------------------------------------------------------------
// Loading

std::vector<TensorStorage> ModelLoader::processed_tensor_list() {
    // Built anew on each call; `tensor_list` itself keeps the names and shapes found in the files.
    std::vector<TensorStorage> processed;
    processed.reserve(tensor_list.size());
    for (const auto& record : tensor_list) {
        if (is_unused_tensor(record.name)) {
            continue;
        }
        preprocess_tensor(record, processed);
    }
    return processed;
}

namespace {

// Checks a destination against its record before any byte moves; logs and
// returns false when they do not fit together.
bool check_destination(const TensorStorage& rec, const ggml_tensor* dst, uint64_t rec_nbytes) {
    const char* name = rec.name.c_str();
    // Has to be first: the ggml size functions below look the type up in a table.
    if (!dn_ggml_type_is_valid(dst->type)) {
        LOG_ERROR("tensor '%s': destination has an invalid type", name);
        return false;
    }
    if (ggml_nelements(dst) != rec.nelements()) {
        LOG_ERROR("tensor '%s' has %lld elements in the model file, its destination %lld", name,
                  (long long)rec.nelements(), (long long)ggml_nelements(dst));
        return false;
    }
    // The data is written as one unbroken run of bytes, which would ignore any gaps between rows.
    if (!ggml_is_contiguous(dst)) {
        LOG_ERROR("tensor '%s': destination is not contiguous", name);
        return false;
    }
    if (dst->type == rec.type) {
        if (ggml_nbytes(dst) != rec_nbytes) {
            LOG_ERROR("tensor '%s' has %llu bytes in the model file, its destination %llu", name,
                      (unsigned long long)rec_nbytes, (unsigned long long)ggml_nbytes(dst));
            return false;
        }
    } else {
        const int64_t row = rec.shape[0];
        // The row must divide into whole blocks, not just the total. F16 data of 10 rows of 640
        // elements going to 32-element blocks of 18 bytes needs a destination of 6400 / 32 * 18 =
        // 3600 bytes.
        if (row % ggml_blck_size(dst->type) != 0 ||
            (uint64_t)ggml_nbytes(dst) != (uint64_t)rec.nelements() / ggml_blck_size(dst->type) * ggml_type_size(dst->type)) {
            LOG_ERROR("tensor '%s' cannot be converted from %s to %s: rows of %lld elements", name,
                      ggml_type_name(rec.type), ggml_type_name(dst->type), (long long)row);
            return false;
        }
    }
    return true;
}

// Works in place, so `data` must have room for the widened elements although only the narrow ones
// have been read. Records with neither flag are left as they are.
void widen(const TensorStorage& rec, void* data) {
    if (rec.stored_bf16) {
        bf16_to_f32_vec((const uint16_t*)data, (float*)data, rec.nelements());
    } else if (rec.stored_f8_e4m3) {
        f8_e4m3_to_f16_vec((const uint8_t*)data, (uint16_t*)data, rec.nelements());
    }
}

// dst [cols rows of `rows` elements] = transpose of src [rows rows of `cols` elements].
void transpose_matrix(const uint8_t* src, uint8_t* dst, int64_t rows, int64_t cols, size_t element_size) {
    // For rows = 2 and cols = 3, the elements a b c d e f come out as a d b e c f. The two buffers
    // must not overlap.
    for (int64_t c = 0; c < cols; c++) {
        for (int64_t r = 0; r < rows; r++) {
            std::memcpy(dst + ((size_t)c * (size_t)rows + (size_t)r) * element_size,
                        src + ((size_t)r * (size_t)cols + (size_t)c) * element_size, element_size);
        }
    }
}

// Grows a reusable buffer; false (with an ERROR line) when memory runs out.
bool grow(std::vector<uint8_t>& buf, uint64_t size, const TensorStorage& rec) {
    // The buffer only ever grows, so after the largest tensor no further allocation happens. Its
    // old contents have no meaning to callers.
    if (buf.size() >= size) {
        return true;
    }
    try {
        buf.resize((size_t)size);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("not enough memory to load tensor '%s' (%llu bytes)", rec.name.c_str(), (unsigned long long)size);
        return false;
    }
    return true;
}

}  // namespace

bool ModelLoader::load_tensors(tensor_load_cb_t on_tensor, ggml_backend_t /*backend*/) {
    std::vector<TensorStorage> processed = remove_duplicates(processed_tensor_list());

    std::vector<uint8_t> read_buf;
    std::vector<uint8_t> conv_buf;
    std::vector<uint8_t> trans_buf;
    std::vector<uint8_t> scratch;

    for (size_t i = 0; i < file_list.size(); i++) {
        const std::string& path = file_list[i];
        LOG_DEBUG("loading tensors from %s", path.c_str());
        DnFile file(path);
        if (!file.is_open()) {
            LOG_ERROR("failed to open '%s'", path.c_str());
            return false;
        }
        bool is_zip = false;
        for (const auto& record : tensor_list) {
            if (record.file_number == i && record.zip_entry_index >= 0) {
                is_zip = true;
                break;
            }
        }
        zip_t* archive = nullptr;
        if (is_zip) {
            archive = dn_zip_open(path);
            if (!archive) {
                LOG_ERROR("failed to open zip '%s'", path.c_str());
                return false;
            }
        }
        ZipArchive archive_owner(archive);

        // Reads the record's stored bytes into target.
        auto read_data = [&](const TensorStorage& rec, void* target) -> bool {
            const uint64_t n = rec.stored_nbytes();
            if (!is_zip) {
                if (!file.seek(rec.data_offset) || !file.read(target, n)) {
                    LOG_ERROR("read tensor data failed: '%s'", path.c_str());
                    return false;
                }
                return true;
            }
            uint64_t entry_size = 0;
            if (rec.zip_entry_index < 0 || !dn_zip_entry_size(archive, (uint64_t)rec.zip_entry_index, &entry_size) ||
                rec.data_offset > entry_size || n > entry_size - rec.data_offset ||
                !dn_zip_read_entry(archive, (uint64_t)rec.zip_entry_index, rec.data_offset, target, n, scratch)) {
                LOG_ERROR("read tensor data failed: '%s'", path.c_str());
                return false;
            }
            return true;
        };

        for (const auto& rec : processed) {
            if (rec.file_number != i) {
                continue;
            }
            ggml_tensor* dst = nullptr;
            if (!on_tensor(rec, &dst)) {
                LOG_WARN("process tensor failed: '%s'", rec.name.c_str());
                return false;
            }
            if (!dst) {
                continue;
            }
            uint64_t nbytes = 0;
            if (!rec.checked_nbytes(&nbytes) || rec.shape[0] > INT32_MAX ||
                (rec.shape[0] > 0 && rec.nelements() / rec.shape[0] > INT32_MAX)) {
                LOG_ERROR("invalid tensor '%s'", rec.name.c_str());
                return false;
            }
            if (!check_destination(rec, dst, nbytes)) {
                return false;
            }
            if (rec.nelements() == 0) {
                continue;
            }
            const int row_len = (int)rec.shape[0];
            const int rows = (int)(rec.nelements() / rec.shape[0]);
            const bool host = dst->buffer == nullptr || ggml_backend_buffer_is_host(dst->buffer);
            if (host && dst->data == nullptr) {
                LOG_ERROR("tensor '%s': destination has no memory", rec.name.c_str());
                return false;
            }

            if (rec.transposed && (ggml_blck_size(rec.type) != 1 || rec.dim_count != 2)) {
                LOG_ERROR("tensor '%s' of type %s cannot be transposed", rec.name.c_str(), ggml_type_name(rec.type));
                return false;
            }
            if (host && dst->type == rec.type && !rec.transposed) {
                if (!read_data(rec, dst->data)) {
                    return false;
                }
                widen(rec, dst->data);
                continue;
            }
            if (!grow(read_buf, nbytes, rec)) {
                return false;
            }
            if (!read_data(rec, read_buf.data())) {
                return false;
            }
            widen(rec, read_buf.data());
            if (rec.transposed) {
                if (!grow(trans_buf, nbytes, rec)) {
                    return false;
                }
                transpose_matrix(read_buf.data(), trans_buf.data(), rec.shape[0], rec.shape[1],
                                 ggml_type_size(rec.type));
                std::swap(read_buf, trans_buf);
            }
            if (host) {
                convert_tensor(read_buf.data(), rec.type, dst->data, dst->type, rows, row_len);
            } else if (dst->type == rec.type) {
                ggml_backend_tensor_set(dst, read_buf.data(), 0, ggml_nbytes(dst));
            } else {
                if (!grow(conv_buf, ggml_nbytes(dst), rec)) {
                    return false;
                }
                convert_tensor(read_buf.data(), rec.type, conv_buf.data(), dst->type, rows, row_len);
                ggml_backend_tensor_set(dst, conv_buf.data(), 0, ggml_nbytes(dst));
            }
        }
    }
    return true;
}

// Loads into destinations found by name, then checks that each required one was met. Tensors
// already loaded keep their data when the result is false.
bool ModelLoader::load_tensors(std::map<std::string, ggml_tensor*>& tensors, ggml_backend_t backend,
                               std::set<std::string> ignore_prefixes) {
    std::unordered_set<std::string> seen;
    auto on_tensor = [&](const TensorStorage& rec, ggml_tensor** dst) -> bool {
        // Noted before the lookup, so the check at the end can tell names the files contained from
        // those that were absent.
        seen.insert(rec.name);
        auto it = tensors.find(rec.name);
        if (it != tensors.end()) {
            ggml_tensor* t = it->second;
            if (!t) {
                LOG_ERROR("tensor '%s' has no destination", rec.name.c_str());
                return false;
            }
            // Equal element counts are not enough: 320 x 768 and 768 x 320 hold the same number of
            // values in a different arrangement.
            if (t->ne[0] != rec.shape[0] || t->ne[1] != rec.shape[1] || t->ne[2] != rec.shape[2] ||
                t->ne[3] != rec.shape[3]) {
                LOG_ERROR(
                    "tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                    rec.name.c_str(), (int)rec.shape[0], (int)rec.shape[1], (int)rec.shape[2], (int)rec.shape[3],
                    (int)t->ne[0], (int)t->ne[1], (int)t->ne[2], (int)t->ne[3]);
                return false;
            }
            *dst = t;
            return true;
        }
        for (const auto& prefix : ignore_prefixes) {
            // An ignored prefix only silences the message below; in both cases the destination
            // stays null and the tensor is skipped.
            if (rec.name.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        LOG_INFO("unknown tensor '%s' in model file", rec.to_string().c_str());
        return true;
    };
    if (!load_tensors(on_tensor, backend)) {
        LOG_ERROR("load tensors from file failed");
        return false;
    }
    // Missing tensors are told in one line: the first one by name and how many
    // there are (a file of another model would otherwise give hundreds).
    const std::string* first_missing = nullptr;
    size_t missing = 0, needed = 0;
    for (const auto& kv : tensors) {
        const std::string& name = kv.first;
        // These names may be absent without failing the load. They are still filled when the file
        // has them, and they do not count towards the number needed.
        if (name.find("cond_stage_model.transformer.text_model.encoder.layers.23") != std::string::npos ||
            name.find("alphas_cumprod") != std::string::npos) {
            continue;
        }
        needed++;
        if (seen.find(name) == seen.end()) {
            if (first_missing == nullptr) {
                first_missing = &name;
            }
            missing++;
        }
    }
    if (first_missing == nullptr) {
        return true;
    }
    std::string files;
    for (const auto& f : file_list) {
        files += (files.empty() ? "'" : ", '") + f + "'";
    }
    if (missing == 1) {
        LOG_ERROR("tensor '%s' not in model file %s", first_missing->c_str(), files.c_str());
    } else {
        LOG_ERROR("tensor '%s' not in model file %s (%zu of the %zu tensors needed are missing: a damaged file, "
                  "or a file of another model)",
                  first_missing->c_str(), files.c_str(), missing, needed);
    }
    return false;
}

// The type a record takes when weight type `type` is requested: the requested
// type only where the weight-type rule says so and ggml can store rows of
// this length in it.
ggml_type dn_target_type(const TensorStorage& record, ggml_type type) {
    // An unusable request, including the count value, means that the record keeps its own type.
    if ((int)type == DN_TYPE_COUNT_VALUE || !dn_type_is_weight_type((int)type) || !dn_ggml_type_is_valid(type)) {
        return record.type;
    }
    if (!::tensor_should_be_converted(record, type)) {
        return record.type;
    }
    // With blocks of 256, a row of 320 elements leaves a remainder of 64, so such a tensor stays
    // as stored while others are converted.
    if (record.shape[0] % ggml_blck_size(type) != 0) {
        return record.type;
    }
    return type;
}

int64_t ModelLoader::get_params_mem_size(ggml_backend_t backend, ggml_type type) {
    const uint64_t alignment = backend ? ggml_backend_get_alignment(backend) : 128;
    uint64_t total = 0;
    // Each record is a copy, so changing its type for the estimate does not affect later loading.
    for (auto record : processed_tensor_list()) {
        record.type = dn_target_type(record, type);
        // One full alignment unit per tensor covers whatever padding an allocator inserts: with an
        // alignment of 128, a tensor of 4096 bytes counts as 4224.
        total += record.nbytes() + alignment;
    }
    return (int64_t)total;
}
