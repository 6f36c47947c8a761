// Zip archive helpers shared by the checkpoint reader and tensor loading.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

// Closes a read-only archive without writing anything back.
class ZipArchive {
public:
    explicit ZipArchive(zip_t* archive) : archive_(archive) {}
    ~ZipArchive() {
        if (archive_) {
            zip_discard(archive_);
        }
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    zip_t* get() const { return archive_; }

private:
    zip_t* archive_;
};

// Opens a zip archive read-only through the library's file opening routine
// (regular files only); null when the path is no readable zip archive.
zip_t* dn_zip_open(const std::string& path);

// Uncompressed size of entry `index`; false when the archive does not tell.
bool dn_zip_entry_size(zip_t* archive, uint64_t index, uint64_t* size);

// Reads n bytes of entry `index`, starting `offset` bytes into the entry, into
// dst. `scratch` is a reusable buffer for skipping in compressed entries.
// False on any short read.
bool dn_zip_read_entry(zip_t* archive, uint64_t index, uint64_t offset, void* dst, uint64_t n,
                       std::vector<uint8_t>& scratch);
