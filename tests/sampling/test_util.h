// Small helpers shared by the sampling tests: a host work context and a log
// recorder.
#pragma once

#include "denoro.h"
#include "ggml.h"
#include "support/log_recorder.h"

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

// Records every log line while alive, from a cleared last error.
struct LogRecorder : dn_test::LogRecorder {
    LogRecorder() { dn_clear_last_error(); }
};
