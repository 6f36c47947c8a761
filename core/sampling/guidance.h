// The host side of one denoise step: scaling the latent for the network,
// classifier-free guidance (with a per-frame scale for video) and turning the
// network output into a denoised latent with the denoiser's scalings. The
// network runs themselves are supplied by the caller.
#pragma once

#include "ggml.h"
#include "sampling/denoiser.h"
#include "sampling/samplers.h"

#include <cstdint>
#include <functional>
#include <memory>

// Guidance runs when cfg_scale is not 1 (NaN counts as not 1) and the
// unconditional conditioning has a cross-attention context.
bool guidance_enabled(float cfg_scale, bool uncond_has_context);

// The guidance scale of frame `frame` of `frames`: a linear ramp from min_cfg
// at the first frame to cfg_scale at the last; cfg_scale for a single frame.
float frame_guidance_scale(float min_cfg, float cfg_scale, int64_t frame, int64_t frames);

// denoised[i] = x[i] * c_skip + m[i] * c_out, where m = cond_out without an
// unconditional output, else m = U + (C - U) * scale, the scale being cfg_scale
// or, for several frames (fourth dimension) and min_cfg != cfg_scale, the
// frame's scale. All tensors host F32 with equal element counts; false (ERROR
// line) otherwise.
bool mix_guidance(ggml_tensor* denoised,
                  const ggml_tensor* x,
                  const ggml_tensor* cond_out,
                  const ggml_tensor* uncond_out,
                  float min_cfg,
                  float cfg_scale,
                  float c_skip,
                  float c_out);

struct DenoiseStepParams {
    std::shared_ptr<Denoiser> denoiser;
    int steps       = 0;  // the step count reported with progress
    float min_cfg   = 1.0f;
    float cfg_scale = 1.0f;
    bool has_uncond = false;  // the unconditional conditioning has a cross-attention context
    float guidance  = 0.0f;   // distilled-guidance value handed to the network (Flux)
};

// What one network run gets. The tensors belong to the step and are rewritten
// at every call.
struct NetworkInputs {
    ggml_tensor* x         = nullptr;  // the latent scaled by c_in
    ggml_tensor* timesteps = nullptr;  // F32 [frames], every element t
    ggml_tensor* guidance  = nullptr;  // F32 [frames], every element the guidance value
    float t                = 0.0f;
    int step               = 0;  // the sampler's signed step number
    bool unconditional     = false;
};

// One network run: its output for `in` goes into `out` (shaped like the
// latent). False when the run failed.
using network_fn_t = std::function<bool(const NetworkInputs& in, ggml_tensor* out)>;

class DenoiseStep {
public:
    // Makes the step's tensors in `work_ctx`, shaped like `latent`: the scaled
    // input, the conditional output, the unconditional output (only when
    // guidance runs) and the denoised latent, and the timestep and guidance
    // vectors of one value per frame (the latent's fourth dimension). False
    // (ERROR line) on bad input.
    bool init(ggml_context* work_ctx, const ggml_tensor* latent, DenoiseStepParams params, network_fn_t network);

    // Reports progress, runs the network once (twice with guidance), mixes and
    // returns `denoised`, the same tensor at every call; null on failure.
    ggml_tensor* operator()(ggml_tensor* x, float sigma, int step);

    // A sampler callback bound to this step (which must outlive it).
    denoise_cb_t callback();

    bool guided() const { return guided_; }

    ggml_tensor* scaled_input = nullptr;
    ggml_tensor* cond_out     = nullptr;
    ggml_tensor* uncond_out   = nullptr;
    ggml_tensor* denoised     = nullptr;
    ggml_tensor* timesteps    = nullptr;
    ggml_tensor* guidance     = nullptr;

private:
    DenoiseStepParams params_;
    network_fn_t network_;
    bool guided_ = false;
};
