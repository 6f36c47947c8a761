// Small helpers for the model readers: an owning FILE handle and 64-bit sizes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class DnFile {
public:
    explicit DnFile(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
    ~DnFile() {
        if (f_) {
            std::fclose(f_);
        }
    }
    DnFile(const DnFile&) = delete;
    DnFile& operator=(const DnFile&) = delete;

    bool is_open() const { return f_ != nullptr; }
    FILE* get() const { return f_; }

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
    FILE* f_;
};
