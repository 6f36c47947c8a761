// Loading speed from the page cache: a safetensors file of large F16 and
// BF16 tensors read into host tensors of the same type (direct reads), into
// F32 (widening / conversion) and into Q8_0 (quantization).
//
//   bench_model_loading [size in MiB, default 1024] [folder, default /tmp]
#include "model/model_loader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Lays the file out as safetensors requires: an 8-byte header length, the JSON header, then the
// raw data. Every tensor gets the same contents, so one 32 MiB chunk in memory is enough for a
// file of any size.
static bool write_file(const std::string& path, const std::string& dtype, int n_tensors, int64_t rows, int64_t cols) {
    nlohmann::json header;
    const uint64_t bytes = (uint64_t)rows * cols * 2;
    for (int i = 0; i < n_tensors; i++) {
        // Offsets count from the end of the header, not from the start of the file, and follow
        // each other without gaps. With 4096x4096 elements of 2 bytes, t0 covers 0 to 33554432 and
        // t1 covers 33554432 to 67108864.
        header["t" + std::to_string(i)] = {
            {"dtype", dtype}, {"shape", {rows, cols}}, {"data_offsets", {bytes * i, bytes * (i + 1)}}};
    }
    std::string h = header.dump();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    uint64_t n = h.size();
    std::fwrite(&n, 8, 1, f);
    std::fwrite(h.data(), 1, h.size(), f);
    std::vector<uint16_t> chunk((size_t)(rows * cols));
    for (size_t i = 0; i < chunk.size(); i++) {
        // The patterns run from 0x3C00 to 0x3DFF. Read as F16 that is 1.0 to just under 1.5, and
        // as BF16 about 0.0078 to 0.125.
        chunk[i] = (uint16_t)(0x3C00 + (i % 512));  // finite values in both F16 and BF16
    }
    for (int i = 0; i < n_tensors; i++) {
        std::fwrite(chunk.data(), 2, chunk.size(), f);
    }
    return std::fclose(f) == 0;
}

// Returns the seconds spent in load_tensors, or -1 on failure. Parsing the header and creating the
// destination tensors happen before the clock starts.
static double run(const std::string& path, ggml_type dst_type, uint64_t* file_bytes) {
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        return -1;
    }
    ggml_init_params params = {(size_t)(loader.tensor_list.size() + 8) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* meta = ggml_init(params);
    std::vector<std::vector<uint8_t>> storage;
    std::vector<ggml_tensor*> tensors;
    *file_bytes = 0;
    for (const auto& rec : loader.tensor_list) {
        ggml_tensor* t = ggml_new_tensor(meta, dst_type, rec.dim_count, rec.shape);
        // Building the vector zero-fills it, so its pages are already touched before timing. When
        // storage grows, the inner vectors are moved and keep their heap blocks, so the data
        // pointers set earlier stay valid.
        storage.emplace_back(ggml_nbytes(t));
        t->data = storage.back().data();
        tensors.push_back(t);
        *file_bytes += rec.stored_nbytes();
    }
    size_t i = 0;
    auto start = std::chrono::steady_clock::now();
    // The callback ignores the record it is given and hands out tensors by a plain counter. This
    // needs the calls to come one at a time and no more often than tensor_list has entries; as all
    // tensors here share one shape and type, any of them fits any record.
    bool ok = loader.load_tensors(
        [&](const TensorStorage&, ggml_tensor** dst) {
            *dst = tensors[i++];
            return true;
        },
        nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ggml_free(meta);
    return ok ? s : -1;
}

int main(int argc, char** argv) {
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const int64_t rows = 4096, cols = 4096;  // 32 MiB a tensor
    // Whole 32 MiB tensors only, and at least one: 1024 gives 32 tensors, 100 gives 3, and 10
    // still gives 1.
    const int n = (int)std::max<int64_t>(1, mib / 32);

    struct Case {
        const char* dtype;
        ggml_type dst;
        const char* what;
    } cases[] = {
        {"F16", GGML_TYPE_F16, "F16 -> F16 (direct)"},
        {"BF16", GGML_TYPE_F32, "BF16 -> F32 (widened in place)"},
        {"F16", GGML_TYPE_F32, "F16 -> F32 (converted)"},
        {"F16", GGML_TYPE_Q8_0, "F16 -> Q8_0 (quantized)"},
    };
    for (const auto& c : cases) {
        // The name depends on the dtype alone, so the F16 cases reuse one path. That works because
        // each case writes its file anew and removes it before the next begins.
        const std::string path = folder + "/dn_bench_" + c.dtype + ".safetensors";
        if (!write_file(path, c.dtype, n, rows, cols)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        uint64_t bytes = 0;
        run(path, c.dst, &bytes);  // warm the page cache
        double s = run(path, c.dst, &bytes);
        std::remove(path.c_str());
        if (s < 0) {
            std::fprintf(stderr, "%s: load failed\n", c.what);
            return 1;
        }
        // The rate counts bytes as stored in the file, not the size after conversion, so the cases
        // compare directly. The size is in binary MiB but the rate in decimal GB: 1024 MiB in 0.5
        // s prints as 2.15 GB/s.
        std::printf("%-34s %6.0f MiB in %6.3f s: %6.2f GB/s of file data\n", c.what, bytes / 1048576.0, s,
                    bytes / s / 1e9);
    }
    return 0;
}
