// Small helpers shared by the sampling tests: a host work context and a log
// recorder.
#pragma once

#include "denoro.h"
#include "ggml.h"

#include <string>
#include <utility>
#include <vector>

struct WorkContext {
    ggml_context* ctx = nullptr;
    explicit WorkContext(size_t bytes = 16u << 20, bool no_alloc = false) {
        ggml_init_params params = {bytes, nullptr, no_alloc};
        ctx                     = ggml_init(params);
    }
    ~WorkContext() { ggml_free(ctx); }
    WorkContext(const WorkContext&)            = delete;
    WorkContext& operator=(const WorkContext&) = delete;

    ggml_tensor* tensor(int64_t w, int64_t h = 1, int64_t c = 1, int64_t n = 1) {
        return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w, h, c, n);
    }
    ggml_tensor* tensor(const std::vector<float>& values, int64_t w, int64_t h = 1, int64_t c = 1, int64_t n = 1) {
        ggml_tensor* t = tensor(w, h, c, n);
        float* d       = static_cast<float*>(t->data);
        for (size_t i = 0; i < values.size(); i++) {
            d[i] = values[i];
        }
        return t;
    }
};

inline std::vector<float> values_of(const ggml_tensor* t) {
    const float* d = static_cast<const float*>(t->data);
    return std::vector<float>(d, d + ggml_nelements(t));
}

// Records every log line while alive.
struct LogRecorder {
    std::vector<std::pair<dn_log_level_t, std::string>> lines;

    LogRecorder() {
        dn_clear_last_error();
        dn_set_log_callback(
            [](dn_log_level_t level, const char* text, void* data) {
                static_cast<LogRecorder*>(data)->lines.emplace_back(level, text);
            },
            this);
    }
    ~LogRecorder() { dn_set_log_callback(nullptr, nullptr); }

    bool has(dn_log_level_t level, const std::string& part) const {
        for (const auto& l : lines) {
            if (l.first == level && l.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    int count(dn_log_level_t level) const {
        int n = 0;
        for (const auto& l : lines) {
            n += l.first == level;
        }
        return n;
    }
};
