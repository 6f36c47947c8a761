// Latent encoding and decoding with the context's autoencoder (the VAE, or
// the tiny autoencoder when a TAESD file replaces it), whole or (for decoding
// with VAE tiling) tile by tile.
#include "pipeline/denoro_context.h"

#include "graph/graph_helpers.h"
#include "image/tiling.h"
#include "util/log.h"

namespace {

constexpr int VAE_TILE_SIZE = 32;  // latent pixels per tile side
constexpr int TAE_TILE_SIZE = 64;  // the tiny autoencoder is cheap: larger tiles

// Tiles cover a single image of at least one tile per side with even sizes.
bool can_tile(const ggml_tensor* x, int tile) {
    // A 128x96 latent passes for both tile sizes, 48x48 passes for 32 but not for 64, and 65x64
    // passes for neither because 65 is odd.
    return x->ne[3] == 1 && x->ne[0] >= tile && x->ne[1] >= tile && x->ne[0] % 2 == 0 && x->ne[1] % 2 == 0;
}

void clamp_unit(ggml_tensor* result) {
    float* rd        = (float*)result->data;
    const int64_t nr = ggml_nelements(result);
    for (int64_t i = 0; i < nr; i++) {
        float v = rd[i];
        // A NaN fails both range comparisons and so reaches the v != v branch.
        if (v < 0.0f) {
            rd[i] = 0.0f;
        } else if (v > 1.0f) {
            rd[i] = 1.0f;
        } else if (v != v) {
            rd[i] = 0.0f;  // a NaN would become an undefined byte
        }
    }
}

// Asked before ggml_new_tensor_4d, so that a full context gives an ERROR line and NULL instead of
// a failed allocation inside ggml. A 512x512x3 image needs 786432 * 4 = 3145728 bytes plus the
// tensor header and alignment slack.
bool has_room(ggml_context* work_ctx, const int64_t ne[4]) {
    const size_t need = ggml_tensor_overhead() + (size_t)(ne[0] * ne[1] * ne[2] * ne[3]) * sizeof(float) +
                        GGML_MEM_ALIGN;
    if (ggml_get_mem_size(work_ctx) - ggml_used_mem(work_ctx) < need) {
        LOG_ERROR("compute_first_stage: the work context has no room for the result");
        return false;
    }
    return true;
}

}  // namespace

ggml_tensor* DenoroGGML::compute_first_stage(ggml_context* work_ctx, ggml_tensor* x, bool decode) {
    if (use_taesd ? taesd_first_stage == NULL : first_stage_model == NULL) {
        LOG_ERROR("the context has no autoencoder");
        return NULL;
    }
    if (!is_host_f32(x) || work_ctx == NULL) {
        LOG_ERROR("compute_first_stage: needs a host F32 tensor and a work context");
        return NULL;
    }
    if (use_taesd) {
        return compute_first_stage_tae(work_ctx, x, decode);
    }
    if (!decode && !first_stage_model->ae.has_encoder()) {
        LOG_ERROR("cannot encode an image: the VAE was loaded decode-only (vae_decode_only)");
        return NULL;
    }

    int64_t ne[4];
    first_stage_model->output_shape(x, decode, ne);
    if (!has_room(work_ctx, ne)) {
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
    // Tiles cover an image (or a stack of frames) of at least one tile per side with even sizes.
    const bool tiled = decode && vae_tiling && x->ne[0] >= VAE_TILE_SIZE && x->ne[1] >= VAE_TILE_SIZE &&
                       x->ne[0] % 2 == 0 && x->ne[1] % 2 == 0;
    if (decode && vae_tiling && !tiled) {
        LOG_DEBUG("latent %lldx%lldx%lld is smaller than a tile: decoding it whole", (long long)x->ne[0],
                  (long long)x->ne[1], (long long)x->ne[3]);
    }
    if (tiled) {
        ggml_set_f32(result, 0.0f);
        std::shared_ptr<AutoEncoderKL> vae = first_stage_model;
        const int threads                  = n_threads;
        const int64_t frames               = x->ne[3];
        bool tile_ok                       = true;
        // A stack of frames [W, H, C, N] is one image of C * N channels to the
        // tiler (the same memory): every tile is decoded for all frames at
        // once, so a video decoder still mixes the frames.
        auto on_tiling = [vae, threads, decode, frames, &tile_ok](ggml_tensor* in, ggml_tensor* out, bool init) {
            if (!tile_ok) {
                return;
            }
            if (init) {
                // Nothing to copy yet: the compute buffer is reserved per tile.
                return;
            }
            if (frames == 1) {
                ggml_tensor* o = out;
                tile_ok        = vae->compute(threads, in, decode, &o, NULL);
                return;
            }
            ggml_init_params params = {2 * ggml_tensor_overhead(), NULL, true};
            ggml_context* views     = ggml_init(params);
            if (views == NULL) {
                LOG_ERROR("ggml_init() failed");
                tile_ok = false;
                return;
            }
            ggml_tensor* in_frames =
                ggml_new_tensor_4d(views, GGML_TYPE_F32, in->ne[0], in->ne[1], in->ne[2] / frames, frames);
            ggml_tensor* out_frames =
                ggml_new_tensor_4d(views, GGML_TYPE_F32, out->ne[0], out->ne[1], out->ne[2] / frames, frames);
            in_frames->data  = in->data;
            out_frames->data = out->data;
            tile_ok          = vae->compute(threads, in_frames, decode, &out_frames, NULL);
            ggml_free(views);
        };
        if (frames == 1) {
            ok = process_tiled(x, result, VAE_TILE_SIZE, on_tiling) && tile_ok;
        } else {
            ggml_init_params params = {2 * ggml_tensor_overhead(), NULL, true};
            ggml_context* flat      = ggml_init(params);
            if (flat == NULL) {
                LOG_ERROR("ggml_init() failed");
                ok = false;
            } else {
                ggml_tensor* flat_in =
                    ggml_new_tensor_4d(flat, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2] * frames, 1);
                ggml_tensor* flat_out =
                    ggml_new_tensor_4d(flat, GGML_TYPE_F32, result->ne[0], result->ne[1], result->ne[2] * frames, 1);
                flat_in->data  = x->data;
                flat_out->data = result->data;
                ok             = process_tiled(flat_in, flat_out, VAE_TILE_SIZE, on_tiling) && tile_ok;
                ggml_free(flat);
            }
        }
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
        clamp_unit(result);
    }
    return result;
}

// The tiny autoencoder takes and gives the values as they are: no scale
// factor and no range mapping; the decoded image is clamped to 0..1.
ggml_tensor* DenoroGGML::compute_first_stage_tae(ggml_context* work_ctx, ggml_tensor* x, bool decode) {
    std::shared_ptr<TinyAutoEncoder> tae = taesd_first_stage;
    if (!decode && !tae->taesd.has_encoder()) {
        LOG_ERROR("cannot encode an image: the tiny autoencoder was loaded decode-only (vae_decode_only)");
        return NULL;
    }
    int64_t ne[4];
    tae->output_shape(x, decode, ne);
    if (!has_room(work_ctx, ne)) {
        return NULL;
    }
    ggml_tensor* result = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    int64_t t0          = ggml_time_ms();

    bool ok          = true;
    // At 8 image pixels per latent sample, a 512x512 image gives a 64x64 latent and just
    // qualifies.
    const bool tiled = decode && vae_tiling && can_tile(x, TAE_TILE_SIZE);
    if (decode && vae_tiling && !tiled) {
        LOG_DEBUG("latent %lldx%lldx%lld is smaller than a tile: decoding it whole", (long long)x->ne[0],
                  (long long)x->ne[1], (long long)x->ne[3]);
    }
    if (tiled) {
        ggml_set_f32(result, 0.0f);
        const int threads = n_threads;
        bool tile_ok      = true;
        // The compute buffer is kept across the tiles (they share one shape).
        auto on_tiling = [tae, threads, &tile_ok](ggml_tensor* in, ggml_tensor* out, bool init) {
            if (!tile_ok || init) {
                return;
            }
            ggml_tensor* o = out;
            // The literal true means decode: tiling is chosen for decoding alone, so decode is
            // known to be true here.
            tile_ok        = tae->compute(threads, in, true, &o, NULL);
        };
        ok = process_tiled(x, result, TAE_TILE_SIZE, on_tiling) && tile_ok;
    } else {
        ggml_tensor* o = result;
        ok             = tae->compute(n_threads, x, decode, &o, NULL);
    }
    tae->free_compute_buffer();
    if (!ok) {
        LOG_ERROR("computing taesd [mode: %s] graph failed", decode ? "DECODE" : "ENCODE");
        return NULL;
    }
    int64_t t1 = ggml_time_ms();
    LOG_DEBUG("computing vae [mode: %s] graph completed, taking %.2fs", decode ? "DECODE" : "ENCODE",
              (t1 - t0) * 1.0f / 1000);
    if (decode) {
        clamp_unit(result);
    }
    return result;
}
