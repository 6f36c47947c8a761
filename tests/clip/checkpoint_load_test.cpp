// The encoders filled from model files in the OpenCLIP layout that SD 2.x
// and SVD checkpoints use, through the model loader and its name
// conversion, then run against the reference on the values written.
#include "clip/clip_conditioner.h"
#include "clip/vision_model.h"

#include "clip_reference.h"
#include "graph/backend.h"
#include "model/model_loader.h"
#include "support/model_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using clipref::Mat;

namespace {

// Owns the ggml backend for one test. Declare it before the encoders that use it: locals are
// destroyed in reverse order, so the backend is freed last.
struct Backend {
    ggml_backend_t b = dn_init_backend(false);
    ~Backend() { ggml_backend_free(b); }
};

// The generator is seeded anew in each call, so equal arguments give equal values. Callers pass a
// mean of 1 for LayerNorm weights, which scale their input, and 0 for most other tensors.
std::vector<float> rnd(size_t n, uint32_t seed, float stddev = 0.2f, float mean = 0.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(mean, stddev);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = nd(rng);
    }
    return v;
}

// Copies the half-open range [from, from + count); the caller must keep from + count within
// v.size().
std::vector<float> slice(const std::vector<float>& v, size_t from, size_t count) {
    return std::vector<float>(v.begin() + (long)from, v.begin() + (long)(from + count));
}

// One OpenCLIP residual block below `oc` ("...resblocks.N."), written to
// `out` and entered in `P` under the system names below `sys`.
void open_clip_block(std::vector<dn_test::SafetensorsTensor>& out, clipref::Params& P, const std::string& oc,
                     const std::string& sys, int64_t C, int64_t M, uint32_t seed) {
    // Writes to the file list only. P is filled separately because the file holds one stacked
    // q/k/v tensor where the system has three.
    auto add = [&](const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& v) {
        out.push_back(dn_test::st_tensor(oc + name, "F32", shape, v));
    };
    // Shape {3C, C} is row-major, outermost dimension first: C rows for q, then C for k, then C
    // for v. The bias is stacked in the same order.
    std::vector<float> in_w = rnd((size_t)(3 * C * C), seed + 1), in_b = rnd((size_t)(3 * C), seed + 2);
    add("attn.in_proj_weight", {3 * C, C}, in_w);
    add("attn.in_proj_bias", {3 * C}, in_b);
    const char* qkv[] = {"q_proj", "k_proj", "v_proj"};
    for (int i = 0; i < 3; i++) {
        // With C = 32 and i = 1 (k_proj), the weight is values 1024 to 2047 of in_w and the bias
        // is values 32 to 63 of in_b.
        P[sys + "self_attn." + qkv[i] + ".weight"] = slice(in_w, (size_t)(i * C * C), (size_t)(C * C));
        P[sys + "self_attn." + qkv[i] + ".bias"]   = slice(in_b, (size_t)(i * C), (size_t)C);
    }
    // Pairs each remaining file name with its system name. Shapes are in file order, [out, in] for
    // dense weights, so c_fc is {M, C} and c_proj is {C, M}. A mean of 1 marks the LayerNorm
    // weights.
    struct Part {
        const char *oc, *sys;
        std::vector<int64_t> shape;
        float mean;
    } parts[] = {
        {"attn.out_proj.weight", "self_attn.out_proj.weight", {C, C}, 0},
        {"attn.out_proj.bias", "self_attn.out_proj.bias", {C}, 0},
        {"ln_1.weight", "layer_norm1.weight", {C}, 1},
        {"ln_1.bias", "layer_norm1.bias", {C}, 0},
        {"ln_2.weight", "layer_norm2.weight", {C}, 1},
        {"ln_2.bias", "layer_norm2.bias", {C}, 0},
        {"mlp.c_fc.weight", "mlp.fc1.weight", {M, C}, 0},
        {"mlp.c_fc.bias", "mlp.fc1.bias", {M}, 0},
        {"mlp.c_proj.weight", "mlp.fc2.weight", {C, M}, 0},
        {"mlp.c_proj.bias", "mlp.fc2.bias", {C}, 0},
    };
    // The ten parts take seeds seed + 10 to seed + 19, clear of seed + 1 and seed + 2 used for the
    // stacked attention tensors. Callers space their blocks 50 apart, so no two blocks share a
    // seed.
    uint32_t s = seed + 10;
    for (const auto& p : parts) {
        size_t n = 1;
        for (int64_t d : p.shape) {
            n *= (size_t)d;
        }
        std::vector<float> v = rnd(n, s++, 0.2f, p.mean);
        add(p.oc, p.shape, v);
        // No transpose is needed: row-major [out, in] has element (i, o) at o * in + i, which is
        // the order clipref::linear reads.
        P[sys + p.sys] = v;
    }
}

}  // namespace

TEST(CLIPCheckpoints, SD2TextEncoderFromOpenCLIPLayout) {
    // M differs from C, so fc1 and fc2 have different shapes. At width 32 clipref::text_hidden
    // uses quick_gelu, as it switches to gelu at widths 1024 and 1280 alone.
    const int64_t C = 32, M = 48, L = 2;
    CLIPTextParams tp;
    tp.hidden_size       = (int32_t)C;
    tp.intermediate_size = (int32_t)M;
    tp.n_head            = 2;
    tp.num_hidden_layers = (int32_t)L;

    std::vector<dn_test::SafetensorsTensor> tensors;
    clipref::Params P;
    const std::string oc  = "cond_stage_model.model.";
    const std::string sys = "cond_stage_model.transformer.text_model.";
    // Puts one tensor in the file and, under its system name, in P. An empty sys_name leaves it
    // out of P; the load must still succeed with that extra tensor in the file.
    auto top = [&](const std::string& oc_name, const std::string& sys_name, const std::vector<int64_t>& shape,
                   std::vector<float> v) {
        tensors.push_back(dn_test::st_tensor(oc + oc_name, "F32", shape, v));
        if (!sys_name.empty()) {
            P[sys + sys_name] = v;
        }
    };
    top("token_embedding.weight", "embeddings.token_embedding.weight", {49408, C}, rnd((size_t)(49408 * C), 1));
    top("positional_embedding", "embeddings.position_embedding.weight", {77, C}, rnd((size_t)(77 * C), 2));
    top("ln_final.weight", "final_layer_norm.weight", {C}, rnd((size_t)C, 3, 0.2f, 1.0f));
    top("ln_final.bias", "final_layer_norm.bias", {C}, rnd((size_t)C, 4));
    top("text_projection", "", {C, C}, rnd((size_t)(C * C), 5));  // SD 2.x does not use it
    for (int64_t l = 0; l < L; l++) {
        // The two blocks get base seeds 100 and 150, so their weights differ and a mix-up of layer
        // numbers would change the values.
        open_clip_block(tensors, P, oc + "transformer.resblocks." + std::to_string(l) + ".",
                        sys + "encoder.layers." + std::to_string(l) + ".", C, M, (uint32_t)(100 + 50 * l));
    }
    dn_test::TempDir dir("clip_sd2");
    const std::string path = dir.file("sd2.safetensors");
    ASSERT_TRUE(dn_test::write_safetensors(path, tensors));

    Backend be;
    FrozenCLIPEmbedderWithCustomWords cond(be.b, GGML_TYPE_F32, "", MODEL_SD2X, -1, tp, tp);
    // The order matters: allocate the parameters, collect them by system name, then load. The
    // loader fills the tensors in this map, so the file's OpenCLIP names have to be converted to
    // these keys.
    ASSERT_TRUE(cond.alloc_params_buffer());
    std::map<std::string, ggml_tensor*> params;
    cond.get_param_tensors(params);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    ASSERT_TRUE(loader.load_tensors(params, be.b));

    ggml_init_params ip = {8u * 1024 * 1024, nullptr, false};
    ggml_context* ctx   = ggml_init(ip);
    DNCondition r       = cond.get_learned_condition(ctx, 2, "a photo of a cat", -1, 768, 768);
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.cross_attention_context->ne[0], C);
    // SD 2.x: pad id 0, the penultimate layer (CLIP skip 2), then the final norm.
    std::vector<int> ids = {49406, 320, 1125, 539, 320, 2368, 49407};
    ids.resize(77, 0);
    // L - 1 = 1 layer with 2 heads runs here, so the values of block 1 play no part in the
    // reference.
    Mat ref = clipref::text_hidden(P, sys, ids, L - 1, 2, true);
    // The largest absolute difference is divided by the largest reference magnitude. A length
    // mismatch gives INFINITY and fails too, so this also checks that there are 77 * C values.
    EXPECT_LT(clipref::max_rel_diff(clipref::values(r.cross_attention_context), ref.d), 2e-3);
    ggml_free(ctx);
}

// SDXL: the first encoder in the transformers layout, the second in the
// OpenCLIP layout with its text projection used as x @ P.
TEST(CLIPCheckpoints, SDXLEncodersFromCheckpointLayout) {
    // Different widths keep the two encoders apart, and the joined context is 32 + 24 = 56 values
    // per token.
    const int64_t C1 = 32, C2 = 24, M = 40;
    std::vector<dn_test::SafetensorsTensor> tensors;
    clipref::Params P;
    const std::string sys1 = "cond_stage_model.transformer.text_model.";
    const std::string sys2 = "cond_stage_model.1.transformer.text_model.";
    // Advances by one for each put call. The 41 calls take seeds 300 to 340, below the OpenCLIP
    // blocks, which start from 500 and 550.
    uint32_t seed          = 300;
    // Draws the values itself from the shape's element count, then records the same vector under
    // the file name and the system name.
    auto put = [&](const std::string& file_name, const std::string& sys_name, const std::vector<int64_t>& shape,
                   float mean = 0.0f) {
        size_t n = 1;
        for (int64_t d : shape) {
            n *= (size_t)d;
        }
        std::vector<float> v = rnd(n, seed++, 0.2f, mean);
        tensors.push_back(dn_test::st_tensor(file_name, "F32", shape, v));
        P[sys_name] = v;
    };
    // Here the file and system names differ in their prefix alone; the rest of each name is the
    // same on both sides.
    const std::string hf = "conditioner.embedders.0.transformer.text_model.";
    put(hf + "embeddings.token_embedding.weight", sys1 + "embeddings.token_embedding.weight", {49408, C1});
    put(hf + "embeddings.position_embedding.weight", sys1 + "embeddings.position_embedding.weight", {77, C1});
    put(hf + "final_layer_norm.weight", sys1 + "final_layer_norm.weight", {C1}, 1.0f);
    put(hf + "final_layer_norm.bias", sys1 + "final_layer_norm.bias", {C1});
    for (int l = 0; l < 2; l++) {
        const std::string L = "encoder.layers." + std::to_string(l) + ".";
        // This layout stores q, k and v as separate tensors, so nothing is sliced as it is in
        // open_clip_block.
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            put(hf + L + "self_attn." + proj + ".weight", sys1 + L + "self_attn." + proj + ".weight", {C1, C1});
            put(hf + L + "self_attn." + proj + ".bias", sys1 + L + "self_attn." + proj + ".bias", {C1});
        }
        for (const char* ln : {"layer_norm1", "layer_norm2"}) {
            put(hf + L + ln + ".weight", sys1 + L + ln + ".weight", {C1}, 1.0f);
            put(hf + L + ln + ".bias", sys1 + L + ln + ".bias", {C1});
        }
        put(hf + L + "mlp.fc1.weight", sys1 + L + "mlp.fc1.weight", {M, C1});
        put(hf + L + "mlp.fc1.bias", sys1 + L + "mlp.fc1.bias", {M});
        put(hf + L + "mlp.fc2.weight", sys1 + L + "mlp.fc2.weight", {C1, M});
        put(hf + L + "mlp.fc2.bias", sys1 + L + "mlp.fc2.bias", {C1});
    }
    const std::string oc = "conditioner.embedders.1.model.";
    put(oc + "token_embedding.weight", sys2 + "embeddings.token_embedding.weight", {49408, C2});
    put(oc + "positional_embedding", sys2 + "embeddings.position_embedding.weight", {77, C2});
    put(oc + "ln_final.weight", sys2 + "final_layer_norm.weight", {C2}, 1.0f);
    put(oc + "ln_final.bias", sys2 + "final_layer_norm.bias", {C2});
    // Stored as 24 rows of 1280 values, one row per hidden unit. clipref::text_pooled reads
    // element (h, p) at h * 1280 + p, and takes the output width from the size: 30720 / 24 = 1280.
    put(oc + "text_projection", sys2 + "text_projection", {C2, 1280});
    for (int l = 0; l < 2; l++) {
        open_clip_block(tensors, P, oc + "transformer.resblocks." + std::to_string(l) + ".",
                        sys2 + "encoder.layers." + std::to_string(l) + ".", C2, M, (uint32_t)(500 + 50 * l));
    }
    dn_test::TempDir dir("clip_sdxl_ckpt");
    const std::string path = dir.file("sdxl.safetensors");
    ASSERT_TRUE(dn_test::write_safetensors(path, tensors));

    CLIPTextParams p1, p2;
    p1.hidden_size = (int32_t)C1;
    p2.hidden_size = (int32_t)C2;
    // The two encoders share everything set here and differ in width alone.
    for (CLIPTextParams* p : {&p1, &p2}) {
        p->intermediate_size = (int32_t)M;
        p->n_head            = 2;
        p->num_hidden_layers = 2;
    }
    Backend be;
    FrozenCLIPEmbedderWithCustomWords cond(be.b, GGML_TYPE_F32, "", MODEL_SDXL, -1, p1, p2);
    ASSERT_TRUE(cond.alloc_params_buffer());
    std::map<std::string, ggml_tensor*> params;
    cond.get_param_tensors(params);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    ASSERT_TRUE(loader.load_tensors(params, be.b));

    ggml_init_params ip = {8u * 1024 * 1024, nullptr, false};
    ggml_context* ctx   = ggml_init(ip);
    DNCondition r       = cond.get_learned_condition(ctx, 2, "a cat", -1, 832, 1216, 2816);
    ASSERT_FALSE(r.empty());
    std::vector<int> ids = {49406, 320, 2368, 49407};
    // The first encoder pads with the end token, so its sequence is 49407 from index 3 onwards.
    ids.resize(77, 49407);
    std::vector<int> ids2 = ids;
    // The second encoder pads with 0. Filling starts at index 4 to keep the real end token at
    // index 3, the row that is pooled below.
    std::fill(ids2.begin() + 4, ids2.end(), 0);
    // Both contexts stop after the first of two layers and skip the final norm, unlike the SD 2.x
    // case above.
    Mat h1 = clipref::text_hidden(P, sys1, ids, 1, 2, false);
    Mat h2 = clipref::text_hidden(P, sys2, ids2, 1, 2, false);
    std::vector<float> ctx_ref;
    // Joins the encoders token by token, not one whole sequence after the other. Token 1 starts at
    // value 56, with h1 in 56 to 87 and h2 in 88 to 111.
    for (int t = 0; t < 77; t++) {
        ctx_ref.insert(ctx_ref.end(), h1.d.begin() + t * C1, h1.d.begin() + (t + 1) * C1);
        ctx_ref.insert(ctx_ref.end(), h2.d.begin() + t * C2, h2.d.begin() + (t + 1) * C2);
    }
    EXPECT_LT(clipref::max_rel_diff(clipref::values(r.cross_attention_context), ctx_ref), 2e-3);
    // Pooling runs the second encoder again, this time through both layers and the final norm,
    // then projects row 3, the end token.
    std::vector<float> pooled = clipref::text_pooled(P, sys2, clipref::text_hidden(P, sys2, ids2, 2, 2, true), 3);
    std::vector<float> vec    = clipref::values(r.vector_condition);
    // The pooled text vector fills the first 1280 entries of the vector condition; the entries
    // after it are not compared.
    EXPECT_LT(clipref::max_rel_diff(std::vector<float>(vec.begin(), vec.begin() + 1280), pooled), 2e-3);
    ggml_free(ctx);
}

TEST(CLIPCheckpoints, SVDImageEncoderFromOpenCLIPLayout) {
    CLIPVisionParams vp;
    vp.hidden_size       = 32;
    vp.intermediate_size = 40;
    vp.n_head            = 2;
    vp.num_hidden_layers = 2;
    vp.projection_dim    = 1024;
    // Short names for the sizes: at 2 heads, C = 32 gives 16 values per head, and O is the length
    // of the final image embedding.
    const int64_t C = vp.hidden_size, M = vp.intermediate_size, O = vp.projection_dim;

    std::vector<dn_test::SafetensorsTensor> tensors;
    clipref::Params P;  // below "" with the vision tower's own names
    const std::string oc = "conditioner.embedders.0.open_clip.model.visual.";
    // Unlike the text version, every tensor written here also goes into P.
    auto top             = [&](const std::string& oc_name, const std::string& sys_name, const std::vector<int64_t>& shape,
                   std::vector<float> v) {
        tensors.push_back(dn_test::st_tensor(oc + oc_name, "F32", shape, v));
        P[sys_name] = v;
    };
    // The patch kernel is F16 in the network: its values are rounded the same way.
    std::vector<float> conv = rnd((size_t)(C * 3 * 14 * 14), 7, 0.05f);
    for (auto& x : conv) {
        x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    // Written as F32, but already rounded, so storing the kernel as F16 after loading loses
    // nothing and conv stays the exact reference kernel.
    top("conv1.weight", "vision_model.embeddings.patch_embedding.weight", {C, 3, 14, 14}, conv);
    top("class_embedding", "vision_model.embeddings.class_embedding", {C}, rnd((size_t)C, 8));
    // 224 / 14 = 16 patches per side, so 16 * 16 = 256 patch positions plus one for the class
    // token.
    top("positional_embedding", "vision_model.embeddings.position_embedding.weight", {257, C}, rnd((size_t)(257 * C), 9));
    top("ln_pre.weight", "vision_model.pre_layernorm.weight", {C}, rnd((size_t)C, 10, 0.2f, 1.0f));
    top("ln_pre.bias", "vision_model.pre_layernorm.bias", {C}, rnd((size_t)C, 11));
    top("ln_post.weight", "vision_model.post_layernorm.weight", {C}, rnd((size_t)C, 12, 0.2f, 1.0f));
    top("ln_post.bias", "vision_model.post_layernorm.bias", {C}, rnd((size_t)C, 13));
    top("proj", "visual_projection.weight", {C, O}, rnd((size_t)(C * O), 14));  // [width, out], used as x @ proj
    for (int l = 0; l < 2; l++) {
        open_clip_block(tensors, P, oc + "transformer.resblocks." + std::to_string(l) + ".",
                        "vision_model.encoder.layers." + std::to_string(l) + ".", C, M, (uint32_t)(200 + 50 * l));
    }
    dn_test::TempDir dir("clip_svd");
    const std::string path = dir.file("svd.safetensors");
    ASSERT_TRUE(dn_test::write_safetensors(path, tensors));

    Backend be;
    FrozenCLIPVisionEmbedder e(be.b, GGML_TYPE_F32, vp);
    ASSERT_TRUE(e.alloc_params_buffer());
    std::map<std::string, ggml_tensor*> params;
    e.get_param_tensors(params);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    ASSERT_TRUE(loader.load_tensors(params, be.b));

    // The last field is no_alloc = false, so tensors created in this context have host memory and
    // img->data can be written directly. The image alone takes 224 * 224 * 3 * 4 = 602112 bytes of
    // the 16 MiB.
    ggml_init_params ip = {16u * 1024 * 1024, nullptr, false};
    ggml_context* ctx   = ggml_init(ip);
    // ggml lists the innermost dimension first: width, height, channel, batch. Pixel (x, y) of
    // channel ch is therefore at (ch * 224 + y) * 224 + x.
    ggml_tensor* img    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 224, 224, 3, 1);
    float* px           = (float*)img->data;
    for (int64_t i = 0; i < ggml_nelements(img); i++) {
        // Rounded through half precision so that an F16 step on the image in the graph would see
        // the same values as the reference.
        px[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(std::cos((float)i * 0.007f)));
    }
    ggml_tensor* out = nullptr;
    ASSERT_TRUE(e.compute(2, img, &out, ctx));
    ASSERT_EQ(ggml_nelements(out), O);

    // Reference: patches (horizontal index fastest), class token first.
    const auto& cls = P.at("vision_model.embeddings.class_embedding");
    const auto& pos = P.at("vision_model.embeddings.position_embedding.weight");
    Mat x(257, C);
    for (int64_t c = 0; c < C; c++) {
        // Row 0 is the class token, which takes position row 0; the patches follow from row 1.
        x.at(0, c) = cls[(size_t)c] + pos[(size_t)c];
    }
    for (int gy = 0; gy < 16; gy++) {
        for (int gx = 0; gx < 16; gx++) {
            for (int64_t c = 0; c < C; c++) {
                // A convolution with stride equal to the kernel size, so patches do not overlap,
                // and with no bias. For ch = 1, gy = 2, gx = 1 and ky = kx = 0 the pixel index is
                // (224 + 28) * 224 + 14 = 56462. The double sum limits rounding error over the 588
                // products.
                double s = 0;
                for (int ch = 0; ch < 3; ch++) {
                    for (int ky = 0; ky < 14; ky++) {
                        for (int kx = 0; kx < 14; kx++) {
                            // PyTorch kernel [out, in, kh, kw]
                            s += (double)px[(ch * 224 + gy * 14 + ky) * 224 + gx * 14 + kx] *
                                 conv[(size_t)(((c * 3 + ch) * 14 + ky) * 14 + kx)];
                        }
                    }
                }
                // The patch at gy = 1, gx = 0 becomes token 17, and the last one, gy = gx = 15,
                // becomes token 256.
                int t      = 1 + gy * 16 + gx;
                x.at(t, c) = (float)s + pos[(size_t)(t * C + c)];
            }
        }
    }
    x = clipref::layer_norm(x, P.at("vision_model.pre_layernorm.weight"), P.at("vision_model.pre_layernorm.bias"));
    for (int l = 0; l < 2; l++) {
        // The two flags select quick_gelu and no causal mask: each image token attends to all 257,
        // where the text encoders see earlier tokens and themselves only.
        x = clipref::clip_layer(x, P, "vision_model.encoder.layers." + std::to_string(l) + ".", 2, false, false);
    }
    x = clipref::layer_norm(x, P.at("vision_model.post_layernorm.weight"), P.at("vision_model.post_layernorm.bias"));
    const auto& proj = P.at("visual_projection.weight");  // [width, out] row-major
    std::vector<float> ref((size_t)O);
    // Projects the class token row alone. The matrix is [width, out], so output o reads column o
    // at c * O + o; clipref::linear expects the transposed order and cannot be used here.
    for (int64_t o = 0; o < O; o++) {
        double s = 0;
        for (int64_t c = 0; c < C; c++) {
            s += (double)x.at(0, c) * proj[(size_t)(c * O + o)];
        }
        ref[(size_t)o] = (float)s;
    }
    EXPECT_LT(clipref::max_rel_diff(clipref::values(out), ref), 5e-3);
    ggml_free(ctx);
}

// A CLIP-G text projection stored as a linear layer's weight (split SDXL
// text-encoder files, the text encoders inside SD3 files: [out, in]) is the
// transpose of the OpenCLIP matrix the text model holds ([in, out]). Square,
// so only the values tell: every layout gives the same pooled vector.
TEST(CLIPCheckpoints, LinearLayoutTextProjectionIsTransposedOnLoad) {
    CLIPTextParams tp;
    tp.hidden_size          = 32;
    tp.intermediate_size    = 48;
    tp.n_head               = 2;
    tp.num_hidden_layers    = 2;
    tp.projection_dim       = 32;
    tp.with_text_projection = true;
    // P is the projection width in this test, not the parameter map as in the others; the map is
    // called values.
    const int64_t C = tp.hidden_size, P = tp.projection_dim;

    Backend be;
    clipref::Params values;
    std::vector<std::pair<std::string, std::vector<int64_t>>> shapes;  // ggml shapes, innermost first
    {
        // Serves only to list parameter names and shapes, so its buffer is never allocated. The
        // empty prefix gives bare names, which lets the reference run with prefix "" whatever
        // prefix a layout uses.
        CLIPTextModelRunner shape_source(be.b, GGML_TYPE_F32, tp, CLIP_VERSION_VIT_L_14, -1, true);
        std::map<std::string, ggml_tensor*> t;
        shape_source.get_param_tensors(t, "");
        uint32_t seed = 900;
        for (const auto& kv : t) {
            // Drops trailing dimensions of 1: a bias with ne {32, 1, 1, 1} is kept as {32}.
            std::vector<int64_t> ne(kv.second->ne, kv.second->ne + ggml_n_dims(kv.second));
            // Matches the LayerNorm biases as well as the weights, so both are drawn around 1.
            const bool norm = kv.first.find("layer_norm") != std::string::npos;
            values[kv.first] = rnd((size_t)ggml_nelements(kv.second), seed++, 0.2f, norm ? 1.0f : 0.0f);
            shapes.push_back({kv.first, ne});
        }
    }
    // The OpenCLIP matrix [in = C, out = P] (rows of P values) as a linear weight: rows of C values.
    const std::vector<float>& projection = values.at("text_projection");
    std::vector<float> linear((size_t)(P * C));
    for (int64_t p = 0; p < P; p++) {
        // The transpose: with C = P = 32, p = 1 and h = 2, linear[34] takes projection[65].
        for (int64_t h = 0; h < C; h++) linear[(size_t)(p * C + h)] = projection[(size_t)(h * P + p)];
    }

    // dtype, prefix given to the loader, and whether the projection is the linear form
    struct Layout {
        const char* what;
        std::string file_prefix, loader_prefix, param_prefix, dtype;
        bool linear;
    };
    // The first row must stay F32, because its result becomes the baseline for the exact
    // comparison at the end of the loop.
    const Layout layouts[] = {
        {"checkpoint, OpenCLIP", "conditioner.embedders.1.", "", "cond_stage_model.1.transformer.text_model", "F32",
         false},
        {"split CLIP-G file", "", "cond_stage_model.1.transformer.", "cond_stage_model.1.transformer.text_model",
         "F32", true},
        {"split CLIP-G file, F16", "", "cond_stage_model.1.transformer.",
         "cond_stage_model.1.transformer.text_model", "F16", true},
        {"text encoder inside a file", "", "text_encoders.clip_g.transformer.",
         "text_encoders.clip_g.transformer.text_model", "F32", true},
    };
    dn_test::TempDir dir("clip_projection");
    std::vector<float> first;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        std::vector<dn_test::SafetensorsTensor> tensors;
        for (const auto& [name, ne] : shapes) {
            // Reverses ggml's innermost-first order into the file's outermost-first order: the
            // token embedding {32, 49408} is written as {49408, 32}.
            std::vector<int64_t> shape(ne.rbegin(), ne.rend());
            if (name != "text_projection") {
                // Both forms use transformers-style names for these tensors, so what differs
                // between the layouts is the prefix, the dtype and the projection.
                const std::string stored = l.linear ? "text_model." + name : l.file_prefix + "transformer.text_model." + name;
                tensors.push_back(dn_test::st_tensor(stored, l.dtype, shape, values.at(name)));
            } else if (l.linear) {
                // The shape is {32, 32} in both forms, so the name has to tell them apart: with
                // ".weight" the rows run over outputs, without it over hidden units.
                tensors.push_back(dn_test::st_tensor("text_projection.weight", l.dtype, {P, C}, linear));
            } else {
                tensors.push_back(dn_test::st_tensor(l.file_prefix + "model.text_projection", l.dtype, {C, P}, projection));
            }
        }
        const std::string path = dir.file("clip.safetensors");
        ASSERT_TRUE(dn_test::write_safetensors(path, tensors));

        // A new runner for each layout, so no weights from the previous pass can hide a tensor
        // that failed to load.
        CLIPTextModelRunner runner(be.b, GGML_TYPE_F32, tp, CLIP_VERSION_VIT_L_14, -1, true);
        ASSERT_TRUE(runner.alloc_params_buffer());
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, l.param_prefix);
        ModelLoader loader;
        // With the loader prefix, "text_model.X" lines up with param_prefix + ".X". The projection
        // sits outside "text_model." in the file, so its name still needs converting.
        ASSERT_TRUE(loader.init_from_file(path, l.loader_prefix));
        ASSERT_TRUE(loader.load_tensors(params, be.b));

        ggml_init_params ip = {4u * 1024 * 1024, nullptr, false};
        ggml_context* ctx   = ggml_init(ip);
        std::vector<int> ids = {49406, 320, 2368, 49407};
        ids.resize(77, 49407);
        ggml_tensor* input = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 77);
        memcpy(input->data, ids.data(), 77 * sizeof(int));
        ggml_tensor* pooled = nullptr;
        // The 3 is the index of the end token, the same row that text_pooled reads in the
        // reference.
        ASSERT_TRUE(runner.compute(2, input, 0, nullptr, 3, true, &pooled, ctx));
        std::vector<float> got = clipref::values(pooled);
        std::vector<float> want =
            clipref::text_pooled(values, "", clipref::text_hidden(values, "", ids, 2, 2, true), 3);
        // The reference uses the unrounded values, while an F16 file has already rounded them,
        // hence the limit ten times wider.
        EXPECT_LT(clipref::max_rel_diff(got, want), l.dtype == "F16" ? 2e-2 : 2e-3);
        // The first pass sets the baseline. The F16 pass is left out of the exact comparison
        // because its weights differ slightly.
        if (first.empty()) {
            first = got;
        } else if (l.dtype == "F32") {
            EXPECT_EQ(got, first);  // the same weights give the same vector, bit for bit
        }
        // Safe to free at this point because got and first hold their own copies of the result.
        ggml_free(ctx);
    }
}
