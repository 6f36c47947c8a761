// The interface through which the generation pipeline drives a denoising network.
#pragma once

#include "graph/ggml_extend.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct DiffusionModel {
    // One forward pass. Returns false (with an ERROR log line) when the inputs do not fit the
    // network or the graph cannot be computed; the output is then left unwritten.
    virtual bool compute(int n_threads,
                         ggml_tensor* x,
                         ggml_tensor* timesteps,
                         ggml_tensor* context,
                         ggml_tensor* concat,
                         ggml_tensor* vector,
                         ggml_tensor* guidance,
                         int frame_count,
                         std::vector<ggml_tensor*> controls,
                         float control_strength,
                         ggml_tensor** output,
                         ggml_context* output_ctx)                         = 0;
    // False (with an ERROR log line) when the parameter buffer cannot be allocated.
    virtual bool alloc_params_buffer()                                     = 0;
    virtual void free_params_buffer()                                      = 0;
    virtual void free_compute_buffer()                                     = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual size_t get_params_buffer_size()                                = 0;
    virtual int64_t get_adm_in_channels()                                  = 0;

    virtual ~DiffusionModel() = default;
};
