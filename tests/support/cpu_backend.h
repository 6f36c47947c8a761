// The CPU backend of the suites: owned by a scope, or one for the whole test
// process.
#pragma once

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace dn_test {

// A CPU backend freed with its holder.
struct CpuBackend {
    ggml_backend_t backend = ggml_backend_cpu_init();

    CpuBackend() = default;
    ~CpuBackend() { ggml_backend_free(backend); }
    CpuBackend(const CpuBackend&)            = delete;
    CpuBackend& operator=(const CpuBackend&) = delete;
    operator ggml_backend_t() const { return backend; }
};

// One CPU backend for the whole process, made on first use and kept to the
// end (networks held by static fixtures use it until then).
inline ggml_backend_t cpu_backend() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

}  // namespace dn_test
