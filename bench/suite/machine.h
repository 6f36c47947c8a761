// Facts of this process and machine for the benchmark's report: clock, memory,
// CPU, load, host name, files.
#pragma once

#include "denoro.h"

#include <cstdint>
#include <string>

namespace dn_bench {

double now_s();
double meminfo_mib(const char* key);
std::string cpu_model();
std::string load_average();
double load_average_1min();
std::string host_name();
std::string utc_stamp(const char* format);
uint64_t file_size(const std::string& path);
bool make_dirs(const std::string& path);

// Reads the whole file once so that the next reader finds it in the page cache;
// returns the read's GB/s, -1 when the file cannot be opened.
double warm_page_cache(const std::string& path);

// Library log lines: warnings and errors to stderr, the rest dropped.
void quiet_log(dn_log_level_t level, const char* text, void*);

}  // namespace dn_bench
