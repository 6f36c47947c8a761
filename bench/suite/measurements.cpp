#include "measurements.h"

namespace dn_bench {

const std::vector<ChildMode> kChildModes = {
    {"matmul", false, child_matmul_job},
    {"mmdit", false, child_mmdit_job},
    {"sd3_txt2img", false, child_sd3_txt2img_job},
    {"write", true, child_write_job},
    {"unet", true, child_unet_job},
    {"controlnet", true, child_controlnet_job},
    {"vae", true, child_vae_job},
    {"clip", true, child_clip_job},
    {"taesd", true, child_taesd_job},
    {"load", true, child_load_job},
    {"txt2img", true, child_txt2img_job},
    {"side", true, child_side_job},
};

const std::vector<ModelFileRow> kModelFileRows = {
    {"load", load_row},
    {"clip", clip_row},
    {"unet", unet_row},
    {"controlnet", controlnet_row},
    {"vae", vae_row},
    {"vae_tiled", vae_tiled_row},
    {"txt2img", txt2img_row},
};

const std::vector<KindRow> kKindRows = {
    {"unet", unet_f32_row},
    {"txt2img", txt2img_f32_row},
    {"taesd", taesd_rows},
};

}  // namespace dn_bench
