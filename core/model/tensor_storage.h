// One tensor of one model file: its name, element type, dimensions and where
// its bytes lie. Readers list these from file headers without reading data;
// tensor loading reads the bytes later.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <cstring>
#include <string>

// Records carry up to five dimensions (video weights); ggml tensors have four.
constexpr int DN_MAX_DIMS = 5;

// The weight-type number that stands for "the type found in the file" (and,
// from readers, "a type the system does not read"). Equals DN_TYPE_COUNT.
constexpr int DN_TYPE_COUNT_VALUE = 34;

// True for a ggml type this build can size: in range and not one of the
// removed numbers (4, 5, 31-33, 36-38), whose block size ggml reports as 0.
inline bool dn_ggml_type_is_valid(int type) {
    if (type < 0 || type >= GGML_TYPE_COUNT) {
        return false;
    }
    return ggml_blck_size((ggml_type)type) > 0 && ggml_type_size((ggml_type)type) > 0;
}

struct TensorStorage {
    // Prefix given when the file was added + the name in the file; loading
    // works on copies converted to the system's names.
    std::string name;
    // Type as presented to the rest of the system: F32 for BF16 data, F16 for
    // F8 E4M3 data, otherwise the stored type.
    ggml_type type = GGML_TYPE_F32;
    bool stored_bf16 = false;     // file holds BF16 (2 bytes/element), widened to F32
    bool stored_f8_e4m3 = false;  // file holds F8 E4M3 (1 byte/element), widened to F16
    // Innermost first; dimensions past dim_count are 1.
    int64_t shape[DN_MAX_DIMS] = {1, 1, 1, 1, 1};
    // 1..5 from the readers, 0 for a scalar of a PyTorch checkpoint.
    int32_t dim_count = 0;
    uint64_t file_number = 0;      // position of the file in ModelLoader::file_list
    int32_t zip_entry_index = -1;  // zip entry holding the data, -1 for plain files
    // From the start of the file, or of the zip entry when zip_entry_index >= 0.
    uint64_t data_offset = 0;
    // The stored matrix is the transpose of the one the network holds: the
    // shape above is already the network's, the data is transposed when read.
    bool transposed = false;

    TensorStorage() = default;

    TensorStorage(const std::string& name, ggml_type type, const int64_t* ne, int n_dims, uint64_t file_number,
                  uint64_t data_offset = 0)
        : name(name), type(type), dim_count(n_dims), file_number(file_number), data_offset(data_offset) {
        for (int i = 0; i < n_dims && i < DN_MAX_DIMS; i++) {
            shape[i] = ne[i];
        }
    }

    int64_t nelements() const {
        uint64_t n = 1;
        for (int i = 0; i < DN_MAX_DIMS; i++) {
            n *= (uint64_t)shape[i];
        }
        return (int64_t)n;
    }

    // Bytes in memory after loading (after widening). 0 for a type ggml cannot
    // size, so a bad record can never lead to a division by zero.
    uint64_t nbytes() const {
        if (!dn_ggml_type_is_valid(type)) {
            return 0;
        }
        uint64_t n = 1;
        for (int i = 0; i < DN_MAX_DIMS; i++) {
            n *= (uint64_t)shape[i];
        }
        return n * (uint64_t)ggml_type_size(type) / (uint64_t)ggml_blck_size(type);
    }

    // Bytes to read from the file.
    uint64_t stored_nbytes() const {
        return (stored_bf16 || stored_f8_e4m3) ? nbytes() / 2 : nbytes();
    }

    // Checked form of nbytes(): false for a type ggml cannot size, a negative
    // dimension, an innermost dimension that is not a whole number of blocks,
    // or a byte size that does not fit in 62 bits. Zero-sized dimensions pass.
    bool checked_nbytes(uint64_t* out) const {
        if (!dn_ggml_type_is_valid(type)) {
            return false;
        }
        const uint64_t limit = (uint64_t)1 << 62;
        const uint64_t ts = ggml_type_size(type);
        const uint64_t bs = ggml_blck_size(type);
        uint64_t n = 1;
        for (int i = 0; i < DN_MAX_DIMS; i++) {
            if (shape[i] < 0) {
                return false;
            }
            const uint64_t d = (uint64_t)shape[i];
            if (d != 0 && n > limit / d) {
                return false;
            }
            n *= d;
        }
        if ((uint64_t)shape[0] % bs != 0 || (n != 0 && n > limit / ts)) {
            return false;
        }
        if (out) {
            *out = n * ts / bs;
        }
        return true;
    }

    void reverse_shape() {
        int n = dim_count < DN_MAX_DIMS ? dim_count : DN_MAX_DIMS;
        for (int i = 0; i < n / 2; i++) {
            int64_t t = shape[i];
            shape[i] = shape[n - 1 - i];
            shape[n - 1 - i] = t;
        }
    }

    std::string to_string() const {
        std::string s = name + " | ";
        if (stored_bf16) {
            s += "bf16";
        } else if (stored_f8_e4m3) {
            s += "f8_e4m3";
        } else if (dn_ggml_type_is_valid(type)) {
            s += ggml_type_name(type);
        } else {
            s += "type " + std::to_string((int)type);
        }
        s += " | " + std::to_string(dim_count) + " [";
        for (int i = 0; i < DN_MAX_DIMS; i++) {
            if (i > 0) {
                s += ", ";
            }
            s += std::to_string(shape[i]);
        }
        s += "]";
        return s;
    }
};
