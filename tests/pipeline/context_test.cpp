// Context creation: refused arguments and model sets (without loading a
// full model), the noise generator by kind, the noise-schedule products, and
// model sets given as separate files or as a diffusers folder.
#include "pipeline/denoro_context.h"
#include "support/pipeline_fixture.h"
#include "pipeline_test_util.h"

#include "sampling/rng_philox.h"
#include "sampling/rng_std.h"
#include "support/model_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

using namespace pipeline_test;

TEST(ContextCreation, NoiseGeneratorByKind) {
    struct Case {
        int kind;
        bool philox;
    };
    const Case cases[] = {{DN_RNG_STD, false}, {DN_RNG_PHILOX, true}, {2, false}, {-1, false}};
    for (const Case& k : cases) {
        DenoroGGML dn(4, false, false, "", (dn_rng_kind_t)k.kind);
        EXPECT_EQ(dynamic_cast<PhiloxRNG*>(dn.rng.get()) != nullptr, k.philox) << k.kind;
        EXPECT_EQ(dynamic_cast<STDDefaultRNG*>(dn.rng.get()) != nullptr, !k.philox) << k.kind;
        // A new context denoises with the CompVis discrete defaults.
        EXPECT_NE(dynamic_cast<CompVisDenoiser*>(dn.denoiser.get()), nullptr);
        EXPECT_FLOAT_EQ(dn.scale_factor, 0.18215f);
    }
}

TEST(ContextCreation, AlphasCumprodOfTheScaledLinearSchedule) {
    std::vector<float> ac(TIMESTEPS);
    calculate_alphas_cumprod(ac.data());
    double product = 1.0;
    for (int i = 0; i < TIMESTEPS; i++) {
        double beta = std::sqrt(0.00085) + (std::sqrt(0.012) - std::sqrt(0.00085)) * i / 999.0;
        product *= 1.0 - beta * beta;
        ASSERT_NEAR(ac[i], product, 2e-5 * product + 1e-7) << i;
    }
    EXPECT_NEAR(ac[0], 0.99915f, 1e-6f);
    EXPECT_NEAR(ac[999], 0.0046601f, 2e-6f);
}

// Arguments and model sets new_dn_ctx refuses: NULL and an ERROR line that
// says why, with nothing left behind.
TEST(ContextCreation, RefusedArgumentsAndModelSets) {
    dn_test::TempDir dir("dn-ctx");
    const std::string not_a_model = dir.file("notes.txt");
    std::ofstream(not_a_model) << "not a model file";
    // A safetensors file whose header is not JSON: the reader's exception
    // must come back as an error, not leave the C function.
    const std::string bad_header = dir.file("bad.safetensors");
    ASSERT_TRUE(dn_test::write_raw_safetensors(bad_header, "{\"a\": [1, 2", {}));
    const std::string empty_gguf = dir.file("empty.gguf");
    ASSERT_TRUE(dn_test::write_gguf(empty_gguf, {{"unrelated.weight", GGML_TYPE_F32, {4}, {1, 2, 3, 4}, {}}}));

    struct Case {
        const char* what;
        const char* model;
        const char* taesd;
        const char* control_net;
        const char* stacked_id;
        int threads, wtype, schedule;
        const char* message;
    };
    const std::string missing = dir.file("missing.safetensors");
    const Case cases[] = {
        {"NULL model path", nullptr, "", "", "", 4, DN_TYPE_COUNT, 0, "model_path is NULL"},
        {"NULL TAESD path", "x", nullptr, "", "", 4, DN_TYPE_COUNT, 0, "taesd_path is NULL"},
        {"zero threads", "x", "", "", "", 0, DN_TYPE_COUNT, 0, "thread count"},
        {"more threads than ggml runs", "x", "", "", "", 100000, DN_TYPE_COUNT, 0, "thread count"},
        {"removed weight type 4", "x", "", "", "", 4, 4, 0, "weight type 4"},
        {"weight type beyond the table", "x", "", "", "", 4, 99, 0, "weight type 99"},
        {"integer weight type", "x", "", "", "", 4, DN_TYPE_I32, 0, "weight type 26"},
        {"schedule 6", "x", "", "", "", 4, DN_TYPE_COUNT, 6, "Unknown schedule 6"},
        {"schedule -1", "x", "", "", "", 4, DN_TYPE_COUNT, -1, "Unknown schedule -1"},
        // Add-on files are checked before the model set is read.
        {"ControlNet file missing", "x", "", "control.safetensors", "", 4, DN_TYPE_COUNT, 0,
         "control net model file 'control.safetensors' does not exist"},
        {"PhotoMaker file missing", "x", "", "", "photomaker.bin", 4, DN_TYPE_COUNT, 0,
         "PhotoMaker model file 'photomaker.bin' does not exist"},
        {"missing file", missing.c_str(), "", "", "", 4, DN_TYPE_COUNT, 0, "get dn version from file failed"},
        {"not a model file", not_a_model.c_str(), "", "", "", 4, DN_TYPE_COUNT, 0, "get dn version from file failed"},
        {"no known network", empty_gguf.c_str(), "", "", "", 4, DN_TYPE_COUNT, 0, "get dn version from file failed"},
        {"malformed safetensors header", bad_header.c_str(), "", "", "", 4, DN_TYPE_COUNT, 0, "parse_error"},
    };
    LogCapture log;
    for (const Case& k : cases) {
        dn_clear_last_error();
        dn_ctx_t* ctx = new_dn_ctx(k.model, "", "", "", "", "", k.taesd, k.control_net, "", "", k.stacked_id, false,
                                   false, false, k.threads, k.wtype, DN_RNG_STD, (schedule_t)k.schedule, false, false,
                                   false);
        EXPECT_EQ(ctx, nullptr) << k.what;
        free_dn_ctx(ctx);
        EXPECT_NE(std::string(dn_last_error()).find(k.message), std::string::npos)
            << k.what << ": last error '" << dn_last_error() << "'";
    }

    // A handle without a context, and no handle, are freed quietly.
    free_dn_ctx(nullptr);
}

// A part file that cannot be read is reported and loading goes on; a model
// set whose tensors do not fit the network fails cleanly.
TEST(ContextCreation, PartFilesThatDoNotLoad) {
    pipeline_fixture::HeavyLock heavy;  // the networks are built before the tensors are checked
    dn_test::TempDir dir("dn-ctx");
    LogCapture log;
    const std::string missing_vae = dir.file("vae-missing.safetensors");
    // A checkpoint whose UNet input convolution has the wrong shape.
    const std::string bad = dir.file("bad.safetensors");
    std::vector<dn_test::SafetensorsTensor> tensors = {
        dn_test::st_tensor("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", "F16",
                           {10, 768}, std::vector<float>(10 * 768, 0.01f)),
        dn_test::st_tensor("model.diffusion_model.input_blocks.0.0.weight", "F16", {320, 4, 3, 2},
                           std::vector<float>(320 * 4 * 3 * 2, 0.01f)),
    };
    ASSERT_TRUE(dn_test::write_safetensors(bad, tensors));
    dn_ctx_t* ctx = new_dn_ctx(bad.c_str(), "", "", "", "", missing_vae.c_str(), "", "", "", "", "", false, false,
                               false, 2, DN_TYPE_COUNT, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
    EXPECT_EQ(ctx, nullptr);
    free_dn_ctx(ctx);
    EXPECT_TRUE(log.has(DN_LEVEL_WARN, "loading vae from '" + missing_vae + "' failed"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SD 1.x "));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "has wrong shape in model file"));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "load tensors from model loader failed"));
}

// The same SD 1.x model set as separate UNet, text-encoder and VAE files.
TEST(ModelSetLayouts, SeparatePartFiles) {
    pipeline_fixture::SplitSet set = pipeline_fixture::sd1_split_set();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(make_context("", SCHEDULE_DEFAULT, false, false, set.unet, set.clip_l, set.vae));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading diffusion model from '" + set.unet + "'"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading clip_l from '" + set.clip_l + "'"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading vae from '" + set.vae + "'"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SD 1.x \n"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Diffusion model weight type: f16"));
    EXPECT_FALSE(log.has(DN_LEVEL_ERROR, "not in model file")) << log.errors();

    dn_image_t* r = txt2img(ctx.get(), "a red bicycle", "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 2, 5, 1, nullptr,
                            0.9f, 20.0f, false, "");
    std::vector<uint8_t> img = take_images(r, 1, 64, 64, nullptr);
    ASSERT_FALSE(img.empty()) << log.errors();
    EXPECT_GT(distinct_bytes(img), 16u);
}

// The same SD 1.x model set as a diffusers folder.
TEST(ModelSetLayouts, DiffusersFolder) {
    const std::string folder = pipeline_fixture::sd1_diffusers_dir();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(make_context(folder));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SD 1.x \n"));
    EXPECT_FALSE(log.has(DN_LEVEL_ERROR, "not in model file")) << log.errors();

    dn_image_t* r = txt2img(ctx.get(), "a red bicycle", "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 2, 5, 1, nullptr,
                            0.9f, 20.0f, false, "");
    std::vector<uint8_t> img = take_images(r, 1, 64, 64, nullptr);
    ASSERT_FALSE(img.empty()) << log.errors();
    EXPECT_GT(distinct_bytes(img), 16u);
}

// An SD 2.x checkpoint: the OpenCLIP text encoder, a context width of 1024,
// and the prediction probe run on the loaded network before the denoiser is
// chosen. A decoder-only file serves a decode-only context.
TEST(ModelSetLayouts, Sd2Checkpoint) {
    const std::string model = pipeline_fixture::sd2_checkpoint();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(make_context(model, SCHEDULE_DEFAULT, false, /*vae_decode_only=*/true, "", "", "", DN_TYPE_Q8_0));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SD 2.x \n"));
    EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "check is_using_v_parameterization_for_sd2"));
    const bool v = log.has(DN_LEVEL_INFO, "running in v-prediction mode");
    EXPECT_NE(v, log.has(DN_LEVEL_INFO, "running in eps-prediction mode"));
    EXPECT_EQ(dynamic_cast<CompVisVDenoiser*>(ctx->dn->denoiser.get()) != nullptr, v);

    dn_image_t* r = txt2img(ctx.get(), "a red bicycle", "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 1, 5, 1, nullptr,
                            0.9f, 20.0f, false, "");
    std::vector<uint8_t> img = take_images(r, 1, 64, 64, nullptr);
    ASSERT_FALSE(img.empty()) << log.errors();
    EXPECT_GT(distinct_bytes(img), 16u);
}
