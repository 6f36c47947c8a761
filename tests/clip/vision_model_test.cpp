/*
 * Checks the CLIP image embedder against a reference written mostly as plain loops. The reference
 * takes the same random weights and planar pixels through patch embedding, norms and layers, then
 * projects the class token; the test compares this with the output of compute, one image at a
 * time. Published shapes are read from tensor descriptions and module fields without allocating
 * weights. A last test checks that unsuitable images are refused with a message.
 */
#include "clip/vision_model.h"

#include "clip_reference.h"
#include "graph/backend.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using clipref::Mat;

namespace {

// Has to be declared ahead of the embedder that uses it, so that the backend is freed after the
// embedder is destroyed.
struct Backend {
    ggml_backend_t b = dn_init_backend(false);
    ~Backend() { ggml_backend_free(b); }
};

// Image and patch size keep their defaults, so even this small model takes full 224 x 224 crops.
CLIPVisionParams small_vision() {
    CLIPVisionParams p;
    p.hidden_size       = 32;
    p.intermediate_size = 40;
    p.n_head            = 2;
    p.num_hidden_layers = 2;
    p.projection_dim    = 1024;  // the SVD embedding width
    return p;
}

// The log callback is a plain function and cannot capture a local, so the messages go to a global
// that has to be cleared before use.
std::vector<std::string> g_log;
void capture(dn_log_level_t level, const char* text, void*) {
    if (level == DN_LEVEL_ERROR) {
        g_log.push_back(text);
    }
}

// Reference embedding of image `b` of planar pixels [224, 224, 3, N].
std::vector<float> reference_embedding(const clipref::Params& P, const CLIPVisionParams& vp, const std::vector<float>& px,
                                       int b) {
    // G is the number of patches along a side. With S = 224 and K = 14 it is 16, which makes 16 *
    // 16 + 1 = 257 rows in x.
    const int S = vp.image_size, K = vp.patch_size, G = S / K, C = vp.hidden_size;
    const std::string pre = "vision_model.";
    const auto& kw        = P.at(pre + "embeddings.patch_embedding.weight");  // [K, K, 3, C]
    const auto& cls       = P.at(pre + "embeddings.class_embedding");
    const auto& pos       = P.at(pre + "embeddings.position_embedding.weight");
    Mat x(G * G + 1, C);
    for (int c = 0; c < C; c++) {
        x.at(0, c) = cls[(size_t)c] + pos[(size_t)c];
    }
    for (int gy = 0; gy < G; gy++) {
        for (int gx = 0; gx < G; gx++) {
            for (int c = 0; c < C; c++) {
                // Patches do not overlap, so one output value is a dot product of K * K * 3 pixels
                // with the kernel of channel c. No bias is added.
                double s = 0;
                for (int ch = 0; ch < 3; ch++) {
                    for (int ky = 0; ky < K; ky++) {
                        for (int kx = 0; kx < K; kx++) {
                            // The patch convolution reads its input in half precision.
                            float v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(
                                px[(size_t)(((b * 3 + ch) * S + gy * K + ky) * S + gx * K + kx)]));
                            s += (double)v * kw[(size_t)(((c * 3 + ch) * K + ky) * K + kx)];
                        }
                    }
                }
                // Row 0 is the class token, so patches start at 1 and run row by row: with G = 16,
                // gy = 1 and gx = 2 give row 19.
                int t      = 1 + gy * G + gx;
                x.at(t, c) = (float)s + pos[(size_t)(t * C + c)];
            }
        }
    }
    x = clipref::layer_norm(x, P.at(pre + "pre_layernorm.weight"), P.at(pre + "pre_layernorm.bias"));
    for (int l = 0; l < vp.num_hidden_layers; l++) {
        x = clipref::clip_layer(x, P, pre + "encoder.layers." + std::to_string(l) + ".", vp.n_head,
                                vp.hidden_size == 1024 || vp.hidden_size == 1280, false);
    }
    x = clipref::layer_norm(x, P.at(pre + "post_layernorm.weight"), P.at(pre + "post_layernorm.bias"));
    // visual_projection, stored [out, in] (transposed at use): element (o, i) at i * out + o
    const auto& w = P.at("visual_projection.weight");
    std::vector<float> out((size_t)vp.projection_dim);
    // The embedding is read from row 0 alone; the patches reach it through attention in the
    // layers.
    for (int o = 0; o < vp.projection_dim; o++) {
        double s = 0;
        for (int i = 0; i < C; i++) {
            s += (double)x.at(0, i) * w[(size_t)(i * vp.projection_dim + o)];
        }
        out[(size_t)o] = (float)s;
    }
    return out;
}

}  // namespace

TEST(CLIPVision, PublishedShapesAndNames) {
    Backend be;
    g_log.clear();
    dn_set_log_callback(capture, nullptr);
    // Cleared before construction, so the empty string checked below speaks for the constructor
    // and not for an earlier test.
    dn_clear_last_error();
    FrozenCLIPVisionEmbedder e(be.b, GGML_TYPE_F16);  // ViT-H/14, no data allocated
    // Removed before the first ASSERT, which can return early and would leave the callback
    // installed for later tests.
    dn_set_log_callback(nullptr, nullptr);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find("- transpose_weight"), std::string::npos);
    EXPECT_STREQ(dn_last_error(), "");  // a notice, not a failure
    EXPECT_EQ(e.get_desc(), "clip_vision");

    std::map<std::string, ggml_tensor*> t;
    e.get_param_tensors(t);
    // Beside the 16 tensors of a layer there are 3 embedding tensors, the weight and bias of the
    // two outer norms, and the projection, 520 in total.
    EXPECT_EQ(t.size(), 32u * 16 + 3 + 4 + 1);
    const std::string p = "cond_stage_model.transformer.";
    auto ne             = [&](const std::string& n) {
        auto it = t.find(p + n);
        if (it == t.end()) {
            return std::vector<int64_t>{};
        }
        return std::vector<int64_t>(it->second->ne, it->second->ne + 4);
    };
    EXPECT_EQ(ne("vision_model.embeddings.patch_embedding.weight"), (std::vector<int64_t>{14, 14, 3, 1280}));
    EXPECT_EQ(t[p + "vision_model.embeddings.patch_embedding.weight"]->type, GGML_TYPE_F16);
    EXPECT_EQ(ne("vision_model.embeddings.class_embedding"), (std::vector<int64_t>{1280, 1, 1, 1}));
    EXPECT_EQ(ne("vision_model.embeddings.position_embedding.weight"), (std::vector<int64_t>{1280, 257, 1, 1}));
    EXPECT_EQ(ne("vision_model.pre_layernorm.weight"), (std::vector<int64_t>{1280, 1, 1, 1}));
    EXPECT_EQ(ne("vision_model.post_layernorm.bias"), (std::vector<int64_t>{1280, 1, 1, 1}));
    EXPECT_EQ(ne("vision_model.encoder.layers.31.mlp.fc1.weight"), (std::vector<int64_t>{1280, 5120, 1, 1}));
    // Stored as {output, input}, the reverse of fc1 above, where 1280 is the input and 5120 the
    // output.
    EXPECT_EQ(ne("visual_projection.weight"), (std::vector<int64_t>{1024, 1280, 1, 1}));

    // The other two published shapes.
    struct Case {
        CLIPVersion v;
        int32_t hidden, mlp, layers, proj;
        bool gelu;
    } cases[] = {{CLIP_VERSION_VIT_H_14, 1280, 5120, 32, 1024, true},
                 {CLIP_VERSION_VIT_L_14, 1024, 4096, 24, 768, false},  // quick GELU although 1024 wide
                 {CLIP_VERSION_VIT_BIGG_14, 1664, 8192, 48, 768, false}};
    for (const auto& c : cases) {
        // No backend is needed, since these checks read fields of the module tree and no tensors.
        CLIPVisionModelProjection m(c.v, false);
        EXPECT_EQ(m.hidden_size, c.hidden);
        EXPECT_EQ(m.projection_dim, c.proj);
        EXPECT_EQ(m.image_size, 224);
        auto vm = m.child<CLIPVisionModel>("vision_model");
        EXPECT_EQ(vm->num_positions, 257);
        EXPECT_EQ(vm->intermediate_size, c.mlp);
        EXPECT_EQ(vm->num_hidden_layers, c.layers);
        EXPECT_EQ(vm->n_head, 16);
        auto mlp = vm->child<CLIPEncoder>("encoder")->child<CLIPLayer>("layers.0")->child<CLIPMLP>("mlp");
        EXPECT_EQ(mlp->use_gelu, c.gelu);
    }
}

// A 224 x 224 crop and a batch of two give embeddings of the projection
// width that match the reference computation.
TEST(CLIPVision, EmbeddingMatchesReference) {
    Backend be;
    CLIPVisionParams vp = small_vision();
    FrozenCLIPVisionEmbedder e(be.b, GGML_TYPE_F32, vp);
    ASSERT_TRUE(e.alloc_params_buffer());
    std::map<std::string, ggml_tensor*> t;
    e.get_param_tensors(t, "");
    clipref::Params P = clipref::fill_random(t, 11, 0.05f);

    ggml_init_params ip = {64u * 1024 * 1024, nullptr, false};
    ggml_context* ctx   = ggml_init(ip);
    ggml_tensor* img    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 224, 224, 3, 2);
    std::vector<float> px((size_t)ggml_nelements(img));
    for (size_t i = 0; i < px.size(); i++) {
        // The second image starts at the midpoint and has 0.3 added, so the two images differ and
        // a mix-up within the batch would fail the comparison.
        px[i] = std::sin((float)i * 0.013f) * 1.5f + (i >= px.size() / 2 ? 0.3f : 0.0f);
    }
    memcpy(img->data, px.data(), px.size() * sizeof(float));

    ggml_tensor* out = nullptr;
    ASSERT_TRUE(e.compute(2, img, &out, ctx));
    ASSERT_EQ(out->ne[0], 1024);
    ASSERT_EQ(out->ne[1], 2);
    std::vector<float> got = clipref::values(out);
    for (int b = 0; b < 2; b++) {
        std::vector<float> ref = reference_embedding(P, vp, px, b);
        // Embeddings lie one after the other, so image 1 takes values 1024 to 2047.
        std::vector<float> one(got.begin() + b * 1024, got.begin() + (b + 1) * 1024);
        EXPECT_LT(clipref::max_rel_diff(one, ref), 1e-2) << "image " << b;
    }

    // One image: the documented [1024, 1].
    ggml_tensor* single = ggml_view_4d(ctx, img, 224, 224, 3, 1, img->nb[1], img->nb[2], img->nb[3], 0);
    out                 = nullptr;
    // The view shares the pixels of the first image in img, so ctx has to stay alive through this
    // call.
    ASSERT_TRUE(e.compute(2, single, &out, ctx));
    EXPECT_EQ(ggml_nelements(out), 1024);
    ggml_free(ctx);
}

TEST(CLIPVision, WrongImageShapesAreRefused) {
    Backend be;
    FrozenCLIPVisionEmbedder e(be.b, GGML_TYPE_F32, small_vision());
    // Weights are allocated first, so that missing storage cannot be the cause of a refusal below.
    ASSERT_TRUE(e.alloc_params_buffer());
    ggml_init_params ip = {8u * 1024 * 1024, nullptr, false};
    ggml_context* ctx   = ggml_init(ip);
    // One property is wrong at a time: size, channel count, element type, and finally no tensor at
    // all.
    ggml_tensor* bad[]  = {
        ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 256, 256, 3, 1),
        ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 224, 224, 4, 1),
        ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 224, 224, 3, 1),
        nullptr,
    };
    for (ggml_tensor* img : bad) {
        ggml_tensor* out = nullptr;
        // Cleared for each case, so a message left by the previous one cannot satisfy the check
        // below.
        dn_clear_last_error();
        EXPECT_FALSE(e.compute(1, img, &out, ctx));
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(std::string(dn_last_error()).find("224 x 224 x 3"), std::string::npos);
    }
    ggml_free(ctx);
}
