// The parent side of a measurement: this program started again as a child
// with one job, under an address-space limit, and its result read back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace dn_bench {

struct ChildResult {
    bool ok = false;
    nlohmann::json result;
    double wall_s     = 0;
    double cpu_s      = 0;  // user + system time of the child
    double maxrss_mib = 0;
    std::string failure;
};

// Runs one child; its standard error (the library's warnings and errors)
// is appended to `log_path`.
ChildResult spawn(const std::string& self, const nlohmann::json& job, const std::string& log_path);

// The last `lines` lines of `path` from byte `from` on.
std::string log_tail(const std::string& path, uint64_t from, int lines);

// printf of one number into a string.
std::string fmt(const char* f, double v);

}  // namespace dn_bench
