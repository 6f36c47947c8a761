// The core context behind a dn_ctx_t: the backends, the model parts of one
// loaded model set, every parameter tensor by name, the noise generator, the
// denoiser with its schedule, the record of merged LoRAs and the options fixed
// at creation. Generation (txt2img, img2img, img2vid) runs on it.
#pragma once

#include "denoro.h"

#include "network/conditioner.h"
#include "clip/vision_model.h"
#include "graph/ggml_extend.h"
#include "model/model_version.h"
#include "sampling/denoiser.h"
#include "tae/tae.h"
#include "network/diffusion_model.h"
#include "vae/autoencoder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class ControlNet;       // control/control_net.h
class LoraModel;        // pipeline/lora.h
class ModelLoader;      // model/model_loader.h
class PhotoMakerIDEncoder;  // photomaker/photomaker.h
struct LoraMergeState;  // pipeline/lora.h

// Latent scale factor of the SD 1.x / SD 2.x / SVD autoencoder.
constexpr float DN_DEFAULT_SCALE_FACTOR = 0.18215f;

class DenoroGGML {
public:
    ggml_backend_t backend             = NULL;  // main compute backend (CUDA device 0 or the CPU)
    ggml_backend_t clip_backend        = NULL;  // the main backend or a CPU backend of its own
    ggml_backend_t control_net_backend = NULL;  // the main backend or a CPU backend of its own
    ggml_backend_t vae_backend         = NULL;  // the main backend or a CPU backend of its own

    ggml_type model_wtype           = DN_WTYPE_NONE;  // also the type LoRA runners are built with
    ggml_type conditioner_wtype     = DN_WTYPE_NONE;
    ggml_type diffusion_model_wtype = DN_WTYPE_NONE;
    ggml_type vae_wtype             = DN_WTYPE_NONE;

    DNVersion version = MODEL_UNKNOWN;

    bool vae_decode_only         = false;
    bool free_params_immediately = false;

    std::shared_ptr<RNG> rng;
    int n_threads      = 4;
    // The autoencoder's latents are (z - shift_factor) * scale_factor of its own.
    float scale_factor = DN_DEFAULT_SCALE_FACTOR;
    float shift_factor = 0.0f;

    std::shared_ptr<Conditioner> cond_stage_model;            // SD 1.x, SD 2.x, SDXL
    // CLIP skip of the model family, used when a request asks for the default
    // (the conditioner keeps the last value it was given).
    int default_clip_skip = 1;
    std::shared_ptr<FrozenCLIPVisionEmbedder> clip_vision;    // SVD
    std::shared_ptr<DiffusionModel> diffusion_model;
    std::shared_ptr<AutoEncoderKL> first_stage_model;         // NULL when TAESD replaces it
    std::shared_ptr<TinyAutoEncoder> taesd_first_stage;       // with use_taesd
    std::shared_ptr<ControlNet> control_net;                  // when a ControlNet file is given
    std::shared_ptr<LoraModel> pmid_lora;                     // PhotoMaker: the LoRA part of its file
    std::shared_ptr<PhotoMakerIDEncoder> pmid_model;          // PhotoMaker: the ID encoder

    bool use_taesd  = false;  // a TAESD file replaces the VAE (taesd_first_stage is set)
    bool vae_tiling = false;
    bool stacked_id = false;  // a PhotoMaker file is loaded

    // Set once free_params_immediately has released the weights of a part:
    // the context serves no further generation.
    bool params_released = false;

    // The memory the model set's weights may take (RAM and device memory
    // each); 0 asks the machine (tests set it before loading).
    size_t memory_limit = 0;
    // What the weights of the model set take, counted before they are allocated.
    size_t model_set_bytes = 0;

    // Every parameter tensor of the registered parts, by its model-file name.
    std::map<std::string, ggml_tensor*> tensors;

    std::string lora_dir;
    // LoRA name -> multiplier currently merged into the weights.
    std::unordered_map<std::string, float> applied_loras;
    // Original bytes of the weights the merged LoRAs change (made by apply_loras).
    std::shared_ptr<LoraMergeState> lora_state;

    std::shared_ptr<Denoiser> denoiser;

    DenoroGGML(int n_threads, bool vae_decode_only, bool free_params_immediately, std::string lora_dir,
               dn_rng_kind_t rng_kind);
    ~DenoroGGML();

    DenoroGGML(const DenoroGGML&)            = delete;
    DenoroGGML& operator=(const DenoroGGML&) = delete;

    // ---- model_set_loading.cpp
    // Loads a model set (paths may be empty: not given). False, with an ERROR
    // line, when the set cannot be used; the caller then destroys the context.
    bool load_from_file(const std::string& model_path,
                        const std::string& clip_l_path,
                        const std::string& clip_g_path,
                        const std::string& t5xxl_path,
                        const std::string& diffusion_model_path,
                        const std::string& vae_path,
                        std::string control_net_path,
                        std::string embed_dir,
                        std::string stacked_id_embed_path,
                        const std::string& taesd_path,
                        bool vae_tiling,
                        ggml_type wtype,
                        schedule_t schedule,
                        bool keep_clip_on_cpu,
                        bool keep_control_net_on_cpu,
                        bool keep_vae_on_cpu);

    // Builds the ControlNet (weights not yet loaded) on its backend; false (ERROR line) when it
    // does not fit the diffusion model.
    bool build_control_net(bool keep_on_cpu);

    // Runs the loaded SD 2.x network once on constant inputs made in `ctx`:
    // true when it predicts velocity.
    bool is_using_v_parameterization_for_sd2(ggml_context* ctx);

    // ---- photomaker_steering.cpp
    // Builds the ID encoder and the PhotoMaker LoRA from `path` (SDXL only;
    // their tensors without memory) and adds the file to `loader` under
    // "pmid.". False, with an ERROR line, when the set cannot use it.
    bool load_photomaker(ModelLoader& loader, const std::string& path);
    // Allocates both, loads the LoRA and registers the encoder's tensors.
    bool alloc_photomaker();
    // Merges the PhotoMaker LoRA into the weights once per context.
    bool apply_photomaker_lora();
    // The identity condition of one request: reads the ID images, conditions
    // the prompt with its trigger word, runs the ID encoder and removes the
    // trigger word from `prompt`. With no ID-images folder given the request
    // goes without PhotoMaker (*start_merge_step stays -1). False, with an
    // ERROR line, when the request cannot be served.
    bool photomaker_condition(ggml_context* work_ctx,
                              std::string& prompt,
                              int clip_skip,
                              int width,
                              int height,
                              int steps,
                              float style_ratio,
                              bool normalize_input,
                              const std::string& input_id_images_path,
                              DNCondition* id_cond,
                              int* start_merge_step);

    // ---- lora.cpp
    // Finds `lora_name` (.safetensors, else .ckpt) in lora_dir, loads it and
    // merges it into the weights with `multiplier`. False (WARN/ERROR line)
    // when the file is missing, refused or fails to load: nothing was merged.
    bool apply_lora(const std::string& lora_name, float multiplier);
    // Makes the merged LoRAs match `requested` (name -> multiplier, as
    // extract_and_remove_lora gives it): merges only the differences to
    // applied_loras, takes out LoRAs no longer requested, and records what is
    // now merged. Logs the generation lines of LoRA merging.
    void apply_loras(const std::unordered_map<std::string, float>& requested);

    // ---- sampling_loop.cpp
    // Walks `sigmas` with sampler `method` from init_latent + noise; returns
    // the final latent (in work_ctx), or NULL with an ERROR line.
    ggml_tensor* sample(ggml_context* work_ctx,
                        ggml_tensor* init_latent,
                        ggml_tensor* noise,
                        DNCondition cond,
                        DNCondition uncond,
                        ggml_tensor* control_hint,
                        float control_strength,
                        float min_cfg,
                        float cfg_scale,
                        float guidance,
                        sample_method_t method,
                        const std::vector<float>& sigmas,
                        int start_merge_step,
                        DNCondition id_cond);

    // ---- first_stage.cpp
    // decode: latent [W, H, C, N] -> image [8W, 8H, 3, N] in 0..1 (x becomes
    // x / scale_factor + shift_factor in place); encode: image [W, H, 3, N] in
    // 0..1 -> moments [W/8, H/8, 2C, N] (x is mapped to -1..1 in place). With
    // TAESD the tiny autoencoder runs on x unchanged and encoding gives the
    // latent [W/8, H/8, 4, N] itself. NULL, with an ERROR line, on failure.
    ggml_tensor* compute_first_stage(ggml_context* work_ctx, ggml_tensor* x, bool decode);
    ggml_tensor* compute_first_stage_tae(ggml_context* work_ctx, ggml_tensor* x, bool decode);

    // ---- img2vid.cpp
    // The SVD conditioning of one still image (all tensors in work_ctx); an
    // empty condition with an ERROR line on failure.
    DNCondition get_svd_condition(ggml_context* work_ctx,
                                  dn_image_t init_image,
                                  int width,
                                  int height,
                                  int fps,
                                  int motion_bucket_id,
                                  float augmentation_level,
                                  bool force_zero_embeddings = false);

    // ---- shared checks (denoro_context.cpp)
    // False, with an ERROR line, when the context cannot generate any more
    // (its weights were released after an earlier generation).
    bool check_usable() const;
};

struct dn_ctx_t {
    DenoroGGML* dn = NULL;
};

// A work context of `bytes` host memory for one request, or NULL (ERROR line)
// when the memory cannot be had. Free it with dn_free_work_context only.
ggml_context* dn_new_work_context(size_t bytes);
void dn_free_work_context(ggml_context* work_ctx);

// Batch generation shared by txt2img and img2img (generation.cpp). Frees
// work_ctx (made by dn_new_work_context) in every case. NULL, with an ERROR
// line, on failure.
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
                           std::string input_id_images_path);

// The cumulative products of (1 - beta) of the scaled-linear beta schedule.
void calculate_alphas_cumprod(float* alphas_cumprod,
                              float linear_start = 0.00085f,
                              float linear_end   = 0.0120f,
                              int timesteps      = TIMESTEPS);

// A seed for a request that gave a negative one, drawn from a generator of
// the calling thread (seeded from the clock and a random device).
int64_t dn_random_seed();
