/*
 * Exercises process_tiled on the host, with plain callbacks standing where a network would run.
 * Fixture allocates an input and an output tensor; the callback receives each tile and writes its
 * enlarged version, and process_tiled blends those into the output. The callback is first called
 * once with init set and a null output, so each callback that uses its output tests init before
 * touching it. Values, blend weights, tile order, progress reports and refusals are checked in
 * separate tests. Progress goes through a global list that has to be cleared before a run whose
 * reports are compared.
 */
#include "image/tiling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "util/log.h"

namespace {

// A host context holding one input [w, h, c, 1] and one output tensor.
struct Fixture {
    // Owns both tensors: they live in its memory and become invalid when the fixture is destroyed.
    ggml_context* ctx = nullptr;
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    Fixture(int64_t w, int64_t h, int64_t c, int64_t ow, int64_t oh, int64_t oc, ggml_type type = GGML_TYPE_F32) {
        // Sized at four bytes per element, enough for F32 and more than F16 needs. Four tensor
        // overheads for two tensors leave room for headers and alignment.
        size_t bytes = (size_t)(w * h * c + ow * oh * oc) * sizeof(float) + 4 * ggml_tensor_overhead();
        ctx          = ggml_init({bytes, nullptr, false});
        input        = ggml_new_tensor_4d(ctx, type, w, h, c, 1);
        output       = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ow, oh, oc, 1);
        // Writing floats into an F16 tensor would run past its half-size data, so an F16 input
        // keeps unset values; the test using that type expects a refusal.
        if (type == GGML_TYPE_F32) {
            float* in = (float*)input->data;
            // A repeatable pattern from -2 up to just below 2. For i = 1, 7919 % 1000 = 919,
            // giving 919 / 250 - 2 = 1.676.
            for (int64_t i = 0; i < ggml_nelements(input); i++) in[i] = (float)((i * 7919) % 1000) / 250.0f - 2.0f;
        }
        // Tiles are added to what the output holds, so it has to start at zero for results to be
        // compared directly.
        std::fill((float*)output->data, (float*)output->data + ggml_nelements(output), 0.0f);
    }
    ~Fixture() { ggml_free(ctx); }
    float in(int64_t x, int64_t y, int64_t c) const {
        // Width varies fastest, then height, then channel. The cast makes this valid for F32 input
        // alone.
        return ((float*)input->data)[(c * input->ne[1] + y) * input->ne[0] + x];
    }
    float out(int64_t x, int64_t y, int64_t c) const {
        return ((float*)output->data)[(c * output->ne[1] + y) * output->ne[0] + x];
    }
};

// A pointwise "decoder": every input pixel becomes a scale x scale block, the
// output channels mixing the input channels of that pixel.
float decode_pixel(const std::function<float(int64_t)>& in_c, int64_t oc) {
    // Output channels 0 and 2 subtract input channel 1, output channel 1 subtracts input channel
    // 2. The input therefore needs at least three channels when oc runs over 0 to 2.
    return in_c(0) * (1.5f + oc) - in_c(oc % 2 + 1) * 0.25f + 0.125f * oc;
}

// The counters are captured as pointers, so they must outlive the returned callback.
tile_process_cb_t upscale_callback(int scale, int* init_calls, int* tile_calls) {
    return [=](ggml_tensor* in, ggml_tensor* out, bool init) {
        if (init) {
            (*init_calls)++;
            // The init call has no output tensor; returning here keeps the code below from
            // dereferencing null.
            EXPECT_EQ(out, nullptr);
            return;
        }
        (*tile_calls)++;
        // The one extent t serves as both row length and column height, which relies on tiles
        // being square.
        const int64_t t = in->ne[0];
        const float* src = (const float*)in->data;
        float* dst       = (float*)out->data;
        for (int64_t oc = 0; oc < out->ne[2]; oc++)
            for (int64_t y = 0; y < out->ne[1]; y++)
                for (int64_t x = 0; x < out->ne[0]; x++) {
                    // Integer division maps an output pixel back to its source: at scale 8, x = 13
                    // reads input column 1, as do the other columns from 8 to 15.
                    auto in_c = [&](int64_t c) { return src[(c * t + y / scale) * t + x / scale]; };
                    dst[(oc * out->ne[1] + y) * out->ne[0] + x] = decode_pixel(in_c, oc);
                }
    };
}

struct Progress {
    int step, steps;
};
// Global because record_progress is a plain function without captures, and it leaves its user
// pointer unused.
std::vector<Progress> g_progress;
void record_progress(int step, int steps, float, void*) {
    g_progress.push_back({step, steps});
}

}  // namespace

// Since each output pixel depends on one input pixel, overlapping tiles hold equal values where
// they meet. Any correct weighting then returns that value, and the whole output can be compared
// with a direct evaluation of decode_pixel.
TEST(Tiling, PointwiseCallbackMatchesUntiledResult) {
    // Sizes that are and are not multiples of the tile step, and one tile exactly.
    const struct {
        int64_t w, h;
        int scale, tile;
        float overlap;
    } cases[] = {
        {64, 64, 8, 32, 0.5f},  {70, 50, 8, 32, 0.5f},  {32, 32, 8, 32, 0.5f}, {34, 60, 8, 32, 0.5f},
        {48, 32, 8, 32, 0.5f},  {40, 28, 4, 16, 0.25f}, {26, 16, 4, 16, 0.25f}, {12, 10, 2, 4, 0.5f},
        {6, 4, 1, 1, 0.5f},
    };
    // With tile 32 and overlap 0.5 the step is 16: width 64 leaves 64 - 32 = 32, two whole steps,
    // while width 70 leaves 38, which is not a multiple.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " scale " + std::to_string(c.scale) + " tile " +
                     std::to_string(c.tile));
        Fixture f(c.w, c.h, 4, c.w * c.scale, c.h * c.scale, 3);
        int init_calls = 0, tile_calls = 0;
        ASSERT_TRUE(process_tiled(f.input, f.output, c.scale, c.tile, c.overlap,
                                  upscale_callback(c.scale, &init_calls, &tile_calls)));
        EXPECT_EQ(init_calls, 1);
        EXPECT_GE(tile_calls, 1);
        int64_t mismatches = 0;
        for (int64_t oc = 0; oc < 3; oc++)
            for (int64_t y = 0; y < c.h * c.scale; y++)
                for (int64_t x = 0; x < c.w * c.scale; x++) {
                    auto in_c      = [&](int64_t ch) { return f.in(x / c.scale, y / c.scale, ch); };
                    float expected = decode_pixel(in_c, oc);
                    // The comparison is exact, so normalising the blend must not disturb even the
                    // last bit. The count rises for each mismatch, but just the first five are
                    // printed.
                    if (f.out(x, y, oc) != expected && mismatches++ < 5) {
                        ADD_FAILURE() << "at " << x << "," << y << "," << oc << ": " << f.out(x, y, oc) << " vs "
                                      << expected;
                    }
                }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(Tiling, BlendsNeighboursWithSmootherstep) {
    // One row of two tiles (input 48 wide, tile 32, step 16): tile k outputs
    // the constant k + 1; across the overlap the weights are s(t) and s(1 - t).
    Fixture f(48, 32, 1, 384, 256, 1);
    // Counts tiles, not the init call, so the first tile is filled with 1 and the second with 2.
    int calls = 0;
    ASSERT_TRUE(process_tiled(f.input, f.output, 32, [&](ggml_tensor*, ggml_tensor* out, bool init) {
        if (init) return;
        calls++;
        std::fill((float*)out->data, (float*)out->data + ggml_nelements(out), (float)calls);
    }));
    ASSERT_EQ(calls, 2);
    // Rises from s(0) = 0 to s(1) = 1 with s(t) + s(1 - t) = 1, so the two weights in the overlap
    // add up to one apart from rounding.
    auto s = [](double t) { return t * t * t * (t * (6 * t - 15) + 10); };
    // In output pixels tile one covers 0 to 255 and tile two 128 to 383, so they share 128 to 255.
    // A step of 7 samples all three zones.
    for (int64_t x = 0; x < 384; x += 7) {
        double expected;
        if (x < 128) {
            expected = 1;
        } else if (x >= 256) {
            expected = 2;
        } else {
            // At x = 196 the arguments are 60 / 128 and 68 / 128, the weights about 0.4416 and
            // 0.5584, and the expected value about 1.5584.
            const double w0 = s((256.0 - x) / 128.0), w1 = s((x - 128.0) / 128.0);
            expected        = (1 * w0 + 2 * w1) / (w0 + w1);
        }
        EXPECT_NEAR(f.out(x, 100, 0), expected, 1e-5) << x;
        // With a single row of tiles there is no vertical neighbour, so the top and bottom rows
        // must not fade and have to agree exactly.
        EXPECT_EQ(f.out(x, 0, 0), f.out(x, 255, 0)) << x;
    }
    // Results are added to what the output held.
    Fixture g(32, 32, 1, 256, 256, 1);
    // 10 and 0.5 are exact in binary, so the sum can be tested for equality. The corners also show
    // that a lone tile keeps full weight at its outer edges.
    std::fill((float*)g.output->data, (float*)g.output->data + 256 * 256, 10.0f);
    ASSERT_TRUE(process_tiled(g.input, g.output, 32, [](ggml_tensor*, ggml_tensor* out, bool init) {
        if (!init) std::fill((float*)out->data, (float*)out->data + ggml_nelements(out), 0.5f);
    }));
    EXPECT_EQ(g.out(0, 0, 0), 10.5f);
    EXPECT_EQ(g.out(255, 255, 0), 10.5f);
}

TEST(Tiling, WalksTilesRowByRowAndReportsProgress) {
    const struct {
        int64_t w, h;
        std::vector<std::pair<int64_t, int64_t>> origins;
    } cases[] = {
        {64, 64, {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}, {32, 16}, {0, 32}, {16, 32}, {32, 32}}},
        {32, 32, {{0, 0}}},
        {70, 50, {{0, 0}, {16, 0}, {32, 0}, {38, 0}, {0, 16}, {16, 16}, {32, 16}, {38, 16}, {0, 18}, {16, 18},
                  {32, 18}, {38, 18}}},
    };
    // When the step does not fit, the last tile is pulled back to end at the border: width 70
    // gives columns 0, 16, 32 and 70 - 32 = 38, height 50 gives rows 0, 16 and 50 - 32 = 18.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Fixture f(c.w, c.h, 1, c.w * 8, c.h * 8, 1);
        float* in = (float*)f.input->data;
        // Each pixel encodes its own position, so a tile's first value reveals where it was cut.
        // This needs widths below 1000 and values a float holds exactly.
        for (int64_t y = 0; y < c.h; y++)
            for (int64_t x = 0; x < c.w; x++) in[y * c.w + x] = (float)(x + 1000 * y);
        std::vector<std::pair<int64_t, int64_t>> seen;
        bool first_was_init = false;
        int calls           = 0;
        // Reports from the previous case would otherwise be compared with this one.
        g_progress.clear();
        dn_set_progress_callback(record_progress, nullptr);
        ASSERT_TRUE(process_tiled(f.input, f.output, 32, [&](ggml_tensor* tile, ggml_tensor* out, bool init) {
            // The counter includes the init call, so the test for zero looks at the very first
            // call. That call must already carry a full 32 x 32 tile.
            if (calls++ == 0) first_was_init = init && out == nullptr && tile->ne[0] == 32 && tile->ne[1] == 32;
            if (init) return;
            EXPECT_EQ(out->ne[0], 256);
            const float v = ((float*)tile->data)[0];
            // The cast binds before the arithmetic: 18038 splits into x = 38 and y = 18.
            seen.push_back({(int64_t)v % 1000, (int64_t)v / 1000});
        }));
        // Unregisters the recorder so that later runs do not append to the global list.
        dn_set_progress_callback(nullptr, nullptr);
        EXPECT_TRUE(first_was_init);
        EXPECT_EQ(seen, c.origins);
        // Each tile once, in order, out of the tiles actually walked.
        std::vector<std::pair<int, int>> expected;
        // Steps count from 1, and the total is the number of tiles walked, 12 for the 70 x 50
        // case.
        for (size_t i = 1; i <= c.origins.size(); i++) expected.push_back({(int)i, (int)c.origins.size()});
        std::vector<std::pair<int, int>> got;
        for (const auto& p : g_progress) got.push_back({p.step, p.steps});
        EXPECT_EQ(got, expected);
    }
}

TEST(Tiling, RefusesBadInputsWithoutCallingBack) {
    const struct {
        const char* what;
        int64_t w, h, ow, oh;
        ggml_type type;
        int scale, tile;
        float overlap;
    } cases[] = {
        {"odd input width", 65, 64, 520, 512, GGML_TYPE_F32, 8, 32, 0.5f},
        {"odd input height", 64, 33, 512, 264, GGML_TYPE_F32, 8, 32, 0.5f},
        {"odd output", 64, 64, 511, 512, GGML_TYPE_F32, 8, 32, 0.5f},
        {"narrower than a tile", 30, 64, 240, 512, GGML_TYPE_F32, 8, 32, 0.5f},
        {"lower than a tile", 64, 16, 512, 128, GGML_TYPE_F32, 8, 32, 0.5f},
        {"output of the wrong size", 64, 64, 256, 256, GGML_TYPE_F32, 8, 32, 0.5f},
        {"F16 input", 64, 64, 512, 512, GGML_TYPE_F16, 8, 32, 0.5f},
        {"tile size 0", 64, 64, 512, 512, GGML_TYPE_F32, 8, 0, 0.5f},
        {"full overlap", 64, 64, 512, 512, GGML_TYPE_F32, 8, 32, 1.0f},
        {"negative overlap", 64, 64, 512, 512, GGML_TYPE_F32, 8, 32, -0.5f},
        {"scale 0", 64, 64, 0, 0, GGML_TYPE_F32, 0, 32, 0.5f},
    };
    // In the odd and undersized input rows the output still matches the scale, as 65 * 8 = 520, so
    // the refusal cannot come from a size mismatch.
    for (const auto& c : cases) {
        // The scale 0 row asks for a 0 x 0 output; raising the extents to 1 leaves an element that
        // can be filled and checked afterwards.
        Fixture f(c.w, c.h, 4, std::max<int64_t>(c.ow, 1), std::max<int64_t>(c.oh, 1), 3, c.type);
        std::fill((float*)f.output->data, (float*)f.output->data + ggml_nelements(f.output), 3.0f);
        int calls = 0;
        // An error left by the previous case would let the message check below pass without a new
        // report.
        dn_clear_last_error();
        EXPECT_FALSE(process_tiled(f.input, f.output, c.scale, c.tile, c.overlap,
                                   [&](ggml_tensor*, ggml_tensor*, bool) { calls++; }))
            << c.what;
        EXPECT_EQ(calls, 0) << c.what;
        EXPECT_STRNE(dn_last_error(), "") << c.what;
        // The value filled in above must survive, because a refused call may not clear or blend
        // into the output.
        EXPECT_EQ(f.out(0, 0, 0), 3.0f) << c.what;
    }
    // A valid pair of tensors, so that the null input and the empty callback are the sole reasons
    // to refuse.
    Fixture f(64, 64, 4, 512, 512, 3);
    EXPECT_FALSE(process_tiled(nullptr, f.output, 32, [](ggml_tensor*, ggml_tensor*, bool) {}));
    EXPECT_FALSE(process_tiled(f.input, f.output, 32, tile_process_cb_t()));
}
