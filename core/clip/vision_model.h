// The CLIP image transformer: a 224 x 224 RGB image, already prepared for
// CLIP, becomes one image embedding.
#pragma once

#include "clip/text_model.h"

#include <map>
#include <string>

// Shape of a vision model. The published shapes come from the version;
// tests and tools may build smaller ones.
struct CLIPVisionParams {
    int32_t num_channels      = 3;
    int32_t patch_size        = 14;
    int32_t image_size        = 224;
    int32_t hidden_size       = 1024;
    int32_t intermediate_size = 4096;
    int32_t n_head            = 16;
    int32_t num_hidden_layers = 24;
    int32_t projection_dim    = 768;
    // The published ViT-L/14 tower uses quick GELU although its width would
    // pick GELU; the ViT-H/14 tower uses GELU.
    CLIPActivation activation = CLIPActivation::BY_WIDTH;

    static CLIPVisionParams for_version(CLIPVersion version);
};

class CLIPVisionEmbeddings : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t num_channels;
    int64_t patch_size;
    int64_t image_size;
    int64_t num_patches;
    int64_t num_positions;

    CLIPVisionEmbeddings(int64_t embed_dim, int64_t num_channels = 3, int64_t patch_size = 14, int64_t image_size = 224);

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

class CLIPVisionModel : public GGMLBlock {
public:
    int32_t num_channels;
    int32_t patch_size;
    int32_t image_size;
    int32_t num_positions;
    int32_t hidden_size;
    int32_t intermediate_size;
    int32_t n_head;
    int32_t num_hidden_layers;

    explicit CLIPVisionModel(CLIPVersion version = CLIP_VERSION_VIT_L_14);
    explicit CLIPVisionModel(const CLIPVisionParams& params);

    // pixel_values F32 [image_size, image_size, num_channels, batch] (the
    // caller checks the shape). Returns [hidden_size, num_positions, batch],
    // or with `pooled` the class-token row of each image [hidden_size, batch].
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* pixel_values, bool pooled = true);

    // True when `pixel_values` has the shape forward takes.
    bool accepts(const ggml_tensor* pixel_values) const;
};

class CLIPVisionModelProjection : public GGMLBlock {
public:
    int32_t hidden_size;
    int32_t projection_dim;
    int32_t image_size;

    explicit CLIPVisionModelProjection(CLIPVersion version = CLIP_VERSION_VIT_L_14, bool transpose_proj_w = false);
    CLIPVisionModelProjection(const CLIPVisionParams& params, bool transpose_proj_w);

    // The projected class tokens [projection_dim, batch].
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* pixel_values);
};

// The SVD image encoder (OpenCLIP ViT-H/14, projection to 1024).
class FrozenCLIPVisionEmbedder : public GGMLRunner {
public:
    CLIPVisionModelProjection vision_model;

    FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype = GGML_TYPE_F32);
    FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype, const CLIPVisionParams& params);

    std::string get_desc() override { return "clip_vision"; }

    // Below "cond_stage_model.transformer" unless another prefix is given.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors,
                           const std::string& prefix = "cond_stage_model.transformer") {
        vision_model.get_param_tensors(tensors, prefix);
    }

    // pixel_values: host F32 [image_size, image_size, 3, batch]. The result
    // is the image embedding F32 [projection_dim, batch]. False (with an
    // ERROR line) for another shape or a failed computation.
    bool compute(int n_threads, ggml_tensor* pixel_values, ggml_tensor** output, ggml_context* output_ctx = NULL);
};
