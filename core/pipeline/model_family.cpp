#include "pipeline/model_family.h"

#include "clip/clip_conditioner.h"
#include "flux/flux.h"
#include "flux/flux_conditioner.h"
#include "mmdit/mmdit.h"
#include "mmdit/sd3_conditioner.h"
#include "t5/t5.h"
#include "unet/unet.h"
#include "util/log.h"

#include <cmath>

namespace {

// SD 1.x, SD 2.x and SDXL: CLIP text encoders (with textual inversions) and a UNet.
bool make_clip_unet_parts(const FamilyPartsRequest& r, FamilyParts* parts) {
    auto clip = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(r.clip_backend, r.conditioner_wtype, r.embed_dir,
                                                                    r.version, -1);
    if (clip->text_model && clip->text_model->model.clip_skip > 0) {
        parts->default_clip_skip = clip->text_model->model.clip_skip;
    }
    parts->conditioner     = clip;
    parts->diffusion_model = std::make_shared<UNetModel>(r.backend, r.diffusion_model_wtype, r.version);
    return true;
}

// SVD: the video UNet; its image encoder is made with the autoencoder.
bool make_video_unet_parts(const FamilyPartsRequest& r, FamilyParts* parts) {
    parts->diffusion_model = std::make_shared<UNetModel>(r.backend, r.diffusion_model_wtype, r.version);
    return true;
}

// SD3 and SD3.5: CLIP-L, CLIP-G and T5-XXL, and the MMDiT.
bool make_mmdit_parts(const FamilyPartsRequest& r, FamilyParts* parts) {
    T5Params t5_params;
    if (!t5_params_from_records(*r.records, &t5_params)) {
        return false;
    }
    parts->conditioner = std::make_shared<SD3CLIPEmbedder>(
        r.clip_backend, r.conditioner_wtype, CLIPTextParams::for_version(CLIP_VERSION_VIT_L_14),
        CLIPTextParams::for_version(CLIP_VERSION_VIT_BIGG_14), t5_params, -1);
    parts->diffusion_model = std::make_shared<MMDiTModel>(r.backend, r.diffusion_model_wtype, r.version);
    // Their CLIP encoders start from the penultimate layer.
    parts->default_clip_skip = 2;
    return true;
}

// Flux: CLIP-L and T5-XXL, and the Flux network, both shaped by the files:
// their block counts decide the depth of the networks.
bool make_flux_parts(const FamilyPartsRequest& r, FamilyParts* parts) {
    Flux::FluxParams flux_params;
    T5Params t5_params;
    if (!Flux::flux_params_from_records(*r.records, r.version, &flux_params) ||
        !t5_params_from_records(*r.records, &t5_params)) {
        return false;
    }
    if (flux_params.double_block_count != Flux::FluxParams().double_block_count ||
        flux_params.single_block_count != Flux::FluxParams().single_block_count) {
        LOG_INFO("flux: %lld double-stream and %lld single-stream blocks", (long long)flux_params.double_block_count,
                 (long long)flux_params.single_block_count);
    }
    parts->conditioner     = std::make_shared<FluxCLIPEmbedder>(r.clip_backend, r.conditioner_wtype,
                                                                CLIPTextParams::for_version(CLIP_VERSION_VIT_L_14),
                                                                t5_params);
    parts->diffusion_model = std::make_shared<FluxModel>(r.backend, r.diffusion_model_wtype, flux_params);
    return true;
}

constexpr LatentFormat kSdLatent   = {4, 0.18215f, 0.0f, 0.0f};
constexpr LatentFormat kSdxlLatent = {4, 0.13025f, 0.0f, 0.0f};
constexpr LatentFormat kSd3Latent  = {16, 1.5305f, 0.0609f, 0.0609f};
constexpr LatentFormat kFluxLatent = {16, 0.3611f, 0.1159f, 0.1159f};

using P = FamilyPrediction;

// Indexed by DNVersion.
//   version, latent, cfg, guidance, size multiple, transformer, video, ControlNet, TAESD, PhotoMaker,
//   F32 VAE, zero empty negative, prediction, Flux shift, parts
const ModelFamily k_families[MODEL_UNKNOWN] = {
    {MODEL_SD1X, kSdLatent, 7.0f, 0.0f, 0, false, false, true, true, false, false, false, P::EPS, 0.0f,
     make_clip_unet_parts},
    {MODEL_SD2X, kSdLatent, 7.0f, 0.0f, 0, false, false, true, true, false, false, false, P::EPS_OR_V, 0.0f,
     make_clip_unet_parts},
    {MODEL_SDXL, kSdxlLatent, 7.0f, 0.0f, 0, false, false, true, true, true, true, true, P::EPS, 0.0f,
     make_clip_unet_parts},
    {MODEL_SVD, kSdLatent, 7.0f, 0.0f, 0, false, true, false, false, false, false, false, P::V, 0.0f,
     make_video_unet_parts},
    {MODEL_SD3_2B, kSd3Latent, 7.0f, 0.0f, 8, true, false, false, false, false, false, false, P::FLOW, 0.0f,
     make_mmdit_parts},
    {MODEL_FLUX_DEV, kFluxLatent, 1.0f, 3.5f, 8, true, false, false, false, false, false, false, P::FLUX_FLOW,
     1.15f, make_flux_parts},
    {MODEL_FLUX_SCHNELL, kFluxLatent, 1.0f, 0.0f, 8, true, false, false, false, false, false, false, P::FLUX_FLOW,
     0.0f, make_flux_parts},
    {MODEL_SD35_8B, kSd3Latent, 7.0f, 0.0f, 8, true, false, false, false, false, false, false, P::FLOW, 0.0f,
     make_mmdit_parts},
};

}  // namespace

const ModelFamily& dn_family(DNVersion v) {
    return (unsigned)v < (unsigned)MODEL_UNKNOWN ? k_families[v] : k_families[MODEL_SD1X];
}

bool dn_is_transformer_version(DNVersion v) {
    return (unsigned)v < (unsigned)MODEL_UNKNOWN && k_families[v].transformer;
}

LatentFormat dn_latent_format(DNVersion v) {
    return dn_family(v).latent;
}

float dn_resolve_cfg_scale(DNVersion version, float cfg_scale) {
    return std::isnan(cfg_scale) ? dn_family(version).cfg_scale : cfg_scale;
}

float dn_resolve_guidance(DNVersion version, float guidance) {
    return std::isnan(guidance) ? dn_family(version).guidance : guidance;
}
