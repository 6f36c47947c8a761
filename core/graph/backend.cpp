#include "graph/backend.h"

#include "ggml-cpu.h"
#include "util/log.h"

#ifdef DN_USE_CUDA
#include "ggml-cuda.h"
#endif

ggml_backend_t dn_init_backend(bool prefer_gpu) {
    ggml_backend_t backend = NULL;
#ifdef DN_USE_CUDA
    if (prefer_gpu) {
        backend = ggml_backend_cuda_init(0);
        if (backend != NULL) {
            LOG_INFO("Using CUDA backend");
            return backend;
        }
        LOG_WARN("CUDA device 0 is not available, falling back to the CPU");
    }
#else
    (void)prefer_gpu;
#endif
    backend = ggml_backend_cpu_init();
    if (backend == NULL) {
        LOG_ERROR("failed to create the CPU backend");
        return NULL;
    }
    LOG_INFO("Using CPU backend");
    return backend;
}

bool dn_backend_is_cpu(ggml_backend_t backend) {
    return backend != NULL && ggml_backend_is_cpu(backend);
}
