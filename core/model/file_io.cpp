#include "model/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    return S_ISREG(mode) ? "" : "not a file";
}

}  // namespace

bool dn_check_model_path(const std::string& path, bool folder_allowed, std::string& why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int err = errno;
        struct stat link;
        if ((err == ENOENT || err == ENOTDIR) && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            why = "'" + path + "' is a link to a file that does not exist";
        } else if (err == ENOENT || err == ENOTDIR) {
            why = "'" + path + "' does not exist";
        } else {
            why = "'" + path + "' cannot be read: " + strerror(err);
        }
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!folder_allowed) {
            why = "'" + path + "' is a folder, not a model file";
            return false;
        }
    } else if (!S_ISREG(st.st_mode)) {
        why = "'" + path + "' is not a regular file but " + kind_of(st.st_mode);
        return false;
    }
    if (access(path.c_str(), R_OK) != 0) {
        why = "'" + path + "' cannot be read: " + strerror(errno);
        return false;
    }
    return true;
}

FILE* dn_open_regular_file(const std::string& path, std::string& why) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        why = std::string("not a regular file but ") + kind_of(st.st_mode);
        close(fd);
        return nullptr;
    }
    // Back to blocking reads now that the file is known to be a regular one.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        why = strerror(errno);
        close(fd);
    }
    return f;
}

uint64_t read_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

uint32_t read_int(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t read_short(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

int find_char(const uint8_t* bytes, int limit, char c) {
    for (int i = 0; i < limit; i++) {
        if (bytes[i] == (uint8_t)c) {
            return i;
        }
    }
    return -1;
}
