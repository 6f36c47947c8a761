// Pieces the project's CPU kernels (graph/direct_conv.h, graph/q8_matmul.h) share: the CPU
// check, the cap on the kernel level that tests and benches lower, a node's operation, lane masks.
#pragma once

#include "ggml.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

// Whether this CPU runs AVX-512 F code (checked once, at run time).
inline bool dn_cpu_avx512f() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return yes;
#else
    return false;
#endif
}

// The level a kernel runs at: 1 with AVX-512, 0 without (the caller's other route), never above
// the cap.
class DnKernelLevel {
public:
    int level() const { return std::min(dn_cpu_avx512f() ? 1 : 0, cap_.load(std::memory_order_relaxed)); }
    int set_cap(int cap) { return cap_.exchange(cap); }

private:
    std::atomic<int> cap_{1};
};

// Whether graph node `node` is a custom operation running `fun` (ggml keeps the function first in
// its parameters).
inline bool dn_node_runs(const ggml_tensor* node, ggml_custom_op_t fun) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) {
        return false;
    }
    ggml_custom_op_t f = nullptr;
    std::memcpy(&f, node->op_params, sizeof(f));
    return f == fun;
}

// Lanes [0, n) of a 16-lane mask.
inline uint16_t dn_first_lanes(int64_t n) {
    return n >= 16 ? (uint16_t)0xffff : n <= 0 ? (uint16_t)0 : (uint16_t)((1u << n) - 1u);
}
