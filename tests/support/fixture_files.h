// The folder of the model files the suites write once per machine, the lock
// that keeps concurrent test processes from writing a file twice, and the
// lock held while a full-size model is in memory.
#pragma once

#include <functional>
#include <string>

namespace dn_test {

// DN_TEST_FIXTURE_DIR, or <temp>/denoro-pipeline-fixtures-v1: one folder for
// every build of the project on this machine (the plain and the sanitizer
// builds share it, the files are several GB). Created on first use.
const std::string& fixture_dir();

// Runs `make(tmp)` to create `path` unless it exists already, under the
// folder's lock file; the file is written under a temporary name and renamed
// when complete.
bool ensure_file(const std::string& path, const std::function<bool(const std::string&)>& make);

// Held while a test has a full-size model loaded, so that test processes
// running side by side keep at most one such model in memory at a time.
class HeavyLock {
public:
    HeavyLock();
    ~HeavyLock();
    HeavyLock(const HeavyLock&)            = delete;
    HeavyLock& operator=(const HeavyLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace dn_test
