// Real files that the tests may read but the repository does not carry: they
// live in a data folder beside the checkout (DN_TEST_SHARED_DATA names it; by
// default ../shared/data next to the source tree). "" when the file is absent,
// so that a test can skip with a clear message.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace dn_test {

inline std::string shared_data_file(const std::string& name) {
    const char* dir = std::getenv("DN_TEST_SHARED_DATA");
    const std::string folder =
        dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(DN_TEST_SOURCE_DIR) + "/../shared/data";
    const std::string path = folder + "/" + name;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? path : std::string();
}

}  // namespace dn_test
