// Records every log line, with its level and its text as logged, while alive.
#pragma once

#include "denoro.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace dn_test {

struct LogRecorder {
    std::vector<std::pair<dn_log_level_t, std::string>> lines;

    LogRecorder() { dn_set_log_callback(&LogRecorder::hook, this); }
    ~LogRecorder() { dn_set_log_callback(nullptr, nullptr); }
    LogRecorder(const LogRecorder&)            = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    static void hook(dn_log_level_t level, const char* text, void* data) {
        static_cast<LogRecorder*>(data)->lines.emplace_back(level, text);
    }

    // The first line of `level` containing `part`, or "" when none.
    std::string find(dn_log_level_t level, const std::string& part) const {
        for (const auto& l : lines) {
            if (l.first == level && l.second.find(part) != std::string::npos) {
                return l.second;
            }
        }
        return "";
    }
    // The number of lines of `level` containing `part`.
    size_t count(dn_log_level_t level, const std::string& part) const {
        size_t n = 0;
        for (const auto& l : lines) {
            n += (l.first == level && l.second.find(part) != std::string::npos) ? 1 : 0;
        }
        return n;
    }
    bool has(dn_log_level_t level, const std::string& part) const { return count(level, part) > 0; }
    // The number of lines of `level`.
    int count(dn_log_level_t level) const {
        int n = 0;
        for (const auto& l : lines) {
            n += l.first == level;
        }
        return n;
    }
    // The warning and error lines, one after the other.
    std::string errors() const {
        std::string out;
        for (const auto& l : lines) {
            if (l.first >= DN_LEVEL_WARN) {
                out += l.second;
            }
        }
        return out;
    }
    void clear() { lines.clear(); }
};

}  // namespace dn_test
