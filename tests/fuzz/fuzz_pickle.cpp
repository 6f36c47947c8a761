// Fuzz target: the pickle of a PyTorch checkpoint, scanned against a fixed
// archive whose storages "0".."3" exist.
#include "fuzz_common.h"
#include "model/zip_io.h"

#include <zip.h>

#include <vector>

// Parses each input as a pickle against one zip archive, built on the first call and then kept
// open read-only. The loader and the input copy are fresh for each run.
static zip_t* storage_archive() {
    static zip_t* archive = nullptr;
    if (archive) {
        return archive;
    }
    const std::string path = dn_fuzz::scratch_path(".zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) {
        abort();
    }
    // Static because zip_source_buffer keeps the pointer without copying; the bytes are read when
    // zip_close writes the archive.
    static std::vector<uint8_t> bytes(256, 0x3c);
    for (int i = 0; i < 4; i++) {
        // Entry sizes double up to a cap: 64, 128, 256, then 512 cut to 256, the length of the
        // buffer.
        zip_source_t* src = zip_source_buffer(z, bytes.data(), 64u << i > 256 ? 256 : 64u << i, 0);
        std::string name = "archive/data/" + std::to_string(i);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            abort();
        }
    }
    if (zip_close(z) != 0) {
        abort();
    }
    archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!archive) {
        abort();
    }
    return archive;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dn_fuzz::init_once();
    zip_t* archive = storage_archive();
    std::vector<uint8_t> buffer(data, data + size);
    ModelLoader loader;
    loader.parse_data_pkl(buffer.data(), buffer.size(), archive, "archive/", 0, "");
    return 0;
}
