// Random-weight checkpoints of a model kind in GGUF, the layout a published
// checkpoint converted to one weight type has.
#pragma once

#include "clip/clip_conditioner.h"
#include "model_kinds.h"
#include "unet/unet.h"
#include "vae/autoencoder.h"

#include <map>
#include <memory>
#include <string>

namespace dn_bench {

// The parameters of a whole checkpoint of `kind` (UNet, text encoders, VAE with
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

    CheckpointLayout(const Kind& kind, ggml_type wtype);
    ~CheckpointLayout();
};

// True when the GGUF file at `path` holds exactly the tensors of `layout`.
bool gguf_matches(const std::string& path, const CheckpointLayout& layout);

// Writes the checkpoint as GGUF, tensor by tensor (never the whole model in
// memory), into `path`.part, renamed to `path` once complete.
bool write_checkpoint(const std::string& path, const CheckpointLayout& layout);

}  // namespace dn_bench
