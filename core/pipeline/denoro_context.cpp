// The core context: construction with its defaults, destruction, and the C
// functions that create and free a context handle.
#include "pipeline/denoro_context.h"

#include "control/control_net.h"
#include "sampling/rng_factory.h"
#include "util/log.h"
#include "util/system_info.h"

#include <chrono>
#include <exception>
#include <new>
#include <random>
#include <thread>

// Sets only the options, the noise generator and the denoiser. The backends stay NULL until
// load_from_file runs, so the destructor has to cope with a context whose loading never finished.
DenoroGGML::DenoroGGML(int n_threads,
                       bool vae_decode_only,
                       bool free_params_immediately,
                       std::string lora_dir,
                       dn_rng_kind_t rng_kind)
    : vae_decode_only(vae_decode_only),
      free_params_immediately(free_params_immediately),
      n_threads(n_threads),
      lora_dir(std::move(lora_dir)) {
    rng      = make_rng((int)rng_kind);
    denoiser = std::make_shared<CompVisDenoiser>();
}

DenoroGGML::~DenoroGGML() {
    // The parts hold buffers on the backends: release them first.
    denoiser.reset();
    applied_loras.clear();
    lora_state.reset();
    tensors.clear();
    pmid_lora.reset();
    control_net.reset();
    first_stage_model.reset();
    taesd_first_stage.reset();
    diffusion_model.reset();
    clip_vision.reset();
    cond_stage_model.reset();
    rng.reset();

    ggml_backend_t extra[] = {clip_backend, control_net_backend, vae_backend};
    for (size_t i = 0; i < 3; i++) {
        ggml_backend_t b = extra[i];
        // A part that runs on the main backend holds the same pointer, and that one is freed last,
        // after this loop.
        if (b == NULL || b == backend) {
            continue;
        }
        // A CPU backend may be shared by several parts: free each one once.
        bool seen = false;
        // Looks only at earlier entries. If clip_backend and vae_backend are the same CPU backend,
        // it is freed at i = 0 and skipped at i = 2.
        for (size_t j = 0; j < i; j++) {
            seen = seen || extra[j] == b;
        }
        if (!seen) {
            ggml_backend_free(b);
        }
    }
    if (backend != NULL) {
        ggml_backend_free(backend);
    }
    clip_backend = control_net_backend = vae_backend = backend = NULL;
}

bool DenoroGGML::check_usable() const {
    if (params_released) {
        LOG_ERROR("this context released its weights after its first generation (free_params_immediately); "
                  "create a new context for another generation");
        return false;
    }
    if (diffusion_model == NULL) {
        LOG_ERROR("the context has no diffusion model");
        return false;
    }
    return true;
}

int64_t dn_random_seed() {
    // The lambda runs once per thread, on the first call there; later calls only advance that
    // thread's generator and need no lock. The hashed thread id helps separate threads that start
    // at the same clock tick.
    thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        // random_device yields 32-bit values, so two draws fill the upper and lower half.
        uint64_t seed = ((uint64_t)rd() << 32) ^ (uint64_t)rd();
        seed ^= (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
        seed ^= (uint64_t)std::hash<std::thread::id>()(std::this_thread::get_id());
        return seed;
    }());
    // Non-negative, within 31 bits like the seeds users type.
    return (int64_t)(gen() & 0x7fffffffULL);
}

// Building a std::string from NULL is undefined, so the pointer is tested before the copy. An
// empty string passes and means that the path was not given.
static bool path_arg(const char* p, const char* what, std::string& out) {
    if (p == NULL) {
        LOG_ERROR("new_dn_ctx: %s is NULL (pass an empty string when it is not given)", what);
        return false;
    }
    out = p;
    return true;
}

dn_ctx_t* new_dn_ctx(const char* model_path_c_str,
                     const char* clip_l_path_c_str,
                     const char* clip_g_path_c_str,
                     const char* t5xxl_path_c_str,
                     const char* diffusion_model_path_c_str,
                     const char* vae_path_c_str,
                     const char* taesd_path_c_str,
                     const char* control_net_path_c_str,
                     const char* lora_model_dir_c_str,
                     const char* embed_dir_c_str,
                     const char* id_embed_dir_c_str,
                     bool vae_decode_only,
                     bool vae_tiling,
                     bool free_params_immediately,
                     int n_threads,
                     int wtype,
                     dn_rng_kind_t rng_kind,
                     schedule_t s,
                     bool keep_clip_on_cpu,
                     bool keep_control_net_on_cpu,
                     bool keep_vae_on_cpu) {
    std::string model_path, clip_l_path, clip_g_path, t5xxl_path, diffusion_model_path, vae_path, taesd_path,
        control_net_path, lora_dir, embed_dir, id_embed_dir;
    if (!path_arg(model_path_c_str, "model_path", model_path) ||
        !path_arg(clip_l_path_c_str, "clip_l_path", clip_l_path) ||
        !path_arg(clip_g_path_c_str, "clip_g_path", clip_g_path) ||
        !path_arg(t5xxl_path_c_str, "t5xxl_path", t5xxl_path) ||
        !path_arg(diffusion_model_path_c_str, "diffusion_model_path", diffusion_model_path) ||
        !path_arg(vae_path_c_str, "vae_path", vae_path) || !path_arg(taesd_path_c_str, "taesd_path", taesd_path) ||
        !path_arg(control_net_path_c_str, "control_net_path", control_net_path) ||
        !path_arg(lora_model_dir_c_str, "lora_dir", lora_dir) ||
        !path_arg(embed_dir_c_str, "embed_dir", embed_dir) ||
        !path_arg(id_embed_dir_c_str, "stacked_id_embed_path", id_embed_dir)) {
        return NULL;
    }
    if (n_threads < 1 || n_threads > GGML_MAX_N_THREADS) {
        LOG_ERROR("new_dn_ctx: thread count %d must be within 1 ... %d", n_threads, GGML_MAX_N_THREADS);
        return NULL;
    }
    if (!dn_type_is_weight_type(wtype)) {
        LOG_ERROR("new_dn_ctx: weight type %d is not usable", wtype);
        return NULL;
    }
    if ((unsigned)s >= (unsigned)SCHEDULE_COUNT) {
        LOG_ERROR("Unknown schedule %i", (int)s);
        return NULL;
    }

    dn_keep_large_blocks_mapped();
    dn_ctx_t* ctx = new (std::nothrow) dn_ctx_t;
    if (ctx == NULL) {
        LOG_ERROR("new_dn_ctx: out of memory");
        return NULL;
    }
    try {
        ctx->dn = new DenoroGGML(n_threads, vae_decode_only, free_params_immediately, lora_dir, rng_kind);
        bool ok = ctx->dn->load_from_file(model_path, clip_l_path, clip_g_path, t5xxl_path, diffusion_model_path,
                                          vae_path, control_net_path, embed_dir, id_embed_dir, taesd_path,
                                          vae_tiling, (ggml_type)wtype, s, keep_clip_on_cpu,
                                          keep_control_net_on_cpu, keep_vae_on_cpu);
        if (!ok) {
            free_dn_ctx(ctx);
            return NULL;
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("new_dn_ctx: out of memory while loading the model set");
        free_dn_ctx(ctx);
        return NULL;
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        free_dn_ctx(ctx);
        return NULL;
    }
    return ctx;
}

// Deleting ctx->dn runs the destructor above, which releases the model parts and then the
// backends. NULL is accepted, but a handle must not be used or freed again afterwards.
void free_dn_ctx(dn_ctx_t* ctx) {
    if (ctx == NULL) {
        return;
    }
    delete ctx->dn;
    ctx->dn = NULL;
    delete ctx;
}
