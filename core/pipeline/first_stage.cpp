// Latent encoding and decoding with the context's autoencoder, whole or (for
// decoding with VAE tiling) tile by tile.
#include "pipeline/denoro_context.h"

#include "image/tiling.h"
#include "util/log.h"

namespace {

constexpr int VAE_TILE_SIZE = 32;  // latent pixels per tile side

bool is_host_f32(const ggml_tensor* t) {
    return t != NULL && t->type == GGML_TYPE_F32 && t->data != NULL && ggml_is_contiguous(t) &&
           (t->buffer == NULL || ggml_backend_buffer_is_host(t->buffer));
}

}  // namespace

ggml_tensor* DenoroGGML::compute_first_stage(ggml_context* work_ctx, ggml_tensor* x, bool decode) {
    if (use_taesd || first_stage_model == NULL) {
        LOG_ERROR("the context has no autoencoder");
        return NULL;
    }
    if (!is_host_f32(x) || work_ctx == NULL) {
        LOG_ERROR("compute_first_stage: needs a host F32 tensor and a work context");
        return NULL;
    }
    if (!decode && !first_stage_model->ae.has_encoder()) {
        LOG_ERROR("cannot encode an image: the VAE was loaded decode-only (vae_decode_only)");
        return NULL;
    }

    int64_t ne[4];
    first_stage_model->output_shape(x, decode, ne);
    const size_t need = ggml_tensor_overhead() + (size_t)(ne[0] * ne[1] * ne[2] * ne[3]) * sizeof(float) +
                        GGML_MEM_ALIGN;
    if (ggml_get_mem_size(work_ctx) - ggml_used_mem(work_ctx) < need) {
        LOG_ERROR("compute_first_stage: the work context has no room for the result");
        return NULL;
    }
    ggml_tensor* result = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    int64_t t0          = ggml_time_ms();

    float* xd         = (float*)x->data;
    const int64_t nx  = ggml_nelements(x);
    if (decode) {
        const float inv = 1.0f / scale_factor;
        for (int64_t i = 0; i < nx; i++) {
            xd[i] = xd[i] * inv;
        }
        if (shift_factor != 0.0f) {
            // The 16-channel autoencoders are trained on (x - shift) * scale.
            for (int64_t i = 0; i < nx; i++) {
                xd[i] = xd[i] + shift_factor;
            }
        }
    } else {
        for (int64_t i = 0; i < nx; i++) {
            xd[i] = (xd[i] + xd[i]) - 1.0f;
        }
    }

    bool ok = true;
    // Tiles cover a single image of at least one tile per side with even sizes.
    const bool tiled = decode && vae_tiling && x->ne[3] == 1 && x->ne[0] >= VAE_TILE_SIZE &&
                       x->ne[1] >= VAE_TILE_SIZE && x->ne[0] % 2 == 0 && x->ne[1] % 2 == 0;
    if (decode && vae_tiling && !tiled) {
        LOG_DEBUG("latent %lldx%lldx%lld is smaller than a tile: decoding it whole", (long long)x->ne[0],
                  (long long)x->ne[1], (long long)x->ne[3]);
    }
    if (tiled) {
        ggml_set_f32(result, 0.0f);
        std::shared_ptr<AutoEncoderKL> vae = first_stage_model;
        const int threads                  = n_threads;
        bool tile_ok                       = true;
        auto on_tiling = [vae, threads, decode, &tile_ok](ggml_tensor* in, ggml_tensor* out, bool init) {
            if (!tile_ok) {
                return;
            }
            if (init) {
                // Nothing to copy yet: the compute buffer is reserved per tile.
                return;
            }
            ggml_tensor* o = out;
            tile_ok        = vae->compute(threads, in, decode, &o, NULL);
        };
        ok = process_tiled(x, result, VAE_TILE_SIZE, on_tiling) && tile_ok;
    } else {
        ggml_tensor* o = result;
        ok             = first_stage_model->compute(n_threads, x, decode, &o, NULL);
    }
    first_stage_model->free_compute_buffer();
    if (!ok) {
        LOG_ERROR("computing vae [mode: %s] graph failed", decode ? "DECODE" : "ENCODE");
        return NULL;
    }

    if (decode) {
        float* rd        = (float*)result->data;
        const int64_t nr = ggml_nelements(result);
        for (int64_t i = 0; i < nr; i++) {
            rd[i] = (rd[i] + 1.0f) * 0.5f;
        }
    }
    int64_t t1 = ggml_time_ms();
    LOG_DEBUG("computing vae [mode: %s] graph completed, taking %.2fs", decode ? "DECODE" : "ENCODE",
              (t1 - t0) * 1.0f / 1000);
    if (decode) {
        float* rd        = (float*)result->data;
        const int64_t nr = ggml_nelements(result);
        for (int64_t i = 0; i < nr; i++) {
            float v = rd[i];
            if (v < 0.0f) {
                rd[i] = 0.0f;
            } else if (v > 1.0f) {
                rd[i] = 1.0f;
            } else if (v != v) {
                rd[i] = 0.0f;  // a NaN would become an undefined byte
            }
        }
    }
    return result;
}
