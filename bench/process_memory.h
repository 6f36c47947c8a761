// Resident memory of the benchmark's own process, and the machine's memory, from /proc.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A field "key: <kB> kB" of a /proc file in MiB, -1 when absent.
inline double proc_field_mib(const char* path, const char* key) {
    std::ifstream f(path);
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line)) {
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
            return std::atof(line.c_str() + n + 1) / 1024.0;
        }
    }
    return -1;
}

// A field of /proc/self/status in MiB (VmHWM, VmRSS), -1 when absent.
inline double proc_status_mib(const char* key) {
    return proc_field_mib("/proc/self/status", key);
}

// Starts a new peak-RSS window: VmHWM becomes the current RSS.
inline bool reset_peak_rss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}
