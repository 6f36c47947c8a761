// Text-to-image and image-to-image end to end on a random-weight SD 1.x
// checkpoint of the published layout: every sampler and schedule, the log
// lines of a generation, reproducible bytes per seed, and refused requests.
#include "pipeline/denoro_context.h"
#include "support/pipeline_fixture.h"
#include "pipeline_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace pipeline_test;

namespace {

const char* const kPrompt = "a lighthouse on a cliff, (oil painting:1.2)";

std::vector<uint8_t> run_txt2img(dn_ctx_t* ctx, int method, int64_t seed, float cfg = 1.0f, int steps = 2,
                                 int batch = 1, std::vector<std::vector<uint8_t>>* all = nullptr) {
    dn_image_t* images = txt2img(ctx, kPrompt, "blurry", -1, cfg, 3.5f, 64, 64, (sample_method_t)method, steps, seed,
                                 batch, nullptr, 0.9f, 20.0f, false, "");
    return take_images(images, batch, 64, 64, all);
}

std::vector<uint8_t> run_img2img(dn_ctx_t* ctx, const std::vector<uint8_t>& input, int method, int64_t seed,
                                 float strength = 0.75f) {
    dn_image_t init = {64, 64, 3, const_cast<uint8_t*>(input.data())};
    dn_image_t* images = img2img(ctx, init, kPrompt, "", -1, 1.0f, 3.5f, 64, 64, (sample_method_t)method, 2,
                                 strength, seed, 1, nullptr, 0.9f, 20.0f, false, "");
    return take_images(images, 1, 64, 64, nullptr);
}

}  // namespace

// One load serves the whole sweep: every sampler for both entry points, the
// seed rules, batches and every schedule.
TEST(Sd1Checkpoint, EverySamplerAndScheduleGenerates) {
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(make_context(pipeline_fixture::sd1_checkpoint()));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SD 1.x \n"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "running in eps-prediction mode"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Diffusion model weight type: q8_0"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "controlnet 0.00MB(VRAM), pmid 0.00MB(RAM)"));
    EXPECT_NEAR(ctx->dn->scale_factor, 0.18215f, 1e-7f);

    static const char* const names[] = {"Euler A", "Euler", "Heun", "DPM2", "DPM++ (2s)", "DPM++ (2M)",
                                        "modified DPM++ (2M)", "iPNDM", "iPNDM_v", "LCM"};
    std::vector<std::vector<uint8_t>> by_method;
    for (int m = 0; m < SAMPLE_METHOD_COUNT; m++) {
        log.lines.clear();
        // Guidance on for one sampler, so the unconditional pass runs too.
        std::vector<uint8_t> img = run_txt2img(ctx.get(), m, 42, m == SAMPLE_DPMPP2M ? 7.0f : 1.0f);
        ASSERT_FALSE(img.empty()) << names[m] << ": " << log.errors();
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, std::string("sampling using ") + names[m] + " method")) << names[m];
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "generating image: 1/1 - seed 42"));
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "txt2img completed in"));
        EXPECT_GT(distinct_bytes(img), 16u) << names[m] << " gave a flat image";
        by_method.push_back(img);
    }
    // Samplers differ in their updates, so their images differ.
    EXPECT_NE(by_method[SAMPLE_EULER], by_method[SAMPLE_HEUN]);
    EXPECT_NE(by_method[SAMPLE_EULER], by_method[SAMPLE_EULER_A]);

    // A batch seeds image i with seed + i: its first image is the one seed 42
    // gave alone (same seed, same bytes), its second one differs.
    std::vector<std::vector<uint8_t>> batch;
    log.lines.clear();
    run_txt2img(ctx.get(), SAMPLE_EULER_A, 42, 1.0f, 2, 2, &batch);
    ASSERT_EQ(batch.size(), 2u) << log.errors();
    EXPECT_EQ(batch[0], by_method[SAMPLE_EULER_A]);
    EXPECT_NE(batch[1], batch[0]);
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "generating image: 2/2 - seed 43"));

    // Image to image, every sampler: strength 0.4 of 2 steps samples the last
    // step; strength 1 (for Heun) the whole schedule.
    std::vector<uint8_t> input = gradient_image(64, 64);
    std::vector<std::vector<uint8_t>> i2i;
    for (int m = 0; m < SAMPLE_METHOD_COUNT; m++) {
        log.lines.clear();
        const bool whole         = m == SAMPLE_HEUN;
        std::vector<uint8_t> img = run_img2img(ctx.get(), input, m, 7, whole ? 1.0f : 0.4f);
        ASSERT_FALSE(img.empty()) << names[m] << ": " << log.errors();
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, whole ? "target t_enc is 1 steps" : "target t_enc is 0 steps"));
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "img2img completed in"));
        i2i.push_back(img);
    }
    EXPECT_EQ(run_img2img(ctx.get(), input, SAMPLE_EULER_A, 7, 0.4f), i2i[SAMPLE_EULER_A]);
    // The input image steers the result.
    EXPECT_NE(run_img2img(ctx.get(), gradient_image(64, 64, true), SAMPLE_EULER_A, 7, 0.4f), i2i[SAMPLE_EULER_A]);

    // Every other schedule, installed the way loading installs it, walks its
    // own sigmas and generates.
    const std::vector<float> discrete = ctx->dn->denoiser->get_sigmas(2);
    for (int s = SCHEDULE_KARRAS; s < SCHEDULE_COUNT; s++) {
        ASSERT_TRUE(set_denoiser_schedule(*ctx->dn->denoiser, s, ctx->dn->version));
        EXPECT_NE(ctx->dn->denoiser->get_sigmas(2), discrete) << "schedule " << s;
        std::vector<uint8_t> img = run_txt2img(ctx.get(), SAMPLE_EULER, 42);
        ASSERT_FALSE(img.empty()) << "schedule " << s << ": " << log.errors();
    }
}

// The schedule argument of context creation installs that schedule, with the
// model version for the table schedules, over the denoiser's own tables.
TEST(Sd1Checkpoint, ScheduleChosenAtCreation) {
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ays(make_context(pipeline_fixture::sd1_checkpoint(), SCHEDULE_AYS));
    ASSERT_NE(ays.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Running with Align-Your-Steps schedule"));
    ASSERT_NE(dynamic_cast<AYSSchedule*>(ays->dn->denoiser->schedule.get()), nullptr);
    EXPECT_EQ(ays->dn->denoiser->schedule->version, (int)MODEL_SD1X);

    // The same sigmas as an Align-Your-Steps schedule over this denoiser.
    CompVisDenoiser reference;
    float ac[TIMESTEPS];
    calculate_alphas_cumprod(ac);
    reference.set_alphas_cumprod(ac);
    ASSERT_TRUE(set_denoiser_schedule(reference, SCHEDULE_AYS, MODEL_SD1X));
    EXPECT_EQ(ays->dn->denoiser->get_sigmas(10), reference.get_sigmas(10));
}

// Requests the library refuses: each gives NULL and an ERROR line, and the
// context still generates afterwards.
TEST(Sd1Checkpoint, RefusedRequests) {
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(make_context(pipeline_fixture::sd1_checkpoint()));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    dn_ctx_t* c = ctx.get();

    struct Case {
        const char* what;
        const char* prompt;
        int clip_skip, width, height, method, steps, batch;
        bool control;
        const char* message;  // part of the ERROR text
    };
    const Case cases[] = {
        {"null prompt", nullptr, -1, 64, 64, 1, 2, 1, false, "prompt is NULL"},
        {"zero width", kPrompt, -1, 0, 64, 1, 2, 1, false, "Invalid size"},
        {"width not a multiple of 64", kPrompt, -1, 72, 64, 1, 2, 1, false, "multiples of 64"},
        {"negative height", kPrompt, -1, 64, -64, 1, 2, 1, false, "Invalid size"},
        {"buffer beyond 32 bits", kPrompt, -1, 65536, 65536, 1, 2, 1, false, "too large"},
        {"zero steps", kPrompt, -1, 64, 64, 1, 0, 1, false, "step"},
        {"negative steps", kPrompt, -1, 64, 64, 1, -3, 1, false, "step"},
        {"too many steps", kPrompt, -1, 64, 64, 1, 1 << 30, 1, false, "step"},
        {"sampler 10", kPrompt, -1, 64, 64, 10, 2, 1, false, "nonexisting sample method 10"},
        {"sampler -1", kPrompt, -1, 64, 64, -1, 2, 1, false, "nonexisting sample method -1"},
        {"zero batch", kPrompt, -1, 64, 64, 1, 2, 0, false, "batch count"},
        {"clip skip beyond the layers", kPrompt, 13, 64, 64, 1, 2, 1, false, "clip_skip 13"},
        {"control image without a ControlNet", kPrompt, -1, 64, 64, 1, 2, 1, true, "the context has no ControlNet"},
        {"bad LoRA multiplier", "a cat <lora:style:x>", -1, 64, 64, 1, 2, 1, false, "stof"},
    };
    std::vector<uint8_t> pixels = gradient_image(64, 64);
    dn_image_t control          = {64, 64, 3, pixels.data()};
    for (const Case& k : cases) {
        log.lines.clear();
        dn_clear_last_error();
        dn_image_t* r = txt2img(c, k.prompt, "", k.clip_skip, 1.0f, 3.5f, k.width, k.height, (sample_method_t)k.method,
                                k.steps, 42, k.batch, k.control ? &control : nullptr, 0.9f, 20.0f, false, "");
        EXPECT_EQ(r, nullptr) << k.what;
        EXPECT_NE(std::string(dn_last_error()).find(k.message), std::string::npos)
            << k.what << ": last error '" << dn_last_error() << "'";
        // The same checks hold for image to image.
        dn_image_t init = {(uint32_t)k.width, (uint32_t)k.height, 3, pixels.data()};
        if (k.width == 64 && k.height == 64) {
            r = img2img(c, init, k.prompt, "", k.clip_skip, 1.0f, 3.5f, k.width, k.height, (sample_method_t)k.method,
                        k.steps, 0.5f, 42, k.batch, k.control ? &control : nullptr, 0.9f, 20.0f, false, "");
            EXPECT_EQ(r, nullptr) << "img2img " << k.what;
        }
    }

    // Image-to-image inputs.
    struct ImageCase {
        const char* what;
        dn_image_t image;
        float strength;
        const char* message;
    };
    const ImageCase image_cases[] = {
        {"strength 0", {64, 64, 3, pixels.data()}, 0.0f, "strength"},
        {"strength above 1", {64, 64, 3, pixels.data()}, 1.5f, "strength"},
        {"strength NaN", {64, 64, 3, pixels.data()}, NAN, "strength"},
        {"image of another size", {32, 32, 3, pixels.data()}, 0.5f, "is 32x32"},
        {"four channels", {64, 64, 4, pixels.data()}, 0.5f, "3 channels"},
        {"no pixel data", {64, 64, 3, nullptr}, 0.5f, "no pixel data"},
    };
    for (const ImageCase& k : image_cases) {
        dn_clear_last_error();
        dn_image_t* r = img2img(c, k.image, kPrompt, "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 2, k.strength, 42, 1,
                                nullptr, 0.9f, 20.0f, false, "");
        EXPECT_EQ(r, nullptr) << k.what;
        EXPECT_NE(std::string(dn_last_error()).find(k.message), std::string::npos)
            << k.what << ": last error '" << dn_last_error() << "'";
    }

    // A still-image context has no video model.
    dn_clear_last_error();
    EXPECT_EQ(img2vid(c, control, 64, 64, 2, 127, 6, 0.0f, 1.0f, 1.0f, SAMPLE_EULER, 1, 1.0f, 42), nullptr);
    EXPECT_NE(std::string(dn_last_error()).find("SVD"), std::string::npos) << dn_last_error();

    // NULL handles.
    EXPECT_EQ(txt2img(nullptr, kPrompt, "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 2, 42, 1, nullptr, 0.9f, 20.0f,
                      false, ""),
              nullptr);
    EXPECT_EQ(img2img(nullptr, control, kPrompt, "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 2, 0.5f, 42, 1, nullptr,
                      0.9f, 20.0f, false, ""),
              nullptr);
    EXPECT_EQ(img2vid(nullptr, control, 64, 64, 2, 127, 6, 0.0f, 1.0f, 1.0f, SAMPLE_EULER, 1, 1.0f, 42), nullptr);

    // Nothing above changed the context: it still generates. A request for
    // the default CLIP skip after one with clip skip 2 gets the default again.
    log.lines.clear();
    const std::vector<uint8_t> default_skip = run_txt2img(c, SAMPLE_EULER, 11, 1.0f, 1);
    ASSERT_FALSE(default_skip.empty()) << log.errors();
    // Also: a negative seed draws one, and NULL stands for "no ID images".
    dn_image_t* ok = txt2img(c, kPrompt, "", 2, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 1, -1, 1, nullptr, 0.9f, 20.0f,
                             false, nullptr);
    EXPECT_FALSE(take_images(ok, 1, 64, 64, nullptr).empty()) << log.errors();
    EXPECT_EQ(run_txt2img(c, SAMPLE_EULER, 11, 1.0f, 1), default_skip);
}

// Contexts made for one generation or without the encoder refuse what they
// can no longer do.
TEST(Sd1Checkpoint, ContextFlagsLimitLaterRequests) {
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    std::vector<uint8_t> pixels = gradient_image(64, 64);
    dn_image_t init             = {64, 64, 3, pixels.data()};
    {
        ContextPtr once(make_context(pipeline_fixture::sd1_checkpoint(), SCHEDULE_DEFAULT, /*free_params=*/true));
        ASSERT_NE(once.get(), nullptr) << log.errors();
        EXPECT_FALSE(run_txt2img(once.get(), SAMPLE_EULER, 42, 1.0f, 1).empty()) << log.errors();
        dn_clear_last_error();
        EXPECT_TRUE(run_txt2img(once.get(), SAMPLE_EULER, 42, 1.0f, 1).empty());
        EXPECT_NE(std::string(dn_last_error()).find("released its weights"), std::string::npos) << dn_last_error();
    }
    {
        ContextPtr decode_only(make_context(pipeline_fixture::sd1_checkpoint(), SCHEDULE_DEFAULT, false,
                                            /*vae_decode_only=*/true));
        ASSERT_NE(decode_only.get(), nullptr) << log.errors();
        dn_clear_last_error();
        EXPECT_EQ(img2img(decode_only.get(), init, kPrompt, "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 1, 0.5f, 42, 1,
                          nullptr, 0.9f, 20.0f, false, ""),
                  nullptr);
        EXPECT_NE(std::string(dn_last_error()).find("decode-only"), std::string::npos) << dn_last_error();
        EXPECT_FALSE(run_txt2img(decode_only.get(), SAMPLE_EULER, 42, 1.0f, 1).empty()) << log.errors();
    }
}
