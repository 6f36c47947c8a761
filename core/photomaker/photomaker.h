// The PhotoMaker ID encoder: photos of one person (the ID images) pass
// through a CLIP ViT-L/14 vision tower, and the fused ID embeddings replace
// the prompt embeddings at the positions of the class word that the
// conditioner repeated once per ID image ("a man img" -> "a man man").
#pragma once

#include "clip/vision_model.h"
#include "graph/ggml_extend.h"
#include "model/model_version.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Shape of an ID encoder. The published one is the ViT-L/14 tower with its
// projection to 768 and a second projection to 1280: 2048 features, the
// width of the SDXL cross-attention context. Tests build smaller ones.
struct PhotoMakerParams {
    CLIPVisionParams vision = CLIPVisionParams::for_version(CLIP_VERSION_VIT_L_14);
    int32_t projection_2_dim = 1280;

    // Width of the fused embeddings (and of the prompt embeddings they join).
    int32_t embed_dim() const { return vision.projection_dim + projection_2_dim; }
};

// LayerNorm, fc1, GELU, fc2 (and the input added back with use_residual).
class FuseBlock : public GGMLBlock {
public:
    int32_t in_dim;
    int32_t out_dim;
    int32_t hidden_dim;
    bool use_residual;

    FuseBlock(int32_t in_dim, int32_t out_dim, int32_t hidden_dim, bool use_residual);

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

class FuseModule : public GGMLBlock {
public:
    int32_t embed_dim;

    explicit FuseModule(int32_t embed_dim);

    // prompt_embeds and id_embeds [embed_dim, K] -> fused rows [embed_dim, K].
    ggml_tensor* fuse_fn(ggml_context* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds);
};

class PhotoMakerIDEncoderBlock : public CLIPVisionModelProjection {
public:
    int32_t projection_2_dim;

    PhotoMakerIDEncoderBlock();
    explicit PhotoMakerIDEncoderBlock(const PhotoMakerParams& params);

    // id_pixel_values F32 [image_size, image_size, 3, N]; prompt_embeds
    // [embed_dim, L]; class_tokens_mask [1, L] (0 at the marked positions, 1
    // elsewhere); class_tokens_mask_pos I32 [N], one run of positions; left
    // [embed_dim, first] and right [embed_dim, L - last - 1] zeros, or NULL
    // when empty. Returns the updated prompt embeddings [embed_dim, L].
    ggml_tensor* forward(ggml_context* ctx,
                         ggml_tensor* id_pixel_values,
                         ggml_tensor* prompt_embeds,
                         ggml_tensor* class_tokens_mask,
                         ggml_tensor* class_tokens_mask_pos,
                         ggml_tensor* left,
                         ggml_tensor* right);
};

class PhotoMakerIDEncoder : public GGMLRunner {
public:
    DNVersion version = MODEL_SDXL;
    PhotoMakerIDEncoderBlock id_encoder;
    float style_strength = 20.f;

    // Host data of the graph inputs, kept until the graph has run.
    std::vector<float> ctm;       // class-token mask
    std::vector<int32_t> ctmpos;  // marked positions
    std::vector<float> zeros_left;
    std::vector<float> zeros_right;

    PhotoMakerIDEncoder(ggml_backend_t backend, ggml_type wtype, DNVersion version = MODEL_SDXL);
    PhotoMakerIDEncoder(ggml_backend_t backend, ggml_type wtype, DNVersion version, const PhotoMakerParams& params);

    std::string get_desc() override { return "pmid"; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "pmid") {
        id_encoder.get_param_tensors(tensors, prefix);
    }

    int32_t embed_dim() const { return id_encoder.projection_dim + id_encoder.projection_2_dim; }

    // True when the mask marks exactly `n_images` positions (at least one)
    // that form one run; else false with the reason in *why.
    static bool check_marks(const std::vector<bool>& class_tokens_mask, int64_t n_images, std::string* why);

    // id_pixel_values: host F32 [image_size, image_size, 3, N]; prompt_embeds:
    // host F32 [embed_dim, L]; one mask flag per position. The result, F32
    // [embed_dim, L], is made in output_ctx. False, with an ERROR line, for
    // inputs of other shapes, marks that are not one run of N positions, no
    // weights, or a failed computation.
    bool compute(int n_threads,
                 ggml_tensor* id_pixel_values,
                 ggml_tensor* prompt_embeds,
                 const std::vector<bool>& class_tokens_mask,
                 ggml_tensor** updated_prompt_embeds,
                 ggml_context* output_ctx);

private:
    ggml_cgraph* build_graph(ggml_tensor* id_pixel_values,
                             ggml_tensor* prompt_embeds,
                             const std::vector<bool>& class_tokens_mask);
};

// The step after which sampling switches to the identity condition:
// (int)(style_strength / 100 * steps), truncated toward zero; 0 for a
// negative or not-a-number strength, `steps` past 100.
int photomaker_start_merge_step(float style_strength, int steps);
