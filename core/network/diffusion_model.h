// The interface through which the generation pipeline drives a denoising
// network, whichever family it belongs to (UNet, MMDiT, Flux).
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The inputs of one forward pass. Every family reads the latent, the
// timesteps and the text context; the others are read by the families that
// take them and must be left empty for the rest.
struct DiffusionInputs {
    ggml_tensor* x         = NULL;  // the noisy latent
    ggml_tensor* timesteps = NULL;
    ggml_tensor* context   = NULL;  // cross-attention context (text tokens)
    ggml_tensor* concat    = NULL;  // joined to the latent along the channels (SVD; UNet families)
    ggml_tensor* vector    = NULL;  // the pooled vector condition (SDXL, SVD, SD3, Flux)
    ggml_tensor* guidance  = NULL;  // the distilled guidance value (Flux Dev)
    int frame_count        = -1;    // frames of a video latent (SVD); -1 for images
    // ControlNet residuals, added to the UNet's skips and middle block scaled by
    // `control_strength` (UNet families).
    std::vector<ggml_tensor*> controls;
    float control_strength = 0.0f;
};

struct DiffusionModel {
    // One forward pass. Returns false (with an ERROR log line) when the inputs do not fit the
    // network or the graph cannot be computed; the output is then left unwritten.
    virtual bool compute(int n_threads, const DiffusionInputs& in, ggml_tensor** output, ggml_context* output_ctx) = 0;
    // False (with an ERROR log line) when the parameter buffer cannot be allocated.
    virtual bool alloc_params_buffer()                                           = 0;
    virtual void free_params_buffer()                                            = 0;
    virtual void free_compute_buffer()                                           = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual size_t get_params_buffer_size()                                      = 0;
    virtual int64_t get_adm_in_channels()                                        = 0;

    virtual ~DiffusionModel() = default;
};
