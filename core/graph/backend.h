// Choosing the compute backend: CUDA device 0 when built with CUDA and asked
// for, the CPU otherwise.
#pragma once

#include "ggml-backend.h"

#include <cstddef>

// Never NULL unless even the CPU backend cannot be created (then logs an ERROR).
ggml_backend_t dn_init_backend(bool prefer_gpu);

// True for a CPU backend, false for a device backend or NULL.
bool dn_backend_is_cpu(ggml_backend_t backend);

// The RAM the machine can still give (the MemAvailable line of
// /proc/meminfo); 0 when unknown.
size_t dn_available_ram();

// Memory the backend can still give: the available RAM for the CPU, the free
// device memory otherwise; 0 when unknown.
size_t dn_backend_available_memory(ggml_backend_t backend);
