// GGUF files: the container is parsed by ggml's GGUF reader; only the tensor
// directory is used.
#include "model/file_io.h"
#include "model/model_loader.h"

#include "gguf.h"
#include "util/log.h"

#include <vector>

bool is_gguf_file(const std::string& path) {
    DnFile file(path);
    if (!file.is_open()) {
        return false;
    }
    char magic[4];
    if (!file.read(magic, 4)) {
        return false;
    }
    return magic[0] == 'G' && magic[1] == 'G' && magic[2] == 'U' && magic[3] == 'F';
}

namespace {

// Sequential reads of the metadata part of a GGUF file, never past its end.
class GgufScan {
public:
    GgufScan(DnFile& file, uint64_t size) : file_(file), remain_(size) {}
    uint64_t remain() const { return remain_; }
    bool bytes(void* dst, uint64_t n) {
        if (n > remain_ || !file_.read(dst, n)) {
            return false;
        }
        remain_ -= n;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > remain_) {
            return false;
        }
        char buf[4096];
        while (n > 0) {
            uint64_t step = n < sizeof(buf) ? n : sizeof(buf);
            if (!bytes(buf, step)) {
                return false;
            }
            n -= step;
        }
        return true;
    }
    template <typename T>
    bool value(T& v) {
        return bytes(&v, sizeof(v));
    }
    // A length-prefixed string; its text is kept only when `text` is given.
    bool string(uint64_t max_len, std::string* text = nullptr) {
        uint64_t len = 0;
        if (!value(len) || len > max_len || len > remain_) {
            return false;
        }
        if (!text) {
            return skip(len);
        }
        text->resize((size_t)len);
        return bytes(&(*text)[0], len);
    }

private:
    DnFile& file_;
    uint64_t remain_;
};

// Element sizes of the GGUF value types (0 for strings and arrays).
int gguf_value_size(int32_t type) {
    switch (type) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL:
            return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
            return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32:
            return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

// Walks the header, the key-value pairs and the tensor directory of a GGUF
// file before ggml's parser sees it: every count, length and enumeration
// value is checked against the file, so that a damaged or hostile file is
// refused here with a message rather than reaching ggml with values it would
// read into its enumerations unchecked.
bool dn_gguf_check_structure(const std::string& path, std::string& error) {
    DnFile file(path);
    const int64_t file_size = file.is_open() ? file.size() : -1;
    if (file_size < 0) {
        error = "cannot be read";
        return false;
    }
    GgufScan scan(file, (uint64_t)file_size);
    char magic[4];
    uint32_t version = 0;
    int64_t n_tensors = 0;
    int64_t n_kv = 0;
    if (!scan.bytes(magic, 4) || !scan.value(version) || !scan.value(n_tensors) || !scan.value(n_kv)) {
        error = "truncated header";
        return false;
    }
    if (version < 2 || version > GGUF_VERSION) {
        error = "unsupported GGUF version " + std::to_string(version);
        return false;
    }
    // Each pair takes at least 12 bytes, each tensor entry at least 24.
    if (n_kv < 0 || (uint64_t)n_kv > scan.remain() / 12 || n_tensors < 0 ||
        (uint64_t)n_tensors > scan.remain() / 24) {
        error = "bad key-value or tensor count";
        return false;
    }
    for (int64_t i = 0; i < n_kv; i++) {
        int32_t type = -1;
        if (!scan.string(scan.remain()) || !scan.value(type)) {
            error = "truncated key-value pair " + std::to_string(i);
            return false;
        }
        uint64_t count = 1;
        if (type == GGUF_TYPE_ARRAY) {
            if (!scan.value(type) || !scan.value(count)) {
                error = "truncated key-value pair " + std::to_string(i);
                return false;
            }
        }
        if (type != GGUF_TYPE_STRING && gguf_value_size(type) == 0) {
            error = "key-value pair " + std::to_string(i) + " has invalid type " + std::to_string(type);
            return false;
        }
        if (type == GGUF_TYPE_STRING) {
            if (count > scan.remain() / 8) {
                error = "key-value pair " + std::to_string(i) + " runs past the end of the file";
                return false;
            }
            for (uint64_t j = 0; j < count; j++) {
                if (!scan.string(scan.remain())) {
                    error = "key-value pair " + std::to_string(i) + " runs past the end of the file";
                    return false;
                }
            }
        } else if (count > scan.remain() / (uint64_t)gguf_value_size(type) ||
                   !scan.skip(count * (uint64_t)gguf_value_size(type))) {
            error = "key-value pair " + std::to_string(i) + " runs past the end of the file";
            return false;
        }
    }
    for (int64_t i = 0; i < n_tensors; i++) {
        std::string name;
        uint32_t n_dims = 0;
        if (!scan.string(GGML_MAX_NAME - 1, &name) || !scan.value(n_dims)) {
            error = "bad entry for tensor " + std::to_string(i);
            return false;
        }
        if (n_dims > GGML_MAX_DIMS) {
            error = "tensor '" + name + "' has " + std::to_string(n_dims) + " dimensions";
            return false;
        }
        // ggml multiplies the dimensions before its own range check.
        int64_t ne = 0;
        int64_t elements = 1;
        for (uint32_t d = 0; d < n_dims; d++) {
            if (!scan.value(ne) || ne < 0 || __builtin_mul_overflow(elements, ne, &elements)) {
                error = "bad shape of tensor '" + name + "'";
                return false;
            }
        }
        int32_t type = -1;
        uint64_t offset = 0;
        if (!scan.value(type) || !scan.value(offset)) {
            error = "bad entry for tensor '" + name + "'";
            return false;
        }
        if (!dn_ggml_type_is_valid(type)) {
            error = "tensor '" + name + "' has invalid type " + std::to_string(type);
            return false;
        }
    }
    return true;
}

bool ModelLoader::init_from_gguf_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    file_list.push_back(path);
    const uint64_t file_number = file_list.size() - 1;

    std::string structure_error;
    if (!dn_gguf_check_structure(path, structure_error)) {
        LOG_ERROR("invalid GGUF file '%s': %s", path.c_str(), structure_error.c_str());
        LOG_ERROR("failed to open '%s'", path.c_str());
        return false;
    }

    ggml_context* meta = nullptr;
    gguf_init_params params = {/*no_alloc =*/true, /*ctx =*/&meta};
    gguf_context* ctx = nullptr;
    int64_t file_size = -1;
    {
        DnFile file(path);
        if (file.is_open()) {
            file_size = file.size();
            ctx = gguf_init_from_file_ptr(file.get(), params);
        }
    }
    if (!ctx) {
        if (meta) {
            ggml_free(meta);
        }
        LOG_ERROR("failed to open '%s'", path.c_str());
        return false;
    }

    bool ok = true;
    const int64_t n_tensors = gguf_get_n_tensors(ctx);
    const uint64_t data_offset = gguf_get_data_offset(ctx);
    std::vector<TensorStorage> records;
    records.reserve((size_t)n_tensors);
    for (int64_t i = 0; i < n_tensors; i++) {
        const char* name = gguf_get_tensor_name(ctx, i);
        ggml_tensor* t = meta ? ggml_get_tensor(meta, name) : nullptr;
        if (!t) {
            LOG_ERROR("failed to open '%s': no header for tensor '%s'", path.c_str(), name);
            ok = false;
            break;
        }
        // Types past the system's numbering would collide with its "type of the
        // file" value; nothing in the system can use them.
        if ((int)t->type >= DN_TYPE_COUNT_VALUE || !dn_ggml_type_is_valid(t->type)) {
            LOG_ERROR("tensor '%s' of '%s' has type %s, which is not supported", name, path.c_str(),
                      ggml_type_name(t->type));
            ok = false;
            break;
        }
        TensorStorage record(dn_record_name(prefix, name), t->type, t->ne, ggml_n_dims(t), file_number,
                             data_offset + gguf_get_tensor_offset(ctx, i));
        // The record's own size: the one loading reads. (A zero dimension
        // gives ggml_nbytes 0, but ggml_n_dims stops before it, so the record
        // keeps only the dimensions ahead of it.)
        if (file_size >= 0 && (record.data_offset > (uint64_t)file_size ||
                               record.nbytes() > (uint64_t)file_size - record.data_offset)) {
            LOG_ERROR("tensor '%s' lies outside the data of '%s' (bytes %llu to %llu of a %lld-byte file: "
                      "the file is truncated or damaged)",
                      name, path.c_str(), (unsigned long long)record.data_offset,
                      (unsigned long long)(record.data_offset + record.nbytes()), (long long)file_size);
            ok = false;
            break;
        }
        records.push_back(record);
    }
    gguf_free(ctx);
    if (meta) {
        ggml_free(meta);
    }
    if (!ok) {
        return false;
    }
    tensor_list.insert(tensor_list.end(), records.begin(), records.end());
    return true;
}
