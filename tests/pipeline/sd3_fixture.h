// A random-weight SD3 2B model set of the published layout, split into its
// files as they are distributed: the MMDiT (GGUF, Q4_0 matrices), CLIP-L and
// CLIP-G text encoders (GGUF, Q8_0 / Q4_0 matrices, Hugging Face names), the
// T5-XXL encoder (the T5 suite's Q4_0 file) and the 16-channel VAE
// (safetensors, F16). Written once per machine into the shared fixture
// folder, like the other model sets.
#pragma once

#include <string>

namespace pipeline_fixture {

struct Sd3Set {
    std::string diffusion_model, clip_l, clip_g, t5xxl, vae;
};

// Throws std::runtime_error when a file cannot be written.
Sd3Set sd3_split_set();

}  // namespace pipeline_fixture
