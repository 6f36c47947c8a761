// What a model family is, in one record per family: the latent format of its
// autoencoder, the request defaults, which add-ons it takes, how its
// prediction is read and how its text conditioner and denoising network are
// made. A new family is one record here plus its network folder.
#pragma once

#include "model/model_version.h"
#include "model/tensor_storage.h"
#include "network/conditioner.h"
#include "network/diffusion_model.h"

#include "ggml-backend.h"

#include <memory>
#include <string>
#include <vector>

struct LatentFormat {
    int channels;        // latent channels of the autoencoder
    float scale_factor;  // latent = (z - shift_factor) * scale_factor
    float shift_factor;
    float start_fill;    // every element of the text-to-image starting latent
};

// What the network predicts and so how the denoiser reads its output.
enum class FamilyPrediction {
    EPS,        // the noise
    EPS_OR_V,   // the noise or v: a probe pass of the loaded network decides (SD 2.x)
    V,          // v
    FLOW,       // the flow of SD3's rectified flow
    FLUX_FLOW,  // the flow of Flux, on shifted sigmas (Schnell: unshifted)
};

// The inputs of a family's part maker.
struct FamilyPartsRequest {
    DNVersion version;
    const std::vector<TensorStorage>* records;  // every tensor record of the model set's files
    ggml_backend_t clip_backend;
    ggml_backend_t backend;
    ggml_type conditioner_wtype;
    ggml_type diffusion_model_wtype;
    std::string embed_dir;  // textual-inversion embeddings (the CLIP families)
};

struct FamilyParts {
    std::shared_ptr<Conditioner> conditioner;  // NULL for SVD (its image encoder is made apart)
    std::shared_ptr<DiffusionModel> diffusion_model;
    int default_clip_skip = -1;  // the family's clip_skip; -1 keeps the context's
};

// False, with an ERROR line, when the files do not describe the family's networks.
typedef bool (*FamilyPartsMaker)(const FamilyPartsRequest& request, FamilyParts* parts);

struct ModelFamily {
    DNVersion version;
    LatentFormat latent;
    float cfg_scale;  // taken when a request leaves cfg_scale NaN
    float guidance;   // the distilled guidance taken for a NaN one (0: the family does not read it)
    // Image sides must be multiples of this; 0 leaves it to the network (8 times the UNet's
    // latent multiple). The transformer families pad an odd latent side in their patch embedding.
    int size_multiple;
    // SD3, SD3.5 and Flux: 16-channel latents, a T5-XXL text encoder, flow matching; their
    // text-encoder files keep their own names, and a quantized conditioner runs on the CPU.
    bool transformer;
    bool video;                // SVD: img2vid only, an image encoder, a video decoder
    bool takes_control_net;    // a ControlNet mirrors the encoder of a 2-D UNet
    bool takes_taesd;          // the tiny autoencoder takes the 4-channel latents of still images
    bool takes_photomaker;     // PhotoMaker's ID encoder steers SDXL's two text encoders
    bool f32_vae;              // SDXL's autoencoder overflows in F16
    bool zero_empty_negative;  // an empty negative prompt is a zero context (SDXL)
    FamilyPrediction prediction;
    float flux_shift;  // the time shift of FLUX_FLOW (0 samples on unshifted sigmas)
    FamilyPartsMaker make_parts;
};

// The record of `v`; MODEL_UNKNOWN (and any number out of range) has the
// SD 1.x record's format and defaults.
const ModelFamily& dn_family(DNVersion v);

// SD3, SD3.5 and Flux (the `transformer` flag of their records).
bool dn_is_transformer_version(DNVersion v);
LatentFormat dn_latent_format(DNVersion v);

// The family's cfg_scale for a NaN one (1 for the guidance-distilled Flux
// Dev and Schnell: one pass per step, no negative prompt; 7 otherwise) and
// its distilled guidance for a NaN one (3.5 for Flux Dev, 0 for every family
// that does not read it). A given (non-NaN) value is returned as it is.
float dn_resolve_cfg_scale(DNVersion version, float cfg_scale);
float dn_resolve_guidance(DNVersion version, float guidance);
