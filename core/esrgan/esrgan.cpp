#include "esrgan/esrgan.h"

#include "graph/fast_conv.h"
#include "model/model_loader.h"
#include "util/log.h"

#include <set>

namespace {

constexpr float kLeakySlope = 0.2f;

std::shared_ptr<GGMLBlock> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{3, 3}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1}, true);
}

ggml_tensor* run_conv(const GGMLBlock& block, const std::string& name, ggml_context* ctx, ggml_tensor* x) {
    return conv2d_fast(ctx, *block.child<Conv2d>(name), x);
}

}  // namespace

ResidualDenseBlock::ResidualDenseBlock(int feature_count, int growth_count)
    : feature_count(feature_count), growth_count(growth_count) {
    for (int k = 1; k <= 4; k++) {
        child_blocks["conv" + std::to_string(k)] = conv3x3(feature_count + (k - 1) * growth_count, growth_count);
    }
    child_blocks["conv5"] = conv3x3(feature_count + 4 * growth_count, feature_count);
}

ggml_tensor* ResidualDenseBlock::forward(ggml_context* ctx, ggml_tensor* x) {
    // Each dense step sees the input and every earlier step's output, stacked
    // along the channel axis in that order.
    ggml_tensor* c = x;
    for (int k = 1; k <= 4; k++) {
        std::string name = "conv" + std::to_string(k);
        ggml_tensor* y   = run_conv(*this, name, ctx, c);
        y                = ggml_leaky_relu(ctx, y, kLeakySlope, true);
        c                = ggml_concat(ctx, c, y, 2);
    }
    ggml_tensor* y = run_conv(*this, "conv5", ctx, c);
    return ggml_add(ctx, ggml_scale(ctx, y, 0.2f), x);
}

RRDB::RRDB(int feature_count, int growth_count) {
    child_blocks["rdb1"] = std::make_shared<ResidualDenseBlock>(feature_count, growth_count);
    child_blocks["rdb2"] = std::make_shared<ResidualDenseBlock>(feature_count, growth_count);
    child_blocks["rdb3"] = std::make_shared<ResidualDenseBlock>(feature_count, growth_count);
}

ggml_tensor* RRDB::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* y = x;
    for (const char* name : {"rdb1", "rdb2", "rdb3"}) {
        y = child<ResidualDenseBlock>(name)->forward(ctx, y);
    }
    return ggml_add(ctx, ggml_scale(ctx, y, 0.2f), x);
}

RRDBNet::RRDBNet() {
    child_blocks["conv_first"] = conv3x3(in_channels, feature_count);
    for (int i = 0; i < block_count; i++) {
        child_blocks["body." + std::to_string(i)] = std::make_shared<RRDB>(feature_count, growth_count);
    }
    child_blocks["conv_body"] = conv3x3(feature_count, feature_count);
    child_blocks["conv_up1"]  = conv3x3(feature_count, feature_count);
    child_blocks["conv_up2"]  = conv3x3(feature_count, feature_count);
    child_blocks["conv_hr"]   = conv3x3(feature_count, feature_count);
    child_blocks["conv_last"] = conv3x3(feature_count, out_channels);
}

ggml_tensor* RRDBNet::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* f = run_conv(*this, "conv_first", ctx, x);
    ggml_tensor* b = f;
    for (int i = 0; i < block_count; i++) {
        auto block = child<RRDB>("body." + std::to_string(i));
        b          = block->forward(ctx, b);
    }
    f = ggml_add(ctx, f, run_conv(*this, "conv_body", ctx, b));

    f = ggml_upscale(ctx, f, 2, GGML_SCALE_MODE_NEAREST);
    f = ggml_leaky_relu(ctx, run_conv(*this, "conv_up1", ctx, f), kLeakySlope, true);
    f = ggml_upscale(ctx, f, 2, GGML_SCALE_MODE_NEAREST);
    f = ggml_leaky_relu(ctx, run_conv(*this, "conv_up2", ctx, f), kLeakySlope, true);
    f = ggml_leaky_relu(ctx, run_conv(*this, "conv_hr", ctx, f), kLeakySlope, true);
    return run_conv(*this, "conv_last", ctx, f);
}

ESRGAN::ESRGAN(ggml_backend_t backend, ggml_type wtype) : GGMLRunner(backend, wtype) {
    scale     = network.get_scale();
    tile_size = 128;
    network.init(params_ctx, wtype);
}

void ESRGAN::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    network.get_param_tensors(tensors, prefix);
}

bool ESRGAN::load_from_file(const std::string& path) {
    LOG_INFO("loading esrgan from '%s'", path.c_str());
    if (!alloc_params_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor*> tensors;
    network.get_param_tensors(tensors, "");

    ModelLoader loader;
    if (!loader.init_from_file(path, "")) {
        LOG_ERROR("init esrgan model loader from file failed: '%s'", path.c_str());
        return false;
    }
    if (!loader.load_tensors(tensors, backend, {})) {
        LOG_ERROR("load esrgan tensors from model loader failed");
        return false;
    }
    LOG_INFO("esrgan model loaded");
    return true;
}

ggml_cgraph* ESRGAN::build_graph(ggml_tensor* x) {
    FastConvCpuScope cpu_ops(dn_backend_is_cpu(backend));
    ggml_cgraph* gf = ggml_new_graph(compute_ctx);
    x               = to_backend(x);
    ggml_tensor* out = network.forward(compute_ctx, x);
    ggml_build_forward_expand(gf, out);
    return gf;
}

bool ESRGAN::compute(int n_threads, ggml_tensor* x, ggml_tensor** output, ggml_context* output_ctx) {
    if (x == nullptr || x->type != GGML_TYPE_F32 || x->ne[2] != network.get_in_channels() || x->ne[3] != 1 ||
        x->ne[0] < 1 || x->ne[1] < 1) {
        LOG_ERROR("esrgan: expected an F32 image tensor [W, H, 3, 1]");
        return false;
    }
    if (output != nullptr && *output != nullptr) {
        ggml_tensor* out = *output;
        if (out->type != GGML_TYPE_F32 || out->ne[0] != x->ne[0] * scale || out->ne[1] != x->ne[1] * scale ||
            out->ne[2] != 3 || out->ne[3] != 1) {
            LOG_ERROR("esrgan: output tensor must be F32 [%d, %d, 3, 1]", (int)(x->ne[0] * scale),
                      (int)(x->ne[1] * scale));
            return false;
        }
    }
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(x); };
    return GGMLRunner::compute(get_graph, n_threads, false, output, output_ctx);
}
