// Choosing the compute backend: CUDA device 0 when built with CUDA and asked
// for, the CPU otherwise.
#pragma once

#include "ggml-backend.h"

// Never NULL unless even the CPU backend cannot be created (then logs an ERROR).
ggml_backend_t dn_init_backend(bool prefer_gpu);

// True for a CPU backend, false for a device backend or NULL.
bool dn_backend_is_cpu(ggml_backend_t backend);
