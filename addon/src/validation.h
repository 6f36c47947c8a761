// Checks of numeric options the library cannot take, made on the JavaScript
// thread so that no bad request reaches native code.
#pragma once

#include <napi.h>

#include <cmath>
#include <string>

#include "ggml.h"
#include "options.h"

namespace validation {

// Latent-diffusion sizes: positive multiples of 8 whose RGB buffers stay far from 32-bit overflow.
constexpr int32_t kMaxSide          = 8192;
constexpr int32_t kMaxSteps         = 10000;
constexpr int32_t kMaxBatch         = 256;
constexpr int32_t kMaxFrames        = 256;
// The most threads one ggml graph is computed with: the library refuses more.
constexpr int32_t kMaxThreads       = GGML_MAX_N_THREADS;
constexpr uint64_t kMaxResultBytes  = (uint64_t)1 << 31;

inline void side(Napi::Env env, const char* name, int32_t value) {
    if (value < 8 || value > kMaxSide || value % 8 != 0) {
        throwError(env, std::string("Invalid ") + name + ": must be a multiple of 8 from 8 to " +
                            std::to_string(kMaxSide));
    }
}

inline void range(Napi::Env env, const char* name, int64_t value, int64_t lo, int64_t hi) {
    if (value < lo || value > hi) {
        throwError(env, std::string("Invalid ") + name + ": must be from " + std::to_string(lo) + " to " +
                            std::to_string(hi));
    }
}

inline void finite(Napi::Env env, const char* name, float value) {
    if (!std::isfinite(value)) {
        throwError(env, std::string("Invalid ") + name + ": must be a finite number");
    }
}

inline void resultBytes(Napi::Env env, int32_t width, int32_t height, int32_t count) {
    if ((uint64_t)width * (uint64_t)height * 3u * (uint64_t)count >= kMaxResultBytes) {
        throwError(env, "Invalid size: the result would exceed 2 GiB");
    }
}

}  // namespace validation
