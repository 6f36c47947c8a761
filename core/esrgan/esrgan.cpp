#include "esrgan/esrgan.h"

#include "graph/fast_conv.h"
#include "model/model_loader.h"
#include "model/name_conversion.h"
#include "util/log.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

// Negative activations are multiplied by this instead of being cut to zero, so -1.0 becomes -0.2.
constexpr float kLeakySlope = 0.2f;

// With a 3 x 3 kernel and stride, padding and dilation of 1, the sides are kept: W + 2 - 3 + 1 =
// W. The concatenations and skip additions below depend on that.
std::shared_ptr<GGMLBlock> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{3, 3}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1}, true);
}

// The convolutions of both forward methods that have any go through here, so changing the routine
// here changes it for the whole network.
ggml_tensor* run_conv(const GGMLBlock& block, const std::string& name, ggml_context* ctx, ggml_tensor* x) {
    return conv2d_fast(ctx, *block.child<Conv2d>(name), x);
}

}  // namespace

// Input widths grow because each step reads all earlier outputs. With 64 features and growth 32,
// conv1 to conv4 take 64, 96, 128 and 160 channels, and conv5 brings 192 back to 64.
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
        // Working in place saves a tensor; y is read from here on only through the activated
        // result.
        y                = ggml_leaky_relu(ctx, y, kLeakySlope, true);
        c                = ggml_concat(ctx, c, y, 2);
    }
    ggml_tensor* y = run_conv(*this, "conv5", ctx, c);
    // conv5 has no activation, so the correction can have either sign. It is damped to a fifth
    // before x is added, which requires conv5 to return exactly feature_count channels.
    return ggml_add(ctx, ggml_scale(ctx, y, 0.2f), x);
}

RRDB::RRDB(int feature_count, int growth_count) {
    child_blocks["rdb1"] = std::make_shared<ResidualDenseBlock>(feature_count, growth_count);
    child_blocks["rdb2"] = std::make_shared<ResidualDenseBlock>(feature_count, growth_count);
    child_blocks["rdb3"] = std::make_shared<ResidualDenseBlock>(feature_count, growth_count);
}

// The dense blocks run in series, each with its own skip inside, and a second damped skip spans
// all three. The names in the loop must be those the constructor registered.
ggml_tensor* RRDB::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* y = x;
    for (const char* name : {"rdb1", "rdb2", "rdb3"}) {
        y = child<ResidualDenseBlock>(name)->forward(ctx, y);
    }
    return ggml_add(ctx, ggml_scale(ctx, y, 0.2f), x);
}

// Input and output channels keep their default of 3, as the layout carries only depth and widths.
// The keys, including the dot in "body.0", become parts of the parameter names that load_from_file
// compares with the file.
RRDBNet::RRDBNet(const EsrganLayout& layout)
    : block_count(layout.block_count), feature_count(layout.feature_count), growth_count(layout.growth_count) {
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

// f holds the shallow features until the long skip, while b runs through the blocks. conv_last has
// no activation, so results may fall outside 0 ... 1 and the caller has to clamp them.
ggml_tensor* RRDBNet::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* f = run_conv(*this, "conv_first", ctx, x);
    ggml_tensor* b = f;
    for (int i = 0; i < block_count; i++) {
        auto block = child<RRDB>("body." + std::to_string(i));
        b          = block->forward(ctx, b);
    }
    f = ggml_add(ctx, f, run_conv(*this, "conv_body", ctx, b));

    // Two doublings make the factor of 4, for example 128 to 256 to 512. They must multiply to the
    // scale member, from which ESRGAN::compute derives the output size it accepts.
    f = ggml_upscale(ctx, f, 2, GGML_SCALE_MODE_NEAREST);
    f = ggml_leaky_relu(ctx, run_conv(*this, "conv_up1", ctx, f), kLeakySlope, true);
    f = ggml_upscale(ctx, f, 2, GGML_SCALE_MODE_NEAREST);
    f = ggml_leaky_relu(ctx, run_conv(*this, "conv_up2", ctx, f), kLeakySlope, true);
    f = ggml_leaky_relu(ctx, run_conv(*this, "conv_hr", ctx, f), kLeakySlope, true);
    return run_conv(*this, "conv_last", ctx, f);
}

namespace {

// "a, b, c and 4 more" of at most `shown` names.
std::string name_list(const std::vector<std::string>& names, size_t shown = 6) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < shown; i++) {
        text += (i > 0 ? ", " : "") + names[i];
    }
    if (names.size() > shown) {
        text += " and " + std::to_string(names.size() - shown) + " more";
    }
    return text;
}

// The block number of a "body.N." name, -1 for other names or a malformed number.
long body_block_number(const std::string& name) {
    if (name.rfind("body.", 0) != 0) {
        return -1;
    }
    // Skips the five characters of "body.".
    const char* digits = name.c_str() + 5;
    // strtol by itself would accept leading blanks and a sign, so "body. 3." and "body.-3." are
    // turned away here.
    if (*digits < '0' || *digits > '9') {
        return -1;
    }
    char* end = nullptr;
    long n    = std::strtol(digits, &end, 10);
    // The number must end at a dot: "body.12.rdb1" gives 12, "body.12x." gives -1. The upper limit
    // also catches the clamped value strtol returns on overflow, and keeps the caller's
    // highest_block + 1 in range.
    if (end == nullptr || *end != '.' || n < 0 || n > 1000000) {
        return -1;
    }
    return n;
}

}  // namespace

// One pass finds the two kernels that fix the widths and the highest block number. The layout is
// written only on success. A gap in the block numbers goes unnoticed here, but shows up in
// load_from_file as missing tensors.
bool esrgan_layout_from_tensors(const std::vector<TensorStorage>& tensors, EsrganLayout* layout) {
    const TensorStorage* first  = nullptr;
    const TensorStorage* dense  = nullptr;
    long highest_block          = -1;
    for (const TensorStorage& t : tensors) {
        // Names are converted first, as in load_from_file, so both functions judge the file by the
        // same names.
        const std::string name = convert_tensor_name(t.name);
        if (name == "conv_first.weight") {
            first = &t;
        } else if (name == "body.0.rdb1.conv1.weight") {
            dense = &t;
        }
        highest_block = std::max(highest_block, body_block_number(name));
    }
    // Shapes are in ggml order: kernel width, kernel height, input channels, output channels, the
    // reverse of the order in the error texts. A null pointer fails the test too, so an absent
    // tensor takes the same error path.
    auto is_kernel = [](const TensorStorage* t) {
        return t != nullptr && t->dim_count == 4 && t->shape[0] == 3 && t->shape[1] == 3;
    };
    if (!is_kernel(first) || first->shape[2] != 3) {
        LOG_ERROR("esrgan: the file has no conv_first.weight of shape [out, 3, 3, 3]: not an ESRGAN 4x model");
        return false;
    }
    // The first dense convolution reads what conv_first produced, so its input channels must equal
    // that tensor's output channels.
    if (!is_kernel(dense) || dense->shape[2] != first->shape[3]) {
        LOG_ERROR("esrgan: the file has no body.0.rdb1.conv1.weight of shape [growth, %lld, 3, 3]",
                  (long long)first->shape[3]);
        return false;
    }
    const int64_t features = first->shape[3];
    const int64_t growth   = dense->shape[3];
    if (features < 1 || features > DN_ESRGAN_MAX_CHANNELS || growth < 1 || growth > DN_ESRGAN_MAX_CHANNELS) {
        LOG_ERROR("esrgan: %lld feature and %lld growth channels are outside 1 ... %d", (long long)features,
                  (long long)growth, DN_ESRGAN_MAX_CHANNELS);
        return false;
    }
    // The dense kernel found above belongs to block 0, so highest_block is at least 0 here and the
    // block count at least 1.
    if (highest_block + 1 > DN_ESRGAN_MAX_BLOCKS) {
        LOG_ERROR("esrgan: the file has %ld blocks, more than the %d this build computes", highest_block + 1,
                  DN_ESRGAN_MAX_BLOCKS);
        return false;
    }
    layout->block_count   = (int)highest_block + 1;
    layout->feature_count = (int)features;
    layout->growth_count  = (int)growth;
    return true;
}

ESRGAN::ESRGAN(ggml_backend_t backend, ggml_type wtype) : GGMLRunner(backend, wtype) {
    scale     = network.get_scale();
    tile_size = 128;
    network.init(params_ctx, wtype);
}

// The buffer goes before the context that holds the tensors placed in it. Tensor pointers obtained
// earlier through get_param_tensors are invalid afterwards and must be collected again.
void ESRGAN::rebuild(const EsrganLayout& layout) {
    free_params_buffer();
    ggml_free(params_ctx);
    // The last field turns off data allocation: the context holds tensor headers only, and
    // alloc_params_buffer provides the data later.
    ggml_init_params params = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead(), NULL, true};
    params_ctx              = ggml_init(params);
    GGML_ASSERT(params_ctx != NULL);
    network = RRDBNet(layout);
    network.init(params_ctx, weight_type);
}

void ESRGAN::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    network.get_param_tensors(tensors, prefix);
}

// Names are checked before any buffer is allocated, so an unsuitable file costs little memory. A
// false result after the rebuild leaves the new layout without parameters, and another load must
// succeed before computing.
bool ESRGAN::load_from_file(const std::string& path) {
    LOG_INFO("loading esrgan from '%s'", path.c_str());
    ModelLoader loader;
    if (!loader.init_from_file(path, "")) {
        LOG_ERROR("init esrgan model loader from file failed: '%s'", path.c_str());
        return false;
    }
    // The network is built from the file, and must then use every tensor of it.
    EsrganLayout layout;
    if (!esrgan_layout_from_tensors(loader.tensor_list, &layout)) {
        LOG_ERROR("load esrgan tensors from model loader failed");
        return false;
    }
    const EsrganLayout current = network.layout();
    if (current.block_count != layout.block_count || current.feature_count != layout.feature_count ||
        current.growth_count != layout.growth_count) {
        rebuild(layout);
    }
    // Collected after a possible rebuild, since that frees the tensors these pointers refer to.
    std::map<std::string, ggml_tensor*> tensors;
    network.get_param_tensors(tensors, "");
    std::set<std::string> in_file;
    std::vector<std::string> extra, missing;
    for (const TensorStorage& t : loader.tensor_list) {
        const std::string name = convert_tensor_name(t.name);
        in_file.insert(name);
        if (tensors.count(name) == 0) {
            extra.push_back(name);
        }
    }
    for (const auto& kv : tensors) {
        if (in_file.count(kv.first) == 0) {
            missing.push_back(kv.first);
        }
    }
    if (!missing.empty() || !extra.empty()) {
        // missing is already in order because it was filled from a map; extra follows the file's
        // order and needs sorting for a stable message.
        std::sort(extra.begin(), extra.end());
        LOG_ERROR("esrgan: the file's tensors do not fit a network of %d blocks, %d features and growth %d:%s%s%s%s",
                  layout.block_count, layout.feature_count, layout.growth_count, missing.empty() ? "" : " missing ",
                  name_list(missing).c_str(), extra.empty() ? "" : (missing.empty() ? " extra " : "; extra "),
                  name_list(extra).c_str());
        LOG_ERROR("load esrgan tensors from model loader failed");
        return false;
    }
    LOG_INFO("esrgan: %d blocks, %d features, growth %d", layout.block_count, layout.feature_count,
             layout.growth_count);
    if (!alloc_params_buffer()) {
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
    // The default 2048 nodes hold the 6-block network; deeper ones need the large graph.
    ggml_cgraph* gf = network.layout().block_count <= 6 ? ggml_new_graph(compute_ctx) : new_graph();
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
    const int64_t ne[4] = {x->ne[0] * scale, x->ne[1] * scale, 3, 1};
    if (!check_output(output, ne)) {
        return false;
    }
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(x); };
    return GGMLRunner::compute(get_graph, n_threads, false, output, output_ctx);
}
