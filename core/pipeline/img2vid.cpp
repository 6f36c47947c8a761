// Image-to-video with an SVD model set: the still image becomes a CLIP image
// embedding, a VAE latent and a vector of motion parameters; all frames are
// sampled together as one latent stack and decoded into one image each.
#include "pipeline/denoro_context.h"
#include "pipeline/generation_util.h"

#include "image/image.h"
#include "pipeline/model_family.h"
#include "sampling/samplers.h"
#include "util/log.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

using namespace dn_gen;

namespace {

// The copy takes its type and shape from `like`, never its values. img2vid builds the
// unconditional side this way, so both sides of the guidance have tensors of matching shape.
// ggml_set_f32 writes through the data pointer, so `ctx` must be a context that allocates tensor
// data.
ggml_tensor* new_zero_like(ggml_context* ctx, const ggml_tensor* like) {
    ggml_tensor* t = ggml_dup_tensor(ctx, like);
    ggml_set_f32(t, 0.0f);
    return t;
}

// Float samples of `image` (0..255), resized to width x height when it has
// another size, written / 255 into `out` [width, height, 3, 1].
bool image_into_tensor(const dn_image_t& image, int width, int height, ggml_tensor* out) {
    // At the requested size the bytes go straight into the tensor, which skips two temporary float
    // buffers and the resampling.
    if (image.width == (uint32_t)width && image.height == (uint32_t)height) {
        return image_to_tensor(image.data, out);
    }
    dn_image_f32_t f = dn_image_t_to_dn_image_f32_t(image);
    if (f.data == NULL) {
        return false;
    }
    // Both float buffers belong to this function. The source is freed before the resized one is
    // tested, so a failed resize leaves nothing behind.
    dn_image_f32_t resized = resize_dn_image_f32_t(f, width, height);
    free(f.data);
    if (resized.data == NULL) {
        return false;
    }
    // The factors are widened before they are multiplied, so the count is formed in size_t and not
    // in int. A 1024x576 image gives 1,769,472 samples.
    const size_t n = (size_t)width * (size_t)height * 3;
    for (size_t i = 0; i < n; i++) {
        resized.data[i] /= 255.0f;
    }
    // The result is held in `ok` so that the buffer is released whether or not the copy into the
    // tensor worked.
    bool ok = image_f32_to_tensor(resized.data, out);
    free(resized.data);
    return ok;
}

}  // namespace

// Builds the three inputs that steer the diffusion model: the CLIP embedding for cross-attention,
// the motion vector, and the image latent joined to the noisy input. Everything is allocated in
// `work_ctx` and lives as long as it does. Failure is reported as a default DNCondition, which the
// caller recognises by its NULL tensors. The random generator must be seeded beforehand:
// augmentation noise is drawn first and latent noise second, so changing that order changes the
// result of a given seed.
DNCondition DenoroGGML::get_svd_condition(ggml_context* work_ctx,
                                          dn_image_t init_image,
                                          int width,
                                          int height,
                                          int fps,
                                          int motion_bucket_id,
                                          float augmentation_level,
                                          bool force_zero_embeddings) {
    if (clip_vision == NULL || first_stage_model == NULL || diffusion_model == NULL) {
        LOG_ERROR("the context has no SVD model set");
        return DNCondition();
    }
    int64_t t0            = ggml_time_ms();
    ggml_tensor* c_crossattn = NULL;
    ggml_tensor* c_concat    = NULL;
    const int C              = first_stage_model->ae.latent_channels();

    // No encoder runs on this path: embedding and latent are plain zeros in the shapes the other
    // path would give. The motion vector below is still computed from the real parameters. At
    // 1024x576 the blank latent is 128x72 with C channels.
    if (force_zero_embeddings) {
        c_crossattn = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, clip_vision->vision_model.projection_dim);
        ggml_set_f32(c_crossattn, 0.0f);
        c_concat = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width / 8, height / 8, C, 1);
        ggml_set_f32(c_concat, 0.0f);
    } else {
        // The CLIP image embedding of the 224 x 224 preprocessed image.
        dn_image_f32_t image_f32 = dn_image_t_to_dn_image_f32_t(init_image);
        if (image_f32.data == NULL) {
            LOG_ERROR("svd condition: the input image cannot be converted");
            return DNCondition();
        }
        // The side length is read from the loaded vision model, and img2vid sizes its work memory
        // from the same field.
        const int image_size         = clip_vision->vision_model.image_size;
        dn_image_f32_t preprocessed  = clip_preprocess(image_f32, image_size);
        free(image_f32.data);
        if (preprocessed.data == NULL) {
            LOG_ERROR("svd condition: preprocessing the input image failed");
            return DNCondition();
        }
        // Width and height are taken from the preprocessed image while it still exists; its
        // samples are freed right after the copy.
        ggml_tensor* pixel_values = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, preprocessed.width,
                                                       preprocessed.height, 3, 1);
        bool ok = image_f32_to_tensor(preprocessed.data, pixel_values);
        free(preprocessed.data);
        if (!ok || !clip_vision->compute(n_threads, pixel_values, &c_crossattn, work_ctx)) {
            LOG_ERROR("svd condition: the image encoder failed");
            return DNCondition();
        }

        // The image latent, after optional noise augmentation.
        ggml_tensor* init_img = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 3, 1);
        if (!image_into_tensor(init_image, width, height, init_img)) {
            LOG_ERROR("svd condition: the input image cannot be brought to %dx%d", width, height);
            return DNCondition();
        }
        // Standard normal noise is scaled by the level before it is added, so a level of 0.02
        // disturbs the pixels with a standard deviation of 0.02. At 0 no noise is drawn at all,
        // and the generator then stands at a different point for the latent noise below.
        if (augmentation_level > 0.0f) {
            ggml_tensor* noise = ggml_dup_tensor(work_ctx, init_img);
            if (!fill_tensor_randn(noise, rng)) {
                return DNCondition();
            }
            float* nd = (float*)noise->data;
            for (int64_t i = 0; i < ggml_nelements(noise); i++) {
                nd[i] = nd[i] * augmentation_level;
            }
            add_tensor_inplace(init_img, noise);
        }
        // The last argument selects the direction: false encodes pixels, true decodes latents. An
        // encoding carries means and log-variances side by side, hence twice C channels; with C =
        // 4 it must have 8. sample_moments splits the channels in half, so this has to hold before
        // it is called.
        ggml_tensor* moments = compute_first_stage(work_ctx, init_img, false);
        if (moments == NULL || moments->ne[2] != 2 * C) {
            LOG_ERROR("svd condition: encoding the input image failed");
            return DNCondition();
        }
        // The shape comes from the moments and not from width / 8, with half the channels, as
        // sample_moments requires of both the latent and its noise.
        c_concat = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, moments->ne[0], moments->ne[1], C, moments->ne[3]);
        ggml_tensor* noise = ggml_dup_tensor(work_ctx, c_concat);
        if (!fill_tensor_randn(noise, rng)) {
            return DNCondition();
        }
        sample_moments(moments, noise, c_concat, scale_factor);
    }

    // The motion parameters.
    const int64_t adm = diffusion_model->get_adm_in_channels();
    if (adm != 3 * 256) {
        LOG_ERROR("svd condition: the diffusion model takes a vector of %lld, expected 768", (long long)adm);
        return DNCondition();
    }
    ggml_tensor* y = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, adm);
    // The order is fixed: frame rate, motion bucket, augmentation level. The frame rate goes in
    // reduced by one, so 6 fps is embedded as 5. The level is the same one that scaled the pixel
    // noise above, so the model is told how much the image was disturbed.
    std::vector<float> values = {(float)(fps - 1), (float)motion_bucket_id, augmentation_level};
    if (!sinusoidal_timestep_embedding(values, y)) {
        return DNCondition();
    }
    int64_t t1 = ggml_time_ms();
    LOG_DEBUG("computing svd condition graph completed, taking %ld ms", (long)(t1 - t0));
    return DNCondition(c_crossattn, y, c_concat);
}

dn_image_t* img2vid(dn_ctx_t* dn_ctx,
                    dn_image_t init_image,
                    int width,
                    int height,
                    int video_frames,
                    int motion_bucket_id,
                    int fps,
                    float augmentation_level,
                    float min_cfg,
                    float cfg_scale,
                    sample_method_t sample_method,
                    int sample_steps,
                    float strength,
                    int64_t seed) {
    (void)strength;  // has no effect on a clip
    DenoroGGML* dn = context_of(dn_ctx, "img2vid");
    if (dn == NULL) {
        return NULL;
    }
    LOG_INFO("img2vid %dx%d", width, height);
    ggml_context* work_ctx = NULL;
    try {
        if (!dn_family(dn->version).video) {
            LOG_ERROR("img2vid needs an SVD model set; this context holds %s",
                      dn->version < MODEL_UNKNOWN ? model_version_to_str[dn->version] : "an unknown model");
            return NULL;
        }
        if (!dn->check_usable()) {
            return NULL;
        }
        if (video_frames < 1) {
            LOG_ERROR("img2vid: frame count %d must be at least 1", video_frames);
            return NULL;
        }
        if (!check_sample_steps(sample_steps) || !check_method((int)sample_method) ||
            !check_size(dn, width, height, video_frames)) {
            return NULL;
        }
        if (init_image.data == NULL || init_image.channel != 3 || init_image.width == 0 || init_image.height == 0) {
            LOG_ERROR("img2vid: the input image must be RGB (3 channels) with pixel data");
            return NULL;
        }
        if (dn->vae_decode_only) {
            LOG_ERROR("img2vid: the context was created decode-only (vae_decode_only): it cannot encode the image");
            return NULL;
        }

        std::vector<float> sigmas = dn->denoiser->get_sigmas((uint32_t)sample_steps);
        if (sigmas.size() != (size_t)sample_steps + 1) {
            LOG_ERROR("img2vid: no usable sigma schedule for %d steps", sample_steps);
            return NULL;
        }

        const int C              = latent_channels(dn);
        const uint64_t frames    = (uint64_t)video_frames;
        const uint64_t latent1   = (uint64_t)(width / 8) * (uint64_t)(height / 8) * (uint64_t)C;
        const uint64_t pixels    = (uint64_t)width * (uint64_t)height * 3;
        const uint64_t image_sz  = (uint64_t)dn->clip_vision->vision_model.image_size;
        uint64_t total           = 10ull * 1024 * 1024;
        // Condition: the CLIP input and embedding, the image and its noise,
        // moments, latent and its noise, the vector; the same blanked.
        total = sat_add(total, tensor_bytes(image_sz * image_sz * 3));
        total = sat_add(total, sat_mul(2, tensor_bytes(pixels)));
        total = sat_add(total, sat_mul(8, tensor_bytes(latent1)));
        total = sat_add(total, sat_mul(4, tensor_bytes(4096)));
        // Frame stack: starting latent, noise, sampling, decoded frames.
        total = sat_add(total, sat_mul(2, tensor_bytes(latent1 * frames)));
        total = sat_add(total, sampling_bytes(latent1 * frames, (uint64_t)sample_steps));
        total = sat_add(total, tensor_bytes(pixels * frames));
        size_t work_size;
        if (!to_size(total, &work_size)) {
            return NULL;
        }
        work_ctx = dn_new_work_context(work_size);
        if (work_ctx == NULL) {
            return NULL;
        }

        if (seed < 0) {
            seed = dn_random_seed();
        }
        dn->rng->manual_seed((uint64_t)seed);
        int64_t t0 = ggml_time_ms();

        DNCondition cond = dn->get_svd_condition(work_ctx, init_image, width, height, fps, motion_bucket_id,
                                                 augmentation_level, false);
        if (cond.cross_attention_context == NULL || cond.vector_condition == NULL ||
            cond.concat_condition == NULL) {
            LOG_ERROR("img2vid: conditioning failed");
            dn_free_work_context(work_ctx);
            return NULL;
        }
        DNCondition uncond(new_zero_like(work_ctx, cond.cross_attention_context),
                           new_zero_like(work_ctx, cond.vector_condition),
                           new_zero_like(work_ctx, cond.concat_condition));

        int64_t t1 = ggml_time_ms();
        LOG_INFO("get_learned_condition completed, taking %ld ms", (long)(t1 - t0));
        if (dn->free_params_immediately) {
            dn->clip_vision->free_params_buffer();
            dn->params_released = true;
        }

        dn->rng->manual_seed((uint64_t)seed);
        const int W              = width / 8;
        const int H              = height / 8;
        ggml_tensor* x_t         = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, W, H, C, video_frames);
        ggml_set_f32(x_t, 0.0f);
        ggml_tensor* noise = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, W, H, C, video_frames);
        if (!fill_tensor_randn(noise, dn->rng)) {
            dn_free_work_context(work_ctx);
            return NULL;
        }

        LOG_INFO("sampling using %s method", sample_method_name((int)sample_method));
        ggml_tensor* x_0 = dn->sample(work_ctx, x_t, noise, cond, uncond, NULL, 0.0f, min_cfg, cfg_scale, 0.0f,
                                      sample_method, sigmas, -1, DNCondition());
        if (x_0 == NULL) {
            LOG_ERROR("img2vid: sampling failed");
            dn_free_work_context(work_ctx);
            return NULL;
        }
        int64_t t2 = ggml_time_ms();
        LOG_INFO("sampling completed, taking %.2fs", (t2 - t1) * 1.0f / 1000);
        if (dn->free_params_immediately) {
            dn->diffusion_model->free_params_buffer();
        }

        ggml_tensor* img = dn->compute_first_stage(work_ctx, x_0, true);
        if (dn->free_params_immediately) {
            dn->first_stage_model->free_params_buffer();
        }
        if (img == NULL || img->ne[3] != video_frames) {
            LOG_ERROR("img2vid: decoding the frames failed");
            dn_free_work_context(work_ctx);
            return NULL;
        }

        dn_image_t* result_images = (dn_image_t*)calloc((size_t)video_frames, sizeof(dn_image_t));
        if (result_images == NULL) {
            LOG_ERROR("out of memory: the result frames cannot be allocated");
            dn_free_work_context(work_ctx);
            return NULL;
        }
        for (int i = 0; i < video_frames; i++) {
            result_images[i].width   = (uint32_t)img->ne[0];
            result_images[i].height  = (uint32_t)img->ne[1];
            result_images[i].channel = 3;
            result_images[i].data    = image_bytes(img, i);
            if (result_images[i].data == NULL) {
                free_images(result_images, video_frames);
                LOG_ERROR("out of memory: the result frames cannot be allocated");
                dn_free_work_context(work_ctx);
                return NULL;
            }
        }
        dn_free_work_context(work_ctx);
        int64_t t3 = ggml_time_ms();
        LOG_INFO("img2vid completed in %.2fs", (t3 - t0) * 1.0f / 1000);
        return result_images;
    } catch (const std::bad_alloc&) {
        LOG_ERROR("img2vid: out of memory");
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
    }
    dn_free_work_context(work_ctx);
    return NULL;
}
