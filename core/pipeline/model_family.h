// What the pipeline needs to know of a model family beyond its networks: the
// latent format of its autoencoder, the starting latent of text-to-image, the
// image-size rule and, for the transformer families, how their conditioner
// and diffusion network are made.
#pragma once

#include "clip/conditioner.h"
#include "model/model_version.h"
#include "model/tensor_storage.h"
#include "unet/diffusion_model.h"

#include "ggml-backend.h"

#include <memory>
#include <vector>

// SD3, SD3.5 and Flux: 16-channel latents, a T5-XXL text encoder, flow matching.
bool dn_is_transformer_version(DNVersion v);

struct LatentFormat {
    int channels;        // latent channels of the autoencoder
    float scale_factor;  // latent = (z - shift_factor) * scale_factor
    float shift_factor;
    float start_fill;    // every element of the text-to-image starting latent
};

LatentFormat dn_latent_format(DNVersion v);

// Image sides must be multiples of 8 for the transformer families (their
// patch embedding pads an odd latent side); the UNet families keep their own
// rule (the caller's).
constexpr int DN_TRANSFORMER_SIZE_MULTIPLE = 8;

// The conditioner and diffusion network of a transformer family, the T5
// encoder as deep as the model set's file. False, with an ERROR line, when
// this build does not carry that family or the files do not fit it.
bool dn_make_transformer_parts(const std::vector<TensorStorage>& records,
                               DNVersion version,
                               ggml_backend_t clip_backend,
                               ggml_backend_t backend,
                               ggml_type conditioner_wtype,
                               ggml_type diffusion_model_wtype,
                               std::shared_ptr<Conditioner>* conditioner,
                               std::shared_ptr<DiffusionModel>* diffusion_model);
