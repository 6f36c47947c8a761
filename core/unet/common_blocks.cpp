#include "unet/common_blocks.h"

#include "graph/attention.h"
#include "graph/fast_conv.h"
#include "graph/weight_repack.h"

#include <cmath>

namespace {

template <typename T>
T* child_as(const std::shared_ptr<GGMLBlock>& block) {
    return static_cast<T*>(block.get());
}

}  // namespace

// A 1x1 convolution applied to tokens [C, T, N] (channels innermost) -> [OC, T, N].
ggml_tensor* pointwise_conv_tokens(ggml_context* ctx, Conv2d& conv, ggml_tensor* x) {
    // Stride and padding of conv are ignored, so it must be a plain 1x1 convolution. With channels
    // innermost the bias [OC] is spread over the tokens without a reshape.
    ggml_tensor* w = conv.param("weight");  // [1, 1, C, OC]
    ggml_tensor* b = conv.param("bias");
    x              = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w, w->ne[2], w->ne[3]), x);
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// ---------------------------------------------------------------------------------------------
// ResBlock

ggml_tensor* ResBlock::conv_forward(ggml_context* ctx, const std::string& name, ggml_tensor* x) {
    if (dims == 3) {
        return conv3dnx1x1_forward(ctx, *child_as<Conv3dnx1x1>(child_blocks[name]), x);
    }
    return conv2d_forward(ctx, *child_as<Conv2d>(child_blocks[name]), x);
}

std::shared_ptr<GGMLBlock> ResBlock::conv_nd(int dims, int64_t in_channels, int64_t out_channels,
                                             std::pair<int, int> kernel_size,
                                             std::pair<int, int> padding) {
    GGML_ASSERT(dims == 2 || dims == 3);
    // With dims 3 just the first number of each pair counts: the kernel extends along one axis,
    // and kernel_size.second and padding.second are dropped.
    if (dims == 3) {
        return std::shared_ptr<GGMLBlock>(
            new Conv3dnx1x1(in_channels, out_channels, kernel_size.first, 1, padding.first, 1, true));
    }
    return std::shared_ptr<GGMLBlock>(
        new Conv2d(in_channels, out_channels, kernel_size, {1, 1}, padding, {1, 1}, true));
}

ResBlock::ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                   std::pair<int, int> kernel_size, int dims, bool swap_emb_axes, bool skip_t_emb)
    : channels(channels),
      emb_channels(emb_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      dims(dims),
      skip_t_emb(skip_t_emb),
      swap_emb_axes(swap_emb_axes) {
    GGML_ASSERT(dims == 2 || dims == 3);
    // Half the kernel keeps the size for odd kernels, as 3 with padding 1 gives W + 2 - 3 + 1 = W.
    // An even kernel would yield one more, and the final addition of x would not fit.
    std::pair<int, int> padding = {kernel_size.first / 2, kernel_size.second / 2};

    child_blocks["in_layers.0"] = std::shared_ptr<GGMLBlock>(new GroupNorm32(channels));
    child_blocks["in_layers.2"] = conv_nd(dims, channels, out_channels, kernel_size, padding);
    if (!skip_t_emb) {
        child_blocks["emb_layers.1"] = std::shared_ptr<GGMLBlock>(new Linear(emb_channels, out_channels, true, false));
    }
    child_blocks["out_layers.0"] = std::shared_ptr<GGMLBlock>(new GroupNorm32(out_channels));
    child_blocks["out_layers.3"] = conv_nd(dims, out_channels, out_channels, kernel_size, padding);
    if (out_channels != channels) {
        child_blocks["skip_connection"] = conv_nd(dims, channels, out_channels, {1, 1}, {0, 0});
    }
}

ggml_tensor* ResBlock::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* emb) {
    // emb may be null just when the block was built without the projection. With skip_t_emb set,
    // an emb that is given is ignored.
    if (emb == nullptr) {
        GGML_ASSERT(skip_t_emb);
    }
    auto in_norm  = child_as<GroupNorm32>(child_blocks["in_layers.0"]);
    auto out_norm = child_as<GroupNorm32>(child_blocks["out_layers.0"]);

    ggml_tensor* h = in_norm->forward(ctx, x);
    h              = ggml_silu_inplace(ctx, h);
    h              = conv_forward(ctx, "in_layers.2", h);

    if (!skip_t_emb) {
        auto emb_proj  = child_as<Linear>(child_blocks["emb_layers.1"]);
        // Not in place: emb belongs to the caller, and overwriting it would spoil it for other
        // users of the tensor.
        ggml_tensor* e = emb_proj->forward(ctx, ggml_silu(ctx, emb));  // [out_channels, ...]
        if (dims == 2) {
            // [OC, N] becomes [1, 1, OC, N], so that the addition spreads one value per channel
            // over the whole width and height.
            e = ggml_reshape_4d(ctx, e, 1, 1, e->ne[0], e->ne[1]);
        } else {
            e = ggml_reshape_4d(ctx, e, 1, e->ne[0], e->ne[1], e->ne[2]);
            // The reshape gives [1, OC, A, B]; the swap makes it [1, A, OC, B], for an h with its
            // channels on the third axis.
            if (swap_emb_axes) {
                e = ggml_cont(ctx, ggml_permute(ctx, e, 0, 2, 1, 3));
            }
        }
        h = ggml_add(ctx, h, e);
    }

    h = out_norm->forward(ctx, h);
    h = ggml_silu_inplace(ctx, h);
    h = conv_forward(ctx, "out_layers.3", h);

    // Tests the same condition as the constructor: with equal widths there is no such child, and x
    // is added as it is.
    if (out_channels != channels) {
        x = conv_forward(ctx, "skip_connection", x);
    }
    return ggml_add(ctx, h, x);
}

// ---------------------------------------------------------------------------------------------
// Resampling

DownSampleBlock::DownSampleBlock(int channels, int out_channels, bool vae_style)
    : channels(channels), out_channels(out_channels), vae_style(vae_style) {
    // The two styles differ in child name and in padding. Both halve an even width, 64 to 32, but
    // 65 gives 32 with vae_style and 33 without.
    if (vae_style) {
        child_blocks["conv"] = std::shared_ptr<GGMLBlock>(
            new Conv2d(channels, out_channels, {3, 3}, {2, 2}, {0, 0}, {1, 1}, true));
    } else {
        child_blocks["op"] = std::shared_ptr<GGMLBlock>(
            new Conv2d(channels, out_channels, {3, 3}, {2, 2}, {1, 1}, {1, 1}, true));
    }
}

ggml_tensor* DownSampleBlock::forward(ggml_context* ctx, ggml_tensor* x) {
    if (vae_style) {
        // Pads the right and bottom edges alone, where the other style pads all four sides.
        x = ggml_pad(ctx, x, 1, 1, 0, 0);
        return conv2d_forward(ctx, *child_as<Conv2d>(child_blocks["conv"]), x);
    }
    return conv2d_forward(ctx, *child_as<Conv2d>(child_blocks["op"]), x);
}

UpSampleBlock::UpSampleBlock(int channels, int out_channels) : channels(channels), out_channels(out_channels) {
    child_blocks["conv"] = std::shared_ptr<GGMLBlock>(
        new Conv2d(channels, out_channels, {3, 3}, {1, 1}, {1, 1}, {1, 1}, true));
}

ggml_tensor* UpSampleBlock::forward(ggml_context* ctx, ggml_tensor* x) {
    x = ggml_upscale(ctx, x, 2, GGML_SCALE_MODE_NEAREST);
    return conv2d_forward(ctx, *child_as<Conv2d>(child_blocks["conv"]), x);
}

// ---------------------------------------------------------------------------------------------
// Transformer blocks

GEGLU::GEGLU(int64_t in_width, int64_t out_width) : in_width(in_width), out_width(out_width) {}

void GEGLU::init_params(ggml_context* ctx, ggml_type wtype) {
    // Quantized types need whole blocks per row (a K-quant's 256 does not divide 320): such
    // widths keep F32 weights, as the dense layers do, rather than failing at creation.
    const ggml_type type         = in_width % ggml_blck_size(wtype) == 0 ? wtype : GGML_TYPE_F32;
    param_tensors["proj.weight"] = ggml_new_tensor_2d(ctx, type, in_width, out_width * 2);
    param_tensors["proj.bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_width * 2);
}

ggml_tensor* GEGLU::forward(ggml_context* ctx, ggml_tensor* x) {
    // One product over both halves, then the fused gate: the value rows come first, so the
    // GELU goes to the second half of every row of the product.
    ggml_tensor* w = param_tensors["proj.weight"];
    ggml_tensor* b = param_tensors["proj.bias"];
    ggml_tensor* y = dn_weight_mul_mat(ctx, w, x);  // [2 * out_width, T, N]
    y              = ggml_add_inplace(ctx, y, b);
    return ggml_geglu_swapped(ctx, y);
}

// GEGLU keeps its matrix as its own parameter and not in a Linear child, so it needs this separate
// walk. Children are visited before the block itself, and a GEGLU whose parameters are not created
// yet adds nothing.
static void collect_geglu_weights(const GGMLBlock& block, std::vector<ggml_tensor*>& out) {
    for (const auto& kv : block.child_blocks) {
        collect_geglu_weights(*kv.second, out);
    }
    if (dynamic_cast<const GEGLU*>(&block) != nullptr && block.param("proj.weight") != nullptr) {
        out.push_back(block.param("proj.weight"));
    }
}

// Call it after the parameters are created. The Linear weights come first, then those of GEGLU;
// the pointers are borrowed from the blocks.
std::vector<ggml_tensor*> collect_repackable_weights(const GGMLBlock& root) {
    std::vector<ggml_tensor*> out = collect_linear_weights(root);
    collect_geglu_weights(root, out);
    return out;
}

FeedForward::FeedForward(int64_t width, int64_t out_width, int64_t multiplier) {
    // For width 320 and multiplier 4, GEGLU computes 2560 values per token and gates them down to
    // 1280, which net.2 brings to out_width.
    int64_t inner        = width * multiplier;
    child_blocks["net.0"] = std::shared_ptr<GGMLBlock>(new GEGLU(width, inner));
    child_blocks["net.2"] = std::shared_ptr<GGMLBlock>(new Linear(inner, out_width, true, false));
}

ggml_tensor* FeedForward::forward(ggml_context* ctx, ggml_tensor* x) {
    x = child_as<GEGLU>(child_blocks["net.0"])->forward(ctx, x);
    return child_as<Linear>(child_blocks["net.2"])->forward(ctx, x);
}

CrossAttention::CrossAttention(int64_t query_width, int64_t context_width, int64_t head_count, int64_t head_width)
    : query_width(query_width), context_width(context_width), head_count(head_count), head_width(head_width) {
    // Keys and values are read from context_width, while the result returns to query_width so that
    // the caller can add it to x. Eight heads of 40 give an inner width of 320.
    int64_t inner            = head_count * head_width;
    child_blocks["to_q"]     = std::shared_ptr<GGMLBlock>(new Linear(query_width, inner, false, false));
    child_blocks["to_k"]     = std::shared_ptr<GGMLBlock>(new Linear(context_width, inner, false, false));
    child_blocks["to_v"]     = std::shared_ptr<GGMLBlock>(new Linear(context_width, inner, false, false));
    child_blocks["to_out.0"] = std::shared_ptr<GGMLBlock>(new Linear(inner, query_width, true, false));
}

ggml_tensor* CrossAttention::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_tensor* q   = child_as<Linear>(child_blocks["to_q"])->forward(ctx, x);
    ggml_tensor* k   = child_as<Linear>(child_blocks["to_k"])->forward(ctx, context);
    ggml_tensor* v   = child_as<Linear>(child_blocks["to_v"])->forward(ctx, context);
    ggml_tensor* out = dn_attention(ctx, q, k, v, head_count);
    return child_as<Linear>(child_blocks["to_out.0"])->forward(ctx, out);
}

BasicTransformerBlock::BasicTransformerBlock(int64_t dim, int64_t head_count, int64_t head_width,
                                             int64_t context_width, bool has_ff_in)
    : head_count(head_count), head_width(head_width), has_ff_in(has_ff_in) {
    child_blocks["attn1"] = std::shared_ptr<GGMLBlock>(new CrossAttention(dim, dim, head_count, head_width));
    child_blocks["attn2"] = std::shared_ptr<GGMLBlock>(new CrossAttention(dim, context_width, head_count, head_width));
    child_blocks["ff"]    = std::shared_ptr<GGMLBlock>(new FeedForward(dim, dim, 4));
    child_blocks["norm1"] = std::shared_ptr<GGMLBlock>(new LayerNorm(dim, 1e-5f, true, true));
    child_blocks["norm2"] = std::shared_ptr<GGMLBlock>(new LayerNorm(dim, 1e-5f, true, true));
    child_blocks["norm3"] = std::shared_ptr<GGMLBlock>(new LayerNorm(dim, 1e-5f, true, true));
    if (has_ff_in) {
        child_blocks["norm_in"] = std::shared_ptr<GGMLBlock>(new LayerNorm(dim, 1e-5f, true, true));
        child_blocks["ff_in"]   = std::shared_ptr<GGMLBlock>(new FeedForward(dim, dim, 4));
    }
}

ggml_tensor* BasicTransformerBlock::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* context) {
    auto attn1 = child_as<CrossAttention>(child_blocks["attn1"]);
    auto attn2 = child_as<CrossAttention>(child_blocks["attn2"]);
    auto ff    = child_as<FeedForward>(child_blocks["ff"]);
    auto norm1 = child_as<LayerNorm>(child_blocks["norm1"]);
    auto norm2 = child_as<LayerNorm>(child_blocks["norm2"]);
    auto norm3 = child_as<LayerNorm>(child_blocks["norm3"]);

    if (has_ff_in) {
        auto norm_in = child_as<LayerNorm>(child_blocks["norm_in"]);
        auto ff_in   = child_as<FeedForward>(child_blocks["ff_in"]);
        x            = ggml_add(ctx, ff_in->forward(ctx, norm_in->forward(ctx, x)), x);
    }
    // n is kept in a variable because it serves as both query and context; calling norm1 twice
    // would put the norm in the graph twice.
    ggml_tensor* n = norm1->forward(ctx, x);
    x              = ggml_add(ctx, attn1->forward(ctx, n, n), x);
    // This step reads the x that self-attention has just updated, so the order is part of the
    // network. context goes in without a norm here.
    x              = ggml_add(ctx, attn2->forward(ctx, norm2->forward(ctx, x), context), x);
    x              = ggml_add(ctx, ff->forward(ctx, norm3->forward(ctx, x)), x);
    return x;
}

SpatialTransformer::SpatialTransformer(int64_t in_channels, int64_t head_count, int64_t head_width, int64_t depth,
                                       int64_t context_width)
    : in_channels(in_channels),
      head_count(head_count),
      head_width(head_width),
      depth(depth),
      context_width(context_width) {
    int64_t inner        = head_count * head_width;
    child_blocks["norm"] = std::shared_ptr<GGMLBlock>(new GroupNorm32(in_channels));
    child_blocks["proj_in"] =
        std::shared_ptr<GGMLBlock>(new Conv2d(in_channels, inner, {1, 1}, {1, 1}, {0, 0}, {1, 1}, true));
    for (int64_t i = 0; i < depth; i++) {
        child_blocks["transformer_blocks." + std::to_string(i)] = std::shared_ptr<GGMLBlock>(
            new BasicTransformerBlock(inner, head_count, head_width, context_width, false));
    }
    child_blocks["proj_out"] =
        std::shared_ptr<GGMLBlock>(new Conv2d(inner, in_channels, {1, 1}, {1, 1}, {0, 0}, {1, 1}, true));
}

ggml_tensor* SpatialTransformer::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* context) {
    auto norm     = child_as<GroupNorm32>(child_blocks["norm"]);
    auto proj_in  = child_as<Conv2d>(child_blocks["proj_in"]);
    auto proj_out = child_as<Conv2d>(child_blocks["proj_out"]);

    // Kept from before the norm. W and H must be read now, since the token layout merges them and
    // the end needs them to rebuild the image.
    ggml_tensor* residual = x;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];

    // The 1x1 projections work on the token layout directly: one matrix product each, with the
    // kernel [1, 1, C, I] read as the matrix [C, I].
    x = norm->forward(ctx, x);
    // The copy is needed because the permuted tensor is not contiguous and cannot be reshaped. The
    // token of column i and row j then has index j * W + i; a 64x64 input gives 4096 tokens.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [C, W, H, N]
    x = ggml_reshape_3d(ctx, x, x->ne[0], W * H, N);      // [C, W*H, N]
    x = pointwise_conv_tokens(ctx, *proj_in, x);          // [I, W*H, N]

    for (int64_t i = 0; i < depth; i++) {
        auto block = child_as<BasicTransformerBlock>(child_blocks["transformer_blocks." + std::to_string(i)]);
        x          = block->forward(ctx, x, context);
    }

    x = pointwise_conv_tokens(ctx, *proj_out, x);          // [C, W*H, N]
    // Undoes the earlier permutation: once the values of a channel lie together again, the reshape
    // can split W*H back into rows, because the tokens kept their order.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [W*H, C, N]
    x = ggml_reshape_4d(ctx, x, W, H, x->ne[1], N);
    return ggml_add(ctx, x, residual);
}
