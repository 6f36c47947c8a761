#include "vae/autoencoder.h"
#include "vae/video_decoder.h"
#include "graph/build_target.h"
#include "graph/direct_conv.h"
#include "image/tiling.h"

#include "support/cpu_backend.h"
#include "support/reference_ops.h"
#include "vae/vae_reference.h"

#include "denoro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Thread count for the numeric tests; the full-size test passes its own count of 1.
constexpr int kThreads = 2;

using Backend = dn_test::CpuBackend;

// The prefix is passed without a trailing dot, yet the resulting keys read
// "first_stage_model.decoder...". The map holds pointers into the model, so it must not be used
// after the model is gone.
std::map<std::string, ggml_tensor*> names_of(AutoEncoderKL& vae) {
    std::map<std::string, ggml_tensor*> t;
    vae.get_param_tensors(t, "first_stage_model");
    return t;
}

// Sums elements, not bytes, so the result does not depend on the weight type. An empty map gives
// 0.
int64_t parameter_count(const std::map<std::string, ggml_tensor*>& t) {
    int64_t n = 0;
    for (auto& kv : t) n += ggml_nelements(kv.second);
    return n;
}

// A host tensor with its own memory.
struct HostTensors {
    // Owned here; tensors made from it become invalid when this object is destroyed.
    ggml_context* ctx;
    explicit HostTensors(size_t bytes) {
        // The false is no_alloc: tensor data lives inside this context's memory. The size must
        // therefore cover the data of the tensors made here, while the extra term leaves room for
        // 16 tensor headers. Outputs that compute creates in this context draw on the same room.
        ggml_init_params p = {bytes + 16 * ggml_tensor_overhead(), nullptr, false};
        ctx                = ggml_init(p);
    }
    ~HostTensors() { ggml_free(ctx); }
    // Width is the fastest-running dimension and n the slowest, so one image of a batch is a
    // contiguous block. The data is not initialised.
    ggml_tensor* make(int64_t w, int64_t h, int64_t c, int64_t n, ggml_type type = GGML_TYPE_F32) {
        return ggml_new_tensor_4d(ctx, type, w, h, c, n);
    }
};

// Copies the values into a tensor of the same shape; the result belongs to host and lives as long
// as it does.
ggml_tensor* host_from(HostTensors& host, const ref::Tensor& t) {
    ggml_tensor* x = host.make(t.w, t.h, t.c, t.n);
    set_tensor_values(x, t.d);
    return x;
}

// The seed is explicit so that a failing comparison can be repeated with the same input.
ref::Tensor random_tensor(int64_t w, int64_t h, int64_t c, int64_t n, uint64_t seed) {
    ref::Tensor t(w, h, c, n);
    t.d = random_values(t.size(), seed);
    return t;
}

// Guards against NaN and infinity alike. An empty vector passes.
bool all_finite(const std::vector<float>& v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Starts from the SD 1.x settings, also for video, and then shrinks the network. With ch 32 and
// mult {1, 2} the levels are 32 and 64 channels wide, and the single resampling between them gives
// a factor of 2 between image and latent sides.
AutoencodingEngineConfig small_config(bool decode_only, bool video, std::vector<int> mult, int blocks) {
    AutoencodingEngineConfig cfg = AutoencodingEngineConfig::for_version(decode_only, video, MODEL_SD1X);
    cfg.ch                       = 32;
    cfg.ch_mult                  = mult;
    cfg.num_res_blocks           = blocks;
    return cfg;
}

struct Shape {
    const char* name;
    // Sizes in ggml order, fastest first: kernel width, kernel height, input channels, output
    // channels for a convolution. Trailing sizes of 1 are left out.
    std::vector<int64_t> ne;
    ggml_type type;
};

// Looks up each row by its full name, so tensors that are not in the table go unnoticed here;
// callers cover those with counts.
void expect_shapes(const std::map<std::string, ggml_tensor*>& t, const std::vector<Shape>& table) {
    for (const Shape& s : table) {
        auto it = t.find(s.name);
        // Must be fatal, as the lines below dereference the iterator. It leaves this helper, so
        // the rows after a missing name are not checked.
        ASSERT_NE(it, t.end()) << s.name;
        // ggml stores four sizes for a tensor; ggml_n_dims drops the trailing ones equal to 1, so
        // a bias stored as {128, 1, 1, 1} compares equal to {128}. It returns at least 1, which
        // keeps a mix factor as {1}.
        std::vector<int64_t> ne(it->second->ne, it->second->ne + ggml_n_dims(it->second));
        EXPECT_EQ(ne, s.ne) << s.name;
        EXPECT_EQ(it->second->type, s.type) << s.name;
    }
}

// Matches the text anywhere in the name, not just at the start, so a short part may count more
// than intended. "encoder." does not match names under "decoder.".
size_t count_with(const std::map<std::string, ggml_tensor*>& t, const std::string& part) {
    size_t n = 0;
    for (auto& kv : t) n += kv.first.find(part) != std::string::npos;
    return n;
}

}  // namespace

// The parameter layout of the published SD 1.x/2.x/XL first-stage model:
// 248 tensors, 83,653,863 parameters. Convolution kernels are F16 and biases
// and norms F32 whatever weight type is asked for.
TEST(VaeLayout, ImageVaeMatchesPublishedCheckpoint) {
    Backend be;
    AutoEncoderKL vae(be.backend, GGML_TYPE_Q8_0, false, false, MODEL_SD1X);
    auto t = names_of(vae);
    EXPECT_EQ(t.size(), 248u);
    EXPECT_EQ(parameter_count(t), 83653863);
    const ggml_type H = GGML_TYPE_F16, F = GGML_TYPE_F32;
    expect_shapes(t, {
        {"first_stage_model.encoder.conv_in.weight", {3, 3, 3, 128}, H},
        {"first_stage_model.encoder.conv_in.bias", {128}, F},
        {"first_stage_model.encoder.down.0.block.1.norm1.weight", {128}, F},
        {"first_stage_model.encoder.down.0.downsample.conv.weight", {3, 3, 128, 128}, H},
        {"first_stage_model.encoder.down.1.block.0.nin_shortcut.weight", {1, 1, 128, 256}, H},
        {"first_stage_model.encoder.down.2.block.0.conv1.weight", {3, 3, 256, 512}, H},
        {"first_stage_model.encoder.down.2.block.0.nin_shortcut.bias", {512}, F},
        {"first_stage_model.encoder.down.3.block.1.conv2.weight", {3, 3, 512, 512}, H},
        {"first_stage_model.encoder.mid.attn_1.q.weight", {1, 1, 512, 512}, H},
        {"first_stage_model.encoder.mid.attn_1.q.bias", {512}, F},
        {"first_stage_model.encoder.mid.attn_1.proj_out.weight", {1, 1, 512, 512}, H},
        {"first_stage_model.encoder.mid.block_2.norm2.bias", {512}, F},
        {"first_stage_model.encoder.norm_out.weight", {512}, F},
        {"first_stage_model.encoder.conv_out.weight", {3, 3, 512, 8}, H},
        {"first_stage_model.quant_conv.weight", {1, 1, 8, 8}, H},
        {"first_stage_model.post_quant_conv.weight", {1, 1, 4, 4}, H},
        {"first_stage_model.post_quant_conv.bias", {4}, F},
        {"first_stage_model.decoder.conv_in.weight", {3, 3, 4, 512}, H},
        {"first_stage_model.decoder.mid.attn_1.k.weight", {1, 1, 512, 512}, H},
        {"first_stage_model.decoder.up.3.block.2.conv2.weight", {3, 3, 512, 512}, H},
        {"first_stage_model.decoder.up.3.upsample.conv.weight", {3, 3, 512, 512}, H},
        {"first_stage_model.decoder.up.2.upsample.conv.bias", {512}, F},
        {"first_stage_model.decoder.up.1.block.0.nin_shortcut.weight", {1, 1, 512, 256}, H},
        {"first_stage_model.decoder.up.1.block.0.conv1.weight", {3, 3, 512, 256}, H},
        {"first_stage_model.decoder.up.1.upsample.conv.weight", {3, 3, 256, 256}, H},
        {"first_stage_model.decoder.up.0.block.0.nin_shortcut.weight", {1, 1, 256, 128}, H},
        {"first_stage_model.decoder.up.0.block.2.norm2.weight", {128}, F},
        {"first_stage_model.decoder.norm_out.bias", {128}, F},
        {"first_stage_model.decoder.conv_out.weight", {3, 3, 128, 3}, H},
        {"first_stage_model.decoder.conv_out.bias", {3}, F},
    });
    // Blocks that do not exist in the published layout.
    for (const char* absent : {"first_stage_model.encoder.down.3.downsample.conv.weight",
                               "first_stage_model.decoder.up.0.upsample.conv.weight",
                               "first_stage_model.encoder.down.0.block.2.conv1.weight",
                               "first_stage_model.decoder.up.0.block.3.conv1.weight",
                               "first_stage_model.decoder.up.2.block.0.nin_shortcut.weight"}) {
        EXPECT_EQ(t.count(absent), 0u) << absent;
    }
}

TEST(VaeLayout, ConfigurationPerVersionAndMode) {
    Backend be;
    struct Case {
        DNVersion version;
        bool decode_only, video;
        size_t tensors;
        int latent;
        bool quant;
    };
    const Case cases[] = {
        {MODEL_SD1X, true, false, 140, 4, true},    {MODEL_SD2X, false, false, 248, 4, true},
        {MODEL_SDXL, true, false, 140, 4, true},    {MODEL_SD3_2B, false, false, 244, 16, false},
        {MODEL_FLUX_DEV, false, false, 244, 16, false}, {MODEL_FLUX_SCHNELL, true, false, 138, 16, false},
        {MODEL_SD35_8B, false, false, 244, 16, false},  {MODEL_SVD, false, true, 372, 4, false},
        {MODEL_SVD, true, true, 266, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(model_version_to_str[c.version]) + (c.decode_only ? " decode-only" : ""));
        AutoEncoderKL vae(be.backend, GGML_TYPE_F16, c.decode_only, c.video, c.version);
        auto t = names_of(vae);
        EXPECT_EQ(t.size(), c.tensors);
        EXPECT_EQ(t.at("first_stage_model.decoder.conv_in.weight")->ne[2], c.latent);
        EXPECT_EQ(t.count("first_stage_model.post_quant_conv.weight"), c.quant ? 1u : 0u);
        EXPECT_EQ(t.count("first_stage_model.post_quant_conv.bias"), c.quant ? 1u : 0u);
        EXPECT_EQ(t.count("first_stage_model.quant_conv.weight"), c.quant && !c.decode_only ? 1u : 0u);
        EXPECT_EQ(count_with(t, "first_stage_model.encoder."), c.decode_only ? 0u : 106u);
        if (!c.decode_only) {
            EXPECT_EQ(t.at("first_stage_model.encoder.conv_out.weight")->ne[3], 2 * c.latent);
        }
    }
}

// SVD: every decoder residual block gains a temporal residual block and a
// mix factor, the output convolution a temporal convolution; the up-sampling
// convolutions, attention and the encoder stay as in the image VAE.
TEST(VaeLayout, VideoDecoderNames) {
    Backend be;
    AutoEncoderKL vae(be.backend, GGML_TYPE_F16, false, true, MODEL_SVD);
    auto t                = names_of(vae);
    const ggml_type H = GGML_TYPE_F16, F = GGML_TYPE_F32;
    expect_shapes(t, {
        {"first_stage_model.decoder.mid.block_1.mix_factor", {1}, F},
        {"first_stage_model.decoder.mid.block_2.time_stack.in_layers.0.weight", {512}, F},
        {"first_stage_model.decoder.up.3.block.0.time_stack.in_layers.2.weight", {1, 3, 512, 512}, H},
        {"first_stage_model.decoder.up.3.block.0.time_stack.out_layers.3.bias", {512}, F},
        {"first_stage_model.decoder.up.3.block.0.mix_factor", {1}, F},
        {"first_stage_model.decoder.up.1.block.0.time_stack.in_layers.2.weight", {1, 3, 256, 256}, H},
        {"first_stage_model.decoder.up.0.block.2.time_stack.out_layers.0.bias", {128}, F},
        {"first_stage_model.decoder.conv_out.weight", {3, 3, 128, 3}, H},
        {"first_stage_model.decoder.conv_out.time_mix_conv.weight", {1, 3, 3, 3}, H},
        {"first_stage_model.decoder.conv_out.time_mix_conv.bias", {3}, F},
    });
    EXPECT_EQ(count_with(t, ".mix_factor"), 14u);
    EXPECT_EQ(count_with(t, ".time_stack."), 14u * 8);
    EXPECT_EQ(count_with(t, "time_mix_conv"), 2u);
    EXPECT_EQ(count_with(t, "encoder.") - count_with(t, "encoder.mid") , 106u - 26u);
    for (const char* absent : {"first_stage_model.decoder.up.3.upsample.conv.time_mix_conv.weight",
                               "first_stage_model.decoder.up.3.block.0.time_stack.emb_layers.1.weight",
                               "first_stage_model.decoder.up.3.block.0.time_stack.skip_connection.weight",
                               "first_stage_model.decoder.mid.attn_1.mix_factor",
                               "first_stage_model.encoder.mid.block_1.mix_factor"}) {
        EXPECT_EQ(t.count(absent), 0u) << absent;
    }
}

// A two-level VAE of base width 32 against the plain-loop reference: decode
// and encode, a batch of two (images never mix), an odd-sized image.
class VaeNumerics : public ::testing::Test {
protected:
    // Declared ahead of vae so that the model is destroyed before its backend.
    Backend be;
    std::unique_ptr<AutoEncoderKL> vae;
    std::map<std::string, ggml_tensor*> params;

    void build(bool decode_only, bool video, std::vector<int> mult, int blocks, uint64_t seed, float gain = 1.0f) {
        vae = std::make_unique<AutoEncoderKL>(be.backend, GGML_TYPE_F32, small_config(decode_only, video, mult, blocks));
        ASSERT_TRUE(vae->alloc_params_buffer());
        params = names_of(*vae);
        fill_random_params(params, seed, gain);
    }
    RefVAE reference(std::vector<int> mult, int blocks) {
        return RefVAE{params, "first_stage_model.", 32, mult, blocks};
    }
};

TEST_F(VaeNumerics, DecodeAndEncodeMatchReference) {
    build(false, false, {1, 2}, 1, 11);
    RefVAE r = reference({1, 2}, 1);
    HostTensors host(1 << 20);

    ref::Tensor z   = random_tensor(4, 4, 4, 2, 5);
    ggml_tensor* zt = host_from(host, z);
    ggml_tensor* out = host.make(8, 8, 3, 2);
    // The true selects decoding. Because out already points to a tensor, the result is written
    // there and its shape has to fit: 4x4 latents become 8x8 images at a factor of 2.
    ASSERT_TRUE(vae->compute(kThreads, zt, true, &out));
    ref::Tensor want = r.decode(z, false);
    EXPECT_LT(ref::max_rel_diff(tensor_values(out), want.d), 1e-2f);
    // The decoder's input (after post_quant_conv) and output are named for benchmarks.
    ggml_tensor* start = ggml_get_tensor(vae->compute_ctx, "bench-start");
    // Both names are looked up right after the decode whose graph they describe; the 8x8x3x2 shape
    // checked below is that of this decode's output.
    ggml_tensor* end   = ggml_get_tensor(vae->compute_ctx, "bench-end");
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    // the bias of post_quant_conv: ggml's add, or on the CPU the per-channel shift
    EXPECT_TRUE(start->op == GGML_OP_ADD || start->op == GGML_OP_MAP_CUSTOM2) << ggml_op_desc(start);
    EXPECT_EQ(std::vector<int64_t>(end->ne, end->ne + 4), (std::vector<int64_t>{8, 8, 3, 2}));

    // Image 1 of the batch decoded alone gives the same image.
    ref::Tensor z1(4, 4, 4, 1);
    // Latent 0 takes the first 4 * 4 * 4 = 64 values, so the rest is latent 1. Likewise the second
    // output image starts at 8 * 8 * 3 = 192.
    z1.d.assign(z.d.begin() + 64, z.d.end());
    ggml_tensor* z1t  = host_from(host, z1);
    ggml_tensor* out1 = host.make(8, 8, 3, 1);
    ASSERT_TRUE(vae->compute(kThreads, z1t, true, &out1));
    std::vector<float> both = tensor_values(out);
    std::vector<float> second(both.begin() + 192, both.end());
    // A much tighter, absolute limit than against the reference, since both results come from the
    // same model and differ just in batch size.
    EXPECT_LT(ref::max_abs_diff(tensor_values(out1), second), 1e-4f);

    ref::Tensor x    = random_tensor(8, 8, 3, 2, 6);
    ggml_tensor* xt  = host_from(host, x);
    ggml_tensor* mom = host.make(4, 4, 8, 2);
    // The false selects encoding; the 8 output channels are moments, twice the latent depth.
    ASSERT_TRUE(vae->compute(kThreads, xt, false, &mom));
    EXPECT_LT(ref::max_rel_diff(tensor_values(mom), r.encode(x).d), 1e-2f);

    // Sides that are not even: each down-sampling pads one column and row.
    ref::Tensor odd   = random_tensor(9, 7, 3, 1, 7);
    ggml_tensor* ot   = host_from(host, odd);
    ggml_tensor* omom = nullptr;
    // With a null output pointer and a context given, compute creates the result tensor in that
    // context, so the shape can be checked rather than prescribed.
    ASSERT_TRUE(vae->compute(kThreads, ot, false, &omom, host.ctx));
    ASSERT_NE(omom, nullptr);
    // A 3-wide kernel with stride 2 and one padded column gives (9 + 1 - 3) / 2 + 1 = 4, rounding
    // the division down; for the height, (7 + 1 - 3) / 2 + 1 = 3.
    EXPECT_EQ(omom->ne[0], 4);
    EXPECT_EQ(omom->ne[1], 3);
    EXPECT_EQ(omom->ne[2], 8);
    EXPECT_LT(ref::max_rel_diff(tensor_values(omom), r.encode(odd).d), 1e-2f);
}

// The video decoder on T frames, with mix factors that favour either branch.
TEST_F(VaeNumerics, VideoDecoderMatchesReference) {
    build(true, true, {1, 2}, 1, 21);
    int k = 0;
    for (auto& kv : params) {
        if (kv.first.find("mix_factor") != std::string::npos) {
            // Overrides the random fill with fixed values, handed out in the sorted order of the
            // names. The index wraps after four, so a fifth factor gets 0.0 again.
            const float values[] = {0.0f, 4.0f, -4.0f, 1.5f};
            set_tensor_values(kv.second, {values[k++ % 4]});
        }
    }
    RefVAE r = reference({1, 2}, 1);
    HostTensors host(1 << 20);
    // Frames travel in the batch dimension. A single frame is the edge case: the temporal kernels
    // span 3 frames, so there are no real neighbours on either side.
    for (int frames : {3, 1}) {
        SCOPED_TRACE(frames);
        ref::Tensor z    = random_tensor(4, 4, 4, frames, 30 + frames);
        ggml_tensor* out = host.make(8, 8, 3, frames);
        ASSERT_TRUE(vae->compute(kThreads, host_from(host, z), true, &out));
        EXPECT_LT(ref::max_rel_diff(tensor_values(out), r.decode(z, true).d), 1e-2f);
    }
}

// Full depth (four levels, two blocks each) at base width 32: a 64x64
// latent decodes to 512x512 and the image encodes back to 64x64 moments.
TEST_F(VaeNumerics, FullDepthDecodes64To512AndEncodesBack) {
    // Four levels have three resamplings between them, a factor of 2 * 2 * 2 = 8, which links 64
    // to 512.
    build(false, false, {1, 2, 4, 4}, 2, 31);
    HostTensors host(20 << 20);
    ggml_tensor* z   = host_from(host, random_tensor(64, 64, 4, 1, 8));
    ggml_tensor* img = host.make(512, 512, 3, 1);
    ASSERT_TRUE(vae->compute(kThreads, z, true, &img));
    std::vector<float> pixels = tensor_values(img);
    EXPECT_TRUE(all_finite(pixels));

    ggml_tensor* mom = nullptr;
    // Feeds the decoded image straight back in, so the encoder's input is finite only if the check
    // above held. Shapes and finiteness are tested here, not values.
    ASSERT_TRUE(vae->compute(kThreads, img, false, &mom, host.ctx));
    ASSERT_NE(mom, nullptr);
    EXPECT_EQ(std::vector<int64_t>(mom->ne, mom->ne + 4), (std::vector<int64_t>{64, 64, 8, 1}));
    EXPECT_TRUE(all_finite(tensor_values(mom)));
}

TEST_F(VaeNumerics, BadRequestsAreRefused) {
    build(true, false, {1, 2}, 1, 41);
    HostTensors host(1 << 20);
    ggml_tensor* img   = host.make(8, 8, 3, 1);
    ggml_tensor* mom   = host.make(4, 4, 8, 1);
    ggml_tensor* lat3  = host.make(4, 4, 3, 1);
    ggml_tensor* lat   = host.make(4, 4, 4, 1);
    ggml_tensor* lat16 = host.make(4, 4, 4, 1, GGML_TYPE_F16);
    ggml_tensor* small = host.make(8, 8, 3, 1);
    ggml_tensor* wrong = host.make(8, 8, 4, 1);
    struct Case {
        const char* what;
        ggml_tensor* in;
        bool decode;
        ggml_tensor* out;
        const char* message;
    };
    const Case cases[] = {
        {"encode without an encoder", img, false, mom, "decode-only"},
        {"latent of 3 channels", lat3, true, small, "channels"},
        {"F16 latent", lat16, true, small, "F32"},
        {"output of the wrong shape", lat, true, wrong, "output"},
        {"no input", nullptr, true, small, "input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dn_clear_last_error();
        set_tensor_values(c.out, std::vector<float>((size_t)ggml_nelements(c.out), 7.0f));
        ggml_tensor* out = c.out;
        EXPECT_FALSE(vae->compute(kThreads, c.in, c.decode, &out));
        EXPECT_NE(std::string(dn_last_error()).find(c.message), std::string::npos) << dn_last_error();
        EXPECT_EQ(tensor_values(c.out)[0], 7.0f);  // untouched
    }

    // An encoder refuses images of 4 channels and images smaller than its
    // down-sampling factor.
    build(false, false, {1, 2}, 1, 42);
    ggml_tensor* img4 = host.make(8, 8, 4, 1);
    ggml_tensor* tiny = host.make(1, 8, 3, 1);
    ggml_tensor* out  = nullptr;
    EXPECT_FALSE(vae->compute(kThreads, img4, false, &out, host.ctx));
    EXPECT_FALSE(vae->compute(kThreads, tiny, false, &out, host.ctx));
    EXPECT_EQ(out, nullptr);

    // Weights that were never allocated.
    AutoEncoderKL unloaded(be.backend, GGML_TYPE_F32, small_config(true, false, {1, 2}, 1));
    ggml_tensor* res = host.make(8, 8, 3, 1);
    EXPECT_FALSE(unloaded.compute(kThreads, lat, true, &res));
}

// Tiled decoding (tiles of 32 latent pixels, half-tile overlap) of an
// 832 x 512 image agrees with the single-pass decode: no band where the last
// tile of a row is pulled back inside the image stands out.
TEST_F(VaeNumerics, TiledDecodeMatchesSinglePass) {
    const int W = 576, H = 320;
    // Four levels of equal width keep the factor at 8 with a small network, so the latent is 576 /
    // 8 = 72 by 320 / 8 = 40.
    build(true, false, {1, 1, 1, 1}, 1, 51);
    // Near-uniform attention: a tile then sees about the mean of its values,
    // as the whole image does.
    ggml_tensor* q = params.at("first_stage_model.decoder.mid.attn_1.q.weight");
    std::vector<float> qv = tensor_values(q);
    // Small query weights bring the attention scores closer together, and softmax over nearly
    // equal scores approaches a plain average.
    for (float& v : qv) v *= 0.05f;
    set_tensor_values(q, qv);
    HostTensors host(64 << 20);
    ref::Tensor zr   = random_tensor(W / 8, H / 8, 4, 1, 52);
    ggml_tensor* z   = host_from(host, zr);
    ggml_tensor* one = host.make(W, H, 3, 1);
    ASSERT_TRUE(vae->compute(kThreads, z, true, &one));

    ggml_tensor* tiled = host.make(W, H, 3, 1);
    // New host tensors hold undefined data; zeroing keeps leftovers out of the comparison.
    set_tensor_values(tiled, std::vector<float>((size_t)ggml_nelements(tiled), 0.0f));
    int tiles = 0;
    bool ok   = true;
    ASSERT_TRUE(process_tiled(z, tiled, 32, [&](ggml_tensor* in, ggml_tensor* out, bool init) {
        // A call with init set is for preparation and has no tile to decode, so it must not be
        // counted.
        if (init) return;
        tiles++;
        // The callback cannot return a failure, so it is remembered here and checked afterwards.
        // Once ok is false, the short circuit skips further decodes.
        ok = ok && vae->compute(kThreads, in, true, &out);
    }));
    ASSERT_TRUE(ok);
    // Tiles advance by 16. In a row of 72 the fourth would start at 48 and end at 80, so it is
    // moved back to 72 - 32 = 40; in 40 rows the second moves from 16 to 8.
    EXPECT_EQ(tiles, 4 * 2);  // columns at 0, 16, 32, 40; rows at 0, 8

    std::vector<float> a = tensor_values(one), b = tensor_values(tiled);
    double spread = 0, diff = 0;
    for (size_t i = 0; i < a.size(); i++) {
        spread += std::fabs(a[i]);
        diff += std::fabs(a[i] - b[i]);
    }
    // Random weights reach far and group statistics differ per tile, so the
    // two decodes differ by some 10% on average; a weight sum of 1.8 in the
    // pulled-back band would add 80% of the signal there.
    EXPECT_LT(diff / spread, 0.2) << "mean |tiled - single| relative to mean |single|";
    const double typical = spread / (double)a.size();
    double worst = 0;
    // Looks at single columns because a narrow band can hide in the overall mean. Latent columns
    // 40 to 47 lie under three tiles, which is 64 of 576 pixel columns; an 80% excess there adds
    // about 0.09 to the total ratio but about 0.8 to those columns.
    for (int x = 0; x < W; x++) {
        double bias = 0;
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < H; y++) bias += std::fabs(b[(size_t)(c * H + y) * W + x] - a[(size_t)(c * H + y) * W + x]);
        // Mean over the 3 * H samples of the column, divided by the typical magnitude, so the
        // limit does not depend on the output's scale.
        bias /= 3 * H * typical;
        worst = std::max(worst, bias);
    }
    EXPECT_LT(worst, 0.35) << "largest mean |tiled - single| of a column, relative to the mean |single|";
}

// The published networks at full width build and run (graph capacity,
// channel bookkeeping) on a tiny input: the SD image VAE both ways and the
// SVD video decoder over three frames (one thread: the work is tiny).
TEST(VaeFullSize, PublishedNetworksRunOnTinyInputs) {
    Backend be;
    HostTensors host(1 << 20);
    {
        AutoEncoderKL vae(be.backend, GGML_TYPE_F16, false, false, MODEL_SD1X);
        ASSERT_TRUE(vae.alloc_params_buffer());
        auto p = names_of(vae);
        fill_random_params(p, 61);
        ggml_tensor* img = host.make(16, 16, 3, 1);
        ASSERT_TRUE(vae.compute(1, host_from(host, random_tensor(2, 2, 4, 1, 62)), true, &img));
        EXPECT_TRUE(all_finite(tensor_values(img)));
        ggml_tensor* mom = host.make(2, 2, 8, 1);
        ASSERT_TRUE(vae.compute(1, img, false, &mom));
        EXPECT_TRUE(all_finite(tensor_values(mom)));
    }
    {
        AutoEncoderKL vae(be.backend, GGML_TYPE_F16, true, true, MODEL_SVD);
        ASSERT_TRUE(vae.alloc_params_buffer());
        auto p = names_of(vae);
        fill_random_params(p, 63);
        ggml_tensor* frames = host.make(16, 16, 3, 3);
        ASSERT_TRUE(vae.compute(1, host_from(host, random_tensor(2, 2, 4, 3, 64)), true, &frames));
        EXPECT_TRUE(all_finite(tensor_values(frames)));
    }
}

// The SD 1.x VAE at full width (F16 weights) decodes a 16x16 latent to the same 8-bit image, within
// one grey level, through every convolution kernel this CPU offers, the route of tap rows, and
// ggml's own operations (its convolutions, and its fused attention in place of the project's).
TEST(VaeFullSize, DecodedImageWithinOneGreyLevelOnEveryRoute) {
    Backend be;
    HostTensors host(8 << 20);
    AutoEncoderKL vae(be.backend, GGML_TYPE_F16, true, false, MODEL_SD1X);
    ASSERT_TRUE(vae.alloc_params_buffer());
    auto p = names_of(vae);
    fill_random_params(p, 71, 0.5f);
    ggml_tensor* z = host_from(host, random_tensor(16, 16, 4, 1, 72));
    std::vector<std::vector<int>> grey;
    for (int level = dn_direct_conv_level(); level >= -1; level--) {
        SCOPED_TRACE(level >= 0 ? "level " + std::to_string(level) : std::string("ggml's operations"));
        const int saved  = dn_direct_conv_set_cap(std::max(level, 0));
        FusedCpuOpsScope fused(level >= 0);
        ggml_tensor* img = host.make(128, 128, 3, 1);
        const bool ok    = vae.compute(4, z, true, &img);
        dn_direct_conv_set_cap(saved);
        ASSERT_TRUE(ok);
        std::vector<int> g;
        int inside = 0;  // pixels the clamp leaves alone
        for (float v : tensor_values(img)) {
            const float u = std::min(1.0f, std::max(0.0f, (v + 1.0f) * 0.5f));
            inside += u > 0.0f && u < 1.0f;
            g.push_back((int)(u * 255.0f));
        }
        EXPECT_GT(inside, (int)g.size() / 2);
        grey.push_back(g);
    }
    for (size_t r = 1; r < grey.size(); r++) {
        int worst = 0;
        for (size_t i = 0; i < grey[0].size(); i++) worst = std::max(worst, std::abs(grey[r][i] - grey[0][i]));
        EXPECT_LE(worst, 1) << "route " << r;
    }
}
