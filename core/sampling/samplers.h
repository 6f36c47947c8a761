// The ten samplers: each walks a sigma list from its highest value down,
// calling a denoise step once or twice per step, and updates the working
// latent in place with per-element host arithmetic.
#pragma once

#include "denoro.h"
#include "ggml.h"
#include "graph/rng.h"
#include "sampling/denoiser.h"

#include <functional>
#include <memory>
#include <vector>

// Estimates the clean latent of x at noise level sigma. `step` is the signed
// step number (1-based; negative or zero means "do not report progress").
// Every call may return the same tensor, overwritten; null means failure.
using denoise_cb_t = std::function<ggml_tensor*(ggml_tensor* x, float sigma, int step)>;

// Display name of a sampler ("Euler A", ...), null for an unknown value.
const char* sample_method_name(int method);

// Runs `method` (a sample_method_t value, checked) over `sigmas` (n + 1 values, n steps) on x in place and returns
// x. Scratch tensors are made in `work_ctx` (an allocating host context), noise
// is drawn from `rng` (needed by Euler A, DPM++ (2s) and LCM). Returns null,
// with an ERROR line, for an unknown method, an empty or unusable sigma list,
// a work context without room, or a failed denoise step.
// `flow` marks a flow-matching model (x = (1 - sigma) x0 + sigma noise): the
// ancestral samplers (Euler A, DPM++ (2s), LCM) then add their noise so that
// the latent stays on that path; eps/v models keep the variance-exploding form.
ggml_tensor* sample_k_diffusion(int method,
                                denoise_cb_t denoise,
                                ggml_context* work_ctx,
                                ggml_tensor* x,
                                const std::vector<float>& sigmas,
                                std::shared_ptr<RNG> rng,
                                bool flow = false);

// A whole sampling run: x = a copy of init_latent (made in work_ctx) with the
// noise mixed in at sigmas[0] by the denoiser (`noise` is scaled in place),
// the sampler over x (in the flow form when the denoiser is a flow one), then
// the denoiser's inverse scaling at the last sigma.
// Returns the final latent; null, with an ERROR line, on failure.
ggml_tensor* sample_latent(Denoiser& denoiser,
                           int method,
                           denoise_cb_t denoise,
                           ggml_context* work_ctx,
                           ggml_tensor* init_latent,
                           ggml_tensor* noise,
                           const std::vector<float>& sigmas,
                           std::shared_ptr<RNG> rng);
