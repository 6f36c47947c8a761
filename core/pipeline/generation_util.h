// Request checks, work-memory sizes and host helpers shared by the
// generation entry points (txt2img, img2img, img2vid).
#pragma once

#include "pipeline/denoro_context.h"

#include <cstddef>
#include <cstdint>

namespace dn_gen {

// The context of a handle; NULL (ERROR line naming `fn`) for a NULL handle.
DenoroGGML* context_of(dn_ctx_t* ctx, const char* fn);

// Image sides must be multiples of this (8 pixels per latent pixel times the
// network's own latent multiple).
int size_multiple(DenoroGGML* dn);
// Positive, multiples of size_multiple, and pixel buffers of width x height x
// 3 bytes x frames (and their float tensors) within 32-bit sizes.
bool check_size(DenoroGGML* dn, int width, int height, int64_t frames);
bool check_method(int method);
bool check_rgb_image(const dn_image_t& image, int width, int height, const char* what);
// A control image needs a context with a ControlNet, three channels and the request's size.
bool check_control_image(DenoroGGML* dn, const dn_image_t& control, int width, int height);
// clip_skip above the text encoder's layer count is refused; 0 or below
// keeps the family's default.
bool check_clip_skip(DenoroGGML* dn, int clip_skip);
int latent_channels(DenoroGGML* dn);

// Saturating byte arithmetic for work-memory sizes.
uint64_t sat_add(uint64_t a, uint64_t b);
uint64_t sat_mul(uint64_t a, uint64_t b);
// One F32 tensor of `elements` in a work context, header and alignment included.
uint64_t tensor_bytes(uint64_t elements);
// The conditioning of a prompt of `prompt_bytes` bytes (`transformer`: the
// 4096-wide text context of the SD3 and Flux conditioners).
uint64_t conditioning_bytes(size_t prompt_bytes, bool transformer = false);
// Everything one sampling run makes for a latent of `latent_elements`.
uint64_t sampling_bytes(uint64_t latent_elements, uint64_t steps);
// False (ERROR line) for a size no work context can have.
bool to_size(uint64_t bytes, size_t* out);

// Frame `frame` of a decoded F32 stack [W, H, 3, N] as a malloc'ed
// interleaved RGB buffer of W x H x 3 bytes (values clamped to 0..1, NaN as
// 0); NULL when out of memory.
uint8_t* image_bytes(const ggml_tensor* img, int64_t frame);
void free_images(dn_image_t* images, int64_t count);

}  // namespace dn_gen

// latent = ((mean + exp(0.5 * clamp(logvar, -30, 20)) * noise) - shift_factor)
// * scale_factor, with the means in the first half of the moments' channels
// and the log-variances in the second half. All host F32; latent and noise
// have the moments' shape with half the channels.
void sample_moments(const ggml_tensor* moments,
                    const ggml_tensor* noise,
                    ggml_tensor* latent,
                    float scale_factor,
                    float shift_factor = 0.0f);
