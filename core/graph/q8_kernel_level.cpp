#include "graph/q8_kernel_level.h"

#include <algorithm>
#include <atomic>

namespace {

int cpu_level() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const int level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
            __builtin_cpu_supports("f16c")) {
            return DN_Q8_LEVEL_AVX512;
        }
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni") && __builtin_cpu_supports("fma") &&
            __builtin_cpu_supports("f16c")) {
            return DN_Q8_LEVEL_AVX_VNNI;
        }
        return DN_Q8_LEVEL_PLAIN;
    }();
    return level;
#else
    return DN_Q8_LEVEL_PLAIN;
#endif
}

std::atomic<int> g_level_cap{DN_Q8_LEVEL_AVX512};

}  // namespace

bool dn_q8_kernel_available() {
    return cpu_level() > DN_Q8_LEVEL_PLAIN;
}

int dn_q8_kernel_level() {
    return cpu_level();
}

int dn_q8_set_kernel_cap(int cap) {
    return g_level_cap.exchange(cap);
}

int dn_q8_run_level() {
    return std::min(cpu_level(), g_level_cap.load(std::memory_order_relaxed));
}
