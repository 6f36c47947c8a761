#include "vae/autoencoder.h"

#include "graph/attention.h"
#include "graph/build_target.h"
#include "graph/channel_ops.h"
#include "graph/fast_conv.h"
#include "unet/common_blocks.h"
#include "util/log.h"
#include "vae/video_decoder.h"

#include <cmath>

namespace {

// Stride is 1, and the file uses it with kernel 3 and padding 1 or kernel 1 and padding 0. Both
// keep the map size: W + 2 * 1 - 3 + 1 = W.
std::shared_ptr<Conv2d> conv(int64_t in, int64_t out, int kernel, int padding) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{kernel, kernel}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{padding, padding}, std::pair<int, int>{1, 1}, true);
}

// Goes through the virtual forward, so one name can hold either the image or the video form of a
// block.
ggml_tensor* unary(const GGMLBlock& block, const std::string& name, ggml_context* ctx, ggml_tensor* x) {
    return block.child<UnaryBlock>(name)->forward(ctx, x);
}

// Takes the child only as a holder of weights and settings and lets conv2d_fast build the nodes,
// so the child's own forward is not called. The child must be a Conv2d; other convolution types
// need unary.
ggml_tensor* conv_forward(const GGMLBlock& block, const std::string& name, ggml_context* ctx, ggml_tensor* x) {
    return conv2d_fast(ctx, *block.child<Conv2d>(name), x);
}

// On the CPU the norm and its affine part run as two operations over the whole map (see
// channel_ops.h); elsewhere as the layer's own.
ggml_tensor* group_norm(const GGMLBlock& block, const std::string& name, ggml_context* ctx, ggml_tensor* x) {
    auto norm = block.child<GroupNorm32>(name);
    if (dn_cpu_ops() && ggml_n_dims(x) > 2) {
        return dn_group_norm_affine(ctx, x, (int)norm->num_groups, norm->eps, norm->param("weight"),
                                    norm->param("bias"));
    }
    return norm->forward(ctx, x);
}

}  // namespace

// ---------------------------------------------------------------------------
// ResnetBlock

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    child_blocks["norm1"] = std::make_shared<GroupNorm32>(in_channels);
    child_blocks["conv1"] = conv(in_channels, out_channels, 3, 1);
    child_blocks["norm2"] = std::make_shared<GroupNorm32>(out_channels);
    child_blocks["conv2"] = conv(out_channels, out_channels, 3, 1);
    // The sum at the end of forward needs equal channel counts, so a change of width, such as 128
    // to 256, needs a 1x1 convolution on the shortcut. With equal widths this child does not
    // exist, and forward must test the same condition before looking it up.
    if (out_channels != in_channels) {
        child_blocks["nin_shortcut"] = conv(in_channels, out_channels, 1, 0);
    }
}

ggml_tensor* ResnetBlock::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* h = group_norm(*this, "norm1", ctx, x);
    // In place is fine for h, the norm's result, which nothing else reads. x must stay intact,
    // because the shortcut still needs it.
    h              = ggml_silu_inplace(ctx, h);
    h              = conv_forward(*this, "conv1", ctx, h);
    h              = group_norm(*this, "norm2", ctx, h);
    h              = ggml_silu_inplace(ctx, h);
    h              = conv_forward(*this, "conv2", ctx, h);
    if (out_channels != in_channels) {
        x = conv_forward(*this, "nin_shortcut", ctx, x);
    }
    return ggml_add(ctx, h, x);
}

// ---------------------------------------------------------------------------
// AttnBlock

AttnBlock::AttnBlock(int64_t in_channels) : in_channels(in_channels) {
    child_blocks["norm"] = std::make_shared<GroupNorm32>(in_channels);
    for (const char* name : {"q", "k", "v", "proj_out"}) {
        // A 1x1 convolution acts as a linear map on each pixel's channels. The width stays the
        // same, so the result can be added to the input.
        child_blocks[name] = conv(in_channels, in_channels, 1, 0);
    }
}

ggml_tensor* AttnBlock::forward(ggml_context* ctx, ggml_tensor* x) {
    const int64_t w = x->ne[0], h_ = x->ne[1], c = x->ne[2], n = x->ne[3];
    ggml_tensor* h = group_norm(*this, "norm", ctx, x);

    // q, k, v: [C, W*H, N], one head over the channels, through the attention entry (no score
    // matrix of (W*H)^2 on the CPU: 1 GiB at 128x128).
    auto tokens = [&](const char* name) {
        ggml_tensor* t = conv_forward(*this, name, ctx, h);
        return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, t, 1, 2, 0, 3)), c, w * h_, n);
    };
    ggml_tensor* q = tokens("q");
    ggml_tensor* k = tokens("k");
    ggml_tensor* v = tokens("v");

    h = dn_attention(ctx, q, k, v, 1);  // [C, W*H, N]
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));
    h = ggml_reshape_4d(ctx, h, w, h_, c, n);

    h = conv_forward(*this, "proj_out", ctx, h);
    return ggml_add(ctx, h, x);
}

// ---------------------------------------------------------------------------
// Encoder

Encoder::Encoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels,
                 bool double_z)
    : ch(ch), ch_mult(std::move(ch_mult)), num_res_blocks(num_res_blocks), in_channels(in_channels),
      z_channels(z_channels), double_z(double_z) {
    // The parameter ch_mult hides the member and has been moved from, so the constructor body must
    // read this->ch_mult.
    const int levels = (int)this->ch_mult.size();
    child_blocks["conv_in"] = conv(in_channels, ch, 3, 1);

    int block_in = ch;
    for (int i = 0; i < levels; i++) {
        // With ch 128 and multipliers 1, 2, 4, 4 the levels are 128, 256, 512 and 512 wide. The
        // first block of a level changes the width; block_in then carries it on to the next layer.
        const int block_out = ch * this->ch_mult[i];
        for (int j = 0; j < num_res_blocks; j++) {
            child_blocks["down." + std::to_string(i) + ".block." + std::to_string(j)] =
                std::make_shared<ResnetBlock>(block_in, block_out);
            block_in = block_out;
        }
        // The last level keeps its size, so four levels halve the image three times, a factor of
        // 8.
        if (i != levels - 1) {
            child_blocks["down." + std::to_string(i) + ".downsample"] =
                std::make_shared<DownSampleBlock>(block_in, block_in, true);
        }
    }

    child_blocks["mid.block_1"] = std::make_shared<ResnetBlock>(block_in, block_in);
    child_blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(block_in);
    child_blocks["mid.block_2"] = std::make_shared<ResnetBlock>(block_in, block_in);
    child_blocks["norm_out"]    = std::make_shared<GroupNorm32>(block_in);
    // With double_z the output holds two values per latent channel, so 4 latent channels give 8.
    child_blocks["conv_out"]    = conv(block_in, double_z ? z_channels * 2 : z_channels, 3, 1);
}

ggml_tensor* Encoder::forward(ggml_context* ctx, ggml_tensor* x) {
    const int levels = (int)ch_mult.size();
    ggml_tensor* h   = conv_forward(*this, "conv_in", ctx, x);
    for (int i = 0; i < levels; i++) {
        for (int j = 0; j < num_res_blocks; j++) {
            h = unary(*this, "down." + std::to_string(i) + ".block." + std::to_string(j), ctx, h);
        }
        if (i != levels - 1) {
            // pad one column on the right and one row at the bottom, then the stride-2 convolution
            auto down = child<DownSampleBlock>("down." + std::to_string(i) + ".downsample");
            // Only the block's inner convolution is used, not its forward, because the padding
            // must go on one side of each axis. output_shape repeats the size arithmetic of this
            // step and must change with it.
            h         = conv_forward(*down, "conv", ctx, ggml_pad(ctx, h, 1, 1, 0, 0));
        }
    }
    h = unary(*this, "mid.block_1", ctx, h);
    h = unary(*this, "mid.attn_1", ctx, h);
    h = unary(*this, "mid.block_2", ctx, h);
    h = group_norm(*this, "norm_out", ctx, h);
    h = ggml_silu_inplace(ctx, h);
    return conv_forward(*this, "conv_out", ctx, h);
}

// ---------------------------------------------------------------------------
// Decoder

std::shared_ptr<GGMLBlock> Decoder::get_conv_out(int64_t in_channels, int64_t out_channels,
                                                 std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                 std::pair<int, int> padding) {
    // Forward picks its call for "conv_out" by the same flag: AE3DConv through unary, Conv2d
    // through conv_forward.
    if (video_decoder) {
        return std::make_shared<AE3DConv>(in_channels, out_channels, kernel_size, video_kernel_size, stride, padding);
    }
    return std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, stride, padding, std::pair<int, int>{1, 1},
                                    true);
}

// Both results are fetched as UnaryBlock in forward, so any other block type returned here must
// derive from it too.
std::shared_ptr<GGMLBlock> Decoder::get_resnet_block(int64_t in, int64_t out) {
    if (video_decoder) {
        return std::make_shared<VideoResnetBlock>(in, out, video_kernel_size);
    }
    return std::make_shared<ResnetBlock>(in, out);
}

Decoder::Decoder(int ch, int out_ch, std::vector<int> ch_mult, int num_res_blocks, int z_channels,
                 bool video_decoder, int video_kernel_size)
    : ch(ch), out_ch(out_ch), ch_mult(std::move(ch_mult)), num_res_blocks(num_res_blocks), z_channels(z_channels),
      video_decoder(video_decoder), video_kernel_size(video_kernel_size) {
    const int levels = (int)this->ch_mult.size();
    // The decoder starts at the width of the deepest level, 128 * 4 = 512 by default. ch_mult must
    // not be empty, since its last element is read here.
    int block_in     = ch * this->ch_mult[levels - 1];

    // A plain Conv2d in the video form too, which is why forward can use conv_forward for it.
    child_blocks["conv_in"]     = conv(z_channels, block_in, 3, 1);
    child_blocks["mid.block_1"] = get_resnet_block(block_in, block_in);
    child_blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(block_in);
    child_blocks["mid.block_2"] = get_resnet_block(block_in, block_in);

    // Levels are built from the deepest to 0 but keep their own index in the name, so "up.3" comes
    // first with four levels. The order matters because block_in passes from one level to the
    // next: 512, 512, 256, 128.
    for (int i = levels - 1; i >= 0; i--) {
        const int block_out = ch * this->ch_mult[i];
        // One block more than in an encoder level: num_res_blocks 2 gives 3 here. The loop in
        // forward uses the same bound.
        for (int j = 0; j < num_res_blocks + 1; j++) {
            // The constructor cannot dispatch virtually, so the choice is made here too.
            std::shared_ptr<GGMLBlock> block;
            if (video_decoder) {
                block = std::make_shared<VideoResnetBlock>(block_in, block_out, video_kernel_size);
            } else {
                block = std::make_shared<ResnetBlock>(block_in, block_out);
            }
            child_blocks["up." + std::to_string(i) + ".block." + std::to_string(j)] = block;
            block_in                                                                 = block_out;
        }
        // Level 0 already has the full size, so four levels double the map three times, from 64 to
        // 512.
        if (i != 0) {
            child_blocks["up." + std::to_string(i) + ".upsample"] = std::make_shared<UpSampleBlock>(block_in, block_in);
        }
    }

    child_blocks["norm_out"] = std::make_shared<GroupNorm32>(block_in);
    child_blocks["conv_out"] = get_conv_out(block_in, out_ch, {3, 3}, {1, 1}, {1, 1});
}

// Visits the layers in the order in which the constructor made them. Apart from the residual
// blocks and the last convolution, the video form runs the same steps as the image form.
ggml_tensor* Decoder::forward(ggml_context* ctx, ggml_tensor* z) {
    const int levels = (int)ch_mult.size();
    ggml_tensor* h   = conv_forward(*this, "conv_in", ctx, z);
    h                = unary(*this, "mid.block_1", ctx, h);
    h                = unary(*this, "mid.attn_1", ctx, h);
    h                = unary(*this, "mid.block_2", ctx, h);
    for (int i = levels - 1; i >= 0; i--) {
        for (int j = 0; j < num_res_blocks + 1; j++) {
            h = unary(*this, "up." + std::to_string(i) + ".block." + std::to_string(j), ctx, h);
        }
        if (i != 0) {
            // nearest-neighbour doubling, then the 3x3 convolution
            auto up = child<UpSampleBlock>("up." + std::to_string(i) + ".upsample");
            // As in the encoder, the block only supplies its "conv" child; the resizing is done
            // here.
            h       = conv_forward(*up, "conv", ctx, ggml_upscale(ctx, h, 2, GGML_SCALE_MODE_NEAREST));
        }
    }
    h = group_norm(*this, "norm_out", ctx, h);
    h = ggml_silu_inplace(ctx, h);
    // the video form (AE3DConv) through its virtual forward
    return video_decoder ? unary(*this, "conv_out", ctx, h) : conv_forward(*this, "conv_out", ctx, h);
}

// ---------------------------------------------------------------------------
// AutoencodingEngine

AutoencodingEngineConfig AutoencodingEngineConfig::for_version(bool decode_only, bool video_decoder,
                                                               DNVersion version) {
    AutoencodingEngineConfig cfg;
    cfg.decode_only    = decode_only;
    cfg.video_decoder  = video_decoder;
    // These versions use latents of 16 channels; every other version gets 4.
    const bool latent16 = version == MODEL_SD3_2B || version == MODEL_FLUX_DEV || version == MODEL_FLUX_SCHNELL ||
                          version == MODEL_SD35_8B;
    // Without use_quant the 1x1 convolutions around the latent are neither built nor run. Fields
    // not set here keep the defaults of the struct.
    cfg.use_quant  = !latent16 && !video_decoder;
    cfg.z_channels = latent16 ? 16 : 4;
    return cfg;
}

AutoencodingEngine::AutoencodingEngine(bool decode_only, bool video_decoder, DNVersion version)
    : cfg(AutoencodingEngineConfig::for_version(decode_only, video_decoder, version)) {
    build();
}

AutoencodingEngine::AutoencodingEngine(const AutoencodingEngineConfig& config) : cfg(config) {
    build();
}

// Creates only the children that the configuration calls for. decode and encode test the same
// flags before they look a child up, so cfg must not change after this.
void AutoencodingEngine::build() {
    child_blocks["decoder"] = std::make_shared<Decoder>(cfg.ch, cfg.out_ch, cfg.ch_mult, cfg.num_res_blocks,
                                                        cfg.z_channels, cfg.video_decoder, 3);
    if (cfg.use_quant) {
        // The output goes straight into the decoder, whose first layer takes z_channels, so
        // embed_dim has to equal z_channels when use_quant is set.
        child_blocks["post_quant_conv"] = conv(cfg.z_channels, cfg.embed_dim, 1, 0);
    }
    if (!cfg.decode_only) {
        child_blocks["encoder"] = std::make_shared<Encoder>(cfg.ch, cfg.ch_mult, cfg.num_res_blocks, cfg.in_channels,
                                                            cfg.z_channels, cfg.double_z);
        if (cfg.use_quant) {
            // The convolution works on the encoder's full output, so it is twice as wide with
            // double_z: 8 channels in and out for a 4-channel latent.
            const int factor           = cfg.double_z ? 2 : 1;
            child_blocks["quant_conv"] = conv(factor * cfg.z_channels, factor * cfg.embed_dim, 1, 0);
        }
    }
}

ggml_tensor* AutoencodingEngine::decode(ggml_context* ctx, ggml_tensor* z) {
    if (cfg.use_quant) {
        z = conv_forward(*this, "post_quant_conv", ctx, z);
    }
    // Labels the tensors at the decoder's two ends, so they can be found by name in the graph.
    // Without use_quant the label goes on the tensor that was passed in.
    ggml_set_name(z, "bench-start");
    ggml_tensor* h = child<Decoder>("decoder")->forward(ctx, z);
    ggml_set_name(h, "bench-end");
    return h;
}

ggml_tensor* AutoencodingEngine::encode(ggml_context* ctx, ggml_tensor* x) {
    // Ends the program if the encoder was not built. AutoEncoderKL::compute tests has_encoder
    // first and returns false instead.
    GGML_ASSERT(!cfg.decode_only && "encode on a decode-only VAE");
    ggml_tensor* h = child<Encoder>("encoder")->forward(ctx, x);
    if (cfg.use_quant) {
        h = conv_forward(*this, "quant_conv", ctx, h);
    }
    return h;
}

// ---------------------------------------------------------------------------
// AutoEncoderKL

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, ggml_type wtype, bool decode_only, bool video_decoder,
                             DNVersion version)
    : GGMLRunner(backend, wtype), decode_only(decode_only), ae(decode_only, video_decoder, version) {
    // params_ctx belongs to the GGMLRunner base, which is constructed before ae, so it can be used
    // here.
    ae.init(params_ctx, wtype);
}

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, ggml_type wtype, const AutoencodingEngineConfig& config)
    : GGMLRunner(backend, wtype), decode_only(config.decode_only), ae(config) {
    ae.init(params_ctx, wtype);
}

void AutoEncoderKL::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    ae.get_param_tensors(tensors, prefix);
}

ggml_cgraph* AutoEncoderKL::build_graph(ggml_tensor* z, bool decode_graph) {
    // The banded convolutions add nodes with the image size: a 1024x1024
    // decode takes more than ggml's default 2048.
    ggml_cgraph* gf  = new_graph();
    z                = to_backend(z);
    ggml_tensor* out = decode_graph ? ae.decode(compute_ctx, z) : ae.encode(compute_ctx, z);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Works out the shape from the configuration alone, without building a graph. The result is always
// true, and compute does not test it. A change to the resizing in Encoder or Decoder must be
// repeated here.
bool AutoEncoderKL::output_shape(const ggml_tensor* z, bool decode_graph, int64_t ne[4]) const {
    const AutoencodingEngineConfig& cfg = ae.config();
    const int levels                    = (int)cfg.ch_mult.size();
    if (decode_graph) {
        // One doubling for each level but the deepest: four levels give 1 << 3 = 8, so a 64 x 96
        // latent becomes 512 x 768.
        const int64_t factor = (int64_t)1 << (levels - 1);
        ne[0]                = z->ne[0] * factor;
        ne[1]                = z->ne[1] * factor;
        ne[2]                = cfg.out_ch;
    } else {
        // Each down-sampling pads one column and one row, then halves with
        // rounding down.
        ne[0] = z->ne[0];
        ne[1] = z->ne[1];
        for (int i = 0; i < levels - 1; i++) {
            // This is (ne + 1 - 3) / 2 + 1, a kernel of 3 with stride 2 over the padded side. 512
            // goes to 256, 128 and 64; an odd 65 gives 63 / 2 + 1 = 32.
            ne[0] = (ne[0] - 2) / 2 + 1;
            ne[1] = (ne[1] - 2) / 2 + 1;
        }
        ne[2] = ae.moment_channels();
    }
    ne[3] = z->ne[3];
    return true;
}

bool AutoEncoderKL::compute(int n_threads, ggml_tensor* z, bool decode_graph, ggml_tensor** output,
                            ggml_context* output_ctx) {
    const AutoencodingEngineConfig& cfg = ae.config();
    if (z == nullptr) {
        LOG_ERROR("vae: no input tensor");
        return false;
    }
    if (!decode_graph && !ae.has_encoder()) {
        LOG_ERROR("vae: cannot encode: the VAE was loaded decode-only (without its encoder)");
        return false;
    }
    if (z->type != GGML_TYPE_F32 || !ggml_is_contiguous(z)) {
        LOG_ERROR("vae: input tensor must be contiguous F32");
        return false;
    }
    const int64_t min_side = decode_graph ? 1 : ((int64_t)1 << (cfg.ch_mult.size() - 1));
    if (z->ne[0] < min_side || z->ne[1] < min_side || z->ne[3] < 1) {
        LOG_ERROR("vae: %s of %lld x %lld is too small (at least %lld x %lld)", decode_graph ? "latent" : "image",
                  (long long)z->ne[0], (long long)z->ne[1], (long long)min_side, (long long)min_side);
        return false;
    }
    const int64_t want_channels = decode_graph ? cfg.z_channels : cfg.in_channels;
    if (z->ne[2] != want_channels) {
        LOG_ERROR("vae: %s has %lld channels, expected %lld", decode_graph ? "latent" : "image", (long long)z->ne[2],
                  (long long)want_channels);
        return false;
    }
    if (params_buffer == nullptr) {
        LOG_ERROR("vae: weights are not allocated");
        return false;
    }
    int64_t ne[4];
    output_shape(z, decode_graph, ne);
    if (!check_output(output, ne)) {
        return false;
    }
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(z, decode_graph); };
    return GGMLRunner::compute(get_graph, n_threads, true, output, output_ctx);
}
