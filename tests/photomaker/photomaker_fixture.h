// Random-weight files for the PhotoMaker generation tests, written once per
// machine into the shared fixture folder (see pipeline/pipeline_fixture.h).
#pragma once

#include "support/pipeline_fixture.h"

#include <string>
#include <vector>

namespace photomaker_fixture {

using pipeline_fixture::sdxl_checkpoint;

// The tensors of a PhotoMaker file in its published layout: the ID encoder
// as the Hugging Face CLIP vision model stores it ("vision_model.…" with
// "pre_layrnorm", "visual_projection", "visual_projection_2",
// "fuse_module.…") and a rank-4 LoRA of a few SDXL attention projections in
// the diffusers attention-processor form ("unet.….processor.to_k_lora.down.weight").
std::vector<pipeline_fixture::ParamSpec> photomaker_specs();

// photomaker_specs() in one GGUF: Q4_0 matrices, F16 patch kernel and
// LoRA, F32 norms (about 190 MB).
std::string photomaker_file();

}  // namespace photomaker_fixture
