#include "control/control_net.h"

#include "graph/fast_conv.h"
#include "graph/graph_helpers.h"
#include "model/model_loader.h"
#include "model/tensor_preprocess.h"
#include "util/log.h"

#include <algorithm>
#include <exception>
#include <new>

namespace {

bool has_suffix(const std::string& s, const char* p) {
    const size_t n = std::char_traits<char>::length(p);
    // The length test guards the subtraction: for a name shorter than the suffix, s.size() - n
    // would wrap around and compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// A tensor counts as filled with either a host pointer or a backend buffer.
bool has_data(const ggml_tensor* t) {
    return t->data != nullptr || t->buffer != nullptr;
}

std::shared_ptr<GGMLBlock> conv(int64_t in, int64_t out, int kernel, int stride, int padding) {
    return std::shared_ptr<GGMLBlock>(
        new Conv2d(in, out, {kernel, kernel}, {stride, stride}, {padding, padding}, {1, 1}, true));
}

const char* version_name(DNVersion v) {
    // The cast turns a negative value into a large one, so a single comparison guards both ends of
    // the name table.
    return (unsigned)v < (unsigned)MODEL_UNKNOWN ? model_version_to_str[v] : "unknown";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hyper-parameters

ControlNetConfig ControlNetConfig::for_version(DNVersion version) {
    ControlNetConfig c;
    static_cast<UNetConfig&>(c) = UNetConfig::for_version(version);
    c.video                     = false;
    return c;
}

// ---------------------------------------------------------------------------------------------
// ControlNetBlock

ControlNetBlock::ControlNetBlock(DNVersion version) : version(version), cfg(ControlNetConfig::for_version(version)) {
    build();
}

ControlNetBlock::ControlNetBlock(DNVersion version, const ControlNetConfig& cfg) : version(version), cfg(cfg) {
    build();
}

void ControlNetBlock::build() {
    GGML_ASSERT(cfg.hint_widths.size() == 7 && !cfg.channel_multipliers.empty() &&
                cfg.transformer_depths.size() == cfg.channel_multipliers.size());
    const int ch = build_encoder(cfg);

    // Eight 3x3 convolutions; the second, fourth and sixth of them halve the size.
    int in = cfg.hint_channels;
    for (int i = 0; i < 8; i++) {
        const int out    = i < 7 ? cfg.hint_widths[i] : cfg.model_channels;
        const int stride = (i == 2 || i == 4 || i == 6) ? 2 : 1;
        child_blocks["input_hint_block." + std::to_string(2 * i)] = conv(in, out, 3, stride, 1);
        in = out;
    }
    for (size_t k = 0; k < skip_entries.size(); k++) {
        const int c = skip_entries[k].channels;
        child_blocks["zero_convs." + std::to_string(k) + ".0"] = conv(c, c, 1, 1, 0);
    }
    child_blocks["middle_block_out.0"] = conv(ch, ch, 1, 1, 0);
}

bool ControlNetBlock::check_inputs(ggml_tensor* x, ggml_tensor* hint, int64_t guided_w, int64_t guided_h,
                                   ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y) const {
    if (x == nullptr || timesteps == nullptr || context == nullptr) {
        LOG_ERROR("control_net: the latent, the timesteps and a cross-attention context are required");
        return false;
    }
    for (ggml_tensor* t : {x, hint, timesteps, context, y}) {
        // Null passes here because `hint` and `y` are optional. A hint that is given must hold F32
        // data even when the cached one will be used.
        if (t != nullptr && (!has_data(t) || t->type != GGML_TYPE_F32)) {
            LOG_ERROR("control_net: an input %s has no data or is not F32", shape_str(t).c_str());
            return false;
        }
    }
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    const int mult  = size_multiple();
    // Each halving must come out even. With four levels the multiple is 8, so a side of 64 fits
    // and a side of 60 is refused.
    if (x->ne[2] != cfg.in_channels || N <= 0 || W <= 0 || H <= 0 || W % mult != 0 || H % mult != 0) {
        LOG_ERROR("control_net: latent %s does not fit (expected %d channels, sides multiples of %d)",
                  shape_str(x).c_str(), cfg.in_channels, mult);
        return false;
    }
    // W and H are known to be positive by now, so the 0 x 0 that stands for no guided hint cannot
    // match.
    const bool cached = guided_w == W && guided_h == H;
    if (!cached) {
        if (hint == nullptr) {
            LOG_ERROR("control_net: a control image is required");
            return false;
        }
        // A single control image serves the whole batch, hence the batch size of 1.
        if (hint->ne[0] != 8 * W || hint->ne[1] != 8 * H || hint->ne[2] != cfg.hint_channels || hint->ne[3] != 1) {
            LOG_ERROR("control_net: control image %s does not fit the latent %s (expected [%lld, %lld, %d, 1])",
                      shape_str(hint).c_str(), shape_str(x).c_str(), (long long)(8 * W), (long long)(8 * H),
                      cfg.hint_channels);
            return false;
        }
    }
    // Both tests are needed: the first fixes the total at N, the second makes sure it lies along
    // the first dimension.
    if (ggml_nelements(timesteps) != N || timesteps->ne[0] != N) {
        LOG_ERROR("control_net: expected %lld timesteps, got %s", (long long)N, shape_str(timesteps).c_str());
        return false;
    }
    // A context with batch 1 is allowed because forward repeats it for each latent.
    if (context->ne[0] != cfg.context_width || context->ne[1] <= 0 || context->ne[3] != 1 ||
        (context->ne[2] != N && context->ne[2] != 1)) {
        LOG_ERROR("control_net: context %s does not fit (expected [%d, tokens, %lld or 1])",
                  shape_str(context).c_str(), cfg.context_width, (long long)N);
        return false;
    }
    // The vector condition may be left out even for a layout with a label embedding; forward then
    // uses the time embedding alone.
    if (y != nullptr) {
        if (!cfg.label_emb) {
            LOG_ERROR("control_net: this ControlNet takes no vector condition");
            return false;
        }
        if (y->ne[0] != cfg.adm_in_channels || y->ne[2] != 1 || y->ne[3] != 1 || (y->ne[1] != N && y->ne[1] != 1)) {
            LOG_ERROR("control_net: vector condition %s does not fit (expected [%d, %lld or 1])",
                      shape_str(y).c_str(), cfg.adm_in_channels, (long long)N);
            return false;
        }
    }
    return true;
}

std::vector<ggml_tensor*> ControlNetBlock::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* hint,
                                                   ggml_tensor* guided_hint, ggml_tensor* timesteps,
                                                   ggml_tensor* context, ggml_tensor* y) {
    const int64_t N = x->ne[3];
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat_4d(ctx, context, context->ne[0], context->ne[1], N, 1);
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat_4d(ctx, y, y->ne[0], N, 1, 1);
    }

    ggml_tensor* emb = embed_time(cfg, ctx, timesteps, y);

    std::vector<ggml_tensor*> outs;
    if (guided_hint == nullptr) {
        ggml_tensor* g = hint;
        for (int j = 0; j < 15; j++) {
            if (j % 2 == 1) {
                g = ggml_silu_inplace(ctx, g);
            } else {
                g = conv2d_forward(ctx, *child<Conv2d>("input_hint_block." + std::to_string(j)), g);
            }
        }
        guided_hint = g;
    }
    outs.push_back(guided_hint);

    auto zero_conv = [&](int k, ggml_tensor* h) {
        return conv2d_forward(ctx, *child<Conv2d>("zero_convs." + std::to_string(k) + ".0"), h);
    };

    ggml_tensor* h = conv2d_forward(ctx, *child<Conv2d>("input_blocks.0.0"), x);
    h              = ggml_add(ctx, h, guided_hint);

    int k = 0;
    h     = encode(cfg, ctx, h, emb, context, -1, [&](ggml_tensor* s) { outs.push_back(zero_conv(k++, s)); });
    outs.push_back(conv2d_forward(ctx, *child<Conv2d>("middle_block_out.0"), h));
    return outs;
}

// ---------------------------------------------------------------------------------------------
// ControlNet

ControlNet::ControlNet(ggml_backend_t backend, ggml_type weight_type, DNVersion version)
    : GGMLRunner(backend, weight_type), control_net(version) {
    control_net.init(params_ctx, weight_type);    // Its dense layers and gated projections, as the UNet's, may take a repacked layout.
    repack_candidates = collect_repackable_weights(control_net);
}

ControlNet::ControlNet(ggml_backend_t backend, ggml_type weight_type, DNVersion version, const ControlNetConfig& cfg)
    : GGMLRunner(backend, weight_type), control_net(version, cfg) {
    control_net.init(params_ctx, weight_type);    // Its dense layers and gated projections, as the UNet's, may take a repacked layout.
    repack_candidates = collect_repackable_weights(control_net);
}

ControlNet::~ControlNet() {
    // Runs before the base class destructor, so the kept buffer is freed while the GGMLRunner part
    // still exists.
    release_controls();
}

void ControlNet::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    control_net.get_param_tensors(tensors, prefix);
}

// May be called at any time, also twice in a row, since each handle is tested and then reset.
void ControlNet::release_controls() {
    if (control_buffer != NULL) {
        ggml_backend_buffer_free(control_buffer);
        control_buffer = NULL;
    }
    if (control_ctx != NULL) {
        ggml_free(control_ctx);
        control_ctx = NULL;
    }
    // These pointers lead into the context just freed, so they must not outlive it.
    controls.clear();
    guided_hint        = NULL;
    // Has to fall together with the pointer: with the flag still set, build_graph would pass
    // neither a hint nor a guided hint to forward.
    guided_hint_cached = false;
}

size_t ControlNet::control_buffer_size() const {
    return control_buffer == NULL ? 0 : ggml_backend_buffer_get_size(control_buffer);
}

// Compares a few telling tensor shapes with the configuration, so that a file for another model is
// refused with the differing dimension named.
bool ControlNet::check_file_layout(ModelLoader& loader, const std::string& path) const {
    const ControlNetConfig& c = control_net.cfg;
    std::vector<TensorStorage> records;
    for (const TensorStorage& r : loader.tensor_list) {
        // The records are preprocessed first, and the names below are matched against the result.
        preprocess_tensor(r, records);
    }
    const TensorStorage* input     = nullptr;
    const TensorStorage* hint      = nullptr;
    const TensorStorage* context_k = nullptr;
    const TensorStorage* label     = nullptr;
    for (const TensorStorage& r : records) {
        // Pointers into `records` are taken only now that the vector has stopped growing; a later
        // append could move its elements.
        if (r.name == "input_blocks.0.0.weight") {
            input = &r;
        } else if (r.name == "input_hint_block.0.weight") {
            hint = &r;
        } else if (r.name == "label_emb.0.0.weight") {
            label = &r;
        } else if (context_k == nullptr && has_suffix(r.name, ".attn2.to_k.weight")) {
            context_k = &r;
        }
    }
    if (input == nullptr || hint == nullptr) {
        LOG_ERROR("'%s' is not a ControlNet file: it has no %s", path.c_str(),
                  input == nullptr ? "input_blocks.0.0.weight" : "input_hint_block.0.weight");
        return false;
    }
    const char* model = version_name(control_net.version);
    // Returns true on a mismatch and logs it. The || chain below stops at the first one, so a file
    // produces a single error line.
    auto differs = [&](const char* what, int64_t in_file, int64_t expected) {
        if (in_file == expected) {
            return false;
        }
        LOG_ERROR("the ControlNet '%s' does not fit this %s model: its %s is %lld, the model's %lld", path.c_str(),
                  model, what, (long long)in_file, (long long)expected);
        return true;
    };
    // Shapes are in ggml order: a convolution weight is [width, height, in, out] and a linear
    // weight [in, out]. Hence shape[2] and shape[3] are compared here, and shape[0] for the
    // context and the label.
    if (differs("latent channel count", input->shape[2], c.in_channels) ||
        differs("model channel count", input->shape[3], c.model_channels) ||
        differs("control image channel count", hint->shape[2], c.hint_channels) ||
        (context_k != nullptr && differs("context width", context_k->shape[0], c.context_width)) ||
        differs("vector condition width", label != nullptr ? label->shape[0] : 0, c.label_emb ? c.adm_in_channels : 0)) {
        return false;
    }
    return true;
}

bool ControlNet::load_from_file(const std::string& path) {
    LOG_INFO("loading control net from '%s'", path.c_str());
    // The tensors need their memory before the loader can fill them.
    if (!alloc_params_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors, "");
    try {
        ModelLoader loader;
        if (!loader.init_from_file(path, "")) {
            LOG_ERROR("init control net model loader from file failed: '%s'", path.c_str());
            return false;
        }
        // Checked before any weights are read into the parameters.
        if (!check_file_layout(loader, path)) {
            return false;
        }
        if (!loader.load_tensors(tensors, backend)) {
            LOG_ERROR("load control net tensors from model loader failed");
            return false;
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("load control net tensors from model loader failed: out of memory");
        return false;
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        LOG_ERROR("load control net tensors from model loader failed");
        return false;
    }
    LOG_INFO("control net model loaded");
    return true;
}

bool ControlNet::keep_outputs(const std::vector<ggml_tensor*>& outs) {
    const size_t n = outs.size();
    if (control_ctx != NULL) {
        // The second build of a compute (after the reserving one), or a later evaluation of the
        // same run: the kept tensors must have the shapes of this graph's outputs.
        bool same = controls.size() + 1 == n && ggml_are_same_shape(guided_hint, outs[0]);
        // The size test above has to hold first, since it keeps controls[j - 1] within range;
        // `same` ends the loop at the first difference.
        for (size_t j = 1; same && j < n; j++) {
            same = ggml_are_same_shape(controls[j - 1], outs[j]) && controls[j - 1]->type == outs[j]->type;
        }
        if (same) {
            return true;
        }
        // With the flag set, the graph being built already reads guided_hint, so releasing it here
        // would leave that graph with a dangling tensor. Only an uncached set may be dropped and
        // made again.
        if (guided_hint_cached) {
            LOG_ERROR("control_net: the kept controls do not fit this evaluation");
            return false;
        }
        release_controls();
    }
    // The last value turns data allocation off, so the context holds only tensor headers: 14 for
    // the default layout, with 1 MB to spare.
    ggml_init_params params = {n * ggml_tensor_overhead() + 1024 * 1024, NULL, true};
    control_ctx             = ggml_init(params);
    if (control_ctx == NULL) {
        LOG_ERROR("control_net: failed to create the control context");
        return false;
    }
    // ggml_dup_tensor takes over type and shape but not the contents; the copies added in
    // build_graph fill them.
    guided_hint = ggml_dup_tensor(control_ctx, outs[0]);
    for (size_t j = 1; j < n; j++) {
        controls.push_back(ggml_dup_tensor(control_ctx, outs[j]));
    }
    // One buffer, separate from the graph's own memory, holds all the kept tensors, so they remain
    // valid after the graph is gone.
    control_buffer = ggml_backend_alloc_ctx_tensors(control_ctx, backend);
    if (control_buffer == NULL) {
        size_t bytes = ggml_nbytes(guided_hint);
        for (ggml_tensor* t : controls) {
            bytes += ggml_nbytes(t);
        }
        LOG_ERROR("control_net: the control buffer of %.2fMB cannot be allocated", bytes / 1024.0 / 1024.0);
        // Clears the half-made set; otherwise the next call would find a context whose tensors
        // have no memory.
        release_controls();
        return false;
    }
    size_t total = ggml_nbytes(guided_hint);
    for (ggml_tensor* t : controls) {
        total += ggml_nbytes(t);
    }
    LOG_DEBUG("control buffer size %.2fMB", total / 1024.0 / 1024.0);
    return true;
}

// Runs more than once in a compute, so it must give the same graph each time; keep_outputs creates
// the kept tensors on the first build and finds them again on the next.
ggml_cgraph* ControlNet::build_graph(ggml_tensor* x, ggml_tensor* hint, ggml_tensor* timesteps, ggml_tensor* context,
                                     ggml_tensor* y) {
    ggml_cgraph* gf = new_graph();
    // The flag changes only after a successful compute, so all builds within one evaluation take
    // the same branch.
    const bool cached = guided_hint_cached;
    x                 = to_backend(x);
    hint              = cached ? NULL : to_backend(hint);
    context           = to_backend(context);
    y                 = to_backend(y);
    timesteps         = to_backend(timesteps);

    std::vector<ggml_tensor*> outs = control_net.forward(compute_ctx, x, hint, cached ? guided_hint : NULL, timesteps,
                                                         context, y);
    // Must come before the copies, which need guided_hint and `controls` as destinations.
    if (!keep_outputs(outs)) {
        return NULL;
    }
    // When cached, outs[0] is guided_hint itself, so there is nothing to copy.
    if (!cached) {
        ggml_build_forward_expand(gf, ggml_cpy(compute_ctx, outs[0], guided_hint));
    }
    // Expanding the copies pulls in all the nodes they depend on. The middle block's control is
    // last in `outs`, so its copy is expanded last.
    for (size_t j = 1; j < outs.size(); j++) {
        ggml_build_forward_expand(gf, ggml_cpy(compute_ctx, outs[j], controls[j - 1]));
    }
    return gf;
}

bool ControlNet::compute(int n_threads, ggml_tensor* x, ggml_tensor* hint, ggml_tensor* timesteps,
                         ggml_tensor* context, ggml_tensor* y, ggml_tensor** output, ggml_context* output_ctx) {
    if (params_buffer == NULL) {
        LOG_ERROR("control_net: parameters are not allocated");
        return false;
    }
    // What is kept serves latents of its own size and batch only; anything else starts afresh
    // (and needs the control image again).
    if (control_ctx != NULL && x != NULL && !controls.empty() &&
        (controls[0]->ne[0] != x->ne[0] || controls[0]->ne[1] != x->ne[1] || controls[0]->ne[3] != x->ne[3])) {
        release_controls();
    }
    // Without a cached hint both stay 0, which makes check_inputs insist on a control image.
    const int64_t gw = guided_hint_cached && guided_hint != NULL ? guided_hint->ne[0] : 0;
    const int64_t gh = guided_hint_cached && guided_hint != NULL ? guided_hint->ne[1] : 0;
    if (!control_net.check_inputs(x, hint, gw, gh, timesteps, context, y)) {
        return false;
    }
    if (guided_hint_cached && (gw != x->ne[0] || gh != x->ne[1])) {
        release_controls();
    }
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(x, hint, timesteps, context, y); };
    if (!GGMLRunner::compute(get_graph, n_threads, false, output, output_ctx)) {
        return false;
    }
    // Set only after the graph has run, because until then guided_hint has memory but no computed
    // values. If the first evaluation fails, the next one still needs the control image.
    guided_hint_cached = true;
    return true;
}
