/*
 * Shares generated files between test processes through one folder, using flock on lock files
 * inside it. The first call of fixture_dir fixes the folder for the rest of the process, and both
 * kinds of lock derive their path from it. They use different lock files, so ensure_file can run
 * while the same process holds a HeavyLock.
 */
#include "support/fixture_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace dn_test {

const std::string& fixture_dir() {
    static const std::string dir = [] {
        std::error_code ec;
        const char* env         = std::getenv("DN_TEST_FIXTURE_DIR");
        // An empty variable counts as unset.
        std::filesystem::path d = env != nullptr && *env != '\0'
                                      ? std::filesystem::path(env)
                                      : std::filesystem::temp_directory_path(ec) / "denoro-pipeline-fixtures-v1";
        std::filesystem::create_directories(d, ec);
        return d.string();
    }();
    return dir;
}

bool ensure_file(const std::string& path, const std::function<bool(const std::string&)>& make) {
    if (std::filesystem::exists(path)) {
        return true;
    }
    const std::string lock_path = fixture_dir() + "/.lock";
    int fd                      = open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
    if (fd < 0) {
        return false;
    }
    flock(fd, LOCK_EX);
    // Check again under the lock: another process may have made the file while this one waited.
    bool ok = std::filesystem::exists(path);
    if (!ok) {
        const std::string tmp = path + ".tmp";
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
        ok = make(tmp);
        if (ok) {
            // Renaming last keeps a half-written file from passing the unlocked check at the top.
            std::filesystem::rename(tmp, path, ec);
            ok = !ec;
        } else {
            std::filesystem::remove_all(tmp, ec);
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    return ok;
}

HeavyLock::HeavyLock() {
    const std::string path = fixture_dir() + "/.heavy.lock";
    fd_                    = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    if (fd_ >= 0) {
        flock(fd_, LOCK_EX);
    }
}

HeavyLock::~HeavyLock() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}

}  // namespace dn_test
