// Work contexts, the latent sampled from the autoencoder's moments, and the
// request checks, work-memory sizes and result records shared by the
// generation entry points (txt2img, img2img, img2vid).
#include "pipeline/generation_util.h"
#include "pipeline/model_family.h"

#include "clip/clip_conditioner.h"
#include "mmdit/mmdit.h"
#include "unet/unet.h"
#include "util/log.h"
#include "util/system_info.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Work contexts

ggml_context* dn_new_work_context(size_t bytes) {
    const size_t align = 64;
    if (bytes == 0 || bytes > SIZE_MAX - align) {
        LOG_ERROR("work context of %zu bytes cannot be made", bytes);
        return NULL;
    }
    size_t size = (bytes + align - 1) / align * align;
    void* buf   = aligned_alloc(align, size);
    if (buf == NULL) {
        LOG_ERROR("ggml_init() failed");
        LOG_ERROR("out of memory: a work context of %.2f MB cannot be allocated", size / 1024.0 / 1024.0);
        return NULL;
    }
    ggml_init_params params = {size, buf, false};
    ggml_context* ctx       = ggml_init(params);
    if (ctx == NULL) {
        free(buf);
        LOG_ERROR("ggml_init() failed");
        return NULL;
    }
    return ctx;
}

void sample_moments(const ggml_tensor* moments,
                    const ggml_tensor* noise,
                    ggml_tensor* latent,
                    float scale_factor,
                    float shift_factor) {
    const int64_t W = latent->ne[0], H = latent->ne[1], C = latent->ne[2], N = latent->ne[3];
    const float* m  = (const float*)moments->data;
    const float* n  = (const float*)noise->data;
    float* out      = (float*)latent->data;
    for (int64_t b = 0; b < N; b++) {
        for (int64_t c = 0; c < C; c++) {
            for (int64_t y = 0; y < H; y++) {
                for (int64_t x = 0; x < W; x++) {
                    const int64_t plane  = W * H;
                    const int64_t mean_i = ((b * 2 * C + c) * H + y) * W + x;
                    const int64_t var_i  = mean_i + C * plane;
                    const int64_t out_i  = ((b * C + c) * H + y) * W + x;
                    float mean           = m[mean_i];
                    float logvar         = m[var_i];
                    if (logvar > 20.0f) {
                        logvar = 20.0f;
                    } else if (!(logvar > -30.0f)) {
                        logvar = -30.0f;
                    }
                    float stddev = std::exp(0.5f * logvar);
                    float z      = mean + stddev * n[out_i];
                    if (shift_factor != 0.0f) {
                        z = z - shift_factor;
                    }
                    out[out_i] = z * scale_factor;
                }
            }
        }
    }
}

void dn_free_work_context(ggml_context* work_ctx) {
    if (work_ctx == NULL) {
        return;
    }
    void* buf = ggml_get_mem_buffer(work_ctx);
    ggml_free(work_ctx);
    free(buf);
    // The request is over (its compute buffers went before): return what it freed.
    dn_release_free_heap();
}

// ---------------------------------------------------------------------------
// Request checks and sizes shared by the entry points

namespace dn_gen {

DenoroGGML* context_of(dn_ctx_t* ctx, const char* fn) {
    if (ctx == NULL || ctx->dn == NULL) {
        LOG_ERROR("%s: no context (NULL handle)", fn);
        return NULL;
    }
    return ctx->dn;
}

int size_multiple(DenoroGGML* dn) {
    const int family_mult = dn_family(dn->version).size_multiple;
    if (family_mult != 0) {
        return family_mult;
    }
    UNetModel* unet = dynamic_cast<UNetModel*>(dn->diffusion_model.get());
    int latent_mult = unet != NULL ? unet->runner.unet.size_multiple() : 1;
    return 8 * latent_mult;
}

bool check_size(DenoroGGML* dn, int width, int height, int64_t frames) {
    const int mult = size_multiple(dn);
    if (width <= 0 || height <= 0) {
        LOG_ERROR("Invalid size %dx%d: width and height must be positive", width, height);
        return false;
    }
    if (width % mult != 0 || height % mult != 0) {
        LOG_ERROR("Invalid size %dx%d: width and height must be multiples of %d for this model", width, height, mult);
        return false;
    }
    // The transformer's position grid bounds the latent: refused before any work.
    MMDiTModel* mmdit = dynamic_cast<MMDiTModel*>(dn->diffusion_model.get());
    int64_t w, h, left, top;
    if (mmdit != NULL && !mmdit->runner.mmdit.patch_grid(width / 8, height / 8, &w, &h, &left, &top)) {
        const MMDiTConfig& c = mmdit->runner.mmdit.cfg;
        LOG_ERROR("Invalid size %dx%d: image sides of at most %lld pixels fit this model", width, height,
                  (long long)(c.pos_embed_max_size * c.patch_size * 8));
        return false;
    }
    // Pixel buffers of width x height x 3 bytes (and their float tensors) must
    // stay within 32-bit sizes.
    const int64_t samples = (int64_t)width * height * 3;
    if (samples > INT32_MAX / 4 || samples * (frames < 1 ? 1 : frames) > INT32_MAX / 4) {
        LOG_ERROR("Invalid size %dx%d: too large", width, height);
        return false;
    }
    return true;
}

bool check_method(int method) {
    if ((unsigned)method >= (unsigned)SAMPLE_METHOD_COUNT) {
        LOG_ERROR("Attempting to sample with nonexisting sample method %i", method);
        return false;
    }
    return true;
}

bool check_rgb_image(const dn_image_t& image, int width, int height, const char* what) {
    if (image.data == NULL) {
        LOG_ERROR("%s has no pixel data", what);
        return false;
    }
    if (image.channel != 3) {
        LOG_ERROR("%s must have 3 channels (RGB), got %u", what, image.channel);
        return false;
    }
    if (image.width != (uint32_t)width || image.height != (uint32_t)height) {
        LOG_ERROR("%s is %ux%u, the request is %dx%d", what, image.width, image.height, width, height);
        return false;
    }
    return true;
}

bool check_control_image(DenoroGGML* dn, const dn_image_t& control, int width, int height) {
    if (dn->control_net == NULL) {
        LOG_ERROR("a control image was given, but the context has no ControlNet (give a ControlNet file when "
                  "creating it)");
        return false;
    }
    return check_rgb_image(control, width, height, "the control image");
}

bool check_clip_skip(DenoroGGML* dn, int clip_skip) {
    if (clip_skip <= 0) {
        return true;  // the model family's default
    }
    FrozenCLIPEmbedderWithCustomWords* clip = dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(
        dn->cond_stage_model.get());
    if (clip == NULL || !clip->text_model) {
        return true;
    }
    int layers = clip->text_model->model.num_hidden_layers;
    if (clip->text_model2 && clip->text_model2->model.num_hidden_layers < layers) {
        layers = clip->text_model2->model.num_hidden_layers;
    }
    if (clip_skip > layers) {
        LOG_ERROR("clip_skip %d is larger than the text encoder's %d layers", clip_skip, layers);
        return false;
    }
    return true;
}

int latent_channels(DenoroGGML* dn) {
    if (dn->first_stage_model) {
        return dn->first_stage_model->ae.latent_channels();
    }
    return 4;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
    return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

uint64_t tensor_bytes(uint64_t elements) {
    return sat_add(sat_add(sat_mul(elements, sizeof(float)), ggml_tensor_overhead()), 2 * GGML_MEM_ALIGN);
}

uint64_t conditioning_bytes(size_t prompt_bytes, bool transformer) {
    // At most one token per byte of text, in chunks of 77; a 2048-wide context
    // covers every UNet family, plus the vector condition.
    uint64_t chunks = prompt_bytes / 75 + 2;
    if (transformer) {
        // A 4096-wide context of two 77-row halves per chunk (CLIP and T5),
        // and per chunk the encoder outputs and id tensors made on the way.
        return sat_add(sat_mul(chunks, sat_add(tensor_bytes(4096 * 154), 8ull << 20)), tensor_bytes(4096));
    }
    return sat_add(tensor_bytes(sat_mul(chunks * 77, 2048)), tensor_bytes(4096));
}

uint64_t sampling_bytes(uint64_t latent_elements, uint64_t steps) {
    // Working latent, noise, derivative, second latent, previous denoised,
    // scaled input, both network outputs, denoised, the copy of the starting
    // latent; one more derivative per step for the multistep samplers; the
    // per-call vectors of the denoise step.
    return sat_add(sat_mul(sat_add(12, steps), tensor_bytes(latent_elements)), sat_mul(8, tensor_bytes(64)));
}

bool to_size(uint64_t bytes, size_t* out) {
    const uint64_t limit = (uint64_t)1 << 40;
    if (bytes >= limit || bytes > SIZE_MAX) {
        LOG_ERROR("the request needs more work memory than can be had (%.0f MB)", bytes / 1024.0 / 1024.0);
        return false;
    }
    *out = (size_t)bytes;
    return true;
}

uint8_t* image_bytes(const ggml_tensor* img, int64_t frame) {
    // One frame [W, H, 3] of a decoded stack.
    const int64_t w = img->ne[0], h = img->ne[1];
    uint8_t* out    = (uint8_t*)malloc((size_t)(w * h * 3));
    if (out == NULL) {
        return NULL;
    }
    const float* src = (const float*)img->data + (size_t)(frame * w * h * 3);
    for (int64_t y = 0; y < h; y++) {
        for (int64_t x = 0; x < w; x++) {
            for (int64_t c = 0; c < 3; c++) {
                float v = src[(c * h + y) * w + x];
                v       = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
                if (v != v) {
                    v = 0.0f;
                }
                out[(y * w + x) * 3 + c] = (uint8_t)(v * 255.0f);
            }
        }
    }
    return out;
}

void free_images(dn_image_t* images, int64_t count) {
    if (images == NULL) {
        return;
    }
    for (int64_t i = 0; i < count; i++) {
        free(images[i].data);
    }
    free(images);
}

}  // namespace dn_gen
