/*
 * Checks the step that turns one tensor record from a file into the records the loader works with:
 * names are converted, fused attention projections are split into three, and certain projection
 * matrices are reshaped into 1x1 kernels. No tensor data is read; the tests look at names, types,
 * shapes and byte offsets only. Most tests build a record, pass it through run and compare the
 * resulting list. Shapes are written innermost dimension first, so the last number counts the rows
 * that a split divides.
 */
#include "model/tensor_preprocess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The shape's length becomes the dimension count. The offset defaults to 0; tests that care
// whether it is carried over pass another value.
TensorStorage record(const std::string& name, ggml_type type, std::vector<int64_t> shape, uint64_t offset = 0) {
    return TensorStorage(name, type, shape.data(), (int)shape.size(), 0, offset);
}

// Starts from an empty list, so the result holds just what this one record produced. Appending to
// a filled list has its own test below.
std::vector<TensorStorage> run(const TensorStorage& r) {
    std::vector<TensorStorage> out;
    preprocess_tensor(r, out);
    return out;
}

void expect_shape(const TensorStorage& r, std::vector<int64_t> shape) {
    // ASSERT leaves only this helper, not the calling test, which goes on with its next check. The
    // loop then covers all DN_MAX_DIMS entries, because dimensions beyond the count must be 1 for
    // element counts to come out right.
    ASSERT_EQ(r.dim_count, (int)shape.size()) << r.to_string();
    for (int i = 0; i < DN_MAX_DIMS; i++) {
        EXPECT_EQ(r.shape[i], i < (int)shape.size() ? shape[i] : 1) << r.to_string() << " dim " << i;
    }
}

// The order q, k, v is the order of the parts in the file, so the index into these arrays also
// gives the number of thirds to skip.
const char* const k_qkv_weight[] = {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight"};
const char* const k_qkv_bias[]   = {"self_attn.q_proj.bias", "self_attn.k_proj.bias", "self_attn.v_proj.bias"};

TEST(TensorPreprocess, FusedProjectionWeightSplitsIntoThirdsOfTheStoredRows) {
    const std::string layer = "cond_stage_model.1.transformer.text_model.encoder.layers.0.";
    TensorStorage fused     = record(layer + "attn.in_proj_weight", GGML_TYPE_F16, {1280, 3840}, 1000);
    // Values other than 0 show that the parts inherit the source location; a part that fell back
    // to defaults would be read from the wrong file or archive entry.
    fused.file_number       = 3;
    fused.zip_entry_index   = 7;

    auto out = run(fused);
    ASSERT_EQ(out.size(), 3u);
    const uint64_t third = 1280ull * 1280 * 2;  // 3276800 bytes of F16
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(out[i].name, layer + k_qkv_weight[i]);
        EXPECT_EQ(out[i].type, GGML_TYPE_F16);
        expect_shape(out[i], {1280, 1280});
        // Only the offset differs between the parts: 1000, then 3277800, then 6554600. The base
        // offset has to be added to each, not just to the first.
        EXPECT_EQ(out[i].data_offset, 1000 + i * third);
        EXPECT_EQ(out[i].file_number, 3u);
        EXPECT_EQ(out[i].zip_entry_index, 7);
        EXPECT_FALSE(out[i].stored_bf16);
    }
    // Repeats the offsets as plain numbers, so that a mistake in the formula for third cannot hide
    // itself.
    EXPECT_EQ(out[1].data_offset, 1000u + 3276800u);
    EXPECT_EQ(out[2].data_offset, 1000u + 6553600u);
}

TEST(TensorPreprocess, SplitOffsetsFollowTheStoredBytes) {
    // BF16 data presented as F32 and F8 data presented as F16: the parts lie
    // at thirds of the bytes in the file, not of the widened size.
    const std::string name = "cond_stage_model.1.transformer.text_model.encoder.layers.0.attn.in_proj_weight";
    // The type says 4 bytes per element, but the file holds 2. A third is 1280 * 1280 * 2 =
    // 3276800 bytes; computing it from F32 would give 6553600 and put the k part where v begins.
    TensorStorage bf16     = record(name, GGML_TYPE_F32, {1280, 3840}, 1000);
    bf16.stored_bf16       = true;
    TensorStorage f8       = record(name, GGML_TYPE_F16, {1280, 3840}, 1000);
    f8.stored_f8_e4m3      = true;
    // a quantized fused weight: rows of 1280 / 32 blocks of 34 bytes
    TensorStorage q8 = record(name, GGML_TYPE_Q8_0, {1280, 3840}, 1000);

    struct Case {
        TensorStorage r;
        uint64_t third;
    } cases[] = {
        {bf16, 1280ull * 1280 * 2},
        {f8, 1280ull * 1280 * 1},
        {q8, 1280ull / 32 * 34 * 1280},
    };
    for (const auto& c : cases) {
        auto out = run(c.r);
        ASSERT_EQ(out.size(), 3u) << c.r.to_string();
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(out[i].data_offset, 1000 + i * c.third) << out[i].to_string();
            EXPECT_EQ(out[i].type, c.r.type);
            // The flags must travel with each part, since the type alone no longer tells how the
            // bytes are stored.
            EXPECT_EQ(out[i].stored_bf16, c.r.stored_bf16);
            EXPECT_EQ(out[i].stored_f8_e4m3, c.r.stored_f8_e4m3);
            // Each part being exactly one third long means that the parts meet without a gap or an
            // overlap.
            EXPECT_EQ(out[i].stored_nbytes(), c.third);
            expect_shape(out[i], {1280, 1280});
        }
    }
}

TEST(TensorPreprocess, FusedBiasAndStoredOpenClipNames) {
    // A bias has a single dimension, which is then also the outermost one: 3072 elements become
    // three times 1024, at 2 bytes each. The offsets are 64, 2112 and 4160.
    auto out = run(record("cond_stage_model.transformer.text_model.encoder.layers.7.attn.in_proj_bias", GGML_TYPE_F16,
                          {3072}, 64));
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(out[i].name, std::string("cond_stage_model.transformer.text_model.encoder.layers.7.") + k_qkv_bias[i]);
        expect_shape(out[i], {1024});
        EXPECT_EQ(out[i].data_offset, 64u + 2048u * i);
    }

    // names as an SDXL checkpoint stores them arrive converted, then split
    out = run(record("conditioner.embedders.1.model.transformer.resblocks.0.attn.in_proj_weight", GGML_TYPE_F16,
                     {1280, 3840}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight");
    EXPECT_EQ(out[2].name, "cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.v_proj.weight");
    out = run(record("cond_stage_model.model.transformer.resblocks.22.attn.in_proj_bias", GGML_TYPE_F32, {3072}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].name, "cond_stage_model.transformer.text_model.encoder.layers.22.self_attn.k_proj.bias");
    // Here the elements are F32, so the k part starts after 1024 * 4 = 4096 bytes.
    EXPECT_EQ(out[1].data_offset, 4096u);
}

// Two dimensions of size 1 are put in front, {320, 320} becoming {1, 1, 320, 320}, for projections
// applied as convolutions. The rule looks at the converted name and at the shape, so the table
// pairs both kinds of match with near misses: biases, weights that already have four dimensions,
// and matrices under other names.
TEST(TensorPreprocess, ProjectionsBecomeOneByOneKernels) {
    struct Case {
        const char* stored;
        const char* system;
        std::vector<int64_t> in;
        std::vector<int64_t> out;
    } cases[] = {
        {"model.diffusion_model.input_blocks.1.1.proj_in.weight", "model.diffusion_model.input_blocks.1.1.proj_in.weight",
         {320, 320}, {1, 1, 320, 320}},
        {"model.diffusion_model.output_blocks.5.1.proj_out.weight",
         "model.diffusion_model.output_blocks.5.1.proj_out.weight", {640, 640}, {1, 1, 640, 640}},
        // already a kernel, or not a weight: left alone
        {"model.diffusion_model.input_blocks.1.1.proj_in.weight", "model.diffusion_model.input_blocks.1.1.proj_in.weight",
         {1, 1, 320, 320}, {1, 1, 320, 320}},
        {"model.diffusion_model.input_blocks.1.1.proj_in.bias", "model.diffusion_model.input_blocks.1.1.proj_in.bias",
         {320}, {320}},
        // the stored name is converted before the test
        {"diffusion_model.middle_block.1.proj_out.weight", "model.diffusion_model.middle_block.1.proj_out.weight",
         {1280, 1280}, {1, 1, 1280, 1280}},
        // VAE middle attention, checkpoint and diffusers names
        {"first_stage_model.decoder.mid.attn_1.q.weight", "first_stage_model.decoder.mid.attn_1.q.weight", {512, 512},
         {1, 1, 512, 512}},
        {"first_stage_model.decoder.mid.attn_1.q.bias", "first_stage_model.decoder.mid.attn_1.q.bias", {512}, {512}},
        {"first_stage_model.decoder.mid.attn_1.to_out.0.weight", "first_stage_model.decoder.mid.attn_1.proj_out.weight",
         {512, 512}, {1, 1, 512, 512}},
        {"vae.encoder.mid_block.attentions.0.to_k.weight", "first_stage_model.encoder.mid.attn_1.k.weight", {512, 512},
         {1, 1, 512, 512}},
        // two-dimensional weights elsewhere keep their shape
        {"model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight",
         "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight", {320, 320}, {320, 320}},
        {"cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight",
         "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight", {768, 3072}, {768, 3072}},
    };
    for (const auto& c : cases) {
        auto out = run(record(c.stored, GGML_TYPE_F16, c.in, 8));
        ASSERT_EQ(out.size(), 1u) << c.stored;
        EXPECT_EQ(out[0].name, c.system);
        expect_shape(out[0], c.out);
        EXPECT_EQ(out[0].data_offset, 8u);
        // Reshaping must not change the amount of data to read: 320 * 320 elements of F16 are
        // 204800 bytes with or without the leading ones.
        EXPECT_EQ(out[0].stored_nbytes(), record(c.stored, GGML_TYPE_F16, c.in).stored_nbytes());
    }
}

TEST(TensorPreprocess, OnlyEncoderProjectionsAreSplitAndOutputIsAppended) {
    // An entry is already in the list to show that preprocess_tensor appends and does not clear
    // what earlier records produced.
    std::vector<TensorStorage> out = {record("already.here", GGML_TYPE_F32, {1})};
    // outside "cond_stage_model" a fused name is not split
    preprocess_tensor(record("text_encoders.clip_g.transformer.text_model.encoder.layers.0.attn.in_proj_weight",
                             GGML_TYPE_F16, {1280, 3840}),
                      out);
    // 192 rows could be divided by three, as could the 3840 above, so it is the name alone that
    // keeps these records whole.
    preprocess_tensor(record("model.diffusion_model.x.attn.in_proj_weight", GGML_TYPE_F16, {64, 192}), out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "already.here");
    EXPECT_EQ(out[1].name, "text_encoders.clip_g.transformer.text_model.encoder.layers.0.attn.in_proj_weight");
    expect_shape(out[1], {1280, 3840});
    expect_shape(out[2], {64, 192});
}

TEST(TensorPreprocess, FusedRecordsThatCannotBeSplitStayWhole) {
    const std::string name = "cond_stage_model.transformer.text_model.encoder.layers.0.attn.in_proj_weight";
    // a scalar read from a checkpoint has no outermost dimension to divide
    TensorStorage scalar;
    scalar.name = name;
    // rows that are not a multiple of three would leave parts on the wrong bytes
    TensorStorage uneven = record(name, GGML_TYPE_F16, {1024, 3073});
    // Zero rows do divide evenly by three, so a remainder test alone would let this record through
    // and yield three empty parts.
    TensorStorage empty  = record(name, GGML_TYPE_F16, {1024, 0});
    // In all three cases the record must come out once, with its fused name and shape, rather than
    // being dropped or split in part.
    for (const TensorStorage& r : {scalar, uneven, empty}) {
        auto out = run(r);
        ASSERT_EQ(out.size(), 1u) << r.to_string();
        EXPECT_EQ(out[0].name, name);
        EXPECT_EQ(out[0].dim_count, r.dim_count);
        EXPECT_EQ(out[0].shape[1], r.shape[1]);
    }
}

}  // namespace
