// Generation steered by a ControlNet, end to end: the random-weight SD 1.x checkpoint of the
// pipeline suite with a random-weight SD 1.x ControlNet file of the published layout, a canny
// edge map as the control image, txt2img and img2img at 64x64; strength 0 leaves the bytes of
// the uncontrolled request; sizes, control images and batches change between requests without
// stale state; and the requests and model sets a ControlNet cannot serve are refused.
#include "control/control_net.h"
#include "pipeline/denoro_context.h"
#include "pipeline/memory_check_util.h"
#include "support/pipeline_fixture.h"
#include "pipeline/pipeline_test_util.h"
#include "support/model_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pipeline_test;

// Whole generations at full width are many times slower under the sanitizers; the ControlNet's
// own checks and small graphs run there in the other tests of this suite.
#if defined(__SANITIZE_ADDRESS__)
#define DN_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "full-size generation is not run under the sanitizers"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DN_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "full-size generation is not run under the sanitizers"
#endif
#endif
#ifndef DN_SKIP_UNDER_SANITIZER
#define DN_SKIP_UNDER_SANITIZER() (void)0
#endif

namespace {

// SD 1.x ControlNet, "control_model." names, F16 weights and F32 biases as the published
// safetensors files hold them (the transformer projections as 1x1 kernels).
std::string sd1_controlnet() {
    const std::string path = pipeline_fixture::fixture_dir() + "/sd1_controlnet.safetensors";
    bool ok = pipeline_fixture::ensure_file(path, [](const std::string& p) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        bool written;
        {
            ControlNet net(cpu, GGML_TYPE_F16, MODEL_SD1X);
            std::map<std::string, ggml_tensor*> params;
            net.get_param_tensors(params);
            written = pipeline_fixture::write_safetensors(p, pipeline_fixture::specs_of(params, "", "control_model."), 21);
        }
        ggml_backend_free(cpu);
        return written;
    });
    if (!ok) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

dn_ctx_t* make_controlled_context(const std::string& model, const std::string& control_net) {
    return new_dn_ctx(model.c_str(), "", "", "", "", "", "", control_net.c_str(), "", "", "", false, false, false,
                      kThreads, DN_TYPE_COUNT, DN_RNG_STD, SCHEDULE_DEFAULT, false, true, false);
}

// A canny edge map of a few shapes (mirrored on request).
std::vector<uint8_t> canny_image(int w, int h, bool mirrored = false) {
    uint8_t* px = (uint8_t*)malloc((size_t)w * h * 3);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const int xx    = mirrored ? w - 1 - x : x;
            const bool rect = xx > w / 8 && xx < w / 2 && y > h / 4 && y < 3 * h / 4;
            const int dx = xx - 3 * w / 4, dy = y - h / 3;
            const bool disc = dx * dx + dy * dy < (w / 6) * (w / 6);
            for (int c = 0; c < 3; c++) px[((size_t)y * w + x) * 3 + c] = (rect || disc) ? 230 : 20;
        }
    }
    uint8_t* edges = preprocess_canny(px, w, h, 0.08f, 0.08f, 0.8f, 1.0f, false);
    std::vector<uint8_t> out(edges, edges + (size_t)w * h * 3);
    free(edges);
    return out;
}

struct Request {
    int width = 64, height = 64;
    const std::vector<uint8_t>* control = nullptr;
    float strength = 0.9f;
    float cfg      = 1.0f;
    int batch      = 1;
    uint32_t control_w = 0, control_h = 0, control_channels = 3;  // 0: the request's size
    const std::vector<uint8_t>* init = nullptr;
};

std::vector<uint8_t> run(dn_ctx_t* ctx, const Request& r, std::vector<std::vector<uint8_t>>* each = nullptr) {
    dn_image_t control{};
    if (r.control != nullptr) {
        control = {r.control_w ? r.control_w : (uint32_t)r.width, r.control_h ? r.control_h : (uint32_t)r.height,
                   r.control_channels, const_cast<uint8_t*>(r.control->data())};
    }
    const dn_image_t* cc = r.control != nullptr ? &control : nullptr;
    dn_image_t* images;
    if (r.init != nullptr) {
        dn_image_t init = {(uint32_t)r.width, (uint32_t)r.height, 3, const_cast<uint8_t*>(r.init->data())};
        images = img2img(ctx, init, "a house", "", -1, r.cfg, 3.5f, r.width, r.height, SAMPLE_EULER_A, 2, 0.75f, 42,
                         r.batch, cc, r.strength, 20.0f, false, "");
    } else {
        images = txt2img(ctx, "a house", "blurry", -1, r.cfg, 3.5f, r.width, r.height, SAMPLE_EULER_A, 2, 42, r.batch,
                         cc, r.strength, 20.0f, false, "");
    }
    return take_images(images, r.batch, r.width, r.height, each);
}

}  // namespace

TEST(ControlNetGeneration, CannyControlSteersTxt2imgAndImg2img) {
    DN_SKIP_UNDER_SANITIZER();
    const std::string control_net = sd1_controlnet();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(make_controlled_context(pipeline_fixture::sd1_checkpoint(), control_net));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading control net from '" + control_net + "'"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "control net model loaded"));
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "controlnet 0.00MB"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "MB(RAM), pmid")) << log.find(DN_LEVEL_INFO, "total params");

    const std::vector<uint8_t> edges    = canny_image(64, 64);
    const std::vector<uint8_t> mirrored = canny_image(64, 64, true);
    ASSERT_NE(edges, mirrored);

    Request plain_req;
    const std::vector<uint8_t> plain = run(ctx.get(), plain_req);
    ASSERT_FALSE(plain.empty()) << log.errors();

    // Strength 0: the bytes of the request without control.
    Request zero = plain_req;
    zero.control  = &edges;
    zero.strength = 0.0f;
    EXPECT_EQ(run(ctx.get(), zero), plain) << log.errors();

    // A control image at strength 0.9 changes the image, reproducibly; another one differently.
    Request ctl = zero;
    ctl.strength = 0.9f;
    log.lines.clear();
    const std::vector<uint8_t> controlled = run(ctx.get(), ctl);
    ASSERT_FALSE(controlled.empty()) << log.errors();
    EXPECT_NE(controlled, plain);
    EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "control buffer size"));
    EXPECT_EQ(run(ctx.get(), ctl), controlled);
    Request other = ctl;
    other.control = &mirrored;
    const std::vector<uint8_t> mirrored_result = run(ctx.get(), other);
    ASSERT_FALSE(mirrored_result.empty()) << log.errors();
    EXPECT_NE(mirrored_result, controlled);

    // With guidance the ControlNet runs for the unconditional pass too.
    Request guided = ctl;
    guided.cfg     = 7.0f;
    Request guided_plain = plain_req;
    guided_plain.cfg     = 7.0f;
    const std::vector<uint8_t> g = run(ctx.get(), guided);
    ASSERT_FALSE(g.empty()) << log.errors();
    EXPECT_NE(g, run(ctx.get(), guided_plain));

    // Another size in between: its own control buffer; the first size gives the same bytes after.
    const std::vector<uint8_t> wide_edges = canny_image(128, 64);
    Request wide = ctl;
    wide.width   = 128;
    wide.control = &wide_edges;
    const std::vector<uint8_t> wide_result = run(ctx.get(), wide);
    ASSERT_FALSE(wide_result.empty()) << log.errors();
    EXPECT_EQ(run(ctx.get(), ctl), controlled);

    // A batch: each image has its own sampling run with the control image; the first one is the
    // image of the single request with the same seed.
    Request batch = ctl;
    batch.batch   = 2;
    std::vector<std::vector<uint8_t>> images;
    run(ctx.get(), batch, &images);
    ASSERT_EQ(images.size(), 2u) << log.errors();
    EXPECT_EQ(images[0], controlled);
    EXPECT_NE(images[1], images[0]);

    // Image to image, with and without control.
    const std::vector<uint8_t> input = gradient_image(64, 64);
    Request i2i_plain;
    i2i_plain.init = &input;
    const std::vector<uint8_t> i2i = run(ctx.get(), i2i_plain);
    ASSERT_FALSE(i2i.empty()) << log.errors();
    Request i2i_zero = i2i_plain;
    i2i_zero.control  = &edges;
    i2i_zero.strength = 0.0f;
    EXPECT_EQ(run(ctx.get(), i2i_zero), i2i);
    Request i2i_ctl = i2i_zero;
    i2i_ctl.strength = 0.9f;
    const std::vector<uint8_t> i2i_controlled = run(ctx.get(), i2i_ctl);
    ASSERT_FALSE(i2i_controlled.empty()) << log.errors();
    EXPECT_NE(i2i_controlled, i2i);

    // Control images the request cannot use.
    struct Bad {
        const char* what;
        Request req;
        const char* message;
    };
    const std::vector<uint8_t> small = canny_image(32, 32);
    std::vector<Bad> bad;
    {
        Request r = ctl;
        r.control = &small;
        r.control_w = r.control_h = 32;
        bad.push_back({"smaller than the request", r, "the control image is 32x32, the request is 64x64"});
        r = ctl;
        r.width = 128;  // 64x64 image for a 128x64 request
        r.control_w = 64;
        bad.push_back({"narrower than the request", r, "the control image is 64x64, the request is 128x64"});
        r = ctl;
        r.control_channels = 1;
        bad.push_back({"one channel", r, "the control image must have 3 channels (RGB), got 1"});
        r = ctl;
        r.strength = std::numeric_limits<float>::quiet_NaN();
        bad.push_back({"NaN strength", r, "control strength nan is not a finite number"});
        r = ctl;
        r.strength = std::numeric_limits<float>::infinity();
        bad.push_back({"infinite strength", r, "is not a finite number"});
        r = i2i_ctl;
        r.control = &small;
        r.control_w = r.control_h = 32;
        bad.push_back({"img2img, smaller than the request", r, "the control image is 32x32"});
    }
    for (const Bad& b : bad) {
        log.lines.clear();
        EXPECT_TRUE(run(ctx.get(), b.req).empty()) << b.what;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, b.message)) << b.what << ": " << log.errors();
    }
    dn_image_t no_pixels = {64, 64, 3, nullptr};
    log.lines.clear();
    EXPECT_EQ(txt2img(ctx.get(), "a", "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 1, 1, 1, &no_pixels, 1.0f, 20.0f,
                      false, ""),
              nullptr);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "the control image has no pixel data"));
    // The context still serves after the refusals.
    EXPECT_EQ(run(ctx.get(), ctl), controlled);
}

TEST(ControlNetGeneration, ModelSetsThatCannotTakeAControlNetAreRefused) {
    DN_SKIP_UNDER_SANITIZER();
    pipeline_fixture::HeavyLock heavy;
    const std::string sd1 = pipeline_fixture::sd1_checkpoint();
    dn_test::TempDir dir("dn-controlnet-gen");
    {
        // A control image for a context without a ControlNet.
        LogCapture log;
        ContextPtr plain(make_context(sd1));
        ASSERT_NE(plain.get(), nullptr) << log.errors();
        const std::vector<uint8_t> edges = canny_image(64, 64);
        Request r;
        r.control = &edges;
        EXPECT_TRUE(run(plain.get(), r).empty());
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "a control image was given, but the context has no ControlNet"))
            << log.errors();
        // At strength 0 too: the image cannot be used, whatever its weight.
        r.strength = 0.0f;
        log.lines.clear();
        EXPECT_TRUE(run(plain.get(), r).empty());
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "the context has no ControlNet"));
        Request i2i;
        const std::vector<uint8_t> input = gradient_image(64, 64);
        i2i.init    = &input;
        i2i.control = &edges;
        EXPECT_TRUE(run(plain.get(), i2i).empty());
    }
    {
        // The video family: refused by version before anything is loaded.
        LogCapture log;
        ContextPtr svd(make_controlled_context(pipeline_fixture::svd_checkpoint(), sd1_controlnet()));
        EXPECT_EQ(svd.get(), nullptr);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "ControlNet is not supported with SVD models")) << log.errors();
        EXPECT_FALSE(log.has(DN_LEVEL_INFO, "loading control net from"));
    }
    {
        // A ControlNet of the SD 2.x family (text context of 1024) for the SD 1.x model, and a
        // path that names no file.
        const std::string sd2_like = dir.file("sd2_controlnet.safetensors");
        auto zeros                 = [](size_t n) { return std::vector<float>(n, 0.0f); };
        ASSERT_TRUE(dn_test::write_safetensors(
            sd2_like, {dn_test::st_tensor("control_model.input_blocks.0.0.weight", "F16", {320, 4, 3, 3}, zeros(11520)),
                       dn_test::st_tensor("control_model.input_hint_block.0.weight", "F16", {16, 3, 3, 3}, zeros(432)),
                       dn_test::st_tensor("control_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight",
                                          "F16", {320, 1024}, zeros(327680))}));
        struct Case {
            std::string path;
            std::string message;
        };
        const Case cases[] = {
            {sd2_like, "does not fit this SD 1.x model: its context width is 1024, the model's 768"},
            // refused before the model set is read
            {dir.file("missing.safetensors"),
             "control net model file '" + dir.file("missing.safetensors") + "' does not exist"},
        };
        for (const Case& c : cases) {
            LogCapture log;
            ContextPtr ctx(make_controlled_context(sd1, c.path));
            EXPECT_EQ(ctx.get(), nullptr) << c.path;
            EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << log.errors();
        }
    }
}

// The ControlNet is counted with the rest of the set, before it or anything
// else is allocated, and the count is what the loaded set takes.
TEST(ControlNetContext, CountedInTheModelSetsMemory) {
    memory_check_test::SetFiles f;
    f.name = "SD 1.x + ControlNet", f.model = pipeline_fixture::sd1_checkpoint(), f.control_net = sd1_controlnet();
    pipeline_fixture::HeavyLock heavy;
    for (ggml_type wtype : {GGML_TYPE_F32, (ggml_type)DN_TYPE_COUNT}) {
        const size_t figure = memory_check_test::counted_bytes(f, wtype);
        memory_check_test::expect_refused_just_below(f, wtype, figure, wtype == GGML_TYPE_F32);
        if (wtype == (ggml_type)DN_TYPE_COUNT) {
            memory_check_test::expect_loads_at(f, wtype, figure);
        }
    }
}

// Requests one after another on one context hold nothing back: the first one
// again gives its bytes again, and (under the sanitizers, with leak detection)
// whatever a request made is freed. Run in the sanitized build too, small.
TEST(ControlNetGeneration, RequestAfterRequestLeavesNothingBehind) {
    const std::string control_net = sd1_controlnet();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(make_controlled_context(pipeline_fixture::sd1_checkpoint(), control_net));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    const std::vector<uint8_t> edges = canny_image(64, 64), wide_edges = canny_image(128, 64);
    Request first;
    first.control = &edges;
    const std::vector<uint8_t> a = run(ctx.get(), first);
    ASSERT_FALSE(a.empty()) << log.errors();
    Request other_size;
    other_size.width                 = 128;
    other_size.control               = &wide_edges;
    const std::vector<uint8_t> input = gradient_image(128, 64);
    other_size.init                  = &input;
    EXPECT_FALSE(run(ctx.get(), other_size).empty()) << log.errors();
    EXPECT_EQ(run(ctx.get(), first), a) << log.errors();
}
