// Latent decoding and encoding through a context's autoencoder (a reduced
// VAE of the published layout): scaling and range mapping around the
// network, tiled decoding of large latents, and the sampling of latents from
// the encoder's moments.
#include "pipeline/denoro_context.h"
#include "pipeline/generation_util.h"
#include "pipeline/model_family.h"
#include "pipeline_test_util.h"

#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace pipeline_test;

namespace {

struct SmallVaeContext {
    std::unique_ptr<DenoroGGML> dn;
    ggml_context* work = nullptr;

    SmallVaeContext() {
        dn          = std::make_unique<DenoroGGML>(2, false, false, "", DN_RNG_STD);
        dn->backend = ggml_backend_cpu_init();
        AutoencodingEngineConfig cfg;
        cfg.decode_only    = false;
        cfg.ch             = 32;
        cfg.ch_mult        = {1, 1, 1, 1};
        cfg.num_res_blocks = 1;
        dn->first_stage_model = std::make_shared<AutoEncoderKL>(dn->backend, GGML_TYPE_F32, cfg);
        EXPECT_TRUE(dn->first_stage_model->alloc_params_buffer());
        std::map<std::string, ggml_tensor*> params;
        dn->first_stage_model->get_param_tensors(params, "first_stage_model");
        fill_random_params(params, 17);
        work = dn_new_work_context(64u << 20);
    }
    ~SmallVaeContext() { dn_free_work_context(work); }

    ggml_tensor* random_tensor(int64_t w, int64_t h, int64_t c, uint64_t seed, float lo, float hi) {
        ggml_tensor* t = ggml_new_tensor_4d(work, GGML_TYPE_F32, w, h, c, 1);
        std::vector<float> v = ::random_values((size_t)ggml_nelements(t), seed, lo, hi);
        memcpy(t->data, v.data(), v.size() * sizeof(float));
        return t;
    }
};

std::vector<float> values_of(const ggml_tensor* t) {
    const float* d = (const float*)t->data;
    return std::vector<float>(d, d + ggml_nelements(t));
}

}  // namespace

TEST(FirstStage, DecodeScalesMapsAndClamps) {
    SmallVaeContext c;
    ggml_tensor* latent = c.random_tensor(8, 8, 4, 3, -1.0f, 1.0f);
    const std::vector<float> before = values_of(latent);

    // The network alone on latent / scale_factor.
    ggml_tensor* scaled = ggml_dup_tensor(c.work, latent);
    for (int64_t i = 0; i < ggml_nelements(latent); i++) {
        ((float*)scaled->data)[i] = before[(size_t)i] * (1.0f / c.dn->scale_factor);
    }
    ggml_tensor* raw = nullptr;
    ASSERT_TRUE(c.dn->first_stage_model->compute(2, scaled, true, &raw, c.work));

    ggml_tensor* img = c.dn->compute_first_stage(c.work, latent, true);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->ne[0], 64);
    ASSERT_EQ(img->ne[1], 64);
    ASSERT_EQ(img->ne[2], 3);
    size_t clamped = 0;
    for (int64_t i = 0; i < ggml_nelements(img); i++) {
        float want = (((const float*)raw->data)[i] + 1.0f) * 0.5f;
        clamped += want < 0.0f || want > 1.0f;
        want = std::fmin(1.0f, std::fmax(0.0f, want));
        ASSERT_NEAR(((const float*)img->data)[i], want, 1e-5f) << i;
    }
    EXPECT_GT(clamped, 0u) << "the fixture should reach outside 0..1";
    // The input latent was scaled in place.
    EXPECT_NEAR(((const float*)latent->data)[5], before[5] / c.dn->scale_factor, 1e-5f);
}

TEST(FirstStage, TiledDecodingOfLargeLatents) {
    SmallVaeContext c;
    LogCapture log;
    // 40 x 40 latent: overlapping tiles of 32.
    ggml_tensor* latent = c.random_tensor(40, 40, 4, 5, -0.5f, 0.5f);
    ggml_tensor* copy   = ggml_dup_tensor(c.work, latent);
    memcpy(copy->data, latent->data, ggml_nbytes(latent));

    ggml_tensor* whole = c.dn->compute_first_stage(c.work, latent, true);
    ASSERT_NE(whole, nullptr);
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "processing"));
    c.dn->vae_tiling = true;
    ggml_tensor* tiled = c.dn->compute_first_stage(c.work, copy, true);
    ASSERT_NE(tiled, nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "tiles"));
    ASSERT_EQ(tiled->ne[0], 320);
    ASSERT_EQ(tiled->ne[1], 320);

    // The blend of the tiles is close to the whole decode (the tiles see less
    // context near their edges), and in range.
    double diff = 0;
    for (int64_t i = 0; i < ggml_nelements(tiled); i++) {
        float v = ((const float*)tiled->data)[i];
        ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << i;
        diff += std::fabs(v - ((const float*)whole->data)[i]);
    }
    EXPECT_LT(diff / (double)ggml_nelements(tiled), 0.05);

    // A latent smaller than a tile is decoded whole even with tiling on.
    log.lines.clear();
    ggml_tensor* small = c.random_tensor(8, 8, 4, 6, -0.5f, 0.5f);
    EXPECT_NE(c.dn->compute_first_stage(c.work, small, true), nullptr);
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "processing"));
}

TEST(FirstStage, EncodeMapsTheImageAndGivesMoments) {
    SmallVaeContext c;
    ggml_tensor* image = c.random_tensor(64, 64, 3, 7, 0.0f, 1.0f);
    const float v0     = ((const float*)image->data)[0];
    ggml_tensor* m     = c.dn->compute_first_stage(c.work, image, false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ne[0], 8);
    EXPECT_EQ(m->ne[1], 8);
    EXPECT_EQ(m->ne[2], 8);
    EXPECT_FLOAT_EQ(((const float*)image->data)[0], v0 + v0 - 1.0f);

    // Without an encoder the request is refused.
    AutoencodingEngineConfig cfg = c.dn->first_stage_model->ae.config();
    cfg.decode_only              = true;
    c.dn->first_stage_model      = std::make_shared<AutoEncoderKL>(c.dn->backend, GGML_TYPE_F32, cfg);
    dn_clear_last_error();
    EXPECT_EQ(c.dn->compute_first_stage(c.work, image, false), nullptr);
    EXPECT_NE(std::string(dn_last_error()).find("decode-only"), std::string::npos) << dn_last_error();
}

TEST(FirstStage, LatentSampledFromMomentsWithClampedLogVariance) {
    ggml_context* work    = dn_new_work_context(1u << 20);
    ggml_tensor* moments  = ggml_new_tensor_4d(work, GGML_TYPE_F32, 2, 1, 4, 1);
    ggml_tensor* noise    = ggml_new_tensor_4d(work, GGML_TYPE_F32, 2, 1, 2, 1);
    ggml_tensor* latent   = ggml_new_tensor_4d(work, GGML_TYPE_F32, 2, 1, 2, 1);
    // Channels 0, 1: means; channels 2, 3: log-variances.
    const float m[8]      = {0.5f, -1.0f, 2.0f, 0.0f, 25.0f, -40.0f, 1.0f, NAN};
    const float n[4]      = {1.0f, 2.0f, -1.0f, 0.5f};
    memcpy(moments->data, m, sizeof(m));
    memcpy(noise->data, n, sizeof(n));
    sample_moments(moments, noise, latent, 0.5f);
    const float* out = (const float*)latent->data;
    EXPECT_FLOAT_EQ(out[0], (0.5f + std::exp(10.0f) * 1.0f) * 0.5f);    // 25 counts as 20
    EXPECT_FLOAT_EQ(out[1], (-1.0f + std::exp(-15.0f) * 2.0f) * 0.5f);  // -40 counts as -30
    EXPECT_FLOAT_EQ(out[2], (2.0f + std::exp(0.5f) * -1.0f) * 0.5f);
    EXPECT_FLOAT_EQ(out[3], (0.0f + std::exp(-15.0f) * 0.5f) * 0.5f);   // NaN is not above -30
    dn_free_work_context(work);
}

TEST(FirstStage, SixteenChannelLatentShift) {
    // The 16-channel autoencoders: decode z / scale + shift, encode (x - shift) * scale, so a
    // latent encoded and sampled without noise decodes to the network's own latent again.
    for (DNVersion v : {MODEL_SD3_2B, MODEL_SD35_8B}) {
        SmallVaeContext c;
        c.dn->version = v;
        const LatentFormat f = dn_latent_format(v);
        EXPECT_EQ(f.channels, 16);
        EXPECT_FLOAT_EQ(f.scale_factor, 1.5305f);
        EXPECT_FLOAT_EQ(f.shift_factor, 0.0609f);
        c.dn->scale_factor = f.scale_factor;
        c.dn->shift_factor = f.shift_factor;
        ggml_tensor* latent = c.random_tensor(8, 8, 4, 3, -1.0f, 1.0f);
        const std::vector<float> before = values_of(latent);
        ASSERT_NE(c.dn->compute_first_stage(c.work, latent, true), nullptr);
        for (size_t i = 0; i < before.size(); i++) {
            ASSERT_NEAR(((const float*)latent->data)[i], before[i] / f.scale_factor + f.shift_factor, 1e-6f) << i;
        }
        // Encoding side: means m with zero variance give (m - shift) * scale.
        ggml_context* work   = dn_new_work_context(1u << 20);
        ggml_tensor* moments = ggml_new_tensor_4d(work, GGML_TYPE_F32, 2, 1, 2, 1);
        ggml_tensor* noise   = ggml_new_tensor_4d(work, GGML_TYPE_F32, 2, 1, 1, 1);
        ggml_tensor* out     = ggml_new_tensor_4d(work, GGML_TYPE_F32, 2, 1, 1, 1);
        const float m[4]     = {0.3f, -0.7f, -30.0f, -30.0f};
        const float n[2]     = {0.0f, 0.0f};
        memcpy(moments->data, m, sizeof(m));
        memcpy(noise->data, n, sizeof(n));
        sample_moments(moments, noise, out, f.scale_factor, f.shift_factor);
        EXPECT_FLOAT_EQ(((const float*)out->data)[0], (0.3f - 0.0609f) * 1.5305f);
        EXPECT_FLOAT_EQ(((const float*)out->data)[1], (-0.7f - 0.0609f) * 1.5305f);
        dn_free_work_context(work);
    }
    // The UNet families have no shift.
    for (DNVersion v : {MODEL_SD1X, MODEL_SD2X, MODEL_SDXL, MODEL_SVD}) {
        EXPECT_EQ(dn_latent_format(v).shift_factor, 0.0f);
        EXPECT_EQ(dn_latent_format(v).channels, 4);
    }
}
