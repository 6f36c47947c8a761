#include "graph/build_target.h"
#include "graph/fast_conv.h"
#include "graph/direct_conv.h"
#include "vae/video_decoder.h"

#include "graph/ggml_extend.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace {

struct TestRunner : public GGMLRunner {
    explicit TestRunner(ggml_backend_t b) : GGMLRunner(b, GGML_TYPE_F16) {}
    std::string get_desc() override { return "test"; }
};

enum class Path { CustomIm2col, GgmlIm2col, Banded, LayerF16 };

struct ConvCase {
    int kernel, stride, padding;
    int64_t w, h, in, out, n;
};

}  // namespace

// The routes of conv2d_fast (CPU im2col, ggml's im2col, bands of rows beyond
// the size limit, the layer's own F16 convolution where bands cannot be used)
// against the plain-loop convolution, for strides, paddings, 1x1 kernels and
// batches.
TEST(FastConv, AllPathsMatchReference) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    const ConvCase cases[] = {
        {3, 1, 1, 9, 7, 5, 6, 1},
        {3, 2, 0, 10, 9, 4, 3, 2},
        {1, 1, 0, 6, 5, 8, 4, 3},
        {3, 1, 1, 4, 4, 3, 2, 2},
        {3, 2, 1, 11, 10, 3, 4, 1},
        {3, 1, 1, 5, 1, 2, 3, 1},
    };
    for (const ConvCase& c : cases) {
        for (Path path : {Path::CustomIm2col, Path::GgmlIm2col, Path::Banded, Path::LayerF16}) {
            SCOPED_TRACE("kernel " + std::to_string(c.kernel) + " stride " + std::to_string(c.stride) + " batch " +
                         std::to_string(c.n) + " path " + std::to_string((int)path));
            TestRunner runner(backend);
            Conv2d conv(c.in, c.out, {c.kernel, c.kernel}, {c.stride, c.stride}, {c.padding, c.padding});
            conv.init(runner.params_ctx, GGML_TYPE_F16);
            ASSERT_TRUE(runner.alloc_params_buffer());
            std::map<std::string, ggml_tensor*> p;
            conv.get_param_tensors(p, "");
            fill_random_params(p, 7 + c.kernel);

            ref::Tensor x(c.w, c.h, c.in, c.n);
            x.d                 = random_values(x.size(), 3);
            ggml_init_params ip = {1 << 20, nullptr, false};
            ggml_context* host  = ggml_init(ip);
            ggml_tensor* xt     = ggml_new_tensor_4d(host, GGML_TYPE_F32, c.w, c.h, c.in, c.n);
            set_tensor_values(xt, x.d);
            ggml_tensor* out = nullptr;
            auto build       = [&]() {
                FusedCpuOpsScope scope(path == Path::CustomIm2col || path == Path::Banded);
                ggml_cgraph* gf = ggml_new_graph(runner.compute_ctx);
                // Banded: one output row per band, beyond a limit of 0 bytes.
                const bool limited = path == Path::Banded || path == Path::LayerF16;
                ggml_tensor* y     = conv2d_fast(runner.compute_ctx, conv, runner.to_backend(xt),
                                                 limited ? 0 : (size_t)1 << 30, 1);
                ggml_build_forward_expand(gf, y);
                return gf;
            };
            ASSERT_TRUE(runner.compute(build, 2, true, &out, host));
            ref::Tensor want = ref::conv2d(x, tensor_values(p.at("weight")), tensor_values(p.at("bias")), c.out,
                                           c.kernel, c.kernel, c.stride, c.padding, c.padding, c.padding, c.padding);
            ASSERT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{want.w, want.h, want.c, want.n}));
            // The F16 route (also taken for batches beyond the limit) rounds the
            // activations to half precision.
            const bool f16 = path == Path::LayerF16 || (path == Path::Banded && c.n > 1);
            EXPECT_LT(ref::max_rel_diff(tensor_values(out), want.d), f16 ? 2e-3f : 1e-5f);
            ggml_free(host);
        }
    }
    ggml_backend_free(backend);
}

// On an AE3DConv the F16 route is its plain 2-D convolution (its own forward
// adds the frame mixing on top and must not be re-entered from here).
TEST(FastConv, VideoConvolutionFallbackIsThePlainConvolution) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    TestRunner runner(backend);
    AE3DConv conv(4, 3, {3, 3}, 3, {1, 1}, {1, 1});
    conv.init(runner.params_ctx, GGML_TYPE_F16);
    ASSERT_TRUE(runner.alloc_params_buffer());
    std::map<std::string, ggml_tensor*> p;
    conv.get_param_tensors(p, "");
    fill_random_params(p, 5);
    ref::Tensor x(6, 5, 4, 3);
    x.d                 = random_values(x.size(), 4);
    ggml_init_params ip = {1 << 20, nullptr, false};
    ggml_context* host  = ggml_init(ip);
    ggml_tensor* xt     = ggml_new_tensor_4d(host, GGML_TYPE_F32, 6, 5, 4, 3);
    set_tensor_values(xt, x.d);
    ggml_tensor* out = nullptr;
    auto build       = [&]() {
        ggml_cgraph* gf = ggml_new_graph(runner.compute_ctx);
        ggml_build_forward_expand(gf, conv2d_fast(runner.compute_ctx, conv, runner.to_backend(xt), 0));
        return gf;
    };
    ASSERT_TRUE(runner.compute(build, 2, true, &out, host));
    ref::Tensor want = ref::conv2d(x, tensor_values(p.at("weight")), tensor_values(p.at("bias")), 3, 3, 3, 1, 1, 1, 1, 1);
    EXPECT_LT(ref::max_rel_diff(tensor_values(out), want.d), 2e-3f);
    ggml_free(host);
    ggml_backend_free(backend);
}

namespace {

struct TapCase {
    int kh, kw, pad_y, pad_x;  // kernel and padding, vertical then horizontal
    int64_t w, h, in, out;
    bool bias;
};

// Whether the graph writes a product's rows into a convolution output with a custom operation
// (the route of tap rows: the others reshape the product), or convolves with the direct kernel.
bool has_tap_product(ggml_cgraph* gf) {
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        const ggml_tensor* t = ggml_graph_node(gf, i);
        for (int s = 0; t->op == GGML_OP_CUSTOM && s < GGML_MAX_SRC; s++) {
            if (t->src[s] != nullptr && t->src[s]->op == GGML_OP_MUL_MAT) {
                return true;
            }
        }
    }
    return false;
}

bool has_direct_conv(ggml_cgraph* gf) {
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (dn_direct_conv_flop(ggml_graph_node(gf, i)) > 0) {
            return true;
        }
    }
    return false;
}

// Every level of the stride-1 route this CPU offers: the direct kernel's, then the tap rows (cap 0).
std::vector<int> stride_one_levels() {
    std::vector<int> levels;
    for (int l = dn_direct_conv_level(); l >= 0; l--) levels.push_back(l);
    return levels;
}

struct CapScope {
    int saved;
    explicit CapScope(int cap) : saved(dn_direct_conv_set_cap(cap)) {}
    ~CapScope() { dn_direct_conv_set_cap(saved); }
};

}  // namespace

// Stride-1 convolutions of one image run through the direct kernel or from a buffer of tap rows;
// at every level this CPU offers, every geometry must match the plain-loop convolution at F32
// precision, the tap rows as one band and in bands of one or a few rows: padding
// wider or narrower than the kernel (outputs larger or smaller than the input), rectangular
// kernels, row counts the product rounds up, no bias, more rows than the band limit, and rows
// and channels wide enough for the transposing copy (with the edges it leaves to the plain one).
TEST(FastConv, StrideOneRoutesMatchReference) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    const TapCase cases[] = {
        {3, 3, 0, 0, 12, 9, 16, 8, true},  {3, 3, 1, 1, 13, 7, 16, 24, true}, {1, 1, 0, 0, 7, 6, 32, 5, false},
        {3, 1, 1, 0, 9, 8, 5, 4, true},    {5, 5, 2, 2, 4, 3, 3, 2, true},    {3, 3, 2, 2, 6, 5, 4, 3, false},
        {3, 3, 1, 1, 3, 70, 2, 3, true},   {3, 3, 1, 1, 40, 3, 24, 4, true},
        // The direct kernel's edges: a row of exactly one tile with input channels over one pass
        // and output channels over one group (the last block short), one position past a tile,
        // interior tiles between edge ones, the 3- and 1-channel ends, a one-column image.
        {3, 3, 1, 1, 64, 3, 40, 50, true}, {3, 3, 1, 1, 65, 2, 4, 7, true},   {3, 3, 1, 1, 200, 2, 6, 13, false},
        {3, 3, 1, 1, 130, 3, 8, 3, true},  {3, 3, 1, 1, 17, 5, 3, 8, true},   {1, 1, 0, 0, 70, 2, 36, 1, true},
        {3, 3, 1, 1, 1, 4, 1, 6, true},    {3, 3, 0, 0, 100, 4, 5, 5, true},
    };
    // (kernel level, banded): the direct kernel has no bands.
    std::vector<std::pair<int, bool>> routes;
    for (int level : stride_one_levels()) {
        routes.push_back({level, false});
        if (level == 0) routes.push_back({0, true});
    }
    for (const TapCase& c : cases) {
        for (const auto& [level, banded] : routes) {
            SCOPED_TRACE("kernel " + std::to_string(c.kh) + "x" + std::to_string(c.kw) + " pad " +
                         std::to_string(c.pad_y) + "," + std::to_string(c.pad_x) + " image " + std::to_string(c.w) +
                         "x" + std::to_string(c.h) + (banded ? " banded" : " whole") + " level " +
                         std::to_string(level));
            CapScope cap(level);
            TestRunner runner(backend);
            Conv2d conv(c.in, c.out, {c.kh, c.kw}, {1, 1}, {c.pad_y, c.pad_x}, {1, 1}, c.bias);
            conv.init(runner.params_ctx, GGML_TYPE_F16);
            ASSERT_TRUE(runner.alloc_params_buffer());
            std::map<std::string, ggml_tensor*> p;
            conv.get_param_tensors(p, "");
            fill_random_params(p, 11 + c.kw);

            ref::Tensor x(c.w, c.h, c.in, 1);
            x.d                 = random_values(x.size(), 5);
            ggml_init_params ip = {1 << 20, nullptr, false};
            ggml_context* host  = ggml_init(ip);
            ggml_tensor* xt     = ggml_new_tensor_4d(host, GGML_TYPE_F32, c.w, c.h, c.in, 1);
            set_tensor_values(xt, x.d);
            ggml_tensor* out = nullptr;
            bool route       = false;
            auto build       = [&]() {
                ggml_cgraph* gf = ggml_new_graph(runner.compute_ctx);
                ggml_build_forward_expand(gf, conv2d_fast(runner.compute_ctx, conv, runner.to_backend(xt),
                                                          banded ? 0 : (size_t)1 << 30, banded ? 1 : (size_t)1 << 30));
                route = level > 0 ? has_direct_conv(gf) && !has_tap_product(gf) : has_tap_product(gf);
                return gf;
            };
            ASSERT_TRUE(runner.compute(build, 3, true, &out, host));
            EXPECT_TRUE(route);
            const std::vector<float> bias = c.bias ? tensor_values(p.at("bias")) : std::vector<float>();
            ref::Tensor want = ref::conv2d(x, tensor_values(p.at("weight")), bias, c.out, c.kw, c.kh, 1, c.pad_x,
                                           c.pad_x, c.pad_y, c.pad_y);
            ASSERT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{want.w, want.h, want.c, 1}));
            EXPECT_LT(ref::max_rel_diff(tensor_values(out), want.d), 1e-5f);
            ggml_free(host);
        }
    }
    ggml_backend_free(backend);
}

// Strides, batches and devices other than the CPU keep their routes (no tap rows).
TEST(FastConv, TapRowsOnlyForOneImageAtStrideOneOnTheCpu) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    struct Route {
        int stride;
        int64_t n;
        bool cpu, taps;
    };
    for (const Route& r : {Route{1, 1, true, true}, Route{2, 1, true, false}, Route{1, 2, true, false},
                           Route{1, 1, false, false}}) {
        SCOPED_TRACE("stride " + std::to_string(r.stride) + " batch " + std::to_string(r.n) +
                     (r.cpu ? " cpu" : " device"));
        TestRunner runner(backend);
        Conv2d conv(4, 4, {3, 3}, {r.stride, r.stride}, {1, 1});
        conv.init(runner.params_ctx, GGML_TYPE_F16);
        ASSERT_TRUE(runner.alloc_params_buffer());
        ggml_init_params ip = {1 << 20, nullptr, true};
        ggml_context* ctx   = ggml_init(ip);
        ggml_tensor* x      = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 8, 4, r.n);
        ggml_cgraph* gf     = ggml_new_graph(ctx);
        {
            GraphBackendScope scope(r.cpu);
            ggml_build_forward_expand(gf, conv2d_fast(ctx, conv, x));
        }
        EXPECT_EQ(has_tap_product(gf) || has_direct_conv(gf), r.taps);
        ggml_free(ctx);
    }
    ggml_backend_free(backend);
}

