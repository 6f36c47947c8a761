// Whether graphs built on this thread may use the project's fused CPU operations (the
// attention kernel of graph/cpu_attention.h and the like) in place of chains of ggml operations.
// On by default; graph builders still take ggml's own operations on a device build. Benchmarks
// and tests turn it off to compare against the plain ggml graph.
#pragma once

inline bool& dn_fused_cpu_ops() {
    thread_local bool on = true;
    return on;
}

struct FusedCpuOpsScope {
    bool saved;
    explicit FusedCpuOpsScope(bool on) : saved(dn_fused_cpu_ops()) { dn_fused_cpu_ops() = on; }
    ~FusedCpuOpsScope() { dn_fused_cpu_ops() = saved; }
};
