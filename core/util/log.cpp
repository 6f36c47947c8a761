/*
 * Formats log lines into a fixed stack buffer and passes them to a callback, and reports progress
 * through a second callback or, when none is set, as a console bar. The callbacks are shared by
 * the whole process, while the error texts are kept per thread. An ERROR line is stored before the
 * callback runs, so its text can be read back even when no callback is set.
 */
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

static dn_log_hook_fn dn_log_cb           = nullptr;
void* dn_log_cb_data                      = nullptr;
static dn_progress_hook_fn dn_progress_cb = nullptr;
void* dn_progress_cb_data                 = nullptr;

static thread_local std::string tl_last_error;
static thread_local std::string tl_first_error;  // the first ERROR since the last clear: the root cause

extern "C" void dn_set_log_callback(dn_log_hook_fn cb, void* data) {
    dn_log_cb      = cb;
    dn_log_cb_data = data;
}

extern "C" void dn_set_progress_callback(dn_progress_hook_fn cb, void* data) {
    dn_progress_cb      = cb;
    dn_progress_cb_data = data;
}

extern "C" const char* dn_last_error(void) {
    // The pointer stays valid only until this thread's last error is next changed or the thread
    // ends.
    return tl_last_error.c_str();
}

extern "C" const char* dn_first_error(void) {
    return tl_first_error.c_str();
}

extern "C" void dn_clear_last_error(void) {
    tl_last_error.clear();
    tl_first_error.clear();
}

void dn_set_last_error(const std::string& message) {
    tl_last_error = message;
}

DnKeepErrors::DnKeepErrors() : first_(tl_first_error), last_(tl_last_error) {}

// The texts go back into the thread that runs the destructor, so the object must be destroyed on
// the thread that made it.
DnKeepErrors::~DnKeepErrors() {
    tl_first_error = first_;
    tl_last_error  = last_;
}

static const char* base_name(const char* file) {
    const char* slash = strrchr(file, '/');
    if (slash != nullptr) {
        return slash + 1;
    }
    const char* backslash = strrchr(file, '\\');
    if (backslash != nullptr) {
        return backslash + 1;
    }
    return file;
}

// Writes the full line into buf (DN_LOG_LINE_MAX + 1 bytes); returns the offset
// at which the message starts.
static size_t build_line(char* buf, const char* file, int line, const char* format, va_list args) {
    const size_t room = DN_LOG_LINE_MAX;  // characters before the NUL, line feed included
    int n             = snprintf(buf, room, "%s:%-4d - ", base_name(file), line);
    size_t len        = n < 0 ? 0 : (size_t)n;
    if (len >= room) {
        len = room - 1;
    }
    size_t msg_start = len;
    if (len < room - 1) {
        int m = vsnprintf(buf + len, room - len, format, args);
        if (m > 0) {
            len += (size_t)m;
            if (len > room - 1) {
                len = room - 1;
            }
        }
    }
    // The line feed always ends the line: at most 1023 characters before it.
    buf[len]     = '\n';
    buf[len + 1] = '\0';
    return msg_start;
}

void log_printf(dn_log_level_t level, const char* file, int line, const char* format, ...) {
    char buf[DN_LOG_LINE_MAX + 1];
    va_list args;
    va_start(args, format);
    size_t msg_start = build_line(buf, file, line, format, args);
    va_end(args);
    if (level == DN_LEVEL_ERROR) {
        std::string msg(buf + msg_start);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) {
            msg.pop_back();
        }
        if (tl_first_error.empty()) {
            tl_first_error = msg;
        }
        tl_last_error = msg;
    }
    // buf lives on this stack frame, so a callback that keeps the line must copy it.
    if (dn_log_cb != nullptr) {
        dn_log_cb(level, buf, dn_log_cb_data);
    }
}

std::string dn_format_log_line(const char* file, int line, const char* format, ...) {
    char buf[DN_LOG_LINE_MAX + 1];
    va_list args;
    va_start(args, format);
    build_line(buf, file, line, format, args);
    va_end(args);
    return std::string(buf);
}

void pretty_progress(int step, int steps, float time) {
    if (dn_progress_cb != nullptr) {
        dn_progress_cb(step, steps, time, dn_progress_cb_data);
        return;
    }
    if (step == 0 || steps <= 0) {
        return;
    }
    std::string progress = "  |";
    int max_progress     = 50;
    // Step 5 of 20 gives 12: twelve "=", one ">" and 37 spaces. At the last step current is 50, so
    // the bar is full.
    int32_t current      = (int32_t)(step * 1.f * max_progress / steps);
    for (int i = 0; i < 50; i++) {
        if (i > current) {
            progress += " ";
        } else if (i == current && i != max_progress - 1) {
            progress += ">";
        } else {
            progress += "=";
        }
    }
    progress += "|";
    // A time of 2.5 prints as 2.50s/it and 0.25 as 4.00it/s; 0 is printed as it is to avoid
    // dividing by zero.
    printf(time > 1.0f ? "\r%s %i/%i - %.2fs/it" : "\r%s %i/%i - %.2fit/s", progress.c_str(), step, steps,
           time > 1.0f || time == 0 ? time : (1.0f / time));
    fflush(stdout);
    if (step == steps) {
        printf("\n");
    }
}
