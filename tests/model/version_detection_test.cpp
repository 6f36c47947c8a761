/*
 * Feeds hand-made lists of tensor records, with names, types and shapes but no weights, to the
 * model loader and checks what it concludes from them: the model family, whether a tensor may be
 * converted to a target type, and the weight type reported for a part of the model. Family and
 * conversion cases go through both a free function and the loader method, so the two have to
 * agree. Tests assign tensor_list directly, so no model file is opened. The order of that list is
 * part of the input, because an earlier record can settle the answer before a later one is
 * considered.
 */
#include "model/model_loader.h"
#include "model/model_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Dimensions are listed innermost first, as ggml orders them: {768, 320} means 320 rows of 768
// values. The width checks below look at that first number, so swapping the two changes a test's
// meaning.
TensorStorage rec(const std::string& name, ggml_type type = GGML_TYPE_F16, std::vector<int64_t> shape = {1024, 1024}) {
    return TensorStorage(name, type, shape.data(), (int)shape.size(), 0, 0);
}

// A few records that every UNet checkpoint has; they decide nothing.
std::vector<TensorStorage> unet_body() {
    // One case below passes this list alone and expects MODEL_UNKNOWN. A record added here with a
    // family marker or a token embedding would break it and could decide the cases built on top.
    return {
        rec("model.diffusion_model.input_blocks.0.0.weight", GGML_TYPE_F16, {3, 3, 4, 320}),
        rec("model.diffusion_model.input_blocks.1.1.proj_in.weight", GGML_TYPE_F16, {320, 320}),
        rec("first_stage_model.decoder.conv_in.weight", GGML_TYPE_F16, {3, 3, 4, 512}),
    };
}

// The base is a by-value copy, so the caller's list stays as it was. Its records remain in front
// of the added ones, which counts because detection depends on order.
std::vector<TensorStorage> with(std::vector<TensorStorage> base, const std::vector<TensorStorage>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(VersionDetection, EveryFamilyFromItsMarkers) {
    // Makes a token embedding of 49408 rows. The width is what tells the families apart: 768 leads
    // to SD 1.x, 1024 to SD 2.x, and 1280 to no answer.
    const auto te = [](const char* name, int64_t width) { return rec(name, GGML_TYPE_F16, {width, 49408}); };
    // Several cases pin precedence between markers. The SVD list also holds a 768-wide embedding,
    // yet its time_mixer record must win over SD 1.x. A double_blocks record alone means Flux
    // Schnell, but a guidance_in record after it turns the answer into Flux Dev, so the scan
    // cannot stop at the first Flux block. Likewise joint block 23 gives SD3 2B until block 37
    // raises it to SD3.5 8B.
    struct Case {
        const char* what;
        std::vector<TensorStorage> records;
        DNVersion expected;
    } cases[] = {
        {"SD 1.x checkpoint",
         with(unet_body(), {te("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", 768)}),
         MODEL_SD1X},
        {"SD 2.x checkpoint", with(unet_body(), {te("cond_stage_model.model.token_embedding.weight", 1024)}), MODEL_SD2X},
        {"diffusers folder", {rec("unet.conv_in.weight"), te("te.text_model.embeddings.token_embedding.weight", 768)},
         MODEL_SD1X},
        {"bare text encoder", {te("text_model.embeddings.token_embedding.weight", 1024)}, MODEL_SD2X},
        {"SDXL base", with(unet_body(), {rec("conditioner.embedders.1.model.ln_final.weight")}), MODEL_SDXL},
        {"SDXL converted", {rec("cond_stage_model.1.transformer.text_model.final_layer_norm.bias")}, MODEL_SDXL},
        {"SDXL first embedder only",
         {te("conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight", 768)}, MODEL_SD1X},
        {"SVD",
         with(unet_body(), {rec("model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor", GGML_TYPE_F32, {1}),
                            te("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", 768)}),
         MODEL_SVD},
        {"Flux Dev after double blocks",
         {rec("model.diffusion_model.double_blocks.0.img_attn.qkv.weight"),
          rec("model.diffusion_model.guidance_in.in_layer.weight")},
         MODEL_FLUX_DEV},
        {"Flux Schnell", {rec("model.diffusion_model.double_blocks.18.img_mlp.0.weight")}, MODEL_FLUX_SCHNELL},
        {"SD3.5 8B",
         {rec("model.diffusion_model.joint_blocks.23.x_block.attn.qkv.weight"),
          rec("model.diffusion_model.joint_blocks.37.x_block.attn.ln_q.weight", GGML_TYPE_F32, {64})},
         MODEL_SD35_8B},
        {"SD3 2B", {rec("model.diffusion_model.joint_blocks.23.context_block.attn.qkv.weight")}, MODEL_SD3_2B},
        // SD3 with 24 blocks only: block 22 alone is not enough
        {"22 joint blocks", {rec("model.diffusion_model.joint_blocks.22.x_block.attn.qkv.weight")}, MODEL_UNKNOWN},
        {"Flux and SD3 markers", {rec("model.diffusion_model.joint_blocks.23.a"), rec("model.diffusion_model.double_blocks.0.a")},
         MODEL_FLUX_SCHNELL},
        // the first deciding record wins
        {"SDXL before a Flux marker",
         {rec("cond_stage_model.1.transformer.x"), rec("model.diffusion_model.guidance_in.in_layer.weight")}, MODEL_SDXL},
        {"Flux marker before SDXL",
         {rec("model.diffusion_model.guidance_in.in_layer.weight"), rec("cond_stage_model.1.transformer.x")},
         MODEL_FLUX_DEV},
        // a later token embedding replaces an earlier one
        {"two token embeddings",
         {te("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", 768),
          te("cond_stage_model.model.token_embedding.weight", 1024)},
         MODEL_SD2X},
        {"width 1280 alone", {te("cond_stage_model.model.token_embedding.weight", 1280)}, MODEL_UNKNOWN},
        // token-embedding names are matched whole: a prefixed one decides nothing
        {"prefixed token embedding",
         {te("text_encoders.clip_l.transformer.text_model.embeddings.token_embedding.weight", 768)}, MODEL_UNKNOWN},
        {"UNet without text encoder", unet_body(), MODEL_UNKNOWN},
        {"empty", {}, MODEL_UNKNOWN},
    };
    // A new loader for each case keeps one list from affecting the next, and EXPECT lets the
    // remaining families run after a mismatch, with the label telling which one failed.
    for (const auto& c : cases) {
        EXPECT_EQ(detect_dn_version(c.records), c.expected) << c.what;
        ModelLoader loader;
        loader.tensor_list = c.records;
        EXPECT_EQ(loader.get_dn_version(), c.expected) << c.what;
    }
}

// The display table is indexed by the enum value, so its order must follow the enum. The loop runs
// up to MODEL_UNKNOWN, which means a new family needs an entry in the local array as well, or the
// loop would read past its end.
TEST(VersionDetection, DisplayNames) {
    const char* names[] = {"SD 1.x", "SD 2.x", "SDXL", "SVD", "SD3 2B", "Flux Dev", "Flux Schnell", "SD3.5 8B"};
    for (int v = 0; v < MODEL_UNKNOWN; v++) {
        EXPECT_STREQ(model_version_to_str[v], names[v]);
    }
    // Fixed numbers catch a family inserted in the middle even when both name lists were updated
    // together.
    EXPECT_EQ((int)MODEL_FLUX_DEV, 5);
    EXPECT_EQ((int)MODEL_SD35_8B, 7);
    EXPECT_EQ((int)MODEL_UNKNOWN, 8);
}

// Three things can refuse a conversion: the name, the target type and the innermost width. Q4_K
// packs 256 values per block, so 320 leaves 64 over and is refused, while 768 is exactly three
// blocks. Q8_0 packs 32, so 48 fails and 64 passes. The rows about names and unusable targets have
// widths divisible by 256, so the width cannot be the cause of their refusal.
TEST(WeightTypes, ConversionRule) {
    struct Case {
        const char* name;
        int64_t width;
        // Held as a plain int so that the table can also list numbers without a ggml enumerator,
        // such as 50 and 63; the cast happens at the call.
        int type;
        bool expected;
    } cases[] = {
        // quantized targets need whole blocks in the innermost dimension
        {"model.diffusion_model.input_blocks.1.1.proj_in.weight", 320, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.input_blocks.4.1.proj_in.weight", 768, GGML_TYPE_Q4_K, true},
        {"x.weight", 48, GGML_TYPE_Q8_0, false},
        {"x.weight", 64, GGML_TYPE_Q8_0, true},
        // float targets take any width
        {"model.diffusion_model.input_blocks.1.1.proj_in.weight", 320, GGML_TYPE_F16, true},
        {"x.weight", 3, GGML_TYPE_BF16, true},
        // names that keep their own type
        {"model.diffusion_model.out.2.bias", 768, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.out.2.bias", 768, GGML_TYPE_F16, false},
        {"lora.x.scale", 768, GGML_TYPE_F16, false},
        {"model.diffusion_model.time_embed.0.weight", 768, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.label_emb.0.0.weight", 2816, GGML_TYPE_F16, false},
        {"model.diffusion_model.img_in.weight", 256, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.txt_in.weight", 256, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.time_in.in_layer.weight", 256, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.vector_in.in_layer.weight", 768, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.guidance_in.out_layer.weight", 3072, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.final_layer.linear.weight", 3072, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.x_embedder.proj.weight", 256, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.t_embedder.mlp.0.weight", 256, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.y_embedder.mlp.0.weight", 2048, GGML_TYPE_Q4_K, false},
        {"model.diffusion_model.pos_embed", 1536, GGML_TYPE_F16, false},
        {"model.diffusion_model.context_embedder.weight", 4096, GGML_TYPE_Q4_K, false},
        // ".bias" in the middle of a name is no suffix
        {"model.diffusion_model.x.bias_proj.weight", 256, GGML_TYPE_Q4_K, true},
        // targets that are no usable weight type convert nothing, and never reach ggml
        {"x.weight", 256, 34, false},
        {"x.weight", 256, 4, false},
        {"x.weight", 256, 5, false},
        {"x.weight", 256, 31, false},
        {"x.weight", 256, 32, false},
        {"x.weight", 256, 33, false},
        {"x.weight", 256, GGML_TYPE_I8, false},
        {"x.weight", 256, GGML_TYPE_I32, false},
        {"x.weight", 256, GGML_TYPE_Q8_K, false},
        {"x.weight", 256, GGML_TYPE_TQ1_0, false},
        {"x.weight", 256, GGML_TYPE_COUNT, false},
        {"x.weight", 256, 50, false},
        {"x.weight", 256, 63, false},
    };
    // This loader holds no records: the method must answer from the record passed to it, not from
    // tensor_list.
    ModelLoader loader;
    for (const auto& c : cases) {
        // Only the first dimension varies. The source is F32 in every case, so a differing result
        // comes from the name, the width or the target.
        TensorStorage r = rec(c.name, GGML_TYPE_F32, {c.width, 8});
        EXPECT_EQ(tensor_should_be_converted(r, (ggml_type)c.type), c.expected) << c.name << " type " << c.type;
        EXPECT_EQ(loader.tensor_should_be_converted(r, (ggml_type)c.type), c.expected) << c.name << " type " << c.type;
    }
    // the record's own type plays no part
    TensorStorage q = rec("x.weight", GGML_TYPE_Q4_K, {512, 8});
    // Converting Q4_K to Q4_K still answers true, since 512 is two whole blocks. A caller that
    // wants to skip needless work has to compare the types itself.
    EXPECT_TRUE(tensor_should_be_converted(q, GGML_TYPE_Q4_K));
    EXPECT_TRUE(tensor_should_be_converted(q, GGML_TYPE_F32));
}

// The records to be passed over in front of the first match are Q8_0 or F32, while the expected
// answer is F16, so picking one of them by mistake shows up as a wrong type.
TEST(WeightTypes, QueriesReportTheFirstLargeMatrixOfTheirPart) {
    ModelLoader loader;
    loader.tensor_list = {
        // passed over: unused, biases, embedding-like, too narrow for Q4_K
        rec("alphas_cumprod_prev", GGML_TYPE_Q8_0, {1000}),
        rec("model_ema.decay", GGML_TYPE_Q8_0, {256}),
        rec("model.diffusion_model.input_blocks.0.0.bias", GGML_TYPE_F32, {320}),
        rec("model.diffusion_model.time_embed.0.weight", GGML_TYPE_F32, {320, 1280}),
        rec("model.diffusion_model.input_blocks.0.0.weight", GGML_TYPE_F32, {3, 3, 4, 320}),
        // the first that counts for the UNet and the whole set
        rec("model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", GGML_TYPE_F16, {768, 320}),
        rec("model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_v.weight", GGML_TYPE_Q8_0, {768, 320}),
        // a quantized record counts whatever its width
        rec("cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.bias", GGML_TYPE_F32, {3072}),
        rec("cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight", GGML_TYPE_Q5_0, {768, 3072}),
        rec("first_stage_model.decoder.conv_in.weight", GGML_TYPE_F16, {3, 3, 4, 512}),
        rec("first_stage_model.decoder.mid.attn_1.q.weight", GGML_TYPE_BF16, {512, 512}),
    };
    // Each part has a different answer, so a query that strays into another part fails. The VAE
    // result also shows the width rule: the F16 convolution is only 3 wide and is skipped, and the
    // 512-wide BF16 matrix after it is taken.
    EXPECT_EQ(loader.get_dn_wtype(), GGML_TYPE_F16);
    EXPECT_EQ(loader.get_diffusion_model_wtype(), GGML_TYPE_F16);
    EXPECT_EQ(loader.get_conditioner_wtype(), GGML_TYPE_Q5_0);
    EXPECT_EQ(loader.get_vae_wtype(), GGML_TYPE_BF16);

    // the part filters by name
    loader.tensor_list = {
        rec("text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.weight", GGML_TYPE_Q8_0, {768, 3072}),
        rec("te.text_model.encoder.layers.0.mlp.fc1.weight", GGML_TYPE_F32, {768, 3072}),
        rec("vae.decoder.mid_block.attentions.0.to_q.weight", GGML_TYPE_F32, {512, 512}),
    };
    // Both the "text_encoders." and the "te." record belong to the conditioner, and the first in
    // the list answers.
    EXPECT_EQ(loader.get_conditioner_wtype(), GGML_TYPE_Q8_0);
    EXPECT_EQ(loader.get_vae_wtype(), GGML_TYPE_F32);
    EXPECT_EQ(loader.get_diffusion_model_wtype(), DN_WTYPE_NONE);
    // With the Q8_0 record gone, the same query must move on to the F32 one, so an answer
    // remembered from the earlier call would fail here.
    loader.tensor_list.erase(loader.tensor_list.begin());
    EXPECT_EQ(loader.get_conditioner_wtype(), GGML_TYPE_F32);
}

TEST(WeightTypes, BF16AndF8DataReportTheirPresentedTypes) {
    ModelLoader loader;
    // The flags set below leave the type field alone, and the queries must report that field: F32
    // rather than BF16, and F16 rather than an 8-bit type. Both widths are multiples of 256, so
    // neither record is skipped for its size.
    TensorStorage bf16 = rec("model.diffusion_model.x.weight", GGML_TYPE_F32, {1024, 1024});
    bf16.stored_bf16   = true;
    TensorStorage f8   = rec("first_stage_model.x.weight", GGML_TYPE_F16, {512, 512});
    f8.stored_f8_e4m3  = true;
    loader.tensor_list = {bf16, f8};
    EXPECT_EQ(loader.get_diffusion_model_wtype(), GGML_TYPE_F32);
    EXPECT_EQ(loader.get_vae_wtype(), GGML_TYPE_F16);
}

TEST(WeightTypes, NothingSuitableGivesNoType) {
    ModelLoader loader;
    EXPECT_EQ(loader.get_dn_wtype(), DN_WTYPE_NONE);
    // The same number 34 appears as a target in the conversion test and is refused there, so
    // passing this "no type" answer on as a target converts nothing.
    EXPECT_EQ((int)DN_WTYPE_NONE, 34);
    // Each record fails for its own reason: a bias name, an unused tensor, and a width of 3. The
    // first two are 1024 wide, so their width would have been accepted.
    loader.tensor_list = {
        rec("model.diffusion_model.out.2.bias", GGML_TYPE_F16, {1024}),
        rec("betas", GGML_TYPE_Q8_0, {1024}),
        rec("model.diffusion_model.input_blocks.0.0.weight", GGML_TYPE_F16, {3, 3, 4, 320}),
    };
    EXPECT_EQ(loader.get_dn_wtype(), DN_WTYPE_NONE);
    EXPECT_EQ(loader.get_vae_wtype(), DN_WTYPE_NONE);
    EXPECT_EQ(loader.get_conditioner_wtype(), DN_WTYPE_NONE);
}

TEST(WeightTypes, RecordsOfTypesNoNetworkCanUseAreNeverAnswered) {
    // Integer tensors and numbers ggml does not know (a hostile or foreign
    // file) must not become a network's weight type; the next record decides.
    ModelLoader loader;
    // F64 is in the list although it is a floating-point type: being a float is not enough to be
    // reported.
    for (int bad : {(int)GGML_TYPE_I32, (int)GGML_TYPE_I8, (int)GGML_TYPE_F64, 4, 5, 31, 33, (int)GGML_TYPE_TQ2_0,
                    (int)GGML_TYPE_COUNT, 63}) {
        // Both records have the same shape and similar names, so the type alone can make the query
        // pass over the first and answer with the Q4_K one.
        loader.tensor_list = {
            rec("model.diffusion_model.a.weight", (ggml_type)bad, {1024, 1024}),
            rec("model.diffusion_model.b.weight", GGML_TYPE_Q4_K, {1024, 1024}),
        };
        EXPECT_EQ(loader.get_dn_wtype(), GGML_TYPE_Q4_K) << bad;
        EXPECT_EQ(loader.get_diffusion_model_wtype(), GGML_TYPE_Q4_K) << bad;
    }
}

}  // namespace
