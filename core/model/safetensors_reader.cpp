// Safetensors files: an 8-byte little-endian header length, a JSON header,
// then the data area. Only the header is read here.
#include "model/file_io.h"
#include "model/model_loader.h"

#include "util/log.h"

#include <nlohmann/json.hpp>

#include <vector>

using json = nlohmann::json;

// Real headers are a few megabytes at most; a larger length is a damaged or
// hostile file and must not turn into a huge allocation.
static constexpr uint64_t SAFETENSORS_MAX_HEADER = 256ull << 20;

// Gives the type a tensor has in memory after widening, not the one on disk: BF16 is loaded as F32
// and F8_E4M3 as F16. Any other dtype yields the count value, which callers must test for before
// using the result as a type.
ggml_type str_to_ggml_type(const std::string& dtype) {
    if (dtype == "F16") {
        return GGML_TYPE_F16;
    }
    if (dtype == "F32") {
        return GGML_TYPE_F32;
    }
    if (dtype == "BF16") {
        return GGML_TYPE_F32;
    }
    if (dtype == "F8_E4M3") {
        return GGML_TYPE_F16;
    }
    return (ggml_type)DN_TYPE_COUNT_VALUE;
}

bool is_safetensors_file(const std::string& path) {
    DnFile file(path);
    if (!file.is_open()) {
        return false;
    }
    int64_t file_size = file.size();
    // The length field alone takes 8 bytes, so a file this short has no header.
    if (file_size <= 8) {
        return false;
    }
    uint8_t len_bytes[8];
    if (!file.read(len_bytes, 8)) {
        return false;
    }
    uint64_t header_size = read_u64(len_bytes);
    // The length is checked against the file and the limit before it sizes an allocation.
    if (header_size < 3 || header_size >= (uint64_t)file_size || header_size > SAFETENSORS_MAX_HEADER) {
        return false;
    }
    std::vector<char> header(header_size + 1, 0);
    if (!file.read(header.data(), header_size)) {
        return false;
    }
    // Throws on text that is not JSON; callers let it pass.
    json parsed = json::parse(header.data(), header.data() + header_size);
    (void)parsed;
    return true;
}

bool ModelLoader::init_from_safetensors_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    file_list.push_back(path);
    const uint64_t file_number = file_list.size() - 1;

    DnFile file(path);
    if (!file.is_open()) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return false;
    }
    int64_t file_size = file.size();
    if (file_size <= 8) {
        LOG_ERROR("invalid safetensor file '%s'", path.c_str());
        return false;
    }
    uint8_t len_bytes[8];
    if (!file.read(len_bytes, 8)) {
        LOG_ERROR("read safetensors header size failed: '%s'", path.c_str());
        return false;
    }
    const uint64_t header_size = read_u64(len_bytes);
    if (header_size >= (uint64_t)file_size || header_size > SAFETENSORS_MAX_HEADER) {
        LOG_ERROR("invalid safetensor file '%s'", path.c_str());
        return false;
    }
    std::vector<char> header(header_size + 1, 0);
    if (!file.read(header.data(), header_size)) {
        LOG_ERROR("read safetensors header failed: '%s'", path.c_str());
        return false;
    }
    const uint64_t data_start = 8 + header_size;
    const uint64_t data_size = (uint64_t)file_size - data_start;

    json header_json = json::parse(header.data(), header.data() + header_size);

    for (auto& item : header_json.items()) {
        const std::string& name = item.key();
        if (name == "__metadata__") {
            continue;
        }
        if (is_unused_tensor(name)) {
            continue;
        }
        json entry = item.value();  // a copy: looking up missing keys extends only the copy
        std::string dtype = entry["dtype"].get<std::string>();
        json shape = entry["shape"];
        uint64_t begin = entry["data_offsets"][0].get<uint64_t>();
        uint64_t end = entry["data_offsets"][1].get<uint64_t>();

        ggml_type type = str_to_ggml_type(dtype);
        if ((int)type == DN_TYPE_COUNT_VALUE) {
            LOG_ERROR("unsupported dtype '%s' (tensor '%s')", dtype.c_str(), name.c_str());
            return false;
        }

        std::vector<int64_t> dims;
        if (!shape.is_null()) {
            // A present shape must be an array of numbers; anything else throws.
            for (const auto& d : shape.get<std::vector<json>>()) {
                dims.push_back(d.get<int64_t>());
            }
        }
        int n_dims = (int)dims.size();
        if (n_dims > DN_MAX_DIMS) {
            LOG_ERROR("invalid tensor '%s'", name.c_str());
            return false;
        }
        int64_t ne[DN_MAX_DIMS] = {1, 1, 1, 1, 1};
        for (int i = 0; i < n_dims; i++) {
            ne[i] = dims[i];
            if (ne[i] < 0) {
                LOG_ERROR("invalid tensor '%s'", name.c_str());
                return false;
            }
        }
        if (n_dims == 5) {
            if (ne[3] != 1 || ne[4] != 1) {
                LOG_ERROR("invalid tensor '%s'", name.c_str());
                return false;
            }
            n_dims = 4;
        }
        if (n_dims == 0) {
            n_dims = 1;
        }

        TensorStorage record(dn_record_name(prefix, name), type, ne, n_dims, file_number, data_start + begin);
        record.reverse_shape();
        record.stored_bf16 = dtype == "BF16";
        record.stored_f8_e4m3 = dtype == "F8_E4M3";

        if (!record.checked_nbytes(nullptr)) {
            LOG_ERROR("invalid tensor '%s'", name.c_str());
            return false;
        }
        if (end < begin || end > data_size) {
            LOG_ERROR("tensor '%s' lies outside the data of '%s' (offsets %llu to %llu, data area %llu bytes: "
                      "the file is truncated or damaged)",
                      name.c_str(), path.c_str(), (unsigned long long)begin, (unsigned long long)end,
                      (unsigned long long)data_size);
            return false;
        }
        const uint64_t wanted = record.stored_nbytes();
        if (end - begin != wanted) {
            LOG_ERROR("tensor '%s' holds %llu bytes in '%s', its shape and dtype need %llu", name.c_str(),
                      (unsigned long long)(end - begin), path.c_str(), (unsigned long long)wanted);
            return false;
        }
        tensor_list.push_back(record);
    }
    return true;
}
