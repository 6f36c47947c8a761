// PyTorch zip checkpoints: one entry holds the pickle describing the saved
// objects, each storage lies raw in an entry of its own.
#include "model/file_io.h"
#include "model/model_loader.h"
#include "model/pickle_reader.h"
#include "model/zip_io.h"

#include "util/log.h"

#include <zip.h>

#include <vector>

// Pickles of real checkpoints are a few megabytes; a larger one is refused
// rather than allocated.
static constexpr uint64_t CKPT_MAX_PICKLE = 512ull << 20;

zip_t* dn_zip_open(const std::string& path) {
    std::string why;
    FILE* f = dn_open_regular_file(path, why);
    if (f == nullptr) {
        return nullptr;
    }
    zip_error_t error;
    zip_error_init(&error);
    // The source owns the FILE from here on and closes it with the archive.
    zip_source_t* source = zip_source_filep_create(f, 0, -1, &error);
    if (source == nullptr) {
        std::fclose(f);
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return archive;
}

bool is_zip_file(const std::string& path) {
    zip_t* archive = dn_zip_open(path);
    if (!archive) {
        return false;
    }
    zip_discard(archive);
    return true;
}

bool dn_zip_entry_size(zip_t* archive, uint64_t index, uint64_t* size) {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip marks which fields it filled in, so a successful call alone does not mean that the
    // size is known. `*size` is left untouched on failure.
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        return false;
    }
    *size = st.size;
    return true;
}

// Copies n uncompressed bytes, starting `offset` bytes into the entry. `scratch` is used only when
// skipping must be done by reading, and keeps its size so that later calls can reuse it.
bool dn_zip_read_entry(zip_t* archive, uint64_t index, uint64_t offset, void* dst, uint64_t n,
                       std::vector<uint8_t>& scratch) {
    zip_file_t* zf = zip_fopen_index(archive, index, 0);
    if (!zf) {
        return false;
    }
    bool ok = true;
    if (offset > 0 && zip_fseek(zf, (zip_int64_t)offset, SEEK_SET) != 0) {
        // Compressed entries cannot seek: read and drop the bytes before.
        zip_fclose(zf);
        // A fresh handle starts at byte 0 whatever the failed seek did to the old one.
        zf = zip_fopen_index(archive, index, 0);
        if (!zf) {
            return false;
        }
        const uint64_t chunk = 4ull << 20;
        if (scratch.size() < chunk) {
            scratch.resize(chunk);
        }
        // An offset of 10 MiB is skipped in steps of 4, 4 and 2 MiB; a short read ends the loop
        // and fails the call.
        uint64_t left = offset;
        while (ok && left > 0) {
            uint64_t step = left < chunk ? left : chunk;
            zip_int64_t got = zip_fread(zf, scratch.data(), step);
            ok = got == (zip_int64_t)step;
            left -= step;
        }
    }
    uint8_t* out = (uint8_t*)dst;
    // With n = 0 nothing is read and the call succeeds once the entry opens.
    uint64_t left = n;
    while (ok && left > 0) {
        // zip_fread takes 64-bit counts, but keep single reads moderate.
        uint64_t step = left < (1ull << 30) ? left : (1ull << 30);
        zip_int64_t got = zip_fread(zf, out, step);
        ok = got == (zip_int64_t)step;
        out += step;
        left -= step;
    }
    zip_fclose(zf);
    return ok;
}

bool ModelLoader::init_from_ckpt_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    file_list.push_back(path);
    const uint64_t file_number = file_list.size() - 1;

    zip_t* archive = dn_zip_open(path);
    if (!archive) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return false;
    }
    ZipArchive owner(archive);

    const zip_int64_t n_entries = zip_get_num_entries(archive, 0);
    std::vector<uint8_t> scratch;
    for (zip_int64_t i = 0; i < n_entries; i++) {
        const char* entry_name = zip_get_name(archive, (zip_uint64_t)i, 0);
        if (!entry_name) {
            continue;
        }
        std::string name(entry_name);
        size_t pos = name.find("data.pkl");
        if (pos == std::string::npos) {
            continue;
        }
        std::string dir = name.substr(0, pos);
        uint64_t size = 0;
        if (!dn_zip_entry_size(archive, (uint64_t)i, &size)) {
            LOG_ERROR("failed to read '%s' of '%s'", name.c_str(), path.c_str());
            continue;
        }
        if (size > CKPT_MAX_PICKLE) {
            LOG_ERROR("'%s' of '%s' is too large (%llu bytes)", name.c_str(), path.c_str(),
                      (unsigned long long)size);
            continue;
        }
        std::vector<uint8_t> buffer((size_t)size);
        if (!dn_zip_read_entry(archive, (uint64_t)i, 0, buffer.data(), size, scratch)) {
            LOG_ERROR("failed to read '%s' of '%s'", name.c_str(), path.c_str());
            continue;
        }
        parse_data_pkl(buffer.data(), buffer.size(), archive, dir, file_number, prefix);
    }
    return true;
}

bool ModelLoader::parse_data_pkl(uint8_t* buffer, size_t size, zip_t* archive, std::string dir, size_t file_number,
                                 const std::string& prefix) {
    PickleTensorReader reader([&](const std::string& key, int* index, uint64_t* entry_size) {
        if (!archive) {
            return false;
        }
        std::string entry = dir + "data/" + key;
        zip_int64_t found = zip_name_locate(archive, entry.c_str(), 0);
        if (found < 0 || found > INT32_MAX) {
            return false;
        }
        if (!dn_zip_entry_size(archive, (uint64_t)found, entry_size)) {
            return false;
        }
        *index = (int)found;
        return true;
    });
    std::vector<TensorStorage> records;
    bool ok = reader.scan(buffer, size, records);
    for (auto& record : records) {
        record.name = dn_record_name(prefix, record.name);
        record.file_number = file_number;
        tensor_list.push_back(record);
    }
    return ok;
}
