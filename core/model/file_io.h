// Reading the files the library is given: the one routine that opens them
// (regular files only, never blocking on a FIFO or a device), an owning FILE
// handle with 64-bit sizes, and little-endian byte helpers for the readers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Checks a path given as a model file (or add-on) before anything reads it:
// false with the reason in `why` ("'<path>' does not exist", "... is not a
// regular file but a FIFO", "... is a folder, not a model file") when it
// cannot be one. A folder passes only when `folder_allowed` (a diffusers
// model folder is meant there).
bool dn_check_model_path(const std::string& path, bool folder_allowed, std::string& why);

// Opens `path` for reading when it is a regular file. The open never blocks
// (O_NONBLOCK until the file is known to be regular), so a FIFO, a device or a
// socket is refused instead of waited on. Null with the reason in `why`.
FILE* dn_open_regular_file(const std::string& path, std::string& why);

class DnFile {
public:
    explicit DnFile(const std::string& path) : f_(dn_open_regular_file(path, why_)) {}
    ~DnFile() {
        if (f_) {
            std::fclose(f_);
        }
    }
    DnFile(const DnFile&) = delete;
    DnFile& operator=(const DnFile&) = delete;

    bool is_open() const { return f_ != nullptr; }
    FILE* get() const { return f_; }
    // Why the file did not open ("" when it did).
    const std::string& error() const { return why_; }

    // File size in bytes (seek to the end, read the position, seek back); -1 on failure.
    int64_t size() {
        if (!f_ || fseeko(f_, 0, SEEK_END) != 0) {
            return -1;
        }
        off_t end = ftello(f_);
        if (end < 0 || fseeko(f_, 0, SEEK_SET) != 0) {
            return -1;
        }
        return (int64_t)end;
    }

    bool seek(uint64_t offset) { return f_ && offset <= (uint64_t)INT64_MAX && fseeko(f_, (off_t)offset, SEEK_SET) == 0; }

    // True only when all n bytes were read.
    bool read(void* dst, uint64_t n) {
        if (!f_) {
            return false;
        }
        return n == 0 || std::fread(dst, 1, (size_t)n, f_) == n;
    }

private:
    std::string why_;
    FILE* f_;
};

// Little-endian byte helpers.
uint64_t read_u64(const uint8_t* p);
uint32_t read_int(const uint8_t* p);
uint16_t read_short(const uint8_t* p);
// Index of the first byte equal to c among the first `limit` bytes, or -1.
int find_char(const uint8_t* bytes, int limit, char c);
