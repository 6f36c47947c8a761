// The row-split convolutions give exactly the layers' own results.
#include "graph/fast_conv.h"
#include "unet_test_util.h"

using namespace unet_test;

TEST(RowConv, EqualsTheLayerForwardBitForBit) {
    struct Case {
        int64_t in, out;
        dn_pair kernel, stride, padding;
        int64_t w, h, n;
    } cases[] = {
        {8, 6, {3, 3}, {1, 1}, {1, 1}, 7, 5, 1},   // residual and resampling 3x3
        {8, 6, {3, 3}, {1, 1}, {1, 1}, 6, 4, 2},   // batch of two (result permuted back)
        {8, 8, {3, 3}, {2, 2}, {1, 1}, 9, 6, 1},   // UNet down-sampling
        {8, 8, {3, 3}, {2, 2}, {0, 0}, 10, 8, 1},  // VAE down-sampling on the padded map
        {8, 5, {1, 1}, {1, 1}, {0, 0}, 5, 3, 2},   // skip connection
        {4, 6, {3, 1}, {1, 1}, {1, 0}, 3, 4, 1},   // kernel taller than wide
        {3, 4, {3, 3}, {1, 1}, {1, 1}, 1, 1, 1},   // a single pixel
    };
    for (const Case& c : cases) {
        auto conv = std::make_shared<Conv2d>(c.in, c.out, c.kernel, c.stride, c.padding, dn_pair{1, 1}, true);
        BlockRunner r(conv);
        r.randomize(31, 1.0f);
        std::mt19937 gen(32);
        Array x    = random_array(gen, 2.0f, c.w, c.h, c.in, c.n);
        Array want = r.run([&](ggml_context* ctx) { return conv->forward(ctx, r.input(x)); });
        Array got  = r.run([&](ggml_context* ctx) { return conv2d_forward(ctx, *conv, r.input(x)); });
        expect_close(got, want, 0.0f, 0.0f, "conv " + std::to_string(c.w) + "x" + std::to_string(c.h));
    }

    // Temporal kernel along the second axis, as the video blocks use it.
    auto t = std::make_shared<Conv3dnx1x1>(8, 6, 3, 1, 1, 1, true);
    BlockRunner r(t);
    r.randomize(33, 1.0f);
    std::mt19937 gen(34);
    Array x    = random_array(gen, 2.0f, 6, 5, 8, 2);
    Array want = r.run([&](ggml_context* ctx) { return t->forward(ctx, r.input(x)); });
    Array got  = r.run([&](ggml_context* ctx) { return conv3dnx1x1_forward(ctx, *t, r.input(x)); });
    expect_close(got, want, 0.0f, 0.0f, "temporal conv");
}
