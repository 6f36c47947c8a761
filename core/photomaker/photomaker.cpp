/*
 * Builds and runs the network that turns ID images into vectors and writes them over the marked
 * rows of a prompt embedding. compute checks the host tensors and the mask, then hands GGMLRunner
 * a callback to build_graph, which makes the remaining graph inputs and calls
 * PhotoMakerIDEncoderBlock::forward; that one projects the image features and fuses them through
 * FuseModule and its two FuseBlocks. The mask, positions and zero padding live in member vectors
 * that every graph build refills, so one encoder cannot serve two computations at once.
 * build_graph relies on the checks in compute and must not be reached without them.
 */
#include "photomaker/photomaker.h"

#include "util/log.h"

#include <cmath>

FuseBlock::FuseBlock(int32_t in_dim, int32_t out_dim, int32_t hidden_dim, bool use_residual)
    : in_dim(in_dim), out_dim(out_dim), hidden_dim(hidden_dim), use_residual(use_residual) {
    child_blocks["fc1"]       = std::make_shared<Linear>(in_dim, hidden_dim, true);
    child_blocks["fc2"]       = std::make_shared<Linear>(hidden_dim, out_dim, true);
    child_blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim, 1e-5f);
}

ggml_tensor* FuseBlock::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<LayerNorm>("layernorm")->forward(ctx, x);
    h              = child<Linear>("fc1")->forward(ctx, h);
    // Overwrites the output of fc1, which nothing else reads. x itself must stay intact, because
    // the residual below still needs it.
    h              = ggml_gelu_inplace(ctx, h);
    h              = child<Linear>("fc2")->forward(ctx, h);
    // The sum needs x to fit the shape of h, so use_residual goes with in_dim equal to out_dim.
    // mlp2 meets this; mlp1 halves the width and has to do without.
    if (use_residual) {
        h = ggml_add(ctx, h, x);
    }
    return h;
}

FuseModule::FuseModule(int32_t embed_dim) : embed_dim(embed_dim) {
    child_blocks["mlp1"]       = std::make_shared<FuseBlock>(embed_dim * 2, embed_dim, embed_dim, false);
    child_blocks["mlp2"]       = std::make_shared<FuseBlock>(embed_dim, embed_dim, embed_dim, true);
    child_blocks["layer_norm"] = std::make_shared<LayerNorm>(embed_dim, 1e-5f);
}

// Row k of the prompt is fused with row k of the ID embeddings, so both inputs need the same K.
// With the default widths mlp1 takes 4096 features and gives 2048. The prompt rows are added back
// here because mlp1 has no residual of its own.
ggml_tensor* FuseModule::fuse_fn(ggml_context* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds) {
    ggml_tensor* stacked = ggml_concat(ctx, prompt_embeds, id_embeds, 0);  // [2 * embed_dim, K]
    ggml_tensor* h       = child<FuseBlock>("mlp1")->forward(ctx, stacked);
    h                    = ggml_add(ctx, h, prompt_embeds);
    h                    = child<FuseBlock>("mlp2")->forward(ctx, h);
    return child<LayerNorm>("layer_norm")->forward(ctx, h);
}

PhotoMakerIDEncoderBlock::PhotoMakerIDEncoderBlock() : PhotoMakerIDEncoderBlock(PhotoMakerParams()) {}

PhotoMakerIDEncoderBlock::PhotoMakerIDEncoderBlock(const PhotoMakerParams& p)
    : CLIPVisionModelProjection(p.vision, false), projection_2_dim(p.projection_2_dim) {
    child_blocks["visual_projection_2"] = std::make_shared<Linear>(hidden_size, projection_2_dim, false);
    // embed_dim() is the sum of both projection widths, by default 768 + 1280 = 2048, which is the
    // width that forward gets by joining the two projections.
    child_blocks["fuse_module"]         = std::make_shared<FuseModule>(p.embed_dim());
}

ggml_tensor* PhotoMakerIDEncoderBlock::forward(ggml_context* ctx,
                                               ggml_tensor* id_pixel_values,
                                               ggml_tensor* prompt_embeds,
                                               ggml_tensor* class_tokens_mask,
                                               ggml_tensor* class_tokens_mask_pos,
                                               ggml_tensor* left,
                                               ggml_tensor* right) {
    ggml_tensor* pooled = child<CLIPVisionModel>("vision_model")->forward(ctx, id_pixel_values, true);  // [hidden, N]
    ggml_tensor* id_embeds   = child<CLIPProjection>("visual_projection")->forward(ctx, pooled);
    ggml_tensor* id_embeds_2 = child<Linear>("visual_projection_2")->forward(ctx, pooled);
    // Both projections read the same pooled features and are joined along the feature axis, giving
    // one row per image.
    id_embeds                = ggml_concat(ctx, id_embeds, id_embeds_2, 0);  // [embed_dim, N]

    ggml_set_name(class_tokens_mask_pos, "class_tokens_mask_pos");
    ggml_set_name(prompt_embeds, "prompt_embeds");
    // Rows come out in the order of the position list, so the first marked position is fused with
    // the first image. K has to equal N here.
    ggml_tensor* image_token_embeds = ggml_get_rows(ctx, prompt_embeds, class_tokens_mask_pos);  // [embed_dim, K]
    ggml_tensor* stacked = child<FuseModule>("fuse_module")->fuse_fn(ctx, image_token_embeds, id_embeds);

    // The fused rows laid out over all L positions.
    ggml_tensor* laid_out = stacked;
    // Axis 1 is the position axis. The fused rows go in as one solid block between the zero rows,
    // which is why the marks have to form a single run.
    if (left != NULL) {
        laid_out = ggml_concat(ctx, left, laid_out, 1);
    }
    if (right != NULL) {
        laid_out = ggml_concat(ctx, laid_out, right, 1);
    }
    // The mask has one value per position and is broadcast over all features of that row.
    ggml_tensor* kept    = ggml_mul(ctx, prompt_embeds, class_tokens_mask);  // zero at the marked positions
    // A marked row becomes 0 + fused and any other row prompt + 0, so the addition acts as a
    // replacement.
    ggml_tensor* updated = ggml_add(ctx, kept, laid_out);
    ggml_set_name(updated, "updated_prompt_embeds");
    return updated;
}

PhotoMakerIDEncoder::PhotoMakerIDEncoder(ggml_backend_t backend, ggml_type wtype, DNVersion version)
    : PhotoMakerIDEncoder(backend, wtype, version, PhotoMakerParams()) {}

PhotoMakerIDEncoder::PhotoMakerIDEncoder(ggml_backend_t backend,
                                         ggml_type wtype,
                                         DNVersion version,
                                         const PhotoMakerParams& params)
    : GGMLRunner(backend, wtype), version(version), id_encoder(params) {
    // Uses params_ctx of the GGMLRunner base, which is constructed before id_encoder.
    id_encoder.init(params_ctx, wtype);
}

// One pass notes the first mark, the last mark and their count; the marks form one run exactly
// when the span equals the count. Marks at 3, 4 and 6 span 4 positions but count 3, so they are
// refused. An empty mask ends with count 0 and is refused too.
bool PhotoMakerIDEncoder::check_marks(const std::vector<bool>& mask, int64_t n_images, std::string* why) {
    int64_t first = -1, last = -1, count = 0;
    for (size_t i = 0; i < mask.size(); i++) {
        if (mask[i]) {
            if (first < 0) {
                first = (int64_t)i;
            }
            last = (int64_t)i;
            count++;
        }
    }
    std::string reason;
    if (count == 0) {
        reason = "no class-word position is marked";
    } else if (last - first + 1 != count) {
        reason = "the marked class-word positions are not one run";
    } else if (count != n_images) {
        reason = "the prompt marks " + std::to_string(count) + " class-word positions for " +
                 std::to_string(n_images) + " ID images";
    }
    // Also written on success, then with an empty string, so an old reason does not linger.
    if (why != NULL) {
        *why = reason;
    }
    return reason.empty();
}

ggml_cgraph* PhotoMakerIDEncoder::build_graph(ggml_tensor* id_pixel_values,
                                              ggml_tensor* prompt_embeds,
                                              const std::vector<bool>& class_tokens_mask) {
    // ctm and ctmpos grow by push_back, so values left from an earlier build would make them
    // longer than the tensors they feed.
    ctm.clear();
    ctmpos.clear();
    zeros_left.clear();
    zeros_right.clear();
    ggml_cgraph* gf = new_graph();

    const int64_t H = prompt_embeds->ne[0];
    const int64_t L = prompt_embeds->ne[1];

    ggml_tensor* mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, L);
    ggml_tensor* px   = to_backend(id_pixel_values);
    ggml_tensor* pe   = to_backend(prompt_embeds);

    for (int64_t i = 0; i < L; i++) {
        if (class_tokens_mask[(size_t)i]) {
            ctm.push_back(0.0f);
            ctmpos.push_back((int32_t)i);
        } else {
            ctm.push_back(1.0f);
        }
    }
    ggml_tensor* left  = NULL;
    ggml_tensor* right = NULL;
    // Positions were pushed in ascending order, so front is the lowest and back the highest. Both
    // calls need at least one mark, which check_marks has ensured.
    const int64_t first = ctmpos.front();
    const int64_t last  = ctmpos.back();
    // Padding is made only where rows are missing. With L = 77 and marks at 5 and 6, left gets 5
    // rows and right 77 - 6 - 1 = 70, so 5 + 2 + 70 = 77 again. A run that starts at 0 leaves left
    // NULL.
    if (first >= 1) {
        zeros_left.assign((size_t)(H * first), 0.0f);
        left = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, H, first);
    }
    if (last < L - 1) {
        zeros_right.assign((size_t)(H * (L - last - 1)), 0.0f);
        right = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, H, L - last - 1);
    }
    ggml_tensor* pos = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, (int64_t)ctmpos.size());
    // The vectors are complete before their pointers are handed over; growing one afterwards could
    // move its storage. As members they outlive this function, which locals would not.
    set_backend_tensor_data(mask, ctm.data());
    set_backend_tensor_data(pos, ctmpos.data());
    if (left != NULL) {
        set_backend_tensor_data(left, zeros_left.data());
    }
    if (right != NULL) {
        set_backend_tensor_data(right, zeros_right.data());
    }

    ggml_tensor* updated = id_encoder.forward(compute_ctx, px, pe, mask, pos, left, right);
    ggml_build_forward_expand(gf, updated);
    return gf;
}

bool PhotoMakerIDEncoder::compute(int n_threads,
                                  ggml_tensor* id_pixel_values,
                                  ggml_tensor* prompt_embeds,
                                  const std::vector<bool>& class_tokens_mask,
                                  ggml_tensor** updated_prompt_embeds,
                                  ggml_context* output_ctx) {
    if (params_buffer == NULL) {
        LOG_ERROR("pmid: the ID encoder's parameters are not allocated");
        return false;
    }
    auto vm = id_encoder.child<CLIPVisionModel>("vision_model");
    if (!vm->accepts(id_pixel_values) || id_pixel_values->data == NULL || !ggml_is_contiguous(id_pixel_values)) {
        LOG_ERROR("pmid: the ID images must be a host F32 tensor of %d x %d x %d x N", vm->image_size,
                  vm->image_size, vm->num_channels);
        return false;
    }
    const int64_t n_images = id_pixel_values->ne[3];
    if (prompt_embeds == NULL || prompt_embeds->type != GGML_TYPE_F32 || prompt_embeds->data == NULL ||
        !ggml_is_contiguous(prompt_embeds) || prompt_embeds->ne[0] != embed_dim() || prompt_embeds->ne[1] < 1 ||
        prompt_embeds->ne[2] != 1 || prompt_embeds->ne[3] != 1) {
        LOG_ERROR("pmid: the prompt embeddings must be a host F32 tensor of %d x L", (int)embed_dim());
        return false;
    }
    // build_graph reads one flag for each of the L positions, so a shorter mask would be read past
    // its end.
    if ((int64_t)class_tokens_mask.size() != prompt_embeds->ne[1]) {
        LOG_ERROR("pmid: %zu class-token flags for %lld prompt positions", class_tokens_mask.size(),
                  (long long)prompt_embeds->ne[1]);
        return false;
    }
    std::string why;
    if (!check_marks(class_tokens_mask, n_images, &why)) {
        LOG_ERROR("pmid: %s", why.c_str());
        return false;
    }
    // Captures the arguments by reference, so the callback must not be kept beyond this call.
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(id_pixel_values, prompt_embeds, class_tokens_mask); };
    return GGMLRunner::compute(get_graph, n_threads, true, updated_prompt_embeds, output_ctx);
}

int photomaker_start_merge_step(float style_strength, int steps) {
    // The negated comparison also catches NaN, for which every ordered comparison is false.
    if (steps <= 0 || !(style_strength > 0.0f)) {
        return 0;
    }
    // Returning here also keeps huge or infinite strengths away from the conversion to int below,
    // where an unrepresentable value would be undefined.
    if (style_strength >= 100.0f) {
        return steps;
    }
    // A strength of 20 over 50 steps gives step 10; 15 over 30 steps gives 4.5, cut to 4.
    return (int)(style_strength / 100.f * (float)steps);
}
