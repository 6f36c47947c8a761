// The C interface of the image-generation library: context handles, image
// records, enumerations and the two process-wide callbacks for log lines and
// progress. Every function here is safe to call with untrusted arguments: a
// bad request is refused with a null (or empty) result and an ERROR log line,
// whose text is also kept per thread for `dn_last_error`.
#ifndef DENORO_H
#define DENORO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Weight types: the system's own numbering (ggml's type numbers 0..33).
// DN_TYPE_COUNT (34) stands for "the type found in the model file".
enum dn_type_t {
    DN_TYPE_F32      = 0,
    DN_TYPE_F16      = 1,
    DN_TYPE_Q4_0     = 2,
    DN_TYPE_Q4_1     = 3,
    DN_TYPE_Q5_0     = 6,
    DN_TYPE_Q5_1     = 7,
    DN_TYPE_Q8_0     = 8,
    DN_TYPE_Q8_1     = 9,
    DN_TYPE_Q2_K     = 10,
    DN_TYPE_Q3_K     = 11,
    DN_TYPE_Q4_K     = 12,
    DN_TYPE_Q5_K     = 13,
    DN_TYPE_Q6_K     = 14,
    DN_TYPE_Q8_K     = 15,
    DN_TYPE_IQ2_XXS  = 16,
    DN_TYPE_IQ2_XS   = 17,
    DN_TYPE_IQ3_XXS  = 18,
    DN_TYPE_IQ1_S    = 19,
    DN_TYPE_IQ4_NL   = 20,
    DN_TYPE_IQ3_S    = 21,
    DN_TYPE_IQ2_S    = 22,
    DN_TYPE_IQ4_XS   = 23,
    DN_TYPE_I8       = 24,
    DN_TYPE_I16      = 25,
    DN_TYPE_I32      = 26,
    DN_TYPE_I64      = 27,
    DN_TYPE_F64      = 28,
    DN_TYPE_IQ1_M    = 29,
    DN_TYPE_BF16     = 30,
    DN_TYPE_Q4_0_4_4 = 31,
    DN_TYPE_Q4_0_4_8 = 32,
    DN_TYPE_Q4_0_8_8 = 33,
    DN_TYPE_COUNT    = 34,
};

// ---------------------------------------------------------------------------
// Logging and progress
typedef enum {
    DN_LEVEL_DEBUG = 0,
    DN_LEVEL_INFO  = 1,
    DN_LEVEL_WARN  = 2,
    DN_LEVEL_ERROR = 3,
} dn_log_level_t;

typedef void (*dn_log_hook_fn)(dn_log_level_t level, const char* text, void* data);
typedef void (*dn_progress_hook_fn)(int step, int steps, float time, void* data);

void dn_set_log_callback(dn_log_hook_fn cb, void* data);
void dn_set_progress_callback(dn_progress_hook_fn cb, void* data);

// The message (without the "file:line - " prefix and line feed) of the last
// ERROR line logged on the calling thread, "" when none since the last clear.
const char* dn_last_error(void);
// The message of the first ERROR line since the last clear (the root cause of
// a chain of failures), "" when none.
const char* dn_first_error(void);
// Clears both.
void dn_clear_last_error(void);

// Name of a weight type 0..33; NULL for any other number.
const char* dn_type_name(int type);
// True when `type` can be used as a target weight type (loading, export):
// DN_TYPE_COUNT or a type ggml can store, quantize to and compute with.
bool dn_type_is_weight_type(int type);

const char* dn_get_system_info(void);
int32_t get_num_physical_cores(void);

// ---------------------------------------------------------------------------
// Image records
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint8_t* data;
} dn_image_t;

// ---------------------------------------------------------------------------
// Generation
typedef enum {
    SAMPLE_EULER_A,
    SAMPLE_EULER,
    SAMPLE_HEUN,
    SAMPLE_DPM2,
    SAMPLE_DPMPP2S_A,
    SAMPLE_DPMPP2M,
    SAMPLE_DPMPP2M_V2,
    SAMPLE_IPNDM,
    SAMPLE_IPNDM_V,
    SAMPLE_LCM,
    SAMPLE_METHOD_COUNT
} sample_method_t;

typedef enum {
    SCHEDULE_DEFAULT,
    SCHEDULE_DISCRETE,
    SCHEDULE_KARRAS,
    SCHEDULE_EXPONENTIAL,
    SCHEDULE_AYS,
    SCHEDULE_GITS,
    SCHEDULE_COUNT
} schedule_t;

typedef enum {
    DN_RNG_STD    = 0,
    DN_RNG_PHILOX = 1,
} dn_rng_kind_t;

typedef struct dn_ctx_t dn_ctx_t;

dn_ctx_t* new_dn_ctx(const char* model_path,
                     const char* clip_l_path,
                     const char* clip_g_path,
                     const char* t5xxl_path,
                     const char* diffusion_model_path,
                     const char* vae_path,
                     const char* taesd_path,
                     const char* control_net_path,
                     const char* lora_dir,
                     const char* embed_dir,
                     const char* stacked_id_embed_path,
                     bool vae_decode_only,
                     bool vae_tiling,
                     bool free_params_immediately,
                     int n_threads,
                     int wtype,
                     dn_rng_kind_t rng_kind,
                     schedule_t schedule,
                     bool keep_clip_on_cpu,
                     bool keep_control_net_on_cpu,
                     bool keep_vae_on_cpu);

void free_dn_ctx(dn_ctx_t* ctx);

// txt2img and img2img: a cfg_scale or guidance of NaN stands for "not given"
// and takes the model family's value: cfg_scale 1 for Flux Dev and Schnell
// (guidance-distilled: one network pass per step, the negative prompt is not
// used) and 7 for the other families; guidance (the distilled guidance value
// only Flux Dev reads) 3.5 for Flux Dev. Any other value is used as given.
// Flux and SD3 model sets take any width and height that are multiples of 8.
dn_image_t* txt2img(dn_ctx_t* ctx,
                    const char* prompt,
                    const char* negative_prompt,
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
                    const char* input_id_images_path);

dn_image_t* img2img(dn_ctx_t* ctx,
                    dn_image_t init_image,
                    const char* prompt,
                    const char* negative_prompt,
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
                    const char* input_id_images_path);

dn_image_t* img2vid(dn_ctx_t* ctx,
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
                    int64_t seed);

// ---------------------------------------------------------------------------
// Upscaler
typedef struct upscaler_ctx_t upscaler_ctx_t;

upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, int n_threads, int wtype);
void free_upscaler_ctx(upscaler_ctx_t* ctx);
// A failed upscale returns a record with all sizes 0 and data NULL.
dn_image_t upscale(upscaler_ctx_t* ctx, dn_image_t input_image, uint32_t upscale_factor);

// ---------------------------------------------------------------------------
// Model-file export and preprocessing
bool convert(const char* input_path, const char* vae_path, const char* output_path, int output_type);

uint8_t* preprocess_canny(uint8_t* img, int width, int height, float high_threshold, float low_threshold,
                          float weak, float strong, bool inverse);

#ifdef __cplusplus
}
#endif

#endif  // DENORO_H
