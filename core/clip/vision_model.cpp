/*
 * Turns prepared image pixels into a CLIP image embedding as a ggml graph. A parameter struct
 * sizes a tree of named blocks, and the forward methods look those blocks up by the same names.
 * Pixels become patch tokens with a class token in front, pass through the encoder, and the pooled
 * class row is then projected. The runner at the end checks its parameters and the image before
 * any graph is built, so bad input gives an error line instead of an assertion.
 */
#include "clip/vision_model.h"

#include "util/log.h"

CLIPVisionParams CLIPVisionParams::for_version(CLIPVersion version) {
    CLIPVisionParams p;
    switch (version) {
        case CLIP_VERSION_VIT_H_14:
            p.hidden_size       = 1280;
            p.intermediate_size = 5120;
            p.num_hidden_layers = 32;
            p.projection_dim    = 1024;
            break;
        case CLIP_VERSION_VIT_BIGG_14:
            p.hidden_size       = 1664;
            p.intermediate_size = 8192;
            p.num_hidden_layers = 48;
            p.projection_dim    = 768;
            break;
        // The struct's defaults already hold this shape, so only the activation changes; an
        // unlisted version also ends up here.
        case CLIP_VERSION_VIT_L_14:
        default:
            p.activation = CLIPActivation::QUICK_GELU;
            break;
    }
    return p;
}

CLIPVisionEmbeddings::CLIPVisionEmbeddings(int64_t embed_dim, int64_t num_channels, int64_t patch_size, int64_t image_size)
    : embed_dim(embed_dim), num_channels(num_channels), patch_size(patch_size), image_size(image_size) {
    // With the default 224 and 14 this is 16 * 16 = 256 patches, and the class token makes 257
    // positions. The integer division drops a partial patch at the edge.
    num_patches   = (image_size / patch_size) * (image_size / patch_size);
    num_positions = num_patches + 1;
}

void CLIPVisionEmbeddings::init_params(ggml_context* ctx, ggml_type wtype) {
    // These three tensors ignore `wtype`: the kernel stays F16 and the embeddings F32 whatever
    // weight type the rest of the model uses.
    param_tensors["patch_embedding.weight"] =
        ggml_new_tensor_4d(ctx, GGML_TYPE_F16, patch_size, patch_size, num_channels, embed_dim);
    param_tensors["class_embedding"]           = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim);
    param_tensors["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

CLIPVisionModel::CLIPVisionModel(CLIPVersion version) : CLIPVisionModel(CLIPVisionParams::for_version(version)) {}

CLIPVisionModel::CLIPVisionModel(const CLIPVisionParams& p)
    : num_channels(p.num_channels),
      patch_size(p.patch_size),
      image_size(p.image_size),
      hidden_size(p.hidden_size),
      intermediate_size(p.intermediate_size),
      n_head(p.n_head),
      num_hidden_layers(p.num_hidden_layers) {
    int32_t side  = image_size / patch_size;
    // Must agree with the count CLIPVisionEmbeddings derives from the same two sizes, because
    // forward takes the patch count from here and the position table from there.
    num_positions = side * side + 1;
    child_blocks["embeddings"] = std::make_shared<CLIPVisionEmbeddings>(hidden_size, num_channels, patch_size, image_size);
    child_blocks["pre_layernorm"]  = std::make_shared<LayerNorm>(hidden_size, 1e-5f);
    child_blocks["encoder"]        = std::make_shared<CLIPEncoder>(num_hidden_layers, hidden_size, n_head, intermediate_size,
                                                                   p.activation);
    child_blocks["post_layernorm"] = std::make_shared<LayerNorm>(hidden_size, 1e-5f);
}

bool CLIPVisionModel::accepts(const ggml_tensor* x) const {
    return x != NULL && x->type == GGML_TYPE_F32 && x->ne[0] == image_size && x->ne[1] == image_size &&
           x->ne[2] == num_channels && x->ne[3] >= 1;
}

ggml_tensor* CLIPVisionModel::forward(ggml_context* ctx, ggml_tensor* pixel_values, bool pooled) {
    // An assertion ends the process, so callers test accepts first, as
    // FrozenCLIPVisionEmbedder::compute does.
    GGML_ASSERT(accepts(pixel_values));
    auto embeddings = child<CLIPVisionEmbeddings>("embeddings");
    auto pre_ln     = child<LayerNorm>("pre_layernorm");
    auto encoder    = child<CLIPEncoder>("encoder");
    auto post_ln    = child<LayerNorm>("post_layernorm");

    ggml_tensor* patch_w = embeddings->param("patch_embedding.weight");
    ggml_tensor* cls     = embeddings->param("class_embedding");
    ggml_tensor* pos     = embeddings->param("position_embedding.weight");
    const int64_t batch  = pixel_values->ne[3];
    const int64_t n_pat  = (int64_t)(num_positions - 1);

    // [side, side, hidden, N] -> [n_patches, hidden, N] -> [hidden, n_patches, N]
    ggml_tensor* x = ggml_conv_2d(ctx, patch_w, pixel_values, patch_size, patch_size, 0, 0, 1, 1);
    // For ViT-H/14 this flattens [16, 16, 1280, N] to [256, 1280, N].
    x              = ggml_reshape_3d(ctx, x, n_pat, hidden_size, batch);
    // ggml_permute only swaps strides; ggml_cont writes the rows out so that each token's values
    // are contiguous.
    x              = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));

    // The new tensor serves only as a shape for ggml_repeat, which gives each image in the batch
    // its own copy of the class token.
    ggml_tensor* cls_rows = ggml_repeat(ctx, ggml_reshape_3d(ctx, cls, hidden_size, 1, 1),
                                        ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hidden_size, 1, batch));
    // The class token goes first, so it takes position 0, which the pooled view below relies on.
    x                     = ggml_concat(ctx, cls_rows, x, 1);  // [hidden, positions, N]
    // `pos` has no batch dimension and is broadcast over the images.
    x                     = ggml_add(ctx, x, pos);

    x = pre_ln->forward(ctx, x);
    x = encoder->forward(ctx, x, -1, false);
    x = post_ln->forward(ctx, x);
    GGML_ASSERT(x->ne[3] == 1);
    if (pooled) {
        // Stepping by nb[2], the size of one whole image, picks row 0 of each image. For ViT-H/14
        // in F32 that step is 1280 * 257 * 4 = 1315840 bytes. ggml_cont then packs the picked rows
        // together.
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, hidden_size, batch, x->nb[2], 0));
    }
    return x;
}

CLIPVisionModelProjection::CLIPVisionModelProjection(CLIPVersion version, bool transpose_proj_w)
    : CLIPVisionModelProjection(CLIPVisionParams::for_version(version), transpose_proj_w) {}

CLIPVisionModelProjection::CLIPVisionModelProjection(const CLIPVisionParams& p, bool transpose_proj_w)
    : hidden_size(p.hidden_size), projection_dim(p.projection_dim), image_size(p.image_size) {
    child_blocks["vision_model"] = std::make_shared<CLIPVisionModel>(p);
    child_blocks["visual_projection"] = std::make_shared<CLIPProjection>(hidden_size, projection_dim, transpose_proj_w);
}

ggml_tensor* CLIPVisionModelProjection::forward(ggml_context* ctx, ggml_tensor* pixel_values) {
    ggml_tensor* x = child<CLIPVisionModel>("vision_model")->forward(ctx, pixel_values, true);
    return child<CLIPProjection>("visual_projection")->forward(ctx, x);
}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype)
    : FrozenCLIPVisionEmbedder(backend, wtype, CLIPVisionParams::for_version(CLIP_VERSION_VIT_H_14)) {}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype, const CLIPVisionParams& params)
    : GGMLRunner(backend, wtype), vision_model(params, true) {
    // This creates the tensors in params_ctx; compute refuses to run until params_buffer exists.
    vision_model.init(params_ctx, wtype);
}

bool FrozenCLIPVisionEmbedder::compute(int n_threads,
                                       ggml_tensor* pixel_values,
                                       ggml_tensor** output,
                                       ggml_context* output_ctx) {
    if (params_buffer == NULL) {
        LOG_ERROR("clip_vision: the parameters are not allocated");
        return false;
    }
    auto vm = vision_model.child<CLIPVisionModel>("vision_model");
    // accepts rejects a null pointer, so it has to come before the read of `data`.
    if (!vm->accepts(pixel_values) || pixel_values->data == NULL) {
        LOG_ERROR("clip_vision: the image must be a host F32 tensor of %d x %d x %d", vm->image_size, vm->image_size,
                  vm->num_channels);
        return false;
    }
    // Builds everything anew on each call and keeps no tensor between calls, so the runner can
    // call it more than once.
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph();
        ggml_tensor* x  = to_backend(pixel_values);
        x               = vision_model.forward(compute_ctx, x);
        ggml_build_forward_expand(gf, x);
        return gf;
    };
    return GGMLRunner::compute(get_graph, n_threads, true, output, output_ctx);
}
