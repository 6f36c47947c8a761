#include "tae/tae.h"

#include "graph/fast_conv.h"
#include "model/model_loader.h"
#include "util/log.h"

#include <algorithm>
#include <set>

namespace {

// One third as the nearest single-precision value.
constexpr float kOneThird = 0.33333334f;

// The F32 im2col of one convolution is made whole up to this size; beyond it
// a single image is convolved in at most kMaxBands bands of output rows, so
// that the compute buffer stays small and the graph's node count bounded
// whatever the image size.
constexpr size_t kWholeIm2colBytes = (size_t)128 << 20;
constexpr size_t kMinBandBytes     = (size_t)32 << 20;
constexpr size_t kMaxBands         = 16;

std::shared_ptr<Conv2d> conv3x3(int in, int out, int stride, bool bias) {
    return std::make_shared<Conv2d>(in, out, dn_pair{3, 3}, dn_pair{stride, stride}, dn_pair{1, 1}, dn_pair{1, 1},
                                    bias);
}

// Estimates the im2col size to choose the band size. The 9 and the output-size formula assume the
// 3x3 kernel and padding 1 of conv3x3: (W + 2 - 3) / s + 1 is (W - 1) / s + 1, so a convolution of
// another shape would get a wrong estimate.
ggml_tensor* run_conv(Conv2d& conv, ggml_context* ctx, ggml_tensor* x) {
    const int64_t k  = 9 * conv.in_channels;
    const int64_t s  = conv.stride.first;
    const int64_t ow = (x->ne[0] - 1) / s + 1;
    const int64_t oh = (x->ne[1] - 1) / s + 1;
    const size_t im2col = (size_t)k * (size_t)ow * (size_t)oh * (size_t)x->ne[3] * sizeof(float);
    // Adding 1 rounds the sixteenth up, so that 16 bands suffice. A 512x512 image at 64 channels
    // needs 576 * 262144 * 4 bytes = 576 MiB, which gives bands of 36 MiB plus one byte; 256 MiB
    // would give 16 MiB and is raised to 32 MiB.
    const size_t band   = std::max(kMinBandBytes, im2col / kMaxBands + 1);
    return conv2d_fast(ctx, conv, x, kWholeIm2colBytes, band);
}

// The name must be registered: a missing one stops the program here instead of being skipped. A
// child that is not a Conv2d is cast to UnaryBlock unchecked, so a child put into these networks
// has to be one of the two.
ggml_tensor* run_child(const GGMLBlock& block, const std::string& name, ggml_context* ctx, ggml_tensor* x) {
    auto it = block.child_blocks.find(name);
    GGML_ASSERT(it != block.child_blocks.end());
    if (auto conv = std::dynamic_pointer_cast<Conv2d>(it->second)) {
        return run_conv(*conv, ctx, x);
    }
    return std::static_pointer_cast<UnaryBlock>(it->second)->forward(ctx, x);
}

}  // namespace

// ---------------------------------------------------------------------------
// TAEBlock

TAEBlock::TAEBlock(int in_channels, int out_channels) : in_channels(in_channels), out_channels(out_channels) {
    // The residual adds the input unchanged: the widths must agree.
    GGML_ASSERT(in_channels == out_channels);
    // The odd numbers belong to the ReLUs, which have no parameters and so no child.
    child_blocks["conv.0"] = conv3x3(in_channels, out_channels, 1, true);
    child_blocks["conv.2"] = conv3x3(out_channels, out_channels, 1, true);
    child_blocks["conv.4"] = conv3x3(out_channels, out_channels, 1, true);
}

ggml_tensor* TAEBlock::forward(ggml_context* ctx, ggml_tensor* x) {
    // The convolution gives a new tensor, so the in-place ReLUs overwrite h and leave x whole for
    // the residual at the end.
    ggml_tensor* h = run_child(*this, "conv.0", ctx, x);
    h              = ggml_relu_inplace(ctx, h);
    h              = run_child(*this, "conv.2", ctx, h);
    h              = ggml_relu_inplace(ctx, h);
    h              = run_child(*this, "conv.4", ctx, h);
    return ggml_relu_inplace(ctx, ggml_add(ctx, h, x));
}

// ---------------------------------------------------------------------------
// TinyEncoder

TinyEncoder::TinyEncoder(int channels) : channels(channels) {
    // The order of the add calls fixes the checkpoint names: 0 and 1, then 2 to 5, 6 to 9 and 10
    // to 13 for the three levels, then 14. A call inserted in between would shift the names after
    // it.
    int index = 0;
    auto add  = [&](std::shared_ptr<GGMLBlock> block) { child_blocks[std::to_string(index++)] = std::move(block); };
    add(conv3x3(in_channels, channels, 1, true));
    add(std::make_shared<TAEBlock>(channels, channels));
    for (int level = 0; level < 3; level++) {
        add(conv3x3(channels, channels, 2, false));
        for (int i = 0; i < num_blocks; i++) {
            add(std::make_shared<TAEBlock>(channels, channels));
        }
    }
    add(conv3x3(channels, z_channels, 1, true));
}

ggml_tensor* TinyEncoder::forward(ggml_context* ctx, ggml_tensor* x) {
    // Layers "0" to "14": an input and an output convolution, one block, and
    // per level a stride-2 convolution with its blocks.
    const int layers = 3 * (num_blocks + 1) + 3;
    for (int i = 0; i < layers; i++) {
        x = run_child(*this, std::to_string(i), ctx, x);
    }
    return x;
}

// ---------------------------------------------------------------------------
// TinyDecoder

TinyDecoder::TinyDecoder(int first_index, int channels) : channels(channels), first_index(first_index) {
    // Counts parameterless layers too, so that the names match. From 0: convolution 0, ReLU 1,
    // blocks 2 to 4, upsampling 5, convolution 6, the same pattern at 7 to 11 and 12 to 16, block
    // 17, convolution 18.
    int index = first_index;
    auto add  = [&](std::shared_ptr<GGMLBlock> block) { child_blocks[std::to_string(index++)] = std::move(block); };
    add(conv3x3(z_channels, channels, 1, true));
    index++;  // ReLU
    for (int level = 0; level < 3; level++) {
        for (int i = 0; i < num_blocks; i++) {
            add(std::make_shared<TAEBlock>(channels, channels));
        }
        index++;  // upsampling
        add(conv3x3(channels, channels, 1, false));
    }
    add(std::make_shared<TAEBlock>(channels, channels));
    add(conv3x3(channels, out_channels, 1, true));
}

ggml_tensor* TinyDecoder::forward(ggml_context* ctx, ggml_tensor* z) {
    // Bound the latent to -3..3.
    ggml_tensor* h = ggml_scale(ctx, z, kOneThird);
    // The scale before this makes a new tensor, so the in-place steps do not touch the caller's z.
    // Small values pass almost unchanged and large ones flatten: 1 becomes about 0.96 and 6 about
    // 2.89.
    h              = ggml_tanh_inplace(ctx, h);
    h              = ggml_scale_inplace(ctx, h, 3.0f);
    const int last = 3 * num_blocks + 9;
    for (int i = 0; i <= last; i++) {
        const std::string name = std::to_string(first_index + i);
        // A number without a child is a parameterless layer: offset 1 is the ReLU, and another gap
        // is taken as an upsampling. The offset is counted from first_index, so the choice also
        // holds for a decoder whose names start elsewhere.
        if (child_blocks.count(name) != 0) {
            h = run_child(*this, name, ctx, h);
        } else if (i == 1) {
            h = ggml_relu_inplace(ctx, h);
        } else {
            h = ggml_upscale(ctx, h, 2, GGML_SCALE_MODE_NEAREST);
        }
    }
    return h;
}

// ---------------------------------------------------------------------------
// TAESD

TAESD::TAESD(bool decode_only, int channels) : decode_only(decode_only) {
    child_blocks["decoder.layers"] = std::make_shared<TinyDecoder>(0, channels);
    if (!decode_only) {
        child_blocks["encoder.layers"] = std::make_shared<TinyEncoder>(channels);
    }
}

ggml_tensor* TAESD::decode(ggml_context* ctx, ggml_tensor* z) {
    return child<TinyDecoder>("decoder.layers")->forward(ctx, z);
}

ggml_tensor* TAESD::encode(ggml_context* ctx, ggml_tensor* x) {
    // Without an encoder child this stops the program; TinyAutoEncoder::compute tests has_encoder
    // first and returns false instead.
    GGML_ASSERT(!decode_only && "encode on a decode-only tiny autoencoder");
    return child<TinyEncoder>("encoder.layers")->forward(ctx, x);
}

// ---------------------------------------------------------------------------
// TinyAutoEncoder

TinyAutoEncoder::TinyAutoEncoder(ggml_backend_t backend, ggml_type wtype, bool decode_only, int channels)
    : GGMLRunner(backend, wtype), taesd(decode_only, channels), decode_only(decode_only) {
    taesd.init(params_ctx, wtype);
}

void TinyAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    taesd.get_param_tensors(tensors, prefix);
}

bool TinyAutoEncoder::load_from_file(const std::string& file_path) {
    LOG_INFO("loading taesd from '%s', decode_only = %s", file_path.c_str(), decode_only ? "true" : "false");
    if (!alloc_params_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor*> tensors;
    taesd.get_param_tensors(tensors, "");
    std::set<std::string> ignore;
    if (decode_only) {
        ignore.insert("encoder.");
    }
    ModelLoader loader;
    if (!loader.init_from_file(file_path, "")) {
        LOG_ERROR("init taesd model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    if (!loader.load_tensors(tensors, backend, ignore)) {
        LOG_ERROR("load tae tensors from model loader failed");
        return false;
    }
    LOG_INFO("taesd model loaded");
    return true;
}

ggml_cgraph* TinyAutoEncoder::build_graph(ggml_tensor* z, bool decode_graph) {
    ggml_cgraph* gf  = new_graph();
    z                = to_backend(z);
    ggml_tensor* out = decode_graph ? taesd.decode(compute_ctx, z) : taesd.encode(compute_ctx, z);
    ggml_build_forward_expand(gf, out);
    return gf;
}

void TinyAutoEncoder::output_shape(const ggml_tensor* z, bool decode_graph, int64_t ne[4]) const {
    if (decode_graph) {
        ne[0] = z->ne[0] * 8;
        ne[1] = z->ne[1] * 8;
        ne[2] = 3;
    } else {
        // Three stride-2 convolutions with one pixel of padding: each halves, rounding up.
        ne[0] = z->ne[0];
        ne[1] = z->ne[1];
        // Agrees with run_conv, since (W - 1) / 2 + 1 equals (W + 1) / 2: a width of 513 goes to
        // 257, 129 and 65.
        for (int i = 0; i < 3; i++) {
            ne[0] = (ne[0] + 1) / 2;
            ne[1] = (ne[1] + 1) / 2;
        }
        ne[2] = DN_TAE_LATENT_CHANNELS;
    }
    ne[3] = z->ne[3];
}

bool TinyAutoEncoder::compute(int n_threads, ggml_tensor* z, bool decode_graph, ggml_tensor** output,
                              ggml_context* output_ctx) {
    if (z == nullptr) {
        LOG_ERROR("taesd: no input tensor");
        return false;
    }
    if (!decode_graph && !taesd.has_encoder()) {
        LOG_ERROR("taesd: cannot encode: the tiny autoencoder was loaded decode-only (without its encoder)");
        return false;
    }
    if (z->type != GGML_TYPE_F32 || !ggml_is_contiguous(z)) {
        LOG_ERROR("taesd: input tensor must be contiguous F32");
        return false;
    }
    const int64_t want_channels = decode_graph ? DN_TAE_LATENT_CHANNELS : 3;
    if (z->ne[2] != want_channels) {
        LOG_ERROR("taesd: %s has %lld channels, expected %lld", decode_graph ? "latent" : "image",
                  (long long)z->ne[2], (long long)want_channels);
        return false;
    }
    if (z->ne[0] < 1 || z->ne[1] < 1 || z->ne[3] < 1) {
        LOG_ERROR("taesd: empty input tensor");
        return false;
    }
    if (params_buffer == nullptr) {
        LOG_ERROR("taesd: weights are not allocated");
        return false;
    }
    int64_t ne[4];
    output_shape(z, decode_graph, ne);
    if (!check_output(output, ne)) {
        return false;
    }
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(z, decode_graph); };
    return GGMLRunner::compute(get_graph, n_threads, false, output, output_ctx);
}
