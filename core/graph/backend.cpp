#include "graph/backend.h"

#include "ggml-cpu.h"
#include "util/log.h"

#include <cstdio>

#ifdef DN_USE_CUDA
#include "ggml-cuda.h"
#endif

namespace {

// ggml's own lines go to stderr as its default does, but for its debug lines (one per repacked
// weight when a model loads), which would bury everything else.
void ggml_log_without_debug(ggml_log_level level, const char* text, void*) {
    thread_local bool in_debug = false;  // a continued line belongs to the line before
    if (level != GGML_LOG_LEVEL_CONT) {
        in_debug = level == GGML_LOG_LEVEL_DEBUG;
    }
    if (in_debug) {
        return;
    }
    fputs(text, stderr);
    fflush(stderr);
}

}  // namespace

ggml_backend_t dn_init_backend(bool prefer_gpu) {
    ggml_log_set(ggml_log_without_debug, NULL);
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

size_t dn_backend_available_memory(ggml_backend_t backend) {
    if (backend == NULL) {
        return 0;
    }
    if (!dn_backend_is_cpu(backend)) {
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        if (dev == NULL) {
            return 0;
        }
        size_t free_bytes = 0, total_bytes = 0;
        ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
        return free_bytes;
    }
    return dn_available_ram();
}

size_t dn_available_ram() {
    FILE* f = fopen("/proc/meminfo", "r");
    if (f == NULL) {
        return 0;
    }
    char line[256];
    size_t result = 0;
    while (fgets(line, sizeof(line), f) != NULL) {
        unsigned long long kb = 0;
        if (sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            result = (size_t)kb * 1024;
            break;
        }
    }
    fclose(f);
    return result;
}
