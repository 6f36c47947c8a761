// The tiny autoencoder's blocks and halves at small widths against plain-loop
// computations, and the full network's tensor layout built without data.
#include "tae/tae.h"

#include "support/cpu_backend.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kThreads = 2;

using Backend = dn_test::CpuBackend;

struct HostTensors {
    ggml_context* ctx;
    explicit HostTensors(size_t bytes) {
        ggml_init_params p = {bytes + 16 * ggml_tensor_overhead(), nullptr, false};
        ctx                = ggml_init(p);
    }
    ~HostTensors() { ggml_free(ctx); }
};

// Width, height, channels and count map to ne[0] to ne[3], so the flat values can be copied across
// without reordering. The tensor lives as long as host does.
ggml_tensor* host_from(HostTensors& host, const ref::Tensor& t) {
    ggml_tensor* x = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, t.w, t.h, t.c, t.n);
    set_tensor_values(x, t.d);
    return x;
}

// The plain-loop network over the runner's (filled) parameters.
struct Reference {
    // These are the runner's own tensors, read again at each convolution, so both sides compute
    // with the same weights without a second copy.
    std::map<std::string, ggml_tensor*> p;

    ref::Tensor conv(const ref::Tensor& x, const std::string& name, int stride = 1) const {
        const ggml_tensor* w = p.at(name + ".weight");
        std::vector<float> bias;
        // A missing bias is allowed and leaves the vector empty, as for the convolutions between
        // levels; a missing weight makes at() throw. The output channel count comes from the
        // weight's last dimension.
        auto b = p.find(name + ".bias");
        if (b != p.end()) {
            bias = tensor_values(b->second);
        }
        return ref::conv2d(x, tensor_values(w), bias, w->ne[3], 3, 3, stride, 1, 1, 1, 1);
    }
    static ref::Tensor relu(ref::Tensor x) {
        for (float& v : x.d) v = v > 0.0f ? v : 0.0f;
        return x;
    }
    // The names step by two because the ReLUs between the convolutions take numbers but hold no
    // tensors. The last convolution is added to the input before its ReLU, so x must already have
    // the block's output shape.
    ref::Tensor block(const ref::Tensor& x, const std::string& name) const {
        ref::Tensor h = relu(conv(x, name + ".conv.0"));
        h             = relu(conv(h, name + ".conv.2"));
        h             = conv(h, name + ".conv.4");
        return relu(ref::add(h, x));
    }
    // z is passed by value, so squashing it leaves the caller's latent unchanged for later
    // comparisons.
    ref::Tensor decode(ref::Tensor z) const {
        for (float& v : z.d) v = 3.0f * std::tanh(v / 3.0f);
        const std::string d = "decoder.layers.";
        ref::Tensor h       = relu(conv(z, d + "0"));
        int i               = 2;
        for (int level = 0; level < 3; level++) {
            for (int b = 0; b < 3; b++) h = block(h, d + std::to_string(i++));
            h = ref::upsample_nearest(h, 2);
            // The upsampling holds no tensors but takes a number. The first level uses blocks 2, 3
            // and 4, skips 5 and convolves with 6; the next begins at 7, and the third ends at 16,
            // just before block 17.
            i++;
            h = conv(h, d + std::to_string(i++));
        }
        h = block(h, d + "17");
        return conv(h, d + "18");
    }
    ref::Tensor encode(const ref::Tensor& x) const {
        const std::string e = "encoder.layers.";
        ref::Tensor h       = conv(x, e + "0");
        h                   = block(h, e + "1");
        int i               = 2;
        for (int level = 0; level < 3; level++) {
            // The stride of 2 halves each side and rounds up. The numbers run without gaps here:
            // convolution 2 and blocks 3 to 5, then 6 with 7 to 9, then 10 with 11 to 13, which
            // leaves 14 for the last convolution.
            h = conv(h, e + std::to_string(i++), 2);
            for (int b = 0; b < 3; b++) h = block(h, e + std::to_string(i++));
        }
        return conv(h, e + "14");
    }
};

struct SmallTae {
    Backend backend;
    TinyAutoEncoder tae;
    Reference ref;
    SmallTae(bool decode_only, int channels) : tae(backend.backend, GGML_TYPE_F32, decode_only, channels) {
        EXPECT_TRUE(tae.alloc_params_buffer());
        tae.get_param_tensors(ref.p);
        fill_random_params(ref.p, 23, 1.4f);
    }
};

}  // namespace

TEST(TaeNetwork, BlockMatchesPlainLoops) {
    Backend backend;
    struct BlockRunner : GGMLRunner {
        TAEBlock block{8, 8};
        explicit BlockRunner(ggml_backend_t b) : GGMLRunner(b) { block.init(params_ctx, GGML_TYPE_F32); }
        std::string get_desc() override { return "tae-block"; }
    } runner(backend.backend);
    ASSERT_TRUE(runner.alloc_params_buffer());
    Reference r;
    runner.block.get_param_tensors(r.p, "b");
    fill_random_params(r.p, 5);

    HostTensors host(1 << 20);
    ref::Tensor x(7, 5, 8, 1);
    x.d             = random_values(x.size(), 3);
    ggml_tensor* in = host_from(host, x);
    ggml_tensor* out = nullptr;
    auto graph       = [&]() {
        ggml_cgraph* gf = runner.new_graph();
        ggml_build_forward_expand(gf, runner.block.forward(runner.compute_ctx, runner.to_backend(in)));
        return gf;
    };
    ASSERT_TRUE(runner.compute(graph, kThreads, true, &out, host.ctx));
    const ref::Tensor want = r.block(x, "b");
    ASSERT_EQ(ggml_nelements(out), (int64_t)want.size());
    EXPECT_LT(ref::max_rel_diff(tensor_values(out), want.d), 2e-3f);
    // Both branches of the ReLUs are taken.
    size_t zeros = 0;
    for (float v : want.d) zeros += v == 0.0f;
    EXPECT_GT(zeros, 0u);
    EXPECT_LT(zeros, want.size());
}

// Decoding squashes the latent to -3..3 before the first convolution, then
// doubles three times; encoding halves three times, rounding up.
TEST(TaeNetwork, DecoderAndEncoderMatchPlainLoops) {
    SmallTae s(false, 8);
    HostTensors host(8 << 20);

    ref::Tensor z(3, 2, 4, 1);
    // The range reaches past 3 on both sides, so values from the nearly linear part of the tanh
    // and from its bend are compared, and not just the two extremes set below.
    z.d = random_values(z.size(), 11, -4.0f, 4.0f);
    z.d[0] = 60.0f;  // far outside: behaves as 3
    z.d[1] = -1e4f;
    ggml_tensor* zin = host_from(host, z);
    ggml_tensor* img = nullptr;
    ASSERT_TRUE(s.tae.compute(kThreads, zin, true, &img, host.ctx));
    const ref::Tensor want = s.ref.decode(z);
    // Three doublings turn the 3 x 2 latent into 24 x 16, with 3 colour channels.
    ASSERT_EQ(img->ne[0], 24);
    ASSERT_EQ(img->ne[1], 16);
    ASSERT_EQ(img->ne[2], 3);
    EXPECT_LT(ref::max_rel_diff(tensor_values(img), want.d), 3e-3f);
    // The input tensor is not changed by the squashing.
    EXPECT_EQ(tensor_values(zin), z.d);

    // An image whose sides are not multiples of 8.
    ref::Tensor x(21, 16, 3, 1);
    x.d               = random_values(x.size(), 12, 0.0f, 1.0f);
    ggml_tensor* lat  = nullptr;
    ASSERT_TRUE(s.tae.compute(kThreads, host_from(host, x), false, &lat, host.ctx));
    const ref::Tensor wl = s.ref.encode(x);
    // The width goes 21, 11, 6, 3, rounding up each time, and the height 16, 8, 4, 2.
    ASSERT_EQ(lat->ne[0], 3);
    ASSERT_EQ(lat->ne[1], 2);
    ASSERT_EQ(lat->ne[2], 4);
    EXPECT_LT(ref::max_rel_diff(tensor_values(lat), wl.d), 3e-3f);
    int64_t ne[4];
    // output_shape must give the same sizes as the computed result; the tensor made here serves
    // for its shape alone.
    s.tae.output_shape(host_from(host, x), false, ne);
    EXPECT_EQ(ne[0], 3);
    EXPECT_EQ(ne[1], 2);
}

TEST(TaeNetwork, LatentsBeyondTheSquashDecodeAlike) {
    SmallTae s(true, 8);
    HostTensors host(4 << 20);
    ref::Tensor big(2, 2, 4, 1), three(2, 2, 4, 1);
    for (size_t i = 0; i < big.size(); i++) {
        // Mixed signs test both ends of the squash; i = 0, 3, 6 and so on are negative.
        const float sign = (i % 3 == 0) ? -1.0f : 1.0f;
        big.d[i]         = sign * 40.0f;
        three.d[i]       = sign * 3.0f;
    }
    ggml_tensor *a = nullptr, *b = nullptr;
    ASSERT_TRUE(s.tae.compute(kThreads, host_from(host, big), true, &a, host.ctx));
    ASSERT_TRUE(s.tae.compute(kThreads, host_from(host, three), true, &b, host.ctx));
    // 40 is squashed to 3 * tanh(13.3), which is 3 in float precision, but 3 itself to 2.28, so
    // the images must differ. A plain clamp at 3 would make them equal and fail here.
    const float diff_big = ref::max_rel_diff(tensor_values(a), tensor_values(b));
    // 3 tanh(1) is about 2.28: a plain latent of 3 is well inside the squash.
    EXPECT_GT(diff_big, 1e-2f);
    ref::Tensor huge = big;
    // Values of 4000 squash to the same 3 as values of 40, so the two decodes must agree almost
    // exactly.
    for (float& v : huge.d) v *= 100.0f;
    ggml_tensor* c = nullptr;
    ASSERT_TRUE(s.tae.compute(kThreads, host_from(host, huge), true, &c, host.ctx));
    EXPECT_LT(ref::max_rel_diff(tensor_values(a), tensor_values(c)), 1e-5f);
}

// The published layout: 67 tensors per half, every name and shape, built
// without allocating data; decode-only has no encoder tensors.
TEST(TaeNetwork, FullNetworkRegistersThePublishedTensors) {
    // name -> ggml shape, from the published table.
    std::map<std::string, std::vector<int64_t>> want;
    auto conv = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        want[name + ".weight"] = {3, 3, in, out};
        if (bias) want[name + ".bias"] = {out};
    };
    auto block = [&](const std::string& name) {
        for (const char* c : {".conv.0", ".conv.2", ".conv.4"}) conv(name + c, 64, 64, true);
    };
    const std::string d = "decoder.layers.";
    conv(d + "0", 4, 64, true);
    for (int i : {2, 3, 4, 7, 8, 9, 12, 13, 14, 17}) block(d + std::to_string(i));
    for (int i : {6, 11, 16}) conv(d + std::to_string(i), 64, 64, false);
    conv(d + "18", 64, 3, true);
    const size_t decoder_count = want.size();
    EXPECT_EQ(decoder_count, 67u);
    const std::string e = "encoder.layers.";
    conv(e + "0", 3, 64, true);
    for (int i : {1, 3, 4, 5, 7, 8, 9, 11, 12, 13}) block(e + std::to_string(i));
    for (int i : {2, 6, 10}) conv(e + std::to_string(i), 64, 64, false);
    conv(e + "14", 64, 4, true);
    EXPECT_EQ(want.size(), 134u);

    Backend backend;
    for (bool decode_only : {false, true}) {
        TinyAutoEncoder tae(backend.backend, GGML_TYPE_F16, decode_only);  // no buffer allocated
        EXPECT_EQ(tae.get_desc(), "taesd");
        std::map<std::string, ggml_tensor*> got;
        tae.get_param_tensors(got);
        EXPECT_EQ(got.size(), decode_only ? decoder_count : want.size());
        for (const auto& kv : got) {
            auto it = want.find(kv.first);
            ASSERT_NE(it, want.end()) << "unexpected tensor " << kv.first;
            EXPECT_EQ(kv.second->data, nullptr);
            for (int k = 0; k < 4; k++) {
                const int64_t ne = k < (int)it->second.size() ? it->second[(size_t)k] : 1;
                EXPECT_EQ(kv.second->ne[k], ne) << kv.first << " dim " << k;
            }
            EXPECT_TRUE(!decode_only || kv.first.rfind("encoder.", 0) != 0) << kv.first;
        }
    }
}
