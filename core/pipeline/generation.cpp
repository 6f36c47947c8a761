// Text-to-image and image-to-image: request checks, the work context, the
// starting latent, and batch generation (LoRA merging, conditioning, one
// sampling run per image, decoding, result records).
#include "pipeline/denoro_context.h"
#include "pipeline/generation_util.h"
#include "pipeline/lora.h"
#include "pipeline/model_family.h"
#include "pipeline/family_defaults.h"

#include "clip/clip_conditioner.h"
#include "mmdit/mmdit.h"
#include "photomaker/id_images.h"
#include "sampling/samplers.h"
#include "unet/unet.h"
#include "util/log.h"
#include "util/system_info.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

// ---------------------------------------------------------------------------
// Work contexts

ggml_context* dn_new_work_context(size_t bytes) {
    const size_t align = 64;
    // Refuses zero, and sizes so close to SIZE_MAX that rounding up to the alignment would wrap
    // around to a tiny number.
    if (bytes == 0 || bytes > SIZE_MAX - align) {
        LOG_ERROR("work context of %zu bytes cannot be made", bytes);
        return NULL;
    }
    // aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded
    // up: 100 bytes become 163 / 64 * 64 = 128.
    size_t size = (bytes + align - 1) / align * align;
    void* buf   = aligned_alloc(align, size);
    if (buf == NULL) {
        LOG_ERROR("ggml_init() failed");
        LOG_ERROR("out of memory: a work context of %.2f MB cannot be allocated", size / 1024.0 / 1024.0);
        return NULL;
    }
    // The false is no_alloc: tensor data is placed in the pool next to the headers, which is why
    // callers must size the pool for both. Because the buffer is supplied from here, ggml_free
    // will not release it; dn_free_work_context does.
    ggml_init_params params = {size, buf, false};
    ggml_context* ctx       = ggml_init(params);
    if (ctx == NULL) {
        // Without a context nothing else refers to the buffer, so it is released here.
        free(buf);
        LOG_ERROR("ggml_init() failed");
        return NULL;
    }
    return ctx;
}

// Draws a latent from the encoder's output, z = mean + stddev * noise, then applies the shift and
// scale that the denoiser works with. moments is [W, H, 2C, N], with C channels of means followed
// by C of log variances; noise and latent are [W, H, C, N]. The shapes are not checked here, so
// the caller must make them agree.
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
                    // With W = H = 2 and C = 4, the sample b=0, c=1, y=0, x=1 has its mean at 5,
                    // its log variance 16 further on at 21, and its output at 5. The second batch
                    // entry starts at 32 in moments but at 16 in latent, because moments has twice
                    // the channels.
                    const int64_t mean_i = ((b * 2 * C + c) * H + y) * W + x;
                    const int64_t var_i  = mean_i + C * plane;
                    const int64_t out_i  = ((b * C + c) * H + y) * W + x;
                    float mean           = m[mean_i];
                    float logvar         = m[var_i];
                    // Limits the log variance to -30..20, so that the exponential neither
                    // overflows nor vanishes. The lower test is written as a negation so that a
                    // NaN, which fails every comparison, also ends up at -30.
                    if (logvar > 20.0f) {
                        logvar = 20.0f;
                    } else if (!(logvar > -30.0f)) {
                        logvar = -30.0f;
                    }
                    // Half the log variance gives the standard deviation rather than the variance:
                    // 0 gives 1, and 2 gives about 2.72.
                    float stddev = std::exp(0.5f * logvar);
                    float z      = mean + stddev * n[out_i];
                    if (shift_factor != 0.0f) {
                        // Shift before scale: compute_first_stage divides and then adds when it
                        // decodes, so the two must stay mirror images.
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

// Turns the public handle into the inner object. fn is the entry point's name, so that the ERROR
// line tells which call was made without a context.
DenoroGGML* context_of(dn_ctx_t* ctx, const char* fn) {
    if (ctx == NULL || ctx->dn == NULL) {
        LOG_ERROR("%s: no context (NULL handle)", fn);
        return NULL;
    }
    return ctx->dn;
}

// The pixel step that image sides must keep to. A latent sample covers 8 pixels, and a UNet may
// need latent sides divisible by its own factor: a factor of 8 gives 64 pixels. Other denoisers
// give 8 here, and their further limits are tested in check_size.
int size_multiple(DenoroGGML* dn) {
    UNetModel* unet = dynamic_cast<UNetModel*>(dn->diffusion_model.get());
    int latent_mult = unet != NULL ? unet->runner.unet.size_multiple() : 1;
    return 8 * latent_mult;
}

// Tests run from cheap to model-specific and stop at the first failure, so one ERROR line is
// written. The positive test must come first: 0 and some negative numbers would pass the remainder
// test.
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
    // patch_grid fills these, but just its yes or no matters here.
    int64_t w, h, left, top;
    if (mmdit != NULL && !mmdit->runner.mmdit.patch_grid(width / 8, height / 8, &w, &h, &left, &top)) {
        // The limit in the message goes from patches to latent samples to pixels: a grid of 192
        // with patches of 2 allows 192 * 2 * 8 = 3072 pixels per side.
        const MMDiTConfig& c = mmdit->runner.mmdit.cfg;
        LOG_ERROR("Invalid size %dx%d: image sides of at most %lld pixels fit this model", width, height,
                  (long long)(c.pos_embed_max_size * c.patch_size * 8));
        return false;
    }
    // Pixel buffers of width x height x 3 bytes (and their float tensors) must
    // stay within 32-bit sizes.
    const int64_t samples = (int64_t)width * height * 3;
    // The bound is 536870911 samples, which as 4-byte floats stays below 2 GiB. A 1024x1024 frame
    // has 3145728 samples, so up to 170 such frames fit. A frame count below 1 counts as one
    // frame.
    if (samples > INT32_MAX / 4 || samples * (frames < 1 ? 1 : frames) > INT32_MAX / 4) {
        LOG_ERROR("Invalid size %dx%d: too large", width, height);
        return false;
    }
    return true;
}

bool check_method(int method) {
    // The cast turns a negative number into a huge one, so a single comparison refuses both ends:
    // -1 becomes 4294967295.
    if ((unsigned)method >= (unsigned)SAMPLE_METHOD_COUNT) {
        LOG_ERROR("Attempting to sample with nonexisting sample method %i", method);
        return false;
    }
    return true;
}

// The image must match the request exactly, as nothing here resizes it. width and height have to
// be positive already, since the casts would turn a negative side into a large unsigned number;
// check_image_request runs check_size first for that reason.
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

// The missing ControlNet is reported before the image itself is looked at, because no image could
// be used without one.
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
    // Other conditioners, or one without its first encoder, offer no layer count to compare with,
    // so the value is let through.
    if (clip == NULL || !clip->text_model) {
        return true;
    }
    int layers = clip->text_model->model.num_hidden_layers;
    // With two encoders one clip_skip serves both, so the shallower one sets the limit: with 12
    // and 32 layers, 12 is accepted and 13 refused.
    if (clip->text_model2 && clip->text_model2->model.num_hidden_layers < layers) {
        layers = clip->text_model2->model.num_hidden_layers;
    }
    if (clip_skip > layers) {
        LOG_ERROR("clip_skip %d is larger than the text encoder's %d layers", clip_skip, layers);
        return false;
    }
    return true;
}

// The VAE tells its own channel count; without one, as when a tiny autoencoder stands alone, 4 is
// used. The work size, the noise and the starting latent take their channel count from here, so
// they agree.
int latent_channels(DenoroGGML* dn) {
    if (dn->first_stage_model) {
        return dn->first_stage_model->ae.latent_channels();
    }
    return 4;
}

// The sum is tested by subtraction before it is made, so it cannot wrap. An overflow sticks at
// UINT64_MAX through the following sat_add calls, and to_size then refuses the total.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The b != 0 test also guards the division. A product too large for 64 bits becomes UINT64_MAX,
// for the same reason as in sat_add.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

// What one F32 tensor takes from a work context: its samples, its header, and two alignment units
// of slack for padding. 16384 elements are 65536 bytes plus those extras.
uint64_t tensor_bytes(uint64_t elements) {
    return sat_add(sat_add(sat_mul(elements, sizeof(float)), ggml_tensor_overhead()), 2 * GGML_MEM_ALIGN);
}

// An upper estimate from the text length alone, as no tokenizer has run yet. For 200 bytes of
// prompt, 200 / 75 + 2 gives 4 chunks.
uint64_t conditioning_bytes(size_t prompt_bytes, bool transformer) {
    // At most one token per byte of text, in chunks of 77; a 2048-wide context
    // covers every UNet family, plus the vector condition.
    uint64_t chunks = prompt_bytes / 75 + 2;
    if (transformer) {
        // A 4096-wide context of two 77-row halves per chunk (CLIP and T5),
        // and per chunk the encoder outputs and id tensors made on the way.
        return sat_add(sat_mul(chunks, sat_add(tensor_bytes(4096 * 154), 8ull << 20)), tensor_bytes(4096));
    }
    // Four chunks make 4 * 77 = 308 rows of 2048 floats, about 2.5 MB.
    return sat_add(tensor_bytes(sat_mul(chunks * 77, 2048)), tensor_bytes(4096));
}

// A ggml context gives nothing back until it is freed, so the tensors of a whole run are summed,
// not just those alive at once. For 20 steps that is 12 + 20 = 32 latent-sized tensors; at 16384
// elements each they come to about 2 MB. A change that makes the samplers allocate more has to
// raise this count.
uint64_t sampling_bytes(uint64_t latent_elements, uint64_t steps) {
    // Working latent, noise, derivative, second latent, previous denoised,
    // scaled input, both network outputs, denoised, the copy of the starting
    // latent; one more derivative per step for the multistep samplers; the
    // per-call vectors of the denoise step.
    return sat_add(sat_mul(sat_add(12, steps), tensor_bytes(latent_elements)), sat_mul(8, tensor_bytes(64)));
}

// The single exit from the 64-bit sums to a size_t. It refuses totals from 2^40 bytes (1 TiB) up,
// which also catches saturated ones, and leaves *out untouched when it does.
bool to_size(uint64_t bytes, size_t* out) {
    const uint64_t limit = (uint64_t)1 << 40;
    if (bytes >= limit || bytes > SIZE_MAX) {
        LOG_ERROR("the request needs more work memory than can be had (%.0f MB)", bytes / 1024.0 / 1024.0);
        return false;
    }
    *out = (size_t)bytes;
    return true;
}

// Turns planar floats (a full plane per channel) into interleaved RGB bytes. The result comes from
// malloc and belongs to the caller; NULL means that memory ran out.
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
                // In a 4x2 frame, channel 2 of the pixel x=1, y=1 is read from (2 * 2 + 1) * 4 + 1
                // = 21 and written to (1 * 4 + 1) * 3 + 2 = 17.
                float v = src[(c * h + y) * w + x];
                v       = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
                // A NaN slips through the clamp, as both comparisons are false for it, and
                // converting it to an integer type is undefined.
                if (v != v) {
                    v = 0.0f;
                }
                // The conversion cuts off the fraction: 0.5 gives 127, and 255 is reached at 1.0
                // alone.
                out[(y * w + x) * 3 + c] = (uint8_t)(v * 255.0f);
            }
        }
    }
    return out;
}

// Frees the pixel buffers and then the array of records. count may include records that were not
// filled yet, provided their data is NULL, since free(NULL) does nothing.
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

using namespace dn_gen;

// ---------------------------------------------------------------------------
// Batch generation

namespace {

// Carries out the batch in a fixed order: LoRAs, conditioning, sampling of every latent, decoding,
// conversion to bytes. Each stage's weights can thus be dropped once it is done. Tensors are made
// in work_ctx, which this function does not free: an early return of NULL or an exception leaves
// that to generate_image.
dn_image_t* generate_image_impl(DenoroGGML* dn,
                                ggml_context* work_ctx,
                                ggml_tensor* init_latent,
                                std::string prompt,
                                std::string negative_prompt,
                                int clip_skip,
                                float cfg_scale,
                                float guidance,
                                int width,
                                int height,
                                sample_method_t sample_method,
                                const std::vector<float>& sigmas,
                                int64_t seed,
                                int batch_count,
                                const dn_image_t* control_cond,
                                float control_strength,
                                float style_ratio,
                                bool normalize_input,
                                const std::string& input_id_images_path) {
    // A negative seed asks for a random one. It is settled once, so that the images of the batch
    // count up from one base.
    if (seed < 0) {
        seed = dn_random_seed();
    }
    // The PhotoMaker LoRA goes in before any prompt LoRA, so that taking a
    // prompt LoRA out again restores weights that still hold it.
    if (!dn->apply_photomaker_lora()) {
        return NULL;
    }

    // LoRA tags: what the prompt asks for replaces what is merged.
    auto extracted = extract_and_remove_lora(prompt);
    for (const auto& kv : extracted.first) {
        LOG_DEBUG("lora %s:%.2f", kv.first.c_str(), kv.second);
    }
    // From here on the prompt is the text without its LoRA tags, so the text encoder does not see
    // them.
    prompt = extracted.second;
    LOG_DEBUG("prompt after extract and remove lora: \"%s\"", prompt.c_str());
    // Called for an empty list too, because a prompt without tags must also replace what an
    // earlier prompt merged.
    dn->apply_loras(extracted.first);

    // Conditioning. The conditioner keeps the CLIP skip it is given, so the
    // default is passed explicitly.
    if (clip_skip <= 0) {
        clip_skip = dn->default_clip_skip;
    }
    DNCondition id_cond;
    // -1 stands for no merge step, and sample receives it unchanged when PhotoMaker conditioning
    // does not set another.
    int start_merge_step = -1;
    // A schedule has one more value than it has steps, hence the - 1. For img2img this is the
    // shortened schedule, so the step count is that of the run itself and not the one requested.
    if (!dn->photomaker_condition(work_ctx, prompt, clip_skip, width, height, (int)sigmas.size() - 1, style_ratio,
                                  normalize_input, input_id_images_path, &id_cond, &start_merge_step)) {
        return NULL;
    }
    int64_t t0     = ggml_time_ms();
    const int adm  = (int)dn->diffusion_model->get_adm_in_channels();
    DNCondition cond = dn->cond_stage_model->get_learned_condition(work_ctx, dn->n_threads, prompt, clip_skip, width,
                                                                   height, adm, false);
    if (cond.cross_attention_context == NULL) {
        LOG_ERROR("conditioning the prompt failed");
        return NULL;
    }
    DNCondition uncond;
    // Guidance combines the two predictions as uncond + scale * (cond - uncond), which at scale 1
    // is just cond. The negative prompt is then not encoded, and uncond stays empty.
    if (cfg_scale != 1.0f) {
        // SDXL with an empty negative prompt asks the conditioner for zeroed embeddings in place
        // of an encoded empty text.
        bool force_zero_embeddings = dn->version == MODEL_SDXL && negative_prompt.empty();
        uncond = dn->cond_stage_model->get_learned_condition(work_ctx, dn->n_threads, negative_prompt, clip_skip,
                                                             width, height, adm, force_zero_embeddings);
        if (uncond.cross_attention_context == NULL) {
            LOG_ERROR("conditioning the negative prompt failed");
            return NULL;
        }
    }
    int64_t t1 = ggml_time_ms();
    LOG_INFO("get_learned_condition completed, taking %ld ms", (long)(t1 - t0));
    // Both prompts are encoded by now, so the text encoder's weights can go before sampling needs
    // memory. params_released records that this context has given up weights.
    if (dn->free_params_immediately) {
        dn->cond_stage_model->free_params_buffer();
        dn->params_released = true;
    }

    // The control image as the ControlNet's hint, samples in 0..1 (its size was checked with the
    // request).
    ggml_tensor* control_hint = NULL;
    if (control_cond != NULL) {
        control_hint = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 3, 1);
        // The hint lies in work_ctx, so this early return has nothing of its own to free.
        if (!image_to_tensor(control_cond->data, control_hint)) {
            return NULL;
        }
    }

    LOG_INFO("sampling using %s method", sample_method_name((int)sample_method));

    // These must follow the same rules as image_work_size (8 pixels per latent sample, channels
    // from latent_channels), or the reserved memory would not match the tensors made below.
    const int C   = latent_channels(dn);
    const int W   = width / 8;
    const int H   = height / 8;
    std::vector<ggml_tensor*> final_latents;
    // The whole batch is sampled before anything is decoded. The denoiser's weights can then be
    // freed ahead of decoding, at the price of keeping all latents in work_ctx.
    for (int b = 0; b < batch_count; b++) {
        int64_t sampling_start = ggml_time_ms();
        // Seed 42 with three images uses 42, 43 and 44, and seed 44 alone gives the third image's
        // starting noise again.
        int64_t cur_seed       = seed + b;
        LOG_INFO("generating image: %i/%i - seed %ld", b + 1, batch_count, (long)cur_seed);

        // Seeding anew for each image keeps its noise independent of how many random numbers the
        // previous run drew.
        dn->rng->manual_seed((uint64_t)cur_seed);
        ggml_tensor* noise = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, W, H, C, 1);
        if (!fill_tensor_randn(noise, dn->rng)) {
            return NULL;
        }

        if (start_merge_step != -1) {
            LOG_INFO("PHOTOMAKER: start_merge_step: %d", start_merge_step);
        }
        ggml_tensor* x_0 = dn->sample(work_ctx, init_latent, noise, cond, uncond, control_hint, control_strength,
                                      cfg_scale, cfg_scale, guidance, sample_method, sigmas, start_merge_step, id_cond);
        // One failed image ends the batch; latents sampled before it are dropped with the work
        // context.
        if (x_0 == NULL) {
            LOG_ERROR("sampling image %d failed", b + 1);
            return NULL;
        }
        int64_t sampling_end = ggml_time_ms();
        LOG_INFO("sampling completed, taking %.2fs", (sampling_end - sampling_start) * 1.0f / 1000);
        final_latents.push_back(x_0);
    }

    // This has to wait for the last image, since each pass of the loop above runs the denoiser.
    if (dn->free_params_immediately) {
        dn->diffusion_model->free_params_buffer();
    }
    int64_t t3 = ggml_time_ms();
    LOG_INFO("generating %ld latent images completed, taking %.2fs", (long)final_latents.size(),
             (t3 - t1) * 1.0f / 1000);

    LOG_INFO("decoding %zu latents", final_latents.size());
    std::vector<ggml_tensor*> decoded_images;
    for (size_t i = 0; i < final_latents.size(); i++) {
        int64_t t_1       = ggml_time_ms();
        // Decoding through the VAE rescales the latent in place, so each latent is passed exactly
        // once and not used again.
        ggml_tensor* img  = dn->compute_first_stage(work_ctx, final_latents[i], true);
        if (img == NULL) {
            LOG_ERROR("decoding latent %zu failed", i + 1);
            return NULL;
        }
        decoded_images.push_back(img);
        int64_t t_2 = ggml_time_ms();
        LOG_INFO("latent %ld decoded, taking %.2fs", (long)(i + 1), (t_2 - t_1) * 1.0f / 1000);
    }
    int64_t t4 = ggml_time_ms();
    LOG_INFO("decode_first_stage completed, taking %.2fs", (t4 - t3) * 1.0f / 1000);
    // The pointer is tested because a context may run on the tiny autoencoder without a VAE.
    if (dn->free_params_immediately && dn->first_stage_model) {
        dn->first_stage_model->free_params_buffer();  // TAESD keeps its weights
    }

    // The records and their pixels live on the heap, outside work_ctx, because the caller keeps
    // them after that context is freed. calloc sets the data pointers to NULL, which the clean-up
    // below depends on.
    dn_image_t* result_images = (dn_image_t*)calloc((size_t)batch_count, sizeof(dn_image_t));
    if (result_images == NULL) {
        LOG_ERROR("out of memory: the result images cannot be allocated");
        return NULL;
    }
    for (size_t i = 0; i < decoded_images.size(); i++) {
        ggml_tensor* img        = decoded_images[i];
        // The size comes from the decoded tensor, so the record describes the buffer that
        // image_bytes fills from the same shape.
        result_images[i].width  = (uint32_t)img->ne[0];
        result_images[i].height = (uint32_t)img->ne[1];
        result_images[i].channel = 3;
        result_images[i].data    = image_bytes(img, 0);
        if (result_images[i].data == NULL) {
            // Passing the full batch_count is right although later records are unfilled: their
            // data is still NULL.
            free_images(result_images, batch_count);
            LOG_ERROR("out of memory: the result images cannot be allocated");
            return NULL;
        }
    }
    return result_images;
}

}  // namespace

// Takes over work_ctx and frees it whether the batch succeeds, is refused or throws, so the caller
// must not touch the context or init_latent afterwards. The returned array has batch_count records
// on the heap; NULL means failure.
dn_image_t* generate_image(dn_ctx_t* ctx,
                           ggml_context* work_ctx,
                           ggml_tensor* init_latent,
                           std::string prompt,
                           std::string negative_prompt,
                           int clip_skip,
                           float cfg_scale,
                           float guidance,
                           int width,
                           int height,
                           sample_method_t sample_method,
                           const std::vector<float>& sigmas,
                           int64_t seed,
                           int batch_count,
                           const dn_image_t* control_cond,
                           float control_strength,
                           float style_ratio,
                           bool normalize_input,
                           std::string input_id_images_path) {
    dn_image_t* result = NULL;
    DenoroGGML* dn     = context_of(ctx, "generate_image");
    if (dn != NULL && control_cond != NULL && !check_control_image(dn, *control_cond, width, height)) {
        // A failed check sets dn to NULL instead of returning, which skips the remaining steps but
        // still reaches the freeing of work_ctx at the end.
        dn = NULL;
    }
    if (dn != NULL && dn->cond_stage_model == NULL) {
        LOG_ERROR("the context has no text conditioner");
        dn = NULL;
    }
    if (dn != NULL && batch_count < 1) {
        LOG_ERROR("batch count %d must be at least 1", batch_count);
        dn = NULL;
    }
    if (dn != NULL) {
        // The handlers keep exceptions from passing the point where work_ctx is freed. bad_alloc
        // derives from std::exception, so its handler has to come first to give its own message.
        try {
            result = generate_image_impl(dn, work_ctx, init_latent, std::move(prompt), std::move(negative_prompt),
                                         clip_skip, cfg_scale, guidance, width, height, sample_method, sigmas, seed,
                                         batch_count, control_cond, control_strength, style_ratio, normalize_input,
                                         input_id_images_path);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("out of memory during generation");
            result = NULL;
        } catch (const std::exception& e) {
            LOG_ERROR("%s", e.what());
            result = NULL;
        }
    }
    // Done after the pixels have been copied to the heap; until then the decoded tensors lie in
    // this memory.
    dn_free_work_context(work_ctx);
    return result;
}

// ---------------------------------------------------------------------------
// Entry points

namespace {

// The checks every image request makes before any work.
bool check_image_request(DenoroGGML* dn,
                         const char* fn,
                         const char* prompt,
                         int clip_skip,
                         int width,
                         int height,
                         int sample_method,
                         int sample_steps,
                         int batch_count,
                         const dn_image_t* control_cond) {
    // An SVD context is turned away before anything else is asked of it, with a pointer to the
    // call that fits.
    if (dn->version == MODEL_SVD) {
        LOG_ERROR("%s: this context holds an SVD (image-to-video) model set: use img2vid", fn);
        return false;
    }
    if (!dn->check_usable()) {
        return false;
    }
    if (prompt == NULL) {
        LOG_ERROR("%s: prompt is NULL", fn);
        return false;
    }
    // The work size multiplies by this number as unsigned 64-bit, where a negative count would
    // become enormous.
    if (batch_count < 1) {
        LOG_ERROR("%s: batch count %d must be at least 1", fn, batch_count);
        return false;
    }
    // The order matters: sizes are known to be positive before the control image is compared with
    // them, and evaluation stops at the first check that fails.
    if (!check_sample_steps(sample_steps) || !check_method(sample_method) || !check_size(dn, width, height, 1) ||
        !check_clip_skip(dn, clip_skip)) {
        return false;
    }
    // generate_image makes this check again for its own callers. Here it spares a refused request
    // the work context and the image encoding.
    if (control_cond != NULL && !check_control_image(dn, *control_cond, width, height)) {
        return false;
    }
    return true;
}

// Adds up what a request takes from its work context, before any of it is allocated. The sums
// saturate, so a request that is too large ends in to_size's refusal rather than in a small
// wrapped number.
bool image_work_size(int width,
                     int height,
                     int batch_count,
                     int steps,
                     int channels,
                     size_t prompt_bytes,
                     bool with_input_image,
                     bool with_control_image,
                     bool transformer,
                     size_t* out) {
    // For 512x512 with 4 channels, latent is 64 * 64 * 4 = 16384 samples and pixels is 786432.
    const uint64_t latent = (uint64_t)(width / 8) * (uint64_t)(height / 8) * (uint64_t)channels;
    const uint64_t pixels = (uint64_t)width * (uint64_t)height * 3;
    // Per image: the starting noise, the sampler's tensors and the decoded picture. img2img passes
    // the requested step count although it may run fewer steps, so its share is an upper bound.
    uint64_t per_image    = sat_add(sat_add(tensor_bytes(latent), sampling_bytes(latent, (uint64_t)steps)),
                                    tensor_bytes(pixels));
    // A fixed 10 MB covers small tensors that are not counted one by one.
    uint64_t total = sat_add(10ull * 1024 * 1024, conditioning_bytes(prompt_bytes, transformer));
    // Multiplied by the batch because the tensors of one image stay in the context while the next
    // is made.
    total          = sat_add(total, sat_mul(per_image, (uint64_t)batch_count));
    // The moments have twice the latent's channels and so count as two latents; with the latent
    // and its noise that makes the factor 4.
    if (with_input_image) {
        // Input image, moments, latent and its noise.
        total = sat_add(total, sat_add(tensor_bytes(pixels), sat_mul(4, tensor_bytes(latent))));
    }
    if (with_control_image) {
        total = sat_add(total, tensor_bytes(pixels));  // the ControlNet's hint
    }
    return to_size(total, out);
}

// What txt2img and img2img take from their arguments alike once these are checked.
struct ImageRequest {
    // Owned copies, with NULL arguments already turned into empty strings, so later code has no
    // NULL to test for.
    std::string prompt;
    std::string negative_prompt;
    std::string id_images_path;
    int C = 0;  // latent channels
};

// The request's strings and latent channels, and a work context sized for it in *work_ctx; false,
// with an ERROR line, when the work does not fit.
bool prepare_image_request(DenoroGGML* dn,
                           const char* prompt,
                           const char* negative_prompt,
                           const char* id_images_path,
                           int width,
                           int height,
                           int batch_count,
                           int sample_steps,
                           bool with_input_image,
                           bool with_control_image,
                           ImageRequest* req,
                           ggml_context** work_ctx) {
    // prompt must not be NULL, since building a std::string from NULL is undefined;
    // check_image_request has refused that before this runs.
    req->prompt          = prompt;
    req->negative_prompt = negative_prompt != NULL ? negative_prompt : "";
    req->id_images_path  = id_images_path != NULL ? id_images_path : "";
    req->C               = latent_channels(dn);
    size_t work_size;
    // Both prompts are counted as one length. The + 2 in conditioning_bytes leaves one started
    // chunk for each: 100 and 60 bytes need 2 + 1 = 3 chunks, and 160 / 75 + 2 gives 4.
    if (!image_work_size(width, height, batch_count, sample_steps, req->C,
                         req->prompt.size() + req->negative_prompt.size(), with_input_image, with_control_image,
                         dn_is_transformer_version(dn->version), &work_size)) {
        return false;
    }
    // The extra memory is reserved when the context holds PhotoMaker and the request names ID
    // images; one without the other adds nothing.
    if (dn->stacked_id && !req->id_images_path.empty()) {
        // The ID images, the trigger-word conditioning and the fused embeddings.
        uint64_t pm = sat_add(tensor_bytes(224ull * 224 * 3 * DN_PHOTOMAKER_MAX_ID_IMAGES),
                              sat_mul(2, conditioning_bytes(req->prompt.size() * 2 + DN_PHOTOMAKER_MAX_ID_IMAGES)));
        // The enlarged sum goes through to_size again, as the first check covered just the part
        // without PhotoMaker.
        if (!to_size(sat_add(work_size, pm), &work_size)) {
            return false;
        }
    }
    *work_ctx = dn_new_work_context(work_size);
    // NULL here means that the allocation failed, which dn_new_work_context has already logged.
    return *work_ctx != NULL;
}

// The denoiser's sigma schedule of sample_steps steps (sample_steps + 1 values).
bool sample_sigmas(DenoroGGML* dn, const char* fn, int sample_steps, std::vector<float>* sigmas) {
    *sigmas = dn->denoiser->get_sigmas((uint32_t)sample_steps);
    // Later steps rely on this count: image_call computes from it how many values to erase, and
    // generate_image_impl takes the steps as size - 1. A 20-step schedule must have 21 values.
    if (sigmas->size() != (size_t)sample_steps + 1) {
        LOG_ERROR("%s: no usable sigma schedule for %d steps", fn, sample_steps);
        return false;
    }
    return true;
}

// Runs one image call: `body` gets the work context, owned here until it hands it to
// generate_image (setting it back to NULL); whatever is still owned when body fails or throws is
// freed, and a throw becomes an ERROR line.
template <typename Body>
dn_image_t* run_image_call(const char* fn, Body&& body) {
    // Declared outside the try block so that the code after the handlers can still free it.
    ggml_context* work_ctx = NULL;
    try {
        // body takes the pointer by reference, so both the context it makes and its later reset to
        // NULL are seen here.
        dn_image_t* result = body(work_ctx);
        if (result != NULL) {
            return result;
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("%s: out of memory", fn);
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
    }
    // Reached after a failure or an exception. Once the context has been handed over the pointer
    // is NULL, and the call does nothing instead of freeing the memory twice.
    dn_free_work_context(work_ctx);
    return NULL;
}

// txt2img (init_image NULL) and img2img (from init_image at `strength`): the checks, the starting
// latent and the sigma schedule, then the batch generation.
dn_image_t* image_call(const char* fn,
                       dn_ctx_t* dn_ctx,
                       const dn_image_t* init_image,
                       const char* prompt_c_str,
                       const char* negative_prompt_c_str,
                       int clip_skip,
                       float cfg_scale,
                       float guidance,
                       int width,
                       int height,
                       int sample_method,  // checked before it becomes a sample_method_t
                       int sample_steps,
                       float strength,
                       int64_t seed,
                       int batch_count,
                       const dn_image_t* control_cond,
                       float control_strength,
                       float style_ratio,
                       bool normalize_input,
                       const char* input_id_images_path_c_str) {
    LOG_DEBUG("%s %dx%d", fn, width, height);
    DenoroGGML* dn = context_of(dn_ctx, fn);
    // Has to come before the defaults are resolved, because they read dn->version.
    if (dn == NULL) {
        return NULL;
    }
    // Values the caller left out (NaN) take the model family's.
    cfg_scale = dn_resolve_cfg_scale(dn->version, cfg_scale);
    guidance  = dn_resolve_guidance(dn->version, guidance);
    // Capturing by reference is fine here, since run_image_call runs the body before it returns
    // and does not keep it. The body also writes to seed, which is this function's own parameter.
    return run_image_call(fn, [&](ggml_context*& work_ctx) -> dn_image_t* {
        if (!check_image_request(dn, fn, prompt_c_str, clip_skip, width, height, sample_method, sample_steps,
                                 batch_count, control_cond)) {
            return NULL;
        }
        // The strength is looked at when there is a control image; without one its value is
        // ignored.
        if (control_cond != NULL && !std::isfinite(control_strength)) {
            LOG_ERROR("%s: control strength %g is not a finite number", fn, (double)control_strength);
            return NULL;
        }
        if (init_image != NULL) {
            // Written as a negated range so that a NaN is refused as well.
            if (!(strength > 0.0f && strength <= 1.0f)) {
                LOG_ERROR("img2img: strength %g must be in (0, 1]", (double)strength);
                return NULL;
            }
            if (!check_rgb_image(*init_image, width, height, "img2img: the input image")) {
                return NULL;
            }
            // Refused here, before the work context is allocated, instead of during encoding.
            if (dn->vae_decode_only) {
                LOG_ERROR("img2img: the context was created decode-only (vae_decode_only): it cannot encode images");
                return NULL;
            }
        }
        ImageRequest req;
        // From a successful return on, work_ctx holds memory, and each return below relies on
        // run_image_call to free it.
        if (!prepare_image_request(dn, prompt_c_str, negative_prompt_c_str, input_id_images_path_c_str, width, height,
                                   batch_count, sample_steps, init_image != NULL, control_cond != NULL, &req,
                                   &work_ctx)) {
            return NULL;
        }
        const int C = req.C;
        int64_t t0  = ggml_time_ms();

        ggml_tensor* init_latent = NULL;
        if (init_image != NULL) {
            // Settled here because encoding needs random numbers too. generate_image then receives
            // a seed that is no longer negative and does not draw another.
            if (seed < 0) {
                seed = dn_random_seed();
            }
            // Seeding before the encode makes the latent drawn from the moments repeatable for a
            // given seed.
            dn->rng->manual_seed((uint64_t)seed);

            ggml_tensor* init_img = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 3, 1);
            image_to_tensor(init_image->data, init_img);

            ggml_tensor* moments = dn->compute_first_stage(work_ctx, init_img, false);
            // The VAE gives a mean and a log variance per latent channel, so 2 * C: a 16-channel
            // model must give 32. The tiny autoencoder gives C. Another count would make
            // sample_moments read past the tensor's end.
            if (moments == NULL || moments->ne[2] != (dn->use_taesd ? C : 2 * C)) {
                LOG_ERROR("img2img: encoding the input image failed");
                return NULL;
            }
            if (dn->use_taesd) {
                init_latent = moments;  // the tiny autoencoder gives the latent itself
            } else {
                init_latent =
                    ggml_new_tensor_4d(work_ctx, moments->type, moments->ne[0], moments->ne[1], C, moments->ne[3]);
                // One random number per latent sample, so the noise has the latent's shape and not
                // that of the moments.
                ggml_tensor* noise = ggml_dup_tensor(work_ctx, init_latent);
                if (!fill_tensor_randn(noise, dn->rng)) {
                    return NULL;
                }
                sample_moments(moments, noise, init_latent, dn->scale_factor, dn->shift_factor);
            }

            int64_t t1 = ggml_time_ms();
            LOG_INFO("encode_first_stage completed, taking %.2fs", (t1 - t0) * 1.0f / 1000);
        }

        std::vector<float> sigmas;
        if (!sample_sigmas(dn, fn, sample_steps, &sigmas)) {
            return NULL;
        }
        if (init_image != NULL) {
            // The fraction is cut off: 20 steps at strength 0.75 give 15, and at strength 0.01
            // they give 0.
            size_t t_enc = (size_t)(sample_steps * strength);
            // Strength 1 starts from the first sigma: the whole list.
            if (t_enc >= (size_t)sample_steps) {
                t_enc = (size_t)sample_steps - 1;
            }
            LOG_INFO("target t_enc is %zu steps", t_enc);
            // Drops the noisiest sigmas. For t_enc 15 of 20 steps, 20 - 15 - 1 = 4 values go and
            // 17 remain, which is 16 steps. For the capped 19 nothing is erased, and for 0 two
            // values remain, so at least one step runs.
            sigmas.erase(sigmas.begin(), sigmas.begin() + (sample_steps - (int)t_enc - 1));
        } else {
            init_latent = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width / 8, height / 8, C, 1);
            // Without an input image the latent is a constant that the model family defines; the
            // variation comes from the noise drawn for each image.
            ggml_set_f32(init_latent, dn_latent_format(dn->version).start_fill);
        }

        // Ownership passes to generate_image, which frees the context even when it fails. The
        // pointer must be cleared before the call, or run_image_call would free the same memory
        // again after a failure.
        ggml_context* handed = work_ctx;
        work_ctx             = NULL;
        dn_image_t* result = generate_image(dn_ctx, handed, init_latent, req.prompt, req.negative_prompt, clip_skip,
                                            cfg_scale, guidance, width, height, (sample_method_t)sample_method, sigmas, seed,
                                            batch_count, control_cond, control_strength, style_ratio,
                                            normalize_input, req.id_images_path);
        // t0 was taken before encoding, so the logged time covers encoding, sampling and decoding,
        // but not the request checks.
        int64_t t2 = ggml_time_ms();
        if (result != NULL) {
            LOG_INFO("%s completed in %.2fs", fn, (t2 - t0) * 1.0f / 1000);
        }
        return result;
    });
}

}  // namespace

// Generates batch_count images from text. The caller owns the returned array and each record's
// pixel buffer; NULL means failure, with the reason in the log.
dn_image_t* txt2img(dn_ctx_t* dn_ctx,
                    const char* prompt_c_str,
                    const char* negative_prompt_c_str,
                    int clip_skip,
                    float cfg_scale,
                    float guidance,
                    int width,
                    int height,
                    sample_method_t sample_method,
                    int sample_steps,
                    int64_t seed,
                    int batch_count,
                    const dn_image_t* control_cond,
                    float control_strength,
                    float style_ratio,
                    bool normalize_input,
                    const char* input_id_images_path_c_str) {
    // The NULL image selects the path without an encode, so the strength of 1.0f is a filler that
    // is not read.
    return image_call("txt2img", dn_ctx, NULL, prompt_c_str, negative_prompt_c_str, clip_skip, cfg_scale, guidance,
                      width, height, (int)sample_method, sample_steps, 1.0f, seed, batch_count, control_cond,
                      control_strength, style_ratio, normalize_input, input_id_images_path_c_str);
}

// As txt2img, but it starts from init_image, which must be RGB and have exactly the requested
// width and height. strength, in (0, 1], sets how much of the schedule is run: low values stay
// close to the input, and 1 uses the full schedule.
dn_image_t* img2img(dn_ctx_t* dn_ctx,
                    dn_image_t init_image,
                    const char* prompt_c_str,
                    const char* negative_prompt_c_str,
                    int clip_skip,
                    float cfg_scale,
                    float guidance,
                    int width,
                    int height,
                    sample_method_t sample_method,
                    int sample_steps,
                    float strength,
                    int64_t seed,
                    int batch_count,
                    const dn_image_t* control_cond,
                    float control_strength,
                    float style_ratio,
                    bool normalize_input,
                    const char* input_id_images_path_c_str) {
    // init_image is a by-value copy of the record, so its address stays valid for the whole call.
    // Its pixels are read and not freed here.
    return image_call("img2img", dn_ctx, &init_image, prompt_c_str, negative_prompt_c_str, clip_skip, cfg_scale,
                      guidance, width, height, (int)sample_method, sample_steps, strength, seed, batch_count, control_cond,
                      control_strength, style_ratio, normalize_input, input_id_images_path_c_str);
}
