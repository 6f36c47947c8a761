#include "esrgan/esrgan.h"

#include "support/cpu_backend.h"
#include "support/model_writer.h"
#include "support/reference_ops.h"

#include "denoro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kThreads = 2;

using Backend = dn_test::CpuBackend;

// Every tensor of the published 6-block layout, as ggml shapes (innermost
// first), written from the architecture, not from the code under test.
std::map<std::string, std::vector<int64_t>> published_layout(int blocks = 6, int64_t nf = 64, int64_t gc = 32) {
    std::map<std::string, std::vector<int64_t>> t;
    // Adds a 3x3 kernel and its bias together; the bias length equals the kernel's output
    // channels, which shape_of relies on later.
    auto conv = [&](const std::string& name, int64_t in, int64_t out) {
        t[name + ".weight"] = {3, 3, in, out};
        t[name + ".bias"]   = {out};
    };
    conv("conv_first", 3, nf);
    for (int b = 0; b < blocks; b++) {
        for (int j = 1; j <= 3; j++) {
            const std::string p = "body." + std::to_string(b) + ".rdb" + std::to_string(j) + ".conv";
            // Each convolution sees the block's input plus the outputs of those before it. With nf
            // 64 and gc 32 the input widths are 64, 96, 128 and 160, and the fifth convolution
            // takes 192 channels back to 64.
            for (int k = 1; k <= 4; k++) conv(p + std::to_string(k), nf + (k - 1) * gc, gc);
            conv(p + "5", nf + 4 * gc, nf);
        }
    }
    // With conv_first and conv_last these make six convolutions outside the blocks, so 12 tensors,
    // while a block has 3 * 5 * 2 = 30. Six blocks give 180 + 12 = 192.
    for (const char* n : {"conv_body", "conv_up1", "conv_up2", "conv_hr"}) conv(n, nf, nf);
    conv("conv_last", nf, 3);
    return t;
}

// Weights for a file: fan-in scaled uniform values, or a network that is
// local (all residual blocks and the body convolution zero, so the body is
// the identity and only five 3x3 convolutions remain).
// Nearest: every convolution passes its input channels through its centre
// tap, so the whole network is a nearest-neighbour 4x enlargement.
enum class Weights { Random, Local, Nearest };

// Fills the tensors in the map's name order. k advances only for tensors that get random values,
// so each of those has its own seed and the same arguments give the same weights again.
std::map<std::string, std::vector<float>> make_weights(Weights kind, uint64_t seed, int blocks = 6, int64_t nf = 64,
                                                       int64_t gc = 32) {
    std::map<std::string, std::vector<float>> values;
    uint64_t k = 0;
    for (auto& kv : published_layout(blocks, nf, gc)) {
        size_t n = 1;
        for (int64_t d : kv.second) n *= (size_t)d;
        // The prefix conv_body catches both its kernel and its bias. With the body's output zero,
        // the skip connection around it passes the features through unchanged.
        const bool zero = kind == Weights::Local &&
                          (kv.first.rfind("body.", 0) == 0 || kv.first.rfind("conv_body", 0) == 0);
        if (kind == Weights::Nearest) {
            std::vector<float> v(n, 0.0f);
            // Kernels outside the body get the centre taps; biases, the blocks and conv_body stay
            // zero. Image samples are not negative, so the leaky activations leave them unchanged
            // too.
            if (kv.second.size() == 4 && kv.first.rfind("body.", 0) != 0 && kv.first.rfind("conv_body", 0) != 0) {
                const int64_t in = kv.second[2], out = kv.second[3];
                // The flat index runs column, row, input channel, output channel, innermost first.
                // For conv_first (3 inputs) and o = 2 it is ((2 * 3 + 2) * 3 + 1) * 3 + 1 = 76,
                // the centre of the kernel joining input 2 to output 2. The bound o < in leaves
                // the other 61 output channels at zero, and conv_last picks the first three again.
                for (int64_t o = 0; o < out && o < in; o++) v[(size_t)(((o * in + o) * 3 + 1) * 3 + 1)] = 1.0f;
            }
            values[kv.first] = v;
        } else if (zero) {
            values[kv.first].assign(n, 0.0f);
        } else if (kv.second.size() == 1) {
            values[kv.first] = random_values(n, seed + ++k, -0.05f, 0.05f);
        } else {
            // n divided by the output channels is the fan-in, and uniform values in [-a, a] have
            // variance a * a / 3 = 1 / fan-in, which keeps activations at a moderate size through
            // the depth. For conv_first the fan-in is 27, so a = 1/3.
            const float a    = std::sqrt(3.0f / (float)(n / (size_t)kv.second.back()));
            values[kv.first] = random_values(n, seed + ++k, -a, a);
        }
    }
    return values;
}

// Model files list dimensions the other way round from ggml: {3, 3, 64, 32} becomes {32, 64, 3,
// 3}. The values themselves need no reordering.
std::vector<int64_t> outermost_first(std::vector<int64_t> ne) {
    return std::vector<int64_t>(ne.rbegin(), ne.rend());
}

// Shapes follow from the values' counts: a kernel [3, 3, in, out] holds its
// bias's `out` times 9 * in values.
std::vector<int64_t> shape_of(const std::map<std::string, std::vector<float>>& values, const std::string& name) {
    const size_t n = values.at(name).size();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0) return {(int64_t)n};
    // Cutting the 7 characters of ".weight" leads to the matching bias, which must be in the map
    // or at() throws. For conv_first, 1728 values and 64 biases give 1728 / (9 * 64) = 3 input
    // channels.
    const int64_t out = (int64_t)values.at(name.substr(0, name.size() - 7) + ".bias").size();
    return {3, 3, (int64_t)n / (9 * out), out};
}

bool write_file(const std::string& path, const std::map<std::string, std::vector<float>>& values,
                const char* dtype = "F32", const std::string& drop = "") {
    std::vector<dn_test::SafetensorsTensor> tensors;
    for (auto& kv : values) {
        // drop is a name prefix, so "conv_last" leaves out both its kernel and its bias. Shapes
        // are still worked out from the full map, so a dropped bias does not stop its kernel from
        // being sized.
        if (!drop.empty() && kv.first.rfind(drop, 0) == 0) continue;
        tensors.push_back(dn_test::st_tensor(kv.first, dtype, outermost_first(shape_of(values, kv.first)), kv.second));
    }
    return dn_test::write_safetensors(path, tensors);
}

bool write_torch(const std::string& path, const std::map<std::string, std::vector<float>>& values) {
    // Shapes come from the default 6-block layout, so a name outside it makes at() throw.
    auto layout = published_layout();
    dn_test::TorchCheckpoint ckpt;
    for (auto& kv : values) ckpt.add(kv.first, outermost_first(layout.at(kv.first)), kv.second, "FloatStorage");
    return dn_test::write_torch_checkpoint(path, ckpt);
}

// Collects the network's own tensors under the file's names, with no prefix. The pointers belong
// to the network, so use them only while it exists.
std::map<std::string, ggml_tensor*> params_of(ESRGAN& net) {
    std::map<std::string, ggml_tensor*> t;
    net.get_param_tensors(t, "");
    return t;
}

// The network with plain loops, from the loaded weights.
ref::Tensor reference_forward(std::map<std::string, ggml_tensor*>& p, const ref::Tensor& x) {
    auto conv = [&](const ref::Tensor& in, const std::string& name) {
        // The number of bias values doubles as the output channel count passed to conv2d.
        std::vector<float> b = tensor_values(p.at(name + ".bias"));
        return ref::conv2d(in, tensor_values(p.at(name + ".weight")), b, (int64_t)b.size(), 3, 3, 1, 1, 1, 1, 1);
    };
    auto lrelu = [](ref::Tensor t) { return ref::leaky_relu(std::move(t), 0.2f); };
    ref::Tensor f = conv(x, "conv_first");
    ref::Tensor b = f;
    // The depth is found by probing for the next block's first kernel, so the same loops serve
    // networks of 3, 6 and 23 blocks.
    for (int i = 0; p.count("body." + std::to_string(i) + ".rdb1.conv1.weight"); i++) {
        ref::Tensor r = b;
        for (int j = 1; j <= 3; j++) {
            const std::string pre = "body." + std::to_string(i) + ".rdb" + std::to_string(j) + ".conv";
            ref::Tensor c         = r;
            // Each result is appended to the running input, so c grows by the growth width at
            // every step, from 64 to 192 channels in the standard layout.
            for (int k = 1; k <= 4; k++) c = ref::concat_channels(c, lrelu(conv(c, pre + std::to_string(k))));
            // The residual is scaled by 0.2 before the dense block's input is added back; the same
            // scaling is applied once more around the three dense blocks together.
            r = ref::add(ref::scale(conv(c, pre + "5"), 0.2f), r);
        }
        b = ref::add(ref::scale(r, 0.2f), b);
    }
    f = ref::add(f, conv(b, "conv_body"));
    // Two nearest-neighbour doublings, each followed by a convolution, make the factor of 4.
    f = lrelu(conv(ref::upsample_nearest(f, 2), "conv_up1"));
    f = lrelu(conv(ref::upsample_nearest(f, 2), "conv_up2"));
    // The last convolution has no activation, so its output may leave 0..1; to_byte clamps it
    // afterwards.
    return conv(lrelu(conv(f, "conv_hr")), "conv_last");
}

std::vector<uint8_t> random_image(uint32_t w, uint32_t h, uint32_t c, uint64_t seed) {
    std::vector<float> v = random_values((size_t)w * h * c, seed, 0.0f, 256.0f);
    std::vector<uint8_t> px(v.size());
    // Truncating values from 0 to 256 gives the 256 byte values equal shares. The minimum covers a
    // draw that reaches 256, which would not fit in a byte.
    for (size_t i = 0; i < v.size(); i++) px[i] = (uint8_t)std::min(255.0f, v[i]);
    return px;
}

// What upscale makes of network output samples: clamped, times 255, truncated.
uint8_t to_byte(float v) {
    // Written as v >= 0 so that a NaN fails the comparison and becomes 0 instead of reaching the
    // integer cast.
    v = v >= 0.0f ? std::min(v, 1.0f) : 0.0f;
    // Truncates and does not round: 0.5 becomes 127.5 and then 127. Expected values must go
    // through the same function to match exactly.
    return (uint8_t)(v * 255.0f);
}

// Runs the network on a whole image in one pass, as bytes of the C record.
std::vector<uint8_t> single_pass(ESRGAN& net, const std::vector<uint8_t>& px, int w, int h) {
    // One float RGB image takes w * h * 3 * 4 bytes. The input counts once and the output, four
    // times as large each way, 16 times, hence 17. The tensor overheads leave room for the two
    // headers.
    ggml_init_params ip = {(size_t)w * h * 3 * 4 * 17 + 4 * ggml_tensor_overhead(), nullptr, false};
    ggml_context* ctx   = ggml_init(ip);
    ggml_tensor* x      = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w, h, 3, 1);
    ggml_tensor* y      = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4 * w, 4 * h, 3, 1);
    float* xd           = (float*)x->data;
    // Turns interleaved pixels into planes: channel c of pixel p moves from p * 3 + c to c * w * h
    // + p. The loop after the computation does the reverse on the enlarged image.
    for (int p = 0; p < w * h; p++)
        for (int c = 0; c < 3; c++) xd[c * w * h + p] = px[(size_t)p * 3 + c] / 255.0f;
    EXPECT_TRUE(net.compute(kThreads, x, &y));
    // The result stays readable after this because y's data lies in ctx, which is freed only after
    // the bytes are copied out.
    net.free_compute_buffer();
    std::vector<uint8_t> out((size_t)16 * w * h * 3);
    const float* yd  = (const float*)y->data;
    const size_t pl  = (size_t)16 * w * h;
    for (size_t p = 0; p < pl; p++)
        for (int c = 0; c < 3; c++) out[p * 3 + c] = to_byte(yd[c * pl + p]);
    ggml_free(ctx);
    return out;
}

// Owns the pixels of an image returned by upscale and releases them with free, also when an
// assertion leaves the test early. Do not copy one, or both copies would free the same buffer.
struct Image {
    dn_image_t img{0, 0, 0, nullptr};
    explicit Image(dn_image_t i) : img(i) {}
    ~Image() { std::free(img.data); }
};

// Gathers log messages while it is in scope. The callback is a lambda without captures, as a plain
// function pointer needs, so the text has to be static. Keep one alive at a time: a new one clears
// the text, and the first to be destroyed removes the callback.
struct LogCapture {
    static std::string& text() {
        static std::string s;
        return s;
    }
    LogCapture() {
        text().clear();
        dn_set_log_callback([](dn_log_level_t, const char* t, void*) { text() += t; }, nullptr);
    }
    ~LogCapture() { dn_set_log_callback(nullptr, nullptr); }
};

// Shares the weight maps and their files among the tests. Treat both as read-only: an edit would
// carry over into the tests that run later.
class EsrganFiles : public ::testing::Test {
protected:
    static dn_test::TempDir* dir;
    static std::map<std::string, std::vector<float>> random_w, local_w, nearest_w;

    static void SetUpTestSuite() {
        dir      = new dn_test::TempDir("esrgan");
        random_w = make_weights(Weights::Random, 100);
        local_w  = make_weights(Weights::Local, 200);
        nearest_w = make_weights(Weights::Nearest, 0);
        // Stored as F32 so that loading has to convert the kernels to F16; the other two files
        // already hold F16.
        ASSERT_TRUE(write_file(dir->file("random.safetensors"), random_w));
        ASSERT_TRUE(write_file(dir->file("local.safetensors"), local_w, "F16"));
        ASSERT_TRUE(write_file(dir->file("nearest.safetensors"), nearest_w, "F16"));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
};
dn_test::TempDir* EsrganFiles::dir = nullptr;
std::map<std::string, std::vector<float>> EsrganFiles::random_w, EsrganFiles::local_w, EsrganFiles::nearest_w;

}  // namespace

// The registered parameters are the 192 tensors (4,467,779 values) of the
// published 6-block layout; kernels F16 and biases F32 whatever the weight type.
TEST(EsrganLayout, MatchesPublishedSixBlockLayout) {
    Backend be;
    for (ggml_type wtype : {GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        ESRGAN net(be.backend, wtype);
        auto t      = params_of(net);
        auto layout = published_layout();
        ASSERT_EQ(t.size(), 192u);
        int64_t count = 0;
        for (auto& kv : layout) {
            auto it = t.find(kv.first);
            ASSERT_NE(it, t.end()) << kv.first;
            EXPECT_EQ(std::vector<int64_t>(it->second->ne, it->second->ne + ggml_n_dims(it->second)), kv.second)
                << kv.first;
            EXPECT_EQ(it->second->type, kv.second.size() == 4 ? GGML_TYPE_F16 : GGML_TYPE_F32) << kv.first;
            count += ggml_nelements(it->second);
        }
        EXPECT_EQ(count, 4467779);
        EXPECT_EQ(net.get_desc(), "esrgan");
    }
}

// Network maths against the plain-loop reference on a small odd-sized input,
// with weights stored as F32 and loaded into F16 kernels.
TEST_F(EsrganFiles, NetworkMatchesReference) {
    Backend be;
    ESRGAN net(be.backend, GGML_TYPE_F16);
    ASSERT_TRUE(net.load_from_file(dir->file("random.safetensors")));
    auto p = params_of(net);
    for (auto& kv : random_w) {
        EXPECT_LT(ref::max_abs_diff(tensor_values(p.at(kv.first)), kv.second), 2e-3f) << kv.first;
    }

    ref::Tensor x(7, 5, 3, 1);
    x.d = random_values(x.size(), 9, 0.0f, 1.0f);
    ggml_init_params ip = {1 << 20, nullptr, false};
    ggml_context* ctx   = ggml_init(ip);
    ggml_tensor* xt     = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 7, 5, 3, 1);
    set_tensor_values(xt, x.d);
    ggml_tensor* yt = nullptr;
    ASSERT_TRUE(net.compute(kThreads, xt, &yt, ctx));
    ASSERT_NE(yt, nullptr);
    EXPECT_EQ(std::vector<int64_t>(yt->ne, yt->ne + 4), (std::vector<int64_t>{28, 20, 3, 1}));
    ref::Tensor want = reference_forward(p, x);
    EXPECT_LT(ref::max_rel_diff(tensor_values(yt), want.d), 1e-2f);

    // Inputs the network cannot take are refused before ggml sees them.
    ggml_tensor* four  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 8, 4, 1);
    ggml_tensor* small = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 16, 3, 1);
    ggml_tensor* ok_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 8, 3, 1);
    EXPECT_FALSE(net.compute(kThreads, four, &yt, nullptr));
    EXPECT_FALSE(net.compute(kThreads, ok_in, &small, nullptr));
    ggml_free(ctx);
}

// The same weights from a PyTorch checkpoint load to the same parameters; a
// file with two more blocks builds a network of eight, the first six the same.
TEST_F(EsrganFiles, CheckpointFormsLoadTheSameParameters) {
    Backend be;
    ESRGAN from_st(be.backend, GGML_TYPE_F16);
    ASSERT_TRUE(from_st.load_from_file(dir->file("random.safetensors")));
    auto want = params_of(from_st);

    ASSERT_TRUE(write_torch(dir->file("random.pth"), random_w));
    auto eight = random_w;  // and two more blocks
    for (auto& kv : make_weights(Weights::Random, 300, 8)) {
        if (kv.first.rfind("body.6.", 0) == 0 || kv.first.rfind("body.7.", 0) == 0) eight[kv.first] = kv.second;
    }
    ASSERT_TRUE(write_file(dir->file("eight.safetensors"), eight, "F32"));
    for (const char* file : {"random.pth", "eight.safetensors"}) {
        SCOPED_TRACE(file);
        ESRGAN net(be.backend, GGML_TYPE_F16);
        ASSERT_TRUE(net.load_from_file(dir->file(file)));
        auto got = params_of(net);
        for (auto& kv : want) {
            ASSERT_EQ(tensor_values(got.at(kv.first)), tensor_values(kv.second)) << kv.first;
        }
        if (std::string(file) == "eight.safetensors") {
            EXPECT_EQ(got.size(), 192u + 60u);
            EXPECT_LT(ref::max_abs_diff(tensor_values(got.at("body.7.rdb3.conv5.weight")),
                                        eight.at("body.7.rdb3.conv5.weight")),
                      2e-3f);
        }
    }
}

// The common 4x files have 23 blocks; their depth and widths come from the
// file. A 23-block network and a narrow 3-block one of 16 features and growth
// 8 compute like the plain-loop network of the same layout, through the C
// interface's loading path.
TEST_F(EsrganFiles, LayoutComesFromTheFile) {
    struct Case {
        int blocks;
        int64_t nf, gc;
        int w, h;
    };
    for (const Case c : {Case{23, 64, 32, 6, 4}, Case{3, 16, 8, 10, 6}}) {
        SCOPED_TRACE(std::to_string(c.blocks) + " blocks, " + std::to_string(c.nf) + " features");
        const std::string file = dir->file("layout" + std::to_string(c.blocks) + ".safetensors");
        ASSERT_TRUE(write_file(file, make_weights(Weights::Random, 500 + c.blocks, c.blocks, c.nf, c.gc), "F16"));
        Backend be;
        ESRGAN net(be.backend, GGML_TYPE_F16);
        LogCapture log;
        ASSERT_TRUE(net.load_from_file(file)) << LogCapture::text();
        auto p = params_of(net);
        EXPECT_EQ(p.size(), (size_t)(12 + 30 * c.blocks));
        EXPECT_NE(LogCapture::text().find("esrgan: " + std::to_string(c.blocks) + " blocks, " +
                                          std::to_string(c.nf) + " features, growth " + std::to_string(c.gc)),
                  std::string::npos)
            << LogCapture::text();

        ref::Tensor x(c.w, c.h, 3, 1);
        x.d = random_values(x.size(), 11, 0.0f, 1.0f);
        ggml_init_params ip = {1 << 20, nullptr, false};
        ggml_context* ctx   = ggml_init(ip);
        ggml_tensor* xt     = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.w, c.h, 3, 1);
        set_tensor_values(xt, x.d);
        ggml_tensor* yt = nullptr;
        ASSERT_TRUE(net.compute(kThreads, xt, &yt, ctx));
        ref::Tensor want = reference_forward(p, x);
        EXPECT_LT(ref::max_rel_diff(tensor_values(yt), want.d), 1e-2f);
        ggml_free(ctx);
    }
}

// A file whose tensors are not exactly one network's is refused, naming what
// is missing and what is left over.
TEST_F(EsrganFiles, FilesThatDoNotFitAreRefusedByName) {
    struct Case {
        const char* name;
        std::function<void(std::map<std::string, std::vector<float>>&)> edit;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a tensor missing", [](auto& w) { w.erase("body.4.rdb2.conv3.weight"); },
         {"missing body.4.rdb2.conv3.weight"}},
        {"a block missing",
         [](auto& w) {
             // erase returns the next element, so the iterator stays valid while the 30 tensors of
             // block 2 are removed. The log is expected still to speak of 6 blocks, since body.5
             // remains, and to end with "and 24 more" after naming six of the 30.
             for (auto it = w.begin(); it != w.end();) it = it->first.rfind("body.2.", 0) == 0 ? w.erase(it) : ++it;
         },
         {"network of 6 blocks", "missing body.2.", "and 24 more"}},
        {"an extra tensor", [](auto& w) { w["conv_extra.bias"] = {1, 2}; }, {"extra conv_extra.bias"}},
        {"both",
         [](auto& w) {
             w.erase("conv_hr.bias");
             // A dense block numbered 4 belongs to no layout, so this tensor is left over whatever
             // the depth. Together with the erased bias it checks that one message reports both
             // kinds, missing names first.
             w["body.0.rdb4.conv1.bias"] = {1};
         },
         {"missing conv_hr.bias; extra body.0.rdb4.conv1.bias"}},
        {"no first convolution", [](auto& w) { w.erase("conv_first.weight"); }, {"no conv_first.weight"}},
        {"too deep", [](auto& w) { w["body.48.rdb1.conv1.bias"] = {1}; }, {"49 blocks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = random_w;
        c.edit(w);
        const std::string file = dir->file("unfit.safetensors");
        std::vector<dn_test::SafetensorsTensor> tensors;
        for (auto& kv : w) {
            // write_file cannot be used here: shape_of needs the bias of each kernel, and one case
            // erases a bias. Added tensors are all biases, shaped by their own length, so the
            // layout lookup is reached only by kernels it knows.
            const bool bias = kv.first.size() > 5 && kv.first.compare(kv.first.size() - 5, 5, ".bias") == 0;
            std::vector<int64_t> shape = bias ? std::vector<int64_t>{(int64_t)kv.second.size()}
                                              : outermost_first(published_layout(6).at(kv.first));
            tensors.push_back(dn_test::st_tensor(kv.first, "F32", shape, kv.second));
        }
        ASSERT_TRUE(dn_test::write_safetensors(file, tensors));
        LogCapture log;
        // Clears any message from the previous case, so the text found below must come from this
        // load.
        dn_clear_last_error();
        EXPECT_EQ(new_upscaler_ctx(file.c_str(), kThreads, DN_TYPE_F16), nullptr);
        for (const std::string& part : c.expected) {
            EXPECT_NE(LogCapture::text().find(part), std::string::npos) << part << "\n" << LogCapture::text();
        }
        // The cases share this one error text; what sets them apart, the tensor names and block
        // counts, is looked for in the log.
        EXPECT_NE(std::string(dn_last_error()).find("load esrgan tensors from model loader failed"),
                  std::string::npos);
    }
}

// Separates two stages of loading by their messages: a path with no file behind it, and a readable
// file that lacks conv_last.
TEST_F(EsrganFiles, LoadFailuresReturnNull) {
    ASSERT_TRUE(write_file(dir->file("no_last.safetensors"), random_w, "F32", "conv_last"));
    std::vector<float> junk = random_values(4, 1);
    struct Case {
        std::string file;
        const char* message;
    };
    const Case cases[] = {
        {dir->file("missing.safetensors"), "init esrgan model loader from file failed"},
        {dir->file("no_last.safetensors"), "load esrgan tensors from model loader failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        dn_clear_last_error();
        EXPECT_EQ(new_upscaler_ctx(c.file.c_str(), kThreads, DN_TYPE_F32), nullptr);
        EXPECT_NE(std::string(dn_last_error()).find(c.message), std::string::npos) << dn_last_error();
    }
    // A null path has to give a null context, and freeing a null context has to be harmless.
    EXPECT_EQ(new_upscaler_ctx(nullptr, kThreads, DN_TYPE_F16), nullptr);
    free_upscaler_ctx(nullptr);
}

// One tile, through the C interface, with a network that enlarges by
// nearest neighbours: every output pixel is its source pixel, channels in
// order. Factor and weight type arguments change nothing; progress reports
// the one tile 128 x 128 takes, once.
TEST_F(EsrganFiles, SingleTileGivesTheNetworkOutput) {
    LogCapture log;
    // Static because the progress callback is a lambda without captures. It is cleared explicitly
    // since it would keep its contents if the test ran again in the same process.
    static std::vector<std::pair<int, int>> steps;
    steps.clear();
    dn_set_progress_callback([](int step, int n, float, void*) { steps.push_back({step, n}); }, nullptr);
    upscaler_ctx_t* up = new_upscaler_ctx(dir->file("nearest.safetensors").c_str(), kThreads, DN_TYPE_Q8_0);
    ASSERT_NE(up, nullptr);
    // Q8_0 was requested, yet f16 is reported: the argument does not change the weight type.
    EXPECT_NE(LogCapture::text().find("Upscaler weight type: f16"), std::string::npos);

    std::vector<uint8_t> px = random_image(128, 128, 3, 3);
    px[0] = 255, px[1] = 0, px[2] = 128;  // the extremes and a middle value
    Image out(upscale(up, dn_image_t{128, 128, 3, px.data()}, 2));
    // Removed before the first assertion that could leave the test, so later tests do not report
    // into steps.
    dn_set_progress_callback(nullptr, nullptr);
    free_upscaler_ctx(up);
    ASSERT_NE(out.img.data, nullptr) << dn_last_error();
    EXPECT_EQ(out.img.width, 512u);
    EXPECT_EQ(out.img.height, 512u);
    EXPECT_EQ(out.img.channel, 3u);
    EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(out.img.data[0], 255);
    EXPECT_EQ(out.img.data[1], 0);
    int mismatches = 0;
    for (int y = 0; y < 512; y++) {
        for (int x = 0; x < 512; x++) {
            for (int c = 0; c < 3; c++) {
                // Output pixel x = 5, y = 9 comes from source pixel 1, 2, at byte offset (2 * 128
                // + 1) * 3 = 771. The source byte takes the same division and truncation as the
                // network's samples, so a product just under a whole number counts alike on both
                // sides.
                const uint8_t want = to_byte(px[((size_t)(y / 4) * 128 + x / 4) * 3 + c] / 255.0f);
                mismatches += out.img.data[((size_t)y * 512 + x) * 3 + c] != want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Images smaller than a tile on either side are padded to one tile with their
// edge pixels and cropped back: a nearest-neighbour network gives exactly the
// enlarged image.
TEST_F(EsrganFiles, SmallImagesArePaddedToOneTile) {
    upscaler_ctx_t* up = new_upscaler_ctx(dir->file("nearest.safetensors").c_str(), kThreads, DN_TYPE_F16);
    ASSERT_NE(up, nullptr);
    // Both sides short, only the height short, and the smallest even size. The 256-pixel width
    // also needs several tiles, so padding and blending are tried together.
    const std::pair<uint32_t, uint32_t> sizes[] = {{64, 48}, {256, 64}, {2, 2}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::vector<uint8_t> px = random_image(w, h, 3, 7);
        Image out(upscale(up, dn_image_t{w, h, 3, px.data()}, 4));
        ASSERT_NE(out.img.data, nullptr) << dn_last_error();
        ASSERT_EQ(out.img.width, w * 4);
        ASSERT_EQ(out.img.height, h * 4);
        int mismatches = 0;
        for (uint32_t y = 0; y < h * 4; y++) {
            for (uint32_t x = 0; x < w * 4; x++) {
                for (int c = 0; c < 3; c++) {
                    const uint8_t want = to_byte(px[((size_t)(y / 4) * w + x / 4) * 3 + c] / 255.0f);
                    mismatches += out.img.data[((size_t)y * w * 4 + x) * 3 + c] != want;
                }
            }
        }
        // No tolerance is needed: this network looks at no neighbouring pixels, so padding must
        // leave no trace in the cropped image.
        EXPECT_EQ(mismatches, 0);
    }
    free_upscaler_ctx(up);
}

// 256 x 128: tile columns at 0, 96 and 128 (the last pulled back, overlapping
// its neighbour by 96 pixels). The blended result matches the single-pass
// output of a network whose reach is a few pixels: no seams, no bright bands.
TEST_F(EsrganFiles, TiledMatchesSinglePassWithoutSeams) {
    upscaler_ctx_t* up = new_upscaler_ctx(dir->file("local.safetensors").c_str(), kThreads, DN_TYPE_F16);
    ASSERT_NE(up, nullptr);
    std::vector<uint8_t> px = random_image(256, 128, 3, 4);
    Image out(upscale(up, dn_image_t{256, 128, 3, px.data()}, 4));
    free_upscaler_ctx(up);
    ASSERT_NE(out.img.data, nullptr) << dn_last_error();
    ASSERT_EQ(out.img.width, 1024u);
    ASSERT_EQ(out.img.height, 512u);

    Backend be;
    ESRGAN net(be.backend, GGML_TYPE_F16);
    ASSERT_TRUE(net.load_from_file(dir->file("local.safetensors")));
    std::vector<uint8_t> want = single_pass(net, px, 256, 128);
    int worst = 0;
    double column_bias[1024] = {0};
    for (size_t i = 0; i < want.size(); i++) {
        const int d = (int)out.img.data[i] - (int)want[i];
        worst       = std::max(worst, std::abs(d));
        column_bias[(i / 3) % 1024] += d;
    }
    EXPECT_LE(worst, 3);
    for (int x = 0; x < 1024; x++) {
        EXPECT_LT(std::fabs(column_bias[x] / (512 * 3)), 0.5) << "column " << x;
    }
}

// Requests the network cannot serve give the empty record and a message; the
// input buffer is exactly the size the record claims.
TEST_F(EsrganFiles, BadInputsGiveTheEmptyRecord) {
    upscaler_ctx_t* up = new_upscaler_ctx(dir->file("local.safetensors").c_str(), kThreads, DN_TYPE_F16);
    ASSERT_NE(up, nullptr);
    struct Case {
        uint32_t w, h, c;
        bool data;
        const char* message;
    };
    // Each fault has its own message: a channel count other than 3, an odd width or height, and no
    // pixels, through a zero side or a null pointer.
    const Case cases[] = {
        {128, 128, 4, true, "3 channels"}, {128, 128, 1, true, "3 channels"}, {129, 128, 3, true, "even"},
        {128, 131, 3, true, "even"},       {0, 0, 3, true, "no pixel"},       {0, 128, 3, true, "no pixel"},
        {128, 128, 3, false, "no pixel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.c));
        // The buffer holds exactly w * h * c bytes, so the one-channel case has a third of what an
        // RGB read would take; the request must be refused before any pixel is read.
        std::vector<uint8_t> px = random_image(c.w, c.h, c.c, 5);
        dn_clear_last_error();
        dn_image_t r = upscale(up, dn_image_t{c.w, c.h, c.c, c.data ? px.data() : nullptr}, 4);
        EXPECT_EQ(r.width, 0u);
        EXPECT_EQ(r.height, 0u);
        EXPECT_EQ(r.channel, 0u);
        EXPECT_EQ(r.data, nullptr);
        EXPECT_NE(std::string(dn_last_error()).find(c.message), std::string::npos) << dn_last_error();
    }
    free_upscaler_ctx(up);

    // A valid image, so that the null context is the one reason left to refuse the call.
    std::vector<uint8_t> px = random_image(128, 128, 3, 6);
    dn_clear_last_error();
    dn_image_t r = upscale(nullptr, dn_image_t{128, 128, 3, px.data()}, 4);
    EXPECT_EQ(r.data, nullptr);
    // Asks only that some message is set, without fixing its wording.
    EXPECT_STRNE(dn_last_error(), "");
}
