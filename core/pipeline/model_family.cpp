#include "pipeline/model_family.h"

#include "mmdit/mmdit.h"
#include "mmdit/sd3_conditioner.h"
#include "util/log.h"

bool dn_is_transformer_version(DNVersion v) {
    return v == MODEL_SD3_2B || v == MODEL_SD35_8B || v == MODEL_FLUX_DEV || v == MODEL_FLUX_SCHNELL;
}

LatentFormat dn_latent_format(DNVersion v) {
    switch (v) {
        case MODEL_SDXL:
            return {4, 0.13025f, 0.0f, 0.0f};
        case MODEL_SD3_2B:
        case MODEL_SD35_8B:
            return {16, 1.5305f, 0.0609f, 0.0609f};
        case MODEL_FLUX_DEV:
        case MODEL_FLUX_SCHNELL:
            return {16, 0.3611f, 0.1159f, 0.1159f};
        default:
            return {4, 0.18215f, 0.0f, 0.0f};
    }
}

bool dn_make_transformer_parts(const std::vector<TensorStorage>& records,
                               DNVersion version,
                               ggml_backend_t clip_backend,
                               ggml_backend_t backend,
                               ggml_type conditioner_wtype,
                               ggml_type diffusion_model_wtype,
                               std::shared_ptr<Conditioner>* conditioner,
                               std::shared_ptr<DiffusionModel>* diffusion_model) {
    conditioner->reset();
    diffusion_model->reset();
    if (version == MODEL_SD3_2B || version == MODEL_SD35_8B) {
        T5Params t5_params;
        if (!t5_params_from_records(records, &t5_params)) {
            return false;
        }
        *conditioner = std::make_shared<SD3CLIPEmbedder>(
            clip_backend, conditioner_wtype, CLIPTextParams::for_version(CLIP_VERSION_VIT_L_14),
            CLIPTextParams::for_version(CLIP_VERSION_VIT_BIGG_14), t5_params, -1);
        *diffusion_model = std::make_shared<MMDiTModel>(backend, diffusion_model_wtype, version);
        return true;
    }
    LOG_ERROR("%s models are not supported by this build", model_version_to_str[version]);
    return false;
}
