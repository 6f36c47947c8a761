#include "graph/build_target.h"

#include "graph/backend.h"

GraphBuildTarget& dn_graph_target() {
    thread_local GraphBuildTarget target;
    return target;
}

GraphBackendScope::GraphBackendScope(ggml_backend_t backend) : saved(dn_graph_target()) {
    dn_graph_target().cpu     = backend == nullptr || dn_backend_is_cpu(backend);
    dn_graph_target().backend = backend;
}

GraphBackendScope::GraphBackendScope(bool cpu) : saved(dn_graph_target()) {
    dn_graph_target().cpu     = cpu;
    dn_graph_target().backend = nullptr;
}
