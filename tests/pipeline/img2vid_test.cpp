// Image to video on a random-weight SVD model set of the published layout
// (UNet, OpenCLIP ViT-H image encoder, video VAE): the requested number of
// frames, each of the requested size, and the requests an SVD context refuses.
#include "pipeline/denoro_context.h"
#include "support/pipeline_fixture.h"
#include "pipeline_test_util.h"

#include <gtest/gtest.h>

using namespace pipeline_test;

TEST(Svd, ImageToVideoGivesTheRequestedFrames) {
    const std::string model = pipeline_fixture::svd_checkpoint();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    // Q4_0 for every part keeps the image encoder as small as in the file.
    ContextPtr ctx(make_context(model, SCHEDULE_DEFAULT, false, false, "", "", "", DN_TYPE_Q4_0));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SVD \n"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Conditioner weight type:     q4_0"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "running in v-prediction mode"));
    EXPECT_NE(dynamic_cast<CompVisVDenoiser*>(ctx->dn->denoiser.get()), nullptr);

    // An input of another size is resized to the frame size first; guidance
    // ramps from min_cfg over the frames.
    std::vector<uint8_t> pixels = gradient_image(96, 80);
    dn_image_t init             = {96, 80, 3, pixels.data()};
    log.lines.clear();
    const int frames  = 3;
    dn_image_t* video = img2vid(ctx.get(), init, 64, 64, frames, 127, 6, 0.02f, 1.0f, 2.0f, SAMPLE_EULER, 1, 0.5f, 9);
    std::vector<std::vector<uint8_t>> each;
    std::vector<uint8_t> all = take_images(video, frames, 64, 64, &each);
    ASSERT_EQ(all.size(), (size_t)frames * 64 * 64 * 3) << log.errors();
    for (const auto& f : each) {
        EXPECT_GT(distinct_bytes(f), 16u);
    }
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "img2vid 64x64"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "sampling using Euler method"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "img2vid completed in"));

    // Still-image generation and bad video requests are refused.
    struct Case {
        const char* what;
        int width, frames, steps;
        const char* message;
    };
    const Case cases[] = {
        {"zero frames", 64, 0, 1, "frame count"},
        {"size not a multiple of 64", 60, 2, 1, "multiples of 64"},
        {"zero steps", 64, 2, 0, "step"},
    };
    for (const Case& k : cases) {
        dn_clear_last_error();
        EXPECT_EQ(img2vid(ctx.get(), init, k.width, 64, k.frames, 127, 6, 0.0f, 1.0f, 1.0f, SAMPLE_EULER, k.steps,
                          0.5f, 9),
                  nullptr)
            << k.what;
        EXPECT_NE(std::string(dn_last_error()).find(k.message), std::string::npos)
            << k.what << ": last error '" << dn_last_error() << "'";
    }
    dn_image_t gray = {64, 64, 1, pixels.data()};
    EXPECT_EQ(img2vid(ctx.get(), gray, 64, 64, 2, 127, 6, 0.0f, 1.0f, 1.0f, SAMPLE_EULER, 1, 0.5f, 9), nullptr);
    dn_clear_last_error();
    EXPECT_EQ(txt2img(ctx.get(), "a cat", "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 1, 1, 1, nullptr, 0.9f, 20.0f,
                      false, ""),
              nullptr);
    EXPECT_NE(std::string(dn_last_error()).find("img2vid"), std::string::npos) << dn_last_error();
}
