// The tiny autoencoder in place of the VAE, end to end: a random-weight file
// of the published layout with the random SD 1.x checkpoint generates and
// encodes through it, tiled decoding agrees with whole decoding, and model
// sets whose latents it cannot take are refused at creation.
#include "pipeline/denoro_context.h"
#include "pipeline/memory_check_util.h"
#include "support/pipeline_fixture.h"
#include "pipeline/pipeline_test_util.h"

#include "support/model_writer.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define DN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DN_TEST_SANITIZED 1
#endif
#endif

using namespace pipeline_test;

namespace {

const char* const kPrompt = "a lighthouse on a cliff";

// The whole published network (both halves), F16 convolutions, written once
// per machine next to the pipeline's model sets.
std::string taesd_file() {
    const std::string path = pipeline_fixture::fixture_dir() + "/taesd.safetensors";
    const bool ok          = pipeline_fixture::ensure_file(path, [](const std::string& p) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        std::vector<pipeline_fixture::ParamSpec> specs;
        {
            TinyAutoEncoder tae(cpu, GGML_TYPE_F16, false);
            std::map<std::string, ggml_tensor*> params;
            tae.get_param_tensors(params);
            specs = pipeline_fixture::specs_of(params);
        }
        ggml_backend_free(cpu);
        return pipeline_fixture::write_safetensors(p, specs, 21);
    });
    if (!ok) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

dn_ctx_t* taesd_context(const std::string& model, const std::string& taesd, bool free_params = false,
                        bool decode_only = false, bool tiling = false) {
    return new_dn_ctx(model.c_str(), "", "", "", "", "", taesd.c_str(), "", "", "", "", decode_only, tiling,
                      free_params, kThreads, DN_TYPE_COUNT, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
}

std::vector<uint8_t> run_txt2img(dn_ctx_t* ctx, int size, int64_t seed) {
    dn_image_t* images =
        txt2img(ctx, kPrompt, "", -1, 1.0f, 3.5f, size, size, SAMPLE_EULER, 1, seed, 1, nullptr, 0.9f, 20.0f, false, "");
    return take_images(images, 1, size, size, nullptr);
}

std::vector<uint8_t> run_img2img(dn_ctx_t* ctx, const std::vector<uint8_t>& input) {
    dn_image_t init    = {64, 64, 3, const_cast<uint8_t*>(input.data())};
    dn_image_t* images = img2img(ctx, init, kPrompt, "", -1, 1.0f, 3.5f, 64, 64, SAMPLE_EULER, 2, 0.5f, 7, 1, nullptr,
                                 0.9f, 20.0f, false, "");
    return take_images(images, 1, 64, 64, nullptr);
}

ggml_tensor* random_tensor(ggml_context* work, int64_t w, int64_t h, int64_t c, uint64_t seed, float lo, float hi) {
    ggml_tensor* t       = ggml_new_tensor_4d(work, GGML_TYPE_F32, w, h, c, 1);
    std::vector<float> v = random_values((size_t)ggml_nelements(t), seed, lo, hi);
    memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

std::vector<float> values_of(const ggml_tensor* t) {
    const float* d = (const float*)t->data;
    return std::vector<float>(d, d + ggml_nelements(t));
}

bool vae_ran(const LogCapture& log) {
    return log.has(DN_LEVEL_DEBUG, "vae compute buffer size") || log.has(DN_LEVEL_DEBUG, "vae params backend");
}

}  // namespace

// txt2img at 64x64 and 512x512 and img2img decode and encode through the
// tiny autoencoder; the VAE is never built or run, and the latents reach it
// without scale factor or range mapping.
TEST(TaesdContext, GeneratesAndEncodesThroughTheTinyAutoencoder) {
#ifdef DN_TEST_SANITIZED
    GTEST_SKIP() << "full-size generation: plain build only";
#endif
    const std::string taesd = taesd_file();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(taesd_context(pipeline_fixture::sd1_checkpoint(), taesd));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    DenoroGGML* dn = ctx->dn;
    EXPECT_TRUE(dn->use_taesd);
    ASSERT_NE(dn->taesd_first_stage, nullptr);
    EXPECT_EQ(dn->first_stage_model, nullptr);
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading taesd from '" + taesd + "', decode_only = false"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "taesd model loaded"));
    // The checkpoint's own VAE tensors are passed over without a line.
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "unknown tensor 'first_stage_model."));
    char vae_part[64];
    snprintf(vae_part, sizeof(vae_part), "vae %.2fMB(RAM)",
             dn->taesd_first_stage->get_params_buffer_size() / 1024.0 / 1024.0);
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, vae_part)) << vae_part;
    EXPECT_FALSE(vae_ran(log));

    for (int size : {64, 512}) {
        log.lines.clear();
        std::vector<uint8_t> img = run_txt2img(ctx.get(), size, 42);
        ASSERT_FALSE(img.empty()) << size << ": " << log.errors();
        EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "taesd compute buffer size")) << size;
        EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "computing vae [mode: DECODE] graph completed")) << size;
        EXPECT_FALSE(vae_ran(log)) << size;
        EXPECT_GT(distinct_bytes(img), 16u) << size << " gave a flat image";
    }

    log.lines.clear();
    const std::vector<uint8_t> input = gradient_image(64, 64);
    std::vector<uint8_t> a           = run_img2img(ctx.get(), input);
    ASSERT_FALSE(a.empty()) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "computing vae [mode: ENCODE] graph completed"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "encode_first_stage completed"));
    EXPECT_FALSE(vae_ran(log));
    EXPECT_NE(run_img2img(ctx.get(), gradient_image(64, 64, true)), a) << "the input image must steer the result";
    EXPECT_EQ(run_img2img(ctx.get(), input), a);

    // Through compute_first_stage the values reach the network unchanged: the
    // decoded image is the network's output clamped, the encoded latent the
    // network's output as it is; neither input is changed.
    ggml_context* work   = dn_new_work_context(64u << 20);
    ggml_tensor* latent  = random_tensor(work, 8, 8, 4, 3, -2.0f, 2.0f);
    const auto latent_in = values_of(latent);
    ggml_tensor* raw     = nullptr;
    ASSERT_TRUE(dn->taesd_first_stage->compute(kThreads, latent, true, &raw, work));
    ggml_tensor* img = dn->compute_first_stage(work, latent, true);
    ASSERT_NE(img, nullptr) << log.errors();
    EXPECT_EQ(values_of(latent), latent_in);
    size_t outside = 0;
    for (int64_t i = 0; i < ggml_nelements(img); i++) {
        const float r = ((const float*)raw->data)[i];
        outside += r < 0.0f || r > 1.0f;
        ASSERT_EQ(((const float*)img->data)[i], std::fmin(1.0f, std::fmax(0.0f, r))) << i;
    }
    EXPECT_GT(outside, 0u) << "the fixture should reach outside 0..1";
    EXPECT_LT(outside, (size_t)ggml_nelements(img));

    ggml_tensor* image    = random_tensor(work, 64, 64, 3, 4, 0.0f, 1.0f);
    const auto image_in   = values_of(image);
    ggml_tensor* raw_lat  = nullptr;
    ASSERT_TRUE(dn->taesd_first_stage->compute(kThreads, image, false, &raw_lat, work));
    ggml_tensor* lat = dn->compute_first_stage(work, image, false);
    ASSERT_NE(lat, nullptr);
    EXPECT_EQ(lat->ne[0], 8);
    EXPECT_EQ(lat->ne[2], 4);
    EXPECT_EQ(values_of(lat), values_of(raw_lat));
    EXPECT_EQ(values_of(image), image_in);
    // Each call leaves the runner without a compute buffer.
    EXPECT_EQ(dn->taesd_first_stage->compute_allocr, nullptr);
    dn_free_work_context(work);
}

// A context made for one generation keeps the tiny autoencoder's weights
// (the VAE's release does not apply); a decode-only one refuses img2img.
TEST(TaesdContext, DecodeOnlyAndSingleGenerationContexts) {
#ifdef DN_TEST_SANITIZED
    GTEST_SKIP() << "full-size generation: plain build only";
#endif
    const std::string taesd = taesd_file();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(taesd_context(pipeline_fixture::sd1_checkpoint(), taesd, /*free_params=*/true,
                                 /*decode_only=*/true));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "decode_only = true"));
    std::map<std::string, ggml_tensor*> params;
    ctx->dn->taesd_first_stage->get_param_tensors(params);
    EXPECT_EQ(params.size(), 67u);

    const std::vector<uint8_t> input = gradient_image(64, 64);
    dn_clear_last_error();
    EXPECT_TRUE(run_img2img(ctx.get(), input).empty());
    EXPECT_NE(std::string(dn_last_error()).find("decode-only"), std::string::npos) << dn_last_error();

    EXPECT_FALSE(run_txt2img(ctx.get(), 64, 1).empty()) << log.errors();
    EXPECT_NE(ctx->dn->taesd_first_stage->params_buffer, nullptr);
    EXPECT_GT(ctx->dn->taesd_first_stage->get_params_buffer_size(), 0u);
}

// Whole and tiled decoding of a latent larger than a tile (64 latent pixels)
// through the published network: close everywhere, with no row or column of
// the image standing out along the tile seams.
TEST(TaesdContext, TiledDecodingAgreesWithWholeDecoding) {
    DenoroGGML dn(kThreads, true, false, "", DN_RNG_STD);
    dn.backend           = ggml_backend_cpu_init();
    dn.use_taesd         = true;
    dn.taesd_first_stage = std::make_shared<TinyAutoEncoder>(dn.backend, GGML_TYPE_F16, true);
    LogCapture log;
    ASSERT_TRUE(dn.taesd_first_stage->load_from_file(taesd_file())) << log.errors();

    ggml_context* work = dn_new_work_context(160u << 20);
    const int64_t W = 80, H = 72;
    ggml_tensor* latent = random_tensor(work, W, H, 4, 9, -2.5f, 2.5f);
    ggml_tensor* copy   = ggml_dup_tensor(work, latent);
    memcpy(copy->data, latent->data, ggml_nbytes(latent));

    ggml_tensor* whole = dn.compute_first_stage(work, latent, true);
    ASSERT_NE(whole, nullptr) << log.errors();
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "tiles"));
    dn.vae_tiling      = true;
    ggml_tensor* tiled = dn.compute_first_stage(work, copy, true);
    ASSERT_NE(tiled, nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "tiles"));
    ASSERT_EQ(tiled->ne[0], W * 8);
    ASSERT_EQ(tiled->ne[1], H * 8);

    const float* t = (const float*)tiled->data;
    const float* w = (const float*)whole->data;
    const int64_t OW = W * 8, OH = H * 8;
    std::vector<double> row_diff((size_t)OH, 0.0), col_diff((size_t)OW, 0.0);
    double total  = 0;
    size_t inside = 0;  // values the clamping leaves alone: the image is not saturated
    for (int64_t c = 0; c < 3; c++) {
        for (int64_t y = 0; y < OH; y++) {
            for (int64_t x = 0; x < OW; x++) {
                const size_t i = (size_t)((c * OH + y) * OW + x);
                ASSERT_TRUE(t[i] >= 0.0f && t[i] <= 1.0f) << i;
                const double d = std::fabs((double)t[i] - (double)w[i]);
                inside += w[i] > 0.0f && w[i] < 1.0f;
                row_diff[(size_t)y] += d / (double)(3 * OW);
                col_diff[(size_t)x] += d / (double)(3 * OH);
                total += d;
            }
        }
    }
    const double mean = total / (double)(3 * OW * OH);
    EXPECT_GT(inside, (size_t)(OW * OH / 2));
    EXPECT_LT(mean, 2e-3) << "tiled and whole decoding differ";
    double worst_row = 0, worst_col = 0;
    for (double d : row_diff) worst_row = std::fmax(worst_row, d);
    for (double d : col_diff) worst_col = std::fmax(worst_col, d);
    EXPECT_LT(worst_row, 5e-3) << "a band of rows differs";
    EXPECT_LT(worst_col, 5e-3) << "a band of columns differs";
    EXPECT_GT(mean, 0.0) << "the tiles should see less context than the whole image";
    dn_free_work_context(work);
}

// Model sets whose latents the tiny autoencoder cannot take are refused at
// creation, before their networks are built.
TEST(TaesdContext, RefusedModelSets) {
    const std::string taesd = taesd_file();
    dn_test::TempDir dir("dn-taesd");
    struct Case {
        const char* family;
        const char* tensor;  // the one tensor that gives the family away
    };
    const Case cases[] = {
        {"SVD", "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor"},
        {"SD3 2B", "model.diffusion_model.joint_blocks.23.x_block.attn.qkv.bias"},
        {"SD3.5 8B", "model.diffusion_model.joint_blocks.37.x_block.attn.ln_q.weight"},
        {"Flux Dev", "model.diffusion_model.guidance_in.in_layer.weight"},
        {"Flux Schnell", "model.diffusion_model.double_blocks.0.img_attn.norm.key_norm.scale"},
    };
    for (const Case& c : cases) {
        const std::string model = dir.file(std::string(c.family) + ".gguf");
        ASSERT_TRUE(dn_test::write_gguf(model, {{c.tensor, GGML_TYPE_F32, {4}, {1, 2, 3, 4}, {}}}));
        LogCapture log;
        dn_clear_last_error();
        dn_ctx_t* ctx = taesd_context(model, taesd);
        EXPECT_EQ(ctx, nullptr) << c.family;
        free_dn_ctx(ctx);
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, std::string("Version: ") + c.family + " ")) << c.family;
        EXPECT_NE(std::string(dn_last_error())
                      .find(std::string("cannot stand in for the VAE of ") + c.family + " models"),
                  std::string::npos)
            << c.family << ": " << dn_last_error();
        EXPECT_FALSE(log.has(DN_LEVEL_INFO, "loading taesd")) << c.family;
    }
}

// A TAESD file that does not fit the published layout fails the creation
// with the loader's line naming the tensor.
TEST(TaesdContext, FileOfAnotherLayoutFailsCreation) {
#ifdef DN_TEST_SANITIZED
    GTEST_SKIP() << "full-size model set: plain build only";
#endif
    dn_test::TempDir dir("dn-taesd");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    std::map<std::string, ggml_tensor*> params;
    TinyAutoEncoder tae(cpu, GGML_TYPE_F16, false);
    tae.get_param_tensors(params);
    params.erase("encoder.layers.14.bias");
    const std::string file = dir.file("taesd_no_bias.safetensors");
    ASSERT_TRUE(dn_test::write_random_safetensors(file, params, 2));
    ggml_backend_free(cpu);

    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    dn_clear_last_error();
    dn_ctx_t* ctx = taesd_context(pipeline_fixture::sd1_checkpoint(), file);
    EXPECT_EQ(ctx, nullptr);
    free_dn_ctx(ctx);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "tensor 'encoder.layers.14.bias' not in model file")) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "load tae tensors from model loader failed"));
}

// The tiny autoencoder is counted with the rest of the set, before it or
// anything else is allocated, and the count is what the loaded set takes.
TEST(TaesdContext, CountedInTheModelSetsMemory) {
    memory_check_test::SetFiles f;
    f.name = "SD 1.x + TAESD", f.model = pipeline_fixture::sd1_checkpoint(), f.taesd = taesd_file();
    pipeline_fixture::HeavyLock heavy;
    const size_t figure = memory_check_test::counted_bytes(f, (ggml_type)DN_TYPE_COUNT);
    memory_check_test::SetFiles without_taesd = f;
    without_taesd.taesd.clear();
    // It stands in for the larger VAE; loading at exactly the count shows it is in it.
    EXPECT_GT(memory_check_test::counted_bytes(without_taesd, (ggml_type)DN_TYPE_COUNT), figure);
    memory_check_test::expect_refused_just_below(f, (ggml_type)DN_TYPE_COUNT, figure, false);
    memory_check_test::expect_loads_at(f, (ggml_type)DN_TYPE_COUNT, figure);
}
