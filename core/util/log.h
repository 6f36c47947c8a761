// Log lines and progress reports: every line of the library goes through
// log_printf and leaves it only through the process-wide log callback.
#pragma once

#include "denoro.h"

#include <string>

#if defined(__GNUC__)
#define DN_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define DN_PRINTF_LIKE(fmt, args)
#endif

// Longest line handed to the callback, line feed included.
constexpr int DN_LOG_LINE_MAX = 1024;

void log_printf(dn_log_level_t level, const char* file, int line, const char* format, ...) DN_PRINTF_LIKE(4, 5);

// Builds the line log_printf would hand to the callback (exposed for tests).
std::string dn_format_log_line(const char* file, int line, const char* format, ...) DN_PRINTF_LIKE(3, 4);

void pretty_progress(int step, int steps, float time);

// Records `message` as the calling thread's last error without logging it.
void dn_set_last_error(const std::string& message);

// Keeps the thread's first and last error as they were when it was made: an
// ERROR line logged for the reader only, not as a failure, leaves no trace.
class DnKeepErrors {
public:
    DnKeepErrors();
    ~DnKeepErrors();
    DnKeepErrors(const DnKeepErrors&)            = delete;
    DnKeepErrors& operator=(const DnKeepErrors&) = delete;

private:
    std::string first_, last_;
};

#define LOG_DEBUG(format, ...) log_printf(DN_LEVEL_DEBUG, __FILE__, __LINE__, format, ##__VA_ARGS__)
#define LOG_INFO(format, ...) log_printf(DN_LEVEL_INFO, __FILE__, __LINE__, format, ##__VA_ARGS__)
#define LOG_WARN(format, ...) log_printf(DN_LEVEL_WARN, __FILE__, __LINE__, format, ##__VA_ARGS__)
#define LOG_ERROR(format, ...) log_printf(DN_LEVEL_ERROR, __FILE__, __LINE__, format, ##__VA_ARGS__)
