// Full-size random-weight checkpoints (UNet, text encoders and VAE) in GGUF,
// in the layout a published checkpoint converted to one weight type has: the
// benchmark's model files.
#pragma once

#include "clip/clip_conditioner.h"
#include "model/model_version.h"
#include "unet/unet.h"
#include "vae/autoencoder.h"

#include <map>
#include <memory>
#include <string>

namespace dn_test {

// The parameters of a whole checkpoint of `version` (UNet, text encoders, VAE with
// its encoder) under the names the loader gives them, stored as a published
// checkpoint converted to weight type `wtype` stores them: every tensor F16,
// those the weight-type rule converts in `wtype`.
struct CheckpointLayout {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<UNetModel> unet;
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> clip;
    std::unique_ptr<AutoEncoderKL> vae;
    std::map<std::string, ggml_tensor*> params;
    std::map<std::string, ggml_type> file_types;

    CheckpointLayout(DNVersion version, ggml_type wtype);
    ~CheckpointLayout();
};

// True when the GGUF file at `path` holds exactly the tensors of `layout`.
bool gguf_matches(const std::string& path, const CheckpointLayout& layout);

// Writes the checkpoint as GGUF, tensor by tensor (never the whole model in
// memory), into `path`.part, renamed to `path` once complete.
bool write_checkpoint(const std::string& path, const CheckpointLayout& layout);

}  // namespace dn_test
