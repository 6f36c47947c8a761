// Export of any supported model file (plus an optional VAE file) to one GGUF
// file with the system's tensor names and, where the weight-type rule allows,
// a chosen weight type.
#include "model/model_loader.h"

#include "denoro.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Works in two passes over the loader's records. The first sums the sizes after conversion so that
// one aligned block can be reserved up front; the second has load_tensors fill tensors that a
// callback carves from that block and registers in a GGUF context, which is then written out. The
// block holds both tensor headers and data, so it must outlive the two contexts. The C entry point
// gathers the model and the optional VAE in one ModelLoader and turns standard exceptions into
// false.
struct AlignedBuffer {
    void* data = nullptr;
    ~AlignedBuffer() { std::free(data); }
};

constexpr uint64_t MEM_ALIGN = 64;

}  // namespace

bool ModelLoader::save_to_gguf_file(const std::string& file_path, ggml_type type) {
    // The type count passes as well as real weight types, because dn_target_type then keeps each
    // record's own type.
    if ((int)type != DN_TYPE_COUNT_VALUE && !dn_type_is_weight_type((int)type)) {
        LOG_ERROR("unsupported weight type %d", (int)type);
        return false;
    }

    ggml_backend_t backend = ggml_backend_cpu_init();
    if (!backend) {
        LOG_ERROR("failed to create the CPU backend");
        return false;
    }

    // Sizes in 64 bits, every record checked, before anything is allocated.
    const uint64_t alignment = ggml_backend_get_alignment(backend);
    uint64_t params = 0;
    bool sizes_ok = true;
    for (auto record : processed_tensor_list()) {
        // The loop works on a copy, so changing its type makes checked_nbytes give the size after
        // conversion without touching the loader's records.
        record.type = dn_target_type(record, type);
        uint64_t nb = 0;
        if (!record.checked_nbytes(&nb) || nb > UINT64_MAX / 4 - params) {
            LOG_ERROR("invalid tensor '%s'", record.name.c_str());
            sizes_ok = false;
            break;
        }
        // One extra alignment per tensor covers the padding ggml may add: with an alignment of 32,
        // a 100-byte tensor reserves 132 bytes and needs 128.
        params += nb + alignment;
    }
    if (!sizes_ok) {
        ggml_backend_free(backend);
        return false;
    }
    const uint64_t overhead = (uint64_t)tensor_list.size() * ggml_tensor_overhead();
    const uint64_t mem_size = overhead + params + 1024 * 1024;
    LOG_INFO("model tensors mem size: %.2fMB", (float)mem_size / 1024.f / 1024.f);

    AlignedBuffer buffer;
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 130 gives 193 /
    // 64 = 3 blocks, or 192 bytes.
    const uint64_t alloc_size = (mem_size + MEM_ALIGN - 1) / MEM_ALIGN * MEM_ALIGN;
    // Where size_t is 32 bits the cast below would cut a larger size; skipping the call leaves
    // data null and ends in the same out-of-memory path.
    if (alloc_size <= SIZE_MAX) {
        buffer.data = std::aligned_alloc(MEM_ALIGN, (size_t)alloc_size);
    }
    if (!buffer.data) {
        LOG_ERROR("not enough memory to convert the model (%.2fMB needed)", (float)mem_size / 1024.f / 1024.f);
        ggml_backend_free(backend);
        return false;
    }
    // no_alloc is false, so ggml places tensor data in this block too. ggml_free does not release
    // a block supplied by the caller; AlignedBuffer does that on return.
    ggml_init_params params_init = {(size_t)alloc_size, buffer.data, false};
    ggml_context* ctx = ggml_init(params_init);
    gguf_context* gguf_ctx = gguf_init_empty();

    auto make_gguf_tensor = [&](const TensorStorage& record, ggml_tensor** dst) -> bool {
        const ggml_type tensor_type = dn_target_type(record, type);
        int n_dims = record.dim_count;
        if (n_dims == 5 && record.shape[4] == 1) {
            n_dims = 4;
        }
        if (n_dims > GGML_MAX_DIMS) {
            LOG_ERROR("tensor '%s' has %d dimensions; GGUF files hold at most 4", record.name.c_str(), n_dims);
            return false;
        }
        if (n_dims < 1) {
            n_dims = 1;  // a scalar becomes a one-element tensor
        }
        TensorStorage sized = record;
        sized.type = tensor_type;
        uint64_t nb = 0;
        // The room left is tested first so that a shortage ends in a logged failure instead of
        // inside ggml's allocator.
        if (!sized.checked_nbytes(&nb) ||
            ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < nb + ggml_tensor_overhead() + 2 * MEM_ALIGN) {
            LOG_ERROR("ggml_new_tensor failed");
            return false;
        }
        ggml_tensor* tensor = ggml_new_tensor(ctx, tensor_type, n_dims, record.shape);
        if (!tensor) {
            LOG_ERROR("ggml_new_tensor failed");
            return false;
        }
        ggml_set_name(tensor, record.name.c_str());
        // ggml_set_name cuts long names, so the lookup uses the stored name: two records that
        // differ only past the cut collide here, and gguf_add_tensor would abort on the second.
        if (gguf_find_tensor(gguf_ctx, tensor->name) >= 0) {
            LOG_ERROR("duplicate tensor name '%s' (names are kept to %d bytes)", tensor->name, GGML_MAX_NAME - 1);
            return false;
        }
        *dst = tensor;
        // Only the description and data pointer are recorded now; the bytes are read when the file
        // is written, after load_tensors has filled them.
        gguf_add_tensor(gguf_ctx, tensor);
        return true;
    };

    bool ok = false;
    try {
        ok = load_tensors(make_gguf_tensor, backend);
    } catch (...) {
        // The contexts are raw pointers that unwinding would leak, so they are released by hand
        // before the exception travels on to the caller.
        ggml_backend_free(backend);
        gguf_free(gguf_ctx);
        ggml_free(ctx);
        throw;
    }
    ggml_backend_free(backend);
    LOG_INFO("load tensors done");
    LOG_INFO("trying to save tensors to %s", file_path.c_str());
    if (ok) {
        if (!gguf_write_to_file(gguf_ctx, file_path.c_str(), false)) {
            LOG_ERROR("failed to write '%s'", file_path.c_str());
            // A failed write can leave a partial file behind, which must not pass for a finished
            // export.
            std::remove(file_path.c_str());
            ok = false;
        }
    }
    gguf_free(gguf_ctx);
    ggml_free(ctx);
    return ok;
}

namespace {

bool convert_files(const char* input_path, const char* vae_path, const char* output_path, int output_type) {
    if (!input_path || !output_path) {
        LOG_ERROR("convert: the input and output paths must be given");
        return false;
    }
    if (!dn_type_is_weight_type(output_type)) {
        LOG_ERROR("convert: unsupported weight type %d", output_type);
        return false;
    }
    ModelLoader loader;
    if (!loader.init_from_file(input_path, "", true)) {
        LOG_ERROR("init model loader from file failed: '%s'", input_path);
        return false;
    }
    if (vae_path && vae_path[0] != '\0') {
        if (!loader.init_from_file(vae_path, "vae.")) {
            LOG_ERROR("init model loader from file failed: '%s'", vae_path);
            return false;
        }
    }
    return loader.save_to_gguf_file(output_path, (ggml_type)output_type);
}

}  // namespace

extern "C" bool convert(const char* input_path, const char* vae_path, const char* output_path, int output_type) {
    // Readers throw on malformed headers (JSON of the wrong shape and the like):
    // nothing may leave a C entry point.
    try {
        return convert_files(input_path, vae_path, output_path, output_type);
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so its handler has to come first to be reached.
        LOG_ERROR("convert: out of memory");
    } catch (const std::exception& e) {
        LOG_ERROR("convert: %s", e.what());
    }
    return false;
}
