#include "graph/layers.h"

#include "graph/attention.h"
#include "graph/channel_ops.h"
#include "graph/graph_helpers.h"
#include "graph/row_norms.h"
#include "graph/weight_repack.h"

#include <memory>
#include <typeinfo>

// The weight type for a matrix whose rows are `row_width` wide: quantized
// types need whole blocks per row, F32 takes any width.
static ggml_type row_type(ggml_type wtype, int64_t row_width) {
    // A width of 320 keeps a type with blocks of 32, such as Q8_0, but falls back to F32 for
    // blocks of 256, as 64 values would be left over. Unquantized types have a block size of 1 and
    // always pass.
    return row_width % ggml_blck_size(wtype) == 0 ? wtype : GGML_TYPE_F32;
}

void Linear::init_params(ggml_context* ctx, ggml_type wtype) {
    // force_f32 overrides the requested type; otherwise in_width decides, because it is the row
    // length of the weight.
    ggml_type type = force_f32 ? GGML_TYPE_F32 : row_type(wtype, in_width);
    param_tensors["weight"] = ggml_new_tensor_2d(ctx, type, in_width, out_width);
    if (has_bias) {
        param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_width);
    }
}

ggml_tensor* Linear::forward(ggml_context* ctx, ggml_tensor* x) {
    x = dn_weight_mul_mat(ctx, param_tensors["weight"], x);
    auto b = param_tensors.find("bias");
    if (b != param_tensors.end()) {
        // The bias holds out_width values along the first axis and is repeated over the tokens and
        // batches.
        x = ggml_add_inplace(ctx, x, b->second);
    }
    return x;
}

// Walks the tree depth first, children before the block itself, in the order of child_blocks.
static void collect_linear_weights_into(const GGMLBlock& block, std::vector<ggml_tensor*>& out) {
    for (const auto& kv : block.child_blocks) {
        collect_linear_weights_into(*kv.second, out);
    }
    // Compares the exact dynamic type, so a class derived from Linear is passed over, though its
    // children are still visited.
    if (typeid(block) == typeid(Linear)) {
        ggml_tensor* w = block.param("weight");
        if (w != nullptr) {
            out.push_back(w);
        }
    }
}

std::vector<ggml_tensor*> collect_linear_weights(const GGMLBlock& root) {
    std::vector<ggml_tensor*> out;
    collect_linear_weights_into(root, out);
    return out;
}

void Embedding::init_params(ggml_context* ctx, ggml_type wtype) {
    // Rows of a quantized table must hold whole blocks; F32 otherwise.
    param_tensors["weight"] = ggml_new_tensor_2d(ctx, row_type(wtype, embedding_width), embedding_width, vocab_size);
}

ggml_tensor* Embedding::forward(ggml_context* ctx, ggml_tensor* ids) {
    return forward(ctx, ids, param_tensors["weight"]);
}

// Takes the table as an argument, so a caller can look ids up in one other than the layer's own.
// The output width therefore comes from that table and not from embedding_width.
ggml_tensor* Embedding::forward(ggml_context* ctx, ggml_tensor* ids, ggml_tensor* weight) {
    int64_t tokens = ids->ne[0];
    int64_t batch = ids->ne[1];
    if (!ggml_is_contiguous(ids)) {
        ids = ggml_cont(ctx, ids);
    }
    // The lookup runs on one flat list of ids: [77, 2] becomes 154 ids, 154 rows come back, and
    // the final reshape restores [width, 77, 2].
    ggml_tensor* flat = ggml_reshape_1d(ctx, ids, tokens * batch);
    ggml_tensor* rows = ggml_get_rows(ctx, weight, flat);  // [width, tokens * batch]
    return ggml_reshape_3d(ctx, rows, weight->ne[0], tokens, batch);
}

// The bias belongs to the third axis, while a plain one-dimensional tensor would broadcast along
// the first. The second branch reshapes it to [1, 1, channels, 1] for that reason.
static ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, int64_t channels) {
    return channels == x->ne[2] ? dn_channel_affine_inplace(ctx, x, nullptr, bias)
                                : ggml_add_inplace(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, channels, 1));
}

void Conv2d::init_params(ggml_context* ctx, ggml_type wtype) {
    // The kernel is F16 whatever wtype asks for. The pair is (height, width) while ggml wants the
    // width first, so second comes before first.
    param_tensors["weight"] =
        ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (has_bias) {
        param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* Conv2d::forward(ggml_context* ctx, ggml_tensor* x) {
    // Stride, padding and dilation are swapped to width first in the same way. A kernel of 3 with
    // stride 2 and padding 1 takes 64 columns to (64 + 2 - 2 - 1) / 2 + 1 = 32.
    x = ggml_conv_2d(ctx, param_tensors["weight"], x, stride.second, stride.first, padding.second, padding.first,
                     dilation.second, dilation.first);
    auto b = param_tensors.find("bias");
    if (b != param_tensors.end()) {
        x = add_channel_bias(ctx, x, b->second, out_channels);
    }
    return x;
}

void Conv3dnx1x1::init_params(ggml_context* ctx, ggml_type wtype) {
    // A kernel of width 1 mixes nothing along the first axis, so a 2D convolution does the work of
    // a 1D one along the second.
    param_tensors["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, kernel_size, in_channels, out_channels);
    if (has_bias) {
        param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* Conv3dnx1x1::forward(ggml_context* ctx, ggml_tensor* x) {
    // The first axis gets stride 1, padding 0 and dilation 1, which keeps its length; the layer's
    // own settings apply to the second axis only.
    x = ggml_conv_2d(ctx, param_tensors["weight"], x, 1, (int)stride, 0, (int)padding, 1, (int)dilation);
    auto b = param_tensors.find("bias");
    if (b != param_tensors.end()) {
        x = add_channel_bias(ctx, x, b->second, out_channels);
    }
    return x;
}

void LayerNorm::init_params(ggml_context* ctx, ggml_type wtype) {
    // Without affine there are no tensors at all, whatever has_bias says, and forward then only
    // normalises.
    if (affine) {
        param_tensors["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, norm_width);
        if (has_bias) {
            param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, norm_width);
        }
    }
}

ggml_tensor* LayerNorm::forward(ggml_context* ctx, ggml_tensor* x) {
    auto w = param_tensors.find("weight");
    auto b = param_tensors.find("bias");
    if (w != param_tensors.end() && b != param_tensors.end()) {
        ggml_tensor* y = dn_layer_norm_affine(ctx, x, w->second, b->second, &eps);
        if (y != nullptr) {
            return y;
        }
    }
    x = ggml_norm(ctx, x, eps);
    if (w != param_tensors.end()) {
        x = ggml_mul_inplace(ctx, x, w->second);
        if (b != param_tensors.end()) {
            x = ggml_add_inplace(ctx, x, b->second);
        }
    }
    return x;
}

void RMSNorm::init_params(ggml_context* ctx, ggml_type wtype) {
    param_tensors[scale_name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, norm_width);
}

ggml_tensor* RMSNorm::forward(ggml_context* ctx, ggml_tensor* x) {
    x = ggml_rms_norm(ctx, x, eps);
    return ggml_mul(ctx, x, param_tensors[scale_name]);
}

void GroupNorm::init_params(ggml_context* ctx, ggml_type wtype) {
    if (affine) {
        param_tensors["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
        param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
    }
}

ggml_tensor* GroupNorm::forward(ggml_context* ctx, ggml_tensor* x) {
    x = ggml_group_norm(ctx, x, (int)num_groups, eps);
    if (!affine) {
        return x;
    }
    ggml_tensor* w = param_tensors["weight"];
    ggml_tensor* b = param_tensors["bias"];
    // operator[] inserts a null entry for a missing name, so this stops a forward that runs before
    // init_params.
    GGML_ASSERT(w != NULL && b != NULL);
    // With more than two axes the channels are on the third. Otherwise the plain product and sum
    // broadcast weight and bias along the first axis.
    if (ggml_n_dims(x) > 2) {
        return dn_channel_affine_inplace(ctx, x, w, b);
    }
    x = ggml_mul_inplace(ctx, x, w);
    return ggml_add_inplace(ctx, x, b);
}

MultiheadAttention::MultiheadAttention(int64_t embed_width,
                                       int64_t num_heads,
                                       bool qkv_bias,
                                       bool out_bias,
                                       std::string q_name,
                                       std::string k_name,
                                       std::string v_name,
                                       std::string out_name)
    : embed_width(embed_width),
      num_heads(num_heads),
      q_name(std::move(q_name)),
      k_name(std::move(k_name)),
      v_name(std::move(v_name)),
      out_name(std::move(out_name)) {
    // this-> is essential: the bare name is the constructor's parameter, already moved from, while
    // the member holds the key that forward looks up later.
    child_blocks[this->q_name] = std::make_shared<Linear>(embed_width, embed_width, qkv_bias, false);
    child_blocks[this->k_name] = std::make_shared<Linear>(embed_width, embed_width, qkv_bias, false);
    child_blocks[this->v_name] = std::make_shared<Linear>(embed_width, embed_width, qkv_bias, false);
    child_blocks[this->out_name] = std::make_shared<Linear>(embed_width, embed_width, out_bias, false);
}

ggml_tensor* MultiheadAttention::forward(ggml_context* ctx, ggml_tensor* x, bool causal) {
    ggml_tensor* q = child<Linear>(q_name)->forward(ctx, x);
    ggml_tensor* k = child<Linear>(k_name)->forward(ctx, x);
    ggml_tensor* v = child<Linear>(v_name)->forward(ctx, x);
    ggml_tensor* attn = dn_attention(ctx, q, k, v, num_heads, nullptr, causal);
    return child<Linear>(out_name)->forward(ctx, attn);
}
