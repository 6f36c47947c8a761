#include "unet/unet.h"

#include "graph/fast_conv.h"
#include "graph/graph_helpers.h"
#include "util/log.h"

#include <algorithm>

namespace {

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UnetModelBlock

UnetModelBlock::UnetModelBlock(DNVersion version) : version(version), cfg(UNetConfig::for_version(version)) {
    int ch = build_encoder(cfg);

    // The output side takes the skips back in reverse order.
    const int L = level_count();
    int ds      = 1 << (L - 1);
    size_t skip = skip_entries.size();
    int m       = 0;
    for (int i = L - 1; i >= 0; i--) {
        const int width = cfg.channel_multipliers[i] * cfg.model_channels;
        for (int j = 0; j <= cfg.res_blocks_per_level; j++) {
            const int ich             = skip_entries[--skip].channels;
            const std::string name    = "output_blocks." + std::to_string(m);
            child_blocks[name + ".0"] = make_resblock(cfg, ch + ich, width);
            ch                        = width;
            int u                     = 1;
            if (contains(cfg.attention_factors, ds)) {
                child_blocks[name + ".1"] = make_attention(cfg, ch, cfg.transformer_depths[i]);
                u                         = 2;
            }
            if (i > 0 && j == cfg.res_blocks_per_level) {
                child_blocks[name + "." + std::to_string(u)] = std::shared_ptr<GGMLBlock>(new UpSampleBlock(ch, ch));
                ds /= 2;
            }
            m++;
        }
    }

    child_blocks["out.0"] = std::shared_ptr<GGMLBlock>(new GroupNorm32(ch));
    child_blocks["out.2"] =
        std::shared_ptr<GGMLBlock>(new Conv2d(ch, cfg.out_channels, {3, 3}, {1, 1}, {1, 1}, {1, 1}, true));
}

bool UnetModelBlock::check_inputs(ggml_tensor* x,
                                  ggml_tensor* timesteps,
                                  ggml_tensor* context,
                                  ggml_tensor* concat,
                                  ggml_tensor* vector,
                                  int frame_count,
                                  const std::vector<ggml_tensor*>& controls) const {
    if (x == nullptr || timesteps == nullptr) {
        LOG_ERROR("unet: the latent and the timesteps are required");
        return false;
    }
    for (ggml_tensor* t : {x, timesteps, context, concat, vector}) {
        if (t != nullptr && t->data == nullptr && t->buffer == nullptr) {
            LOG_ERROR("unet: an input tensor %s has no data", shape_str(t).c_str());
            return false;
        }
    }
    for (ggml_tensor* t : controls) {
        if (t != nullptr && t->data == nullptr && t->buffer == nullptr) {
            LOG_ERROR("unet: a control residual %s has no data", shape_str(t).c_str());
            return false;
        }
    }
    if (x->type != GGML_TYPE_F32) {
        LOG_ERROR("unet: the latent must be F32, got %s", ggml_type_name(x->type));
        return false;
    }
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    const int mult = size_multiple();
    if (N <= 0 || x->ne[2] <= 0) {
        LOG_ERROR("unet: empty latent %s", shape_str(x).c_str());
        return false;
    }
    if (W <= 0 || H <= 0 || W % mult != 0 || H % mult != 0) {
        LOG_ERROR("unet: latent size %lldx%lld is not a multiple of %d", (long long)W, (long long)H, mult);
        return false;
    }
    int64_t channels = x->ne[2];
    if (concat != nullptr) {
        if (concat->type != GGML_TYPE_F32 || concat->ne[0] != W || concat->ne[1] != H ||
            (concat->ne[3] != N && concat->ne[3] != 1)) {
            LOG_ERROR("unet: concat condition %s does not fit the latent %s", shape_str(concat).c_str(),
                      shape_str(x).c_str());
            return false;
        }
        channels += concat->ne[2];
    }
    if (channels != cfg.in_channels) {
        LOG_ERROR("unet: expected %d input channels (latent plus concat condition), got %lld", cfg.in_channels,
                  (long long)channels);
        return false;
    }
    if (timesteps->type != GGML_TYPE_F32 || ggml_nelements(timesteps) != N || timesteps->ne[0] != N) {
        LOG_ERROR("unet: expected %lld F32 timesteps, got %s", (long long)N, shape_str(timesteps).c_str());
        return false;
    }
    if (context == nullptr) {
        LOG_ERROR("unet: a cross-attention context is required");
        return false;
    }
    if (context->type != GGML_TYPE_F32 || context->ne[0] != cfg.context_width || context->ne[1] <= 0 ||
        context->ne[3] != 1 || (context->ne[2] != N && context->ne[2] != 1)) {
        LOG_ERROR("unet: context %s does not fit (expected [%d, tokens, %lld or 1])", shape_str(context).c_str(),
                  cfg.context_width, (long long)N);
        return false;
    }
    if (vector != nullptr) {
        if (!has_label_emb()) {
            LOG_ERROR("unet: this model takes no vector condition");
            return false;
        }
        if (vector->type != GGML_TYPE_F32 || vector->ne[0] != cfg.adm_in_channels || vector->ne[2] != 1 ||
            vector->ne[3] != 1 || (vector->ne[1] != N && vector->ne[1] != 1)) {
            LOG_ERROR("unet: vector condition %s does not fit (expected [%d, %lld or 1])", shape_str(vector).c_str(),
                      cfg.adm_in_channels, (long long)N);
            return false;
        }
    }
    if (is_video() && frame_count != N) {
        LOG_ERROR("unet: the video model takes one clip per call: %lld frames in the batch, frame count %d",
                  (long long)N, frame_count);
        return false;
    }
    if (!controls.empty()) {
        if (controls.size() != control_count()) {
            LOG_ERROR("unet: expected %zu control residuals, got %zu", control_count(), controls.size());
            return false;
        }
        for (size_t k = 0; k < controls.size(); k++) {
            ggml_tensor* c = controls[k];
            if (c == nullptr) {
                continue;
            }
            // The last residual belongs to the middle block, at the deepest level.
            const bool middle = k + 1 == controls.size();
            const int ch      = middle ? skip_entries.back().channels : skip_entries[k].channels;
            const int factor  = middle ? size_multiple() : skip_entries[k].factor;
            if (c->type != GGML_TYPE_F32 || c->ne[0] != W / factor || c->ne[1] != H / factor || c->ne[2] != ch ||
                c->ne[3] != N) {
                LOG_ERROR("unet: control residual %zu is %s, expected [%lld, %lld, %d, %lld]", k,
                          shape_str(c).c_str(), (long long)(W / factor), (long long)(H / factor), ch, (long long)N);
                return false;
            }
        }
    }
    return true;
}

ggml_tensor* UnetModelBlock::forward(ggml_context* ctx,
                                     ggml_tensor* x,
                                     ggml_tensor* timesteps,
                                     ggml_tensor* context,
                                     ggml_tensor* concat,
                                     ggml_tensor* vector,
                                     int frame_count,
                                     std::vector<ggml_tensor*> controls,
                                     float control_strength) {
    const int64_t N = x->ne[3];
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat_4d(ctx, context, context->ne[0], context->ne[1], N, 1);
    }
    if (concat != nullptr) {
        if (concat->ne[3] != N) {
            concat = ggml_repeat_4d(ctx, concat, concat->ne[0], concat->ne[1], concat->ne[2], N);
        }
        x = ggml_concat(ctx, x, concat, 2);
    }
    if (vector != nullptr && vector->ne[1] != N) {
        vector = ggml_repeat_4d(ctx, vector, vector->ne[0], N, 1, 1);
    }

    ggml_tensor* emb = embed_time(cfg, ctx, timesteps, vector);

    ggml_tensor* h = conv2d_forward(ctx, *child<Conv2d>("input_blocks.0.0"), x);
    ggml_set_name(h, "bench-start");
    std::vector<ggml_tensor*> skips;
    h = encode(cfg, ctx, h, emb, context, frame_count, [&](ggml_tensor* s) { skips.push_back(s); });
    const int L = level_count();
    int ds      = 1 << (L - 1);

    int k = -1;
    if (!controls.empty()) {
        if (controls.back() != nullptr) {
            h = ggml_add(ctx, h, ggml_scale(ctx, controls.back(), control_strength));
        }
        k = (int)controls.size() - 2;
    }

    // Output side.
    int m = 0;
    for (int i = L - 1; i >= 0; i--) {
        for (int j = 0; j <= cfg.res_blocks_per_level; j++) {
            ggml_tensor* s = skips.back();
            skips.pop_back();
            if (!controls.empty()) {
                if (controls[k] != nullptr) {
                    s = ggml_add(ctx, s, ggml_scale(ctx, controls[k], control_strength));
                }
                k--;
            }
            h = ggml_concat(ctx, h, s, 2);

            const std::string name = "output_blocks." + std::to_string(m);
            h                      = resblock_forward(cfg, name + ".0", ctx, h, emb, frame_count);
            int u                  = 1;
            if (contains(cfg.attention_factors, ds)) {
                h = attention_layer_forward(cfg, name + ".1", ctx, h, context, frame_count);
                u = 2;
            }
            if (i > 0 && j == cfg.res_blocks_per_level) {
                h = child<UpSampleBlock>(name + "." + std::to_string(u))->forward(ctx, h);
                ds /= 2;
            }
            m++;
        }
    }

    h = child<GroupNorm32>("out.0")->forward(ctx, h);
    h = ggml_silu_inplace(ctx, h);
    h = conv2d_forward(ctx, *child<Conv2d>("out.2"), h);
    ggml_set_name(h, "bench-end");
    return h;
}

// ---------------------------------------------------------------------------------------------
// UNetModelRunner

UNetModelRunner::UNetModelRunner(ggml_backend_t backend, ggml_type weight_type, DNVersion version)
    : GGMLRunner(backend, weight_type), unet(version) {
    // init creates the parameter tensors, so it has to run before collect_repackable_weights can
    // gather them.
    unet.init(params_ctx, weight_type);
    // The dense layers' matrices are read by their products only: on the CPU the quantized ones
    // take the repacked layouts, whose kernels are several times faster.
    repack_candidates = collect_repackable_weights(unet);
}

void UNetModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    unet.get_param_tensors(tensors, prefix);
}

// Creates the graph for one call. The inputs are passed through to_backend before forward uses
// them, and the vector of controls keeps its length and order, since forward pairs residuals with
// skips by index.
ggml_cgraph* UNetModelRunner::build_graph(ggml_tensor* x,
                                          ggml_tensor* timesteps,
                                          ggml_tensor* context,
                                          ggml_tensor* concat,
                                          ggml_tensor* vector,
                                          int frame_count,
                                          const std::vector<ggml_tensor*>& controls,
                                          float control_strength) {
    ggml_cgraph* gf = new_graph();

    x         = to_backend(x);
    timesteps = to_backend(timesteps);
    context   = to_backend(context);
    concat    = to_backend(concat);
    vector    = to_backend(vector);
    std::vector<ggml_tensor*> controls_in(controls.size());
    for (size_t i = 0; i < controls.size(); i++) {
        controls_in[i] = to_backend(controls[i]);
    }

    ggml_tensor* out = unet.forward(compute_ctx, x, timesteps, context, concat, vector, frame_count, controls_in,
                                    control_strength);
    // Walks back from the result and adds the nodes it depends on, so whatever out does not depend
    // on stays out of the graph.
    ggml_build_forward_expand(gf, out);
    return gf;
}

bool UNetModelRunner::compute(int n_threads,
                              ggml_tensor* x,
                              ggml_tensor* timesteps,
                              ggml_tensor* context,
                              ggml_tensor* concat,
                              ggml_tensor* vector,
                              int frame_count,
                              std::vector<ggml_tensor*> controls,
                              float control_strength,
                              ggml_tensor** output,
                              ggml_context* output_ctx) {
    if (x != nullptr && frame_count == -1) {
        frame_count = (int)x->ne[3];
    }
    if (!unet.check_inputs(x, timesteps, context, concat, vector, frame_count, controls)) {
        return false;
    }
    const int64_t out_ne[4] = {x->ne[0], x->ne[1], unet.cfg.out_channels, x->ne[3]};
    if (!check_output(output, out_ne)) {
        return false;
    }
    if (params_buffer == nullptr) {
        LOG_ERROR("unet: parameters are not allocated");
        return false;
    }
    auto get_graph = [&]() -> ggml_cgraph* {
        return build_graph(x, timesteps, context, concat, vector, frame_count, controls, control_strength);
    };
    return GGMLRunner::compute(get_graph, n_threads, false, output, output_ctx);
}
