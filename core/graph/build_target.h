// Where the graph being built will run, read by every graph builder that has a faster CPU route
// than ggml's plain operations (the attention kernel, the row-split im2col and tap products of
// the convolutions, the fused norms and channel operations). The runner sets the backend kind
// from its own backend around each build, so a part kept on the CPU in a device build takes the
// CPU routes and a part on a device never meets a CPU-only operation. Graphs built outside a
// runner's compute are taken to run on the CPU.
#pragma once

#include "ggml-backend.h"

struct GraphBuildTarget {
    bool cpu = true;            // the graph runs on a CPU backend
    bool fused_cpu_ops = true;  // the project's CPU operations may replace chains of ggml's
    // The backend the graph runs on, when the builder knows it (NULL: the CPU).
    ggml_backend_t backend = nullptr;
};

// The target of the graphs built on this thread.
GraphBuildTarget& dn_graph_target();

// Whether a builder may take the project's own CPU operations: a CPU graph with them allowed.
inline bool dn_cpu_ops() {
    const GraphBuildTarget& t = dn_graph_target();
    return t.cpu && t.fused_cpu_ops;
}

// While it lives, graphs built on this thread are for `backend` (the CPU when NULL); the
// choice to allow the project's CPU operations is kept.
struct GraphBackendScope {
    GraphBuildTarget saved;
    explicit GraphBackendScope(ggml_backend_t backend);
    // For builders that only know the kind of backend (tests of the device routes).
    explicit GraphBackendScope(bool cpu);
    ~GraphBackendScope() { dn_graph_target() = saved; }
};

// While it lives, graphs built on this thread use (on) or avoid (off) the project's CPU
// operations: benchmarks and tests compare the two against each other.
struct FusedCpuOpsScope {
    bool saved;
    explicit FusedCpuOpsScope(bool on) : saved(dn_graph_target().fused_cpu_ops) { dn_graph_target().fused_cpu_ops = on; }
    ~FusedCpuOpsScope() { dn_graph_target().fused_cpu_ops = saved; }
};
