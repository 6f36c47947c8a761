// Text-to-image and image-to-image end to end on a random-weight SD3 2B model
// set of the published layout in separate files (MMDiT, CLIP-L, CLIP-G,
// T5-XXL, 16-channel VAE): the flow denoiser, every sampler, reproducible
// bytes per seed, sizes of any multiple of 8. The model set is loaded once.
#include "pipeline/denoro_context.h"
#include "support/pipeline_fixture.h"
#include "pipeline_test_util.h"
#include "sd3_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pipeline_test;

#if defined(__SANITIZE_ADDRESS__)
#define DN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DN_SANITIZED_BUILD 1
#endif
#endif

namespace {

const char* const kPrompt = "a red fox in the snow, (watercolor:1.3)";

std::vector<uint8_t> sd3_txt2img(dn_ctx_t* ctx, int method, int64_t seed, int width = 64, int height = 64,
                                 float cfg = 1.0f) {
    dn_image_t* images = txt2img(ctx, kPrompt, "blurry", -1, cfg, 3.5f, width, height, (sample_method_t)method, 2,
                                 seed, 1, nullptr, 0.9f, 20.0f, false, "");
    return take_images(images, 1, width, height, nullptr);
}

std::vector<uint8_t> sd3_img2img(dn_ctx_t* ctx, const std::vector<uint8_t>& input, int method, int64_t seed) {
    dn_image_t init    = {64, 64, 3, const_cast<uint8_t*>(input.data())};
    dn_image_t* images = img2img(ctx, init, kPrompt, "", -1, 1.0f, 3.5f, 64, 64, (sample_method_t)method, 2, 1.0f,
                                 seed, 1, nullptr, 0.9f, 20.0f, false, "");
    return take_images(images, 1, 64, 64, nullptr);
}

}  // namespace

TEST(Sd3ModelSet, SplitFilesGenerateWithEverySampler) {
#ifdef DN_SANITIZED_BUILD
    GTEST_SKIP() << "full-size model set: not run under the sanitizers";
#endif
    const pipeline_fixture::Sd3Set set = pipeline_fixture::sd3_split_set();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(new_dn_ctx("", set.clip_l.c_str(), set.clip_g.c_str(), set.t5xxl.c_str(),
                              set.diffusion_model.c_str(), set.vae.c_str(), "", "", "", "", "", false, false, false,
                              kThreads, GGML_TYPE_Q4_0, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SD3 2B \n"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "running in FLOW mode"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading t5xxl from '" + set.t5xxl + "'"));
    EXPECT_FALSE(log.has(DN_LEVEL_WARN, "failed")) << log.errors();
    EXPECT_FLOAT_EQ(ctx->dn->scale_factor, 1.5305f);
    EXPECT_FLOAT_EQ(ctx->dn->shift_factor, 0.0609f);
    EXPECT_TRUE(ctx->dn->denoiser->is_flow());

    std::vector<std::vector<uint8_t>> by_method;
    for (int m = 0; m < SAMPLE_METHOD_COUNT; m++) {
        log.lines.clear();
        // Guidance on for one sampler, so the negative prompt is conditioned and the
        // unconditional pass runs.
        std::vector<uint8_t> img = sd3_txt2img(ctx.get(), m, 42, 64, 64, m == SAMPLE_EULER ? 4.5f : 1.0f);
        ASSERT_FALSE(img.empty()) << m << ": " << log.errors();
        EXPECT_GT(distinct_bytes(img), 16u) << m << " gave a flat image";
        by_method.push_back(img);
    }
    EXPECT_NE(by_method[SAMPLE_EULER_A], by_method[SAMPLE_DPMPP2M]);

    // The same seed gives the same bytes.
    EXPECT_EQ(sd3_txt2img(ctx.get(), SAMPLE_EULER_A, 42), by_method[SAMPLE_EULER_A]);

    // Image sides of any multiple of 8: an odd latent (9 x 5) comes back whole.
    log.lines.clear();
    EXPECT_FALSE(sd3_txt2img(ctx.get(), SAMPLE_EULER, 7, 72, 40).empty()) << log.errors();
    log.lines.clear();
    EXPECT_TRUE(sd3_txt2img(ctx.get(), SAMPLE_EULER, 7, 68, 64).empty());
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "multiples of 8"));
    // A latent side above the position grid (3080 pixels: 385 latent samples) is refused
    // before the prompt is conditioned.
    log.lines.clear();
    EXPECT_TRUE(sd3_txt2img(ctx.get(), SAMPLE_EULER, 7, 3080, 64).empty());
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "at most 3072 pixels")) << log.errors();
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "get_learned_condition completed"));

    // img2img through the 16-channel encoder with every sampler, deterministic for a seed;
    // a seed of its own gives other bytes.
    const std::vector<uint8_t> input = gradient_image(64, 64);
    for (int m = 0; m < SAMPLE_METHOD_COUNT; m++) {
        log.lines.clear();
        std::vector<uint8_t> img = sd3_img2img(ctx.get(), input, m, 5);
        ASSERT_FALSE(img.empty()) << m << ": " << log.errors();
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "encode_first_stage completed"));
        if (m == SAMPLE_EULER_A) {
            EXPECT_EQ(sd3_img2img(ctx.get(), input, m, 5), img);
            EXPECT_NE(sd3_img2img(ctx.get(), input, m, 6), img);
        }
    }
}
