// GGUF files: the container is parsed by ggml's GGUF reader; only the tensor
// directory is used.
#include "model/file_io.h"
#include "model/model_loader.h"

#include "gguf.h"
#include "util/log.h"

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

bool ModelLoader::init_from_gguf_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    file_list.push_back(path);
    const uint64_t file_number = file_list.size() - 1;

    ggml_context* meta = nullptr;
    gguf_init_params params = {/*no_alloc =*/true, /*ctx =*/&meta};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
    if (!ctx) {
        if (meta) {
            ggml_free(meta);
        }
        LOG_ERROR("failed to open '%s'", path.c_str());
        return false;
    }

    int64_t file_size = -1;
    {
        DnFile file(path);
        file_size = file.size();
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
        TensorStorage record(prefix + name, t->type, t->ne, ggml_n_dims(t), file_number,
                             data_offset + gguf_get_tensor_offset(ctx, i));
        if (file_size >= 0 && (record.data_offset > (uint64_t)file_size ||
                               ggml_nbytes(t) > (uint64_t)file_size - record.data_offset)) {
            LOG_ERROR("tensor '%s' lies outside the data of '%s'", name, path.c_str());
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
