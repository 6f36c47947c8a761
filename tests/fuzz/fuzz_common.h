// Shared pieces of the fuzz targets: a quiet log, the fuzzed bytes written to
// a file of this process, and loading of every tensor a reader listed.
#pragma once

#include "denoro.h"
#include "ggml.h"
#include "model/model_loader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

namespace dn_fuzz {

inline void quiet_log(dn_log_level_t, const char*, void*) {}

inline void init_once() {
    static bool done = false;
    if (!done) {
        done = true;
        if (!getenv("DN_FUZZ_VERBOSE")) {
            dn_set_log_callback(quiet_log, nullptr);
        }
    }
}

// Path of this process's scratch file with extension `ext`.
inline std::string scratch_path(const char* ext) {
    const char* dir = getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    return base + "/dn_fuzz_" + std::to_string((long)getpid()) + ext;
}

inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Loads the listed tensors into host memory, as far as they fit in a small
// budget (a fuzzed header may name tensors of any size; those are passed
// over, the loader's checks on the rest still run).
inline void load_listed_tensors(ModelLoader& loader) {
    const uint64_t budget = 32ull << 20;
    uint64_t total = 0;
    size_t count = 0;
    for (const auto& r : loader.tensor_list) {
        uint64_t n = r.nbytes();
        if (r.dim_count <= 4 && dn_ggml_type_is_valid(r.type) && n <= budget && total + n <= budget) {
            total += n;
            count++;
        }
    }
    ggml_init_params params = {total + (count + 1) * ggml_tensor_overhead() + (count + 1) * 64, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    if (!ctx) {
        return;
    }
    uint64_t used = 0;
    try {
        loader.load_tensors(
            [&](const TensorStorage& r, ggml_tensor** dst) {
                uint64_t n = r.nbytes();
                if (r.dim_count > 4 || !dn_ggml_type_is_valid(r.type) || n > budget || used + n > total ||
                    r.shape[0] % ggml_blck_size(r.type) != 0) {
                    return true;
                }
                for (int i = 0; i < DN_MAX_DIMS; i++) {
                    if (r.shape[i] <= 0) {
                        return true;
                    }
                }
                used += n;
                *dst = ggml_new_tensor(ctx, r.type, 4, r.shape);
                return true;
            },
            nullptr);
    } catch (...) {
        ggml_free(ctx);
        throw;
    }
    ggml_free(ctx);
}

// Lists and loads a model file written from the fuzzed bytes.
inline void fuzz_model_file(const uint8_t* data, size_t size, const char* ext) {
    init_once();
    static const std::string path = scratch_path(ext);
    if (!write_file(path, data, size)) {
        return;
    }
    ModelLoader loader;
    bool ok = false;
    try {
        ok = loader.init_from_file(path, "");
        if (ok) {
            load_listed_tensors(loader);
            loader.get_dn_version();
            loader.get_dn_wtype();
        }
    } catch (const std::exception&) {
        // The readers' callers turn the parser's exceptions (malformed JSON)
        // into errors; crashes and sanitizer reports are what is sought here.
    }
}

}  // namespace dn_fuzz
