// The table of model families: one record per version, in version order, and
// the request defaults and add-ons the rest of the pipeline reads from it.
#include "pipeline/model_family.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(ModelFamily, OneRecordPerVersionWithItsRules) {
    struct Row {
        DNVersion v;
        int channels;
        float cfg, guidance;
        bool transformer, video, control_net, taesd, photomaker;
        FamilyPrediction prediction;
    } rows[] = {
        {MODEL_SD1X, 4, 7.0f, 0.0f, false, false, true, true, false, FamilyPrediction::EPS},
        {MODEL_SD2X, 4, 7.0f, 0.0f, false, false, true, true, false, FamilyPrediction::EPS_OR_V},
        {MODEL_SDXL, 4, 7.0f, 0.0f, false, false, true, true, true, FamilyPrediction::EPS},
        {MODEL_SVD, 4, 7.0f, 0.0f, false, true, false, false, false, FamilyPrediction::V},
        {MODEL_SD3_2B, 16, 7.0f, 0.0f, true, false, false, false, false, FamilyPrediction::FLOW},
        {MODEL_FLUX_DEV, 16, 1.0f, 3.5f, true, false, false, false, false, FamilyPrediction::FLUX_FLOW},
        {MODEL_FLUX_SCHNELL, 16, 1.0f, 0.0f, true, false, false, false, false, FamilyPrediction::FLUX_FLOW},
        {MODEL_SD35_8B, 16, 7.0f, 0.0f, true, false, false, false, false, FamilyPrediction::FLOW},
    };
    for (const Row& r : rows) {
        const ModelFamily& f = dn_family(r.v);
        const char* name     = model_version_to_str[r.v];
        EXPECT_EQ(f.version, r.v) << name;
        EXPECT_EQ(f.latent.channels, r.channels) << name;
        EXPECT_EQ(dn_resolve_cfg_scale(r.v, NAN), r.cfg) << name;
        EXPECT_EQ(dn_resolve_guidance(r.v, NAN), r.guidance) << name;
        EXPECT_EQ(dn_resolve_cfg_scale(r.v, 2.5f), 2.5f) << name;  // a given value is kept
        EXPECT_EQ(dn_resolve_guidance(r.v, 0.0f), 0.0f) << name;
        EXPECT_EQ(dn_is_transformer_version(r.v), r.transformer) << name;
        EXPECT_EQ(f.size_multiple, r.transformer ? 8 : 0) << name;
        EXPECT_EQ(f.video, r.video) << name;
        EXPECT_EQ(f.takes_control_net, r.control_net) << name;
        EXPECT_EQ(f.takes_taesd, r.taesd) << name;
        EXPECT_EQ(f.takes_photomaker, r.photomaker) << name;
        EXPECT_EQ(f.prediction, r.prediction) << name;
        EXPECT_NE(f.make_parts, nullptr) << name;
    }
    // SDXL alone keeps its autoencoder in F32 and zeroes an empty negative prompt.
    for (const Row& r : rows) {
        EXPECT_EQ(dn_family(r.v).f32_vae, r.v == MODEL_SDXL);
        EXPECT_EQ(dn_family(r.v).zero_empty_negative, r.v == MODEL_SDXL);
    }
    // Schnell samples on unshifted sigmas.
    EXPECT_EQ(dn_family(MODEL_FLUX_DEV).flux_shift, 1.15f);
    EXPECT_EQ(dn_family(MODEL_FLUX_SCHNELL).flux_shift, 0.0f);
    // No version, or a number out of range: the SD 1.x rules, never a read past the table.
    for (int v : {(int)MODEL_UNKNOWN, 12}) {
        EXPECT_EQ(dn_family((DNVersion)v).version, MODEL_SD1X) << v;
        EXPECT_FALSE(dn_is_transformer_version((DNVersion)v)) << v;
    }
}
