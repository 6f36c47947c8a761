/*
 * Runs a block on the single frames first, then a second block along the frame axis, and blends
 * the two results with a learned weight. Frames arrive stacked in the batch dimension, so tensors
 * are reshaped and permuted until time is an axis of its own, then turned back. AlphaBlender reads
 * the weight from the parameter buffer while the graph is being built, so the parameters must be
 * loaded by then. The residual block accepts several clips in one batch, the transformer exactly
 * one.
 */
#include "unet/video_blocks.h"

#include <cmath>

void AlphaBlender::init_params(ggml_context* ctx, ggml_type wtype) {
    // A single scalar: kept F32 whatever the network's weight type.
    param_tensors["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

float AlphaBlender::get_alpha() {
    // mix_factor is unbounded and the sigmoid maps it into the range 0 to 1: a stored 0 gives 0.5,
    // an even blend, and 2 gives about 0.88.
    float v = read_tensor_scalar(param_tensors["mix_factor"]);
    return 1.0f / (1.0f + std::exp(-v));
}

ggml_tensor* AlphaBlender::forward(ggml_context* ctx, ggml_tensor* x_spatial, ggml_tensor* x_temporal) {
    // The weight is fixed when the graph is built; every compute rebuilds its graph, so a newly
    // loaded value takes effect at the next compute.
    float alpha = get_alpha();
    ggml_tensor* a = ggml_scale(ctx, x_spatial, alpha);
    ggml_tensor* b = ggml_scale(ctx, x_temporal, 1.0f - alpha);
    return ggml_add(ctx, a, b);
}

VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels)
    : ResBlock(channels, emb_channels, out_channels, {3, 3}, 2, false, false) {
    child_blocks["time_stack"] =
        std::shared_ptr<GGMLBlock>(new ResBlock(out_channels, emb_channels, out_channels, {3, 3}, 3, true, false));
    child_blocks["time_mixer"] = std::shared_ptr<GGMLBlock>(new AlphaBlender());
}

ggml_tensor* VideoResBlock::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* emb, int frame_count) {
    auto time_stack = child<ResBlock>("time_stack");
    auto time_mixer = child<AlphaBlender>("time_mixer");

    x = ResBlock::forward(ctx, x, emb);  // per frame: [W, H, C, N]

    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    const int64_t T = frame_count;
    GGML_ASSERT(T > 0 && N % T == 0);
    const int64_t B = N / T;

    // With 28 batch entries and frame_count 14, B is 2, and [64, 40, 320, 28] becomes [2560, 320,
    // 14, 2]. The split relies on the frames of one clip lying next to each other in the batch.
    ggml_tensor* xs = ggml_reshape_4d(ctx, x, W * H, C, T, B);
    xs              = ggml_cont(ctx, ggml_permute(ctx, xs, 0, 2, 1, 3));  // [W*H, T, C, B]
    ggml_tensor* e  = ggml_reshape_4d(ctx, emb, emb->ne[0], T, B, 1);     // [E, T, B, 1]

    ggml_tensor* xt = time_stack->forward(ctx, xs, e);
    ggml_tensor* r  = time_mixer->forward(ctx, xs, xt);

    // Swapping axes 1 and 2 again restores the earlier order. ggml_permute changes only the
    // strides, so ggml_cont must lay the data out anew before the reshape, which needs contiguous
    // memory.
    r = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));  // [W*H, C, T, B]
    return ggml_reshape_4d(ctx, r, W, H, C, T * B);
}

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t head_count, int64_t head_width,
                                                 int64_t depth, int64_t context_width)
    : SpatialTransformer(in_channels, head_count, head_width, depth, context_width) {
    const int64_t inner_dim = head_count * head_width;
    // forward looks up one time_stack entry for each of its depth blocks, while the loop below
    // creates time_depth of them.
    GGML_ASSERT(depth == time_depth);
    // forward makes the frame embedding in_channels wide and feeds it to a layer that takes
    // inner_dim values, so the two must match.
    GGML_ASSERT(in_channels == inner_dim);
    for (int64_t i = 0; i < time_depth; i++) {
        child_blocks["time_stack." + std::to_string(i)] = std::shared_ptr<GGMLBlock>(
            new BasicTransformerBlock(inner_dim, head_count, head_width, context_width, true));
    }
    child_blocks["time_pos_embed.0"] = std::shared_ptr<GGMLBlock>(new Linear(inner_dim, inner_dim * 4, true, false));
    child_blocks["time_pos_embed.2"] = std::shared_ptr<GGMLBlock>(new Linear(inner_dim * 4, inner_dim, true, false));
    child_blocks["time_mixer"]       = std::shared_ptr<GGMLBlock>(new AlphaBlender());
}

ggml_tensor* SpatialVideoTransformer::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* context,
                                              int frame_count) {
    auto norm        = child<GroupNorm32>("norm");
    auto proj_in     = child<Conv2d>("proj_in");
    auto proj_out    = child<Conv2d>("proj_out");
    auto pos_embed_0 = child<Linear>("time_pos_embed.0");
    auto pos_embed_2 = child<Linear>("time_pos_embed.2");
    auto time_mixer  = child<AlphaBlender>("time_mixer");

    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    const int64_t timesteps = frame_count;
    const int64_t n         = N;
    // With N equal to T, N / T below is 1 and the time block gets a batch of exactly S sequences,
    // the count that time_context is repeated to.
    GGML_ASSERT(n == timesteps);
    const int64_t T = timesteps;
    const int64_t S = W * H;

    // Every spatial position attends across the frames with the context of batch entry 0.
    ggml_tensor* time_context = ggml_view_3d(ctx, context, context->ne[0], context->ne[1], 1, context->nb[1],
                                             context->nb[2], 0);
    time_context = ggml_repeat_4d(ctx, time_context, context->ne[0], context->ne[1], S, 1);

    ggml_tensor* h = norm->forward(ctx, x);
    // W stays ahead of H here, so the flattened positions can be split into W and H again at the
    // end.
    h              = ggml_cont(ctx, ggml_permute(ctx, h, 1, 2, 0, 3));  // [C, W, H, N]
    h              = ggml_reshape_3d(ctx, h, h->ne[0], S, N);
    h              = pointwise_conv_tokens(ctx, *proj_in, h);  // [I, W*H, N]
    const int64_t I = h->ne[0];

    // Embedding of the frame index (not the diffusion timestep).
    ggml_tensor* frames = ggml_arange(ctx, 0.0f, (float)T, 1.0f);
    ggml_tensor* e      = ggml_timestep_embedding(ctx, frames, (int)in_channels, (int)time_embed_period);
    e                   = pos_embed_0->forward(ctx, e);
    e                   = ggml_silu_inplace(ctx, e);
    e                   = pos_embed_2->forward(ctx, e);  // [I, T]
    // The axis of length 1 lets ggml_add broadcast a frame's vector over its S tokens.
    e                   = ggml_reshape_3d(ctx, e, I, 1, T);

    for (int64_t i = 0; i < depth; i++) {
        auto block      = child<BasicTransformerBlock>("transformer_blocks." + std::to_string(i));
        auto time_block = child<BasicTransformerBlock>("time_stack." + std::to_string(i));

        ggml_tensor* hs = block->forward(ctx, h, context);  // within each frame
        ggml_tensor* hm = ggml_add(ctx, hs, e);

        // Positions and frames swap places so that one sequence is a single position followed over
        // time: 14 frames of 64 x 40 go from [I, 2560, 14] to [I, 14, 2560].
        hm = ggml_reshape_4d(ctx, hm, I, S, T, N / T);
        hm = ggml_cont(ctx, ggml_permute(ctx, hm, 0, 2, 1, 3));  // [I, T, S, N/T]
        hm = ggml_reshape_3d(ctx, hm, I, T, S * (N / T));

        hm = time_block->forward(ctx, hm, time_context);  // across the frames

        hm = ggml_reshape_4d(ctx, hm, I, T, S, N / T);
        hm = ggml_cont(ctx, ggml_permute(ctx, hm, 0, 2, 1, 3));  // [I, S, T, N/T]
        hm = ggml_reshape_3d(ctx, hm, I, S, N);

        h = time_mixer->forward(ctx, hs, hm);
    }

    h = pointwise_conv_tokens(ctx, *proj_out, h);          // [C, W*H, N]
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // [W*H, C, N]
    h = ggml_reshape_4d(ctx, h, W, H, h->ne[1], N);
    // x is still the input from before the norm, so the transformer's result is added as a
    // residual.
    return ggml_add(ctx, h, x);
}
