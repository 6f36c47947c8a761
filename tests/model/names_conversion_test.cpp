/*
 * Checks how stored tensor names are rewritten into the names the networks register, with tables
 * of input and expected output and with direct calls to the conversion helpers. The table tests go
 * through convert_tensor_name, the entry point for a whole stored name; later tests call the
 * diffusers, OpenCLIP, VAE decoder, LoRA and regex helpers on their own to pin down their edge
 * cases. The golden table is shared: it also feeds the check for repeated conversion and the
 * threaded test, so a new row there must hold in those as well.
 */
#include "model/name_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// One conversion: the name as a file holds it and the exact result expected. Both members point to
// string literals, so a row owns no memory.
struct NameCase {
    const char* stored;
    const char* system;
};

// Names as real checkpoints, diffusers folders and LoRA files store them, and
// the names the networks register.
const NameCase k_golden[] = {
    {"diffusion_model.input_blocks.1.1.proj_in.weight", "model.diffusion_model.input_blocks.1.1.proj_in.weight"},
    {"cond_stage_model.model.transformer.resblocks.3.attn.out_proj.weight",
     "cond_stage_model.transformer.text_model.encoder.layers.3.self_attn.out_proj.weight"},
    {"conditioner.embedders.1.model.transformer.resblocks.0.attn.in_proj_weight",
     "cond_stage_model.1.transformer.text_model.encoder.layers.0.attn.in_proj_weight"},
    {"conditioner.embedders.1.model.text_projection", "cond_stage_model.1.transformer.text_model.text_projection"},
    {"conditioner.embedders.0.open_clip.model.visual.transformer.resblocks.5.mlp.c_fc.bias",
     "cond_stage_model.transformer.vision_model.encoder.layers.5.mlp.fc1.bias"},
    {"text_encoders.clip_g.transformer.text_projection.weight",
     "text_encoders.clip_g.transformer.text_model.text_projection"},
    {"cond_stage_model.1.transformer.text_projection.weight",
     "cond_stage_model.1.transformer.text_model.text_projection"},
    {"pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight"},
    {"pmid.vision_model.pre_layrnorm.weight", "pmid.vision_model.pre_layernorm.weight"},
    {"pmid.vision_model.pre_layernorm.bias", "pmid.vision_model.pre_layernorm.bias"},
    {"cond_stage_model.transformer.vision_model.pre_layrnorm.bias",
     "cond_stage_model.transformer.vision_model.pre_layernorm.bias"},
    {"pmid.fuse_module.mlp1.layernorm.weight", "pmid.fuse_module.mlp1.layernorm.weight"},
    {"first_stage_model.decoder.mid.attn_1.to_out.0.weight", "first_stage_model.decoder.mid.attn_1.proj_out.weight"},
    {"control_model.input_blocks.0.0.weight", "input_blocks.0.0.weight"},
    {"lora_unet_down_blocks_0_attentions_0_proj_in.lora_up.weight",
     "lora.model_diffusion_model_input_blocks_1_1_proj_in.lora_up.weight"},
    {"lora_unet_input_blocks_4_1_transformer_blocks_0_attn1_to_k.alpha",
     "lora.model_diffusion_model_input_blocks_4_1_transformer_blocks_0_attn1_to_k.alpha"},
    {"lora_te1_text_model_encoder_layers_0_mlp_fc1.lora_down.weight",
     "lora.cond_stage_model_transformer_text_model_encoder_layers_0_mlp_fc1.lora_down.weight"},
    {"lora_te2_text_model_encoder_layers_31_mlp_fc2.lora_up.weight",
     "lora.cond_stage_model_1_transformer_text_model_encoder_layers_31_mlp_fc2.lora_up.weight"},
    {"lora_unet_mid_block_attentions_0_proj_in.lora_down.weight",
     "lora.model_diffusion_model_middle_block_1_proj_in.lora_down.weight"},
    {"unet.down_blocks.0.attentions.0.transformer_blocks.0.attn1.processor.to_out_lora.up.weight",
     "lora.model_diffusion_model_input_blocks_1_1_transformer_blocks_0_attn1_to_out_0.lora_up.weight"},
    {"unet.down_blocks.0.attentions.0.transformer_blocks.0.attn1.to_q.lora_linear_layer.up.weight",
     "lora.model_diffusion_model_input_blocks_1_1_transformer_blocks_0_attn1_to_q.lora_up.weight"},
    {"unet.conv_out.bias", "model.diffusion_model.out.2.bias"},
    {"unet.time_embedding.linear_2.weight", "model.diffusion_model.time_embed.2.weight"},
    {"unet.down_blocks.2.resnets.1.conv1.weight", "model.diffusion_model.input_blocks.8.0.in_layers.2.weight"},
    {"unet.down_blocks.1.downsamplers.0.conv.weight", "model.diffusion_model.input_blocks.6.0.op.weight"},
    {"unet.mid_block.resnets.1.time_emb_proj.bias", "model.diffusion_model.middle_block.2.emb_layers.1.bias"},
    {"unet.up_blocks.0.upsamplers.0.conv.weight", "model.diffusion_model.output_blocks.2.1.conv.weight"},
    {"unet.up_blocks.2.upsamplers.0.conv.weight", "model.diffusion_model.output_blocks.8.2.conv.weight"},
    {"unet.up_blocks.3.resnets.2.conv_shortcut.weight", "model.diffusion_model.output_blocks.11.0.skip_connection.weight"},
    {"te.text_model.encoder.layers.5.self_attn.q_proj.weight",
     "cond_stage_model.transformer.text_model.encoder.layers.5.self_attn.q_proj.weight"},
    {"vae.decoder.up_blocks.0.resnets.1.conv_shortcut.weight", "first_stage_model.decoder.up.3.block.1.nin_shortcut.weight"},
    {"vae.encoder.down_blocks.0.downsamplers.0.conv.weight", "first_stage_model.encoder.down.0.downsample.conv.weight"},
    {"vae.decoder.up_blocks.2.upsamplers.0.conv.bias", "first_stage_model.decoder.up.1.upsample.conv.bias"},
    {"vae.decoder.mid_block.attentions.0.group_norm.weight", "first_stage_model.decoder.mid.attn_1.norm.weight"},
    {"vae.decoder.mid_block.resnets.1.conv2.weight", "first_stage_model.decoder.mid.block_2.conv2.weight"},
    {"vae.encoder.conv_norm_out.weight", "first_stage_model.encoder.norm_out.weight"},
    {"vae.post_quant_conv.weight", "first_stage_model.post_quant_conv.weight"},
};

// Further layouts met in real files, each exercising a rule the golden table
// leaves out, with the expected result worked out by hand.
const NameCase k_more[] = {
    // OpenCLIP top-level names and the other residual-block parts
    {"cond_stage_model.model.token_embedding.weight", "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"},
    {"cond_stage_model.model.positional_embedding", "cond_stage_model.transformer.text_model.embeddings.position_embedding.weight"},
    {"conditioner.embedders.1.model.ln_final.weight", "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"},
    {"conditioner.embedders.1.model.transformer.resblocks.31.ln_2.bias",
     "cond_stage_model.1.transformer.text_model.encoder.layers.31.layer_norm2.bias"},
    {"conditioner.embedders.1.model.transformer.resblocks.7.attn.in_proj_bias",
     "cond_stage_model.1.transformer.text_model.encoder.layers.7.attn.in_proj_bias"},
    {"cond_stage_model.model.transformer.resblocks.22.mlp.c_proj.weight",
     "cond_stage_model.transformer.text_model.encoder.layers.22.mlp.fc2.weight"},
    {"conditioner.embedders.0.open_clip.model.visual.proj", "cond_stage_model.transformer.visual_projection.weight"},
    {"conditioner.embedders.0.open_clip.model.visual.conv1.weight",
     "cond_stage_model.transformer.vision_model.embeddings.patch_embedding.weight"},
    // SDXL's first embedder is already in the system's text layout
    {"conditioner.embedders.0.transformer.text_model.encoder.layers.11.mlp.fc2.bias",
     "cond_stage_model.transformer.text_model.encoder.layers.11.mlp.fc2.bias"},
    // an unknown residual-block part stays as it is behind the output prefix
    {"cond_stage_model.model.transformer.resblocks.3.attn.weird", "cond_stage_model.model.transformer.resblocks.3.attn.weird"},
    // diffusers UNet: remaining block rules and suffix rows
    {"unet.conv_in.weight", "model.diffusion_model.input_blocks.0.0.weight"},
    {"unet.conv_norm_out.bias", "model.diffusion_model.out.0.bias"},
    {"unet.time_embedding.linear_1.bias", "model.diffusion_model.time_embed.0.bias"},
    {"unet.down_blocks.3.resnets.0.norm2.weight", "model.diffusion_model.input_blocks.10.0.out_layers.0.weight"},
    {"unet.mid_block.attentions.0.proj_out.weight", "model.diffusion_model.middle_block.1.proj_out.weight"},
    {"unet.mid_block.resnets.0.conv2.bias", "model.diffusion_model.middle_block.0.out_layers.3.bias"},
    {"unet.up_blocks.1.attentions.2.transformer_blocks.0.attn2.to_k.weight",
     "model.diffusion_model.output_blocks.5.1.transformer_blocks.0.attn2.to_k.weight"},
    {"unet.up_blocks.1.resnets.0.norm1.bias", "model.diffusion_model.output_blocks.3.0.in_layers.0.bias"},
    // diffusers VAE: mid attention suffixes, down resnets, conv_in
    {"vae.decoder.mid_block.attentions.0.to_out.0.weight", "first_stage_model.decoder.mid.attn_1.proj_out.weight"},
    {"vae.encoder.mid_block.attentions.0.to_v.bias", "first_stage_model.encoder.mid.attn_1.v.bias"},
    {"vae.encoder.mid_block.resnets.0.norm1.weight", "first_stage_model.encoder.mid.block_1.norm1.weight"},
    {"vae.encoder.down_blocks.1.resnets.0.conv_shortcut.bias", "first_stage_model.encoder.down.1.block.0.nin_shortcut.bias"},
    {"vae.encoder.down_blocks.3.resnets.1.conv2.weight", "first_stage_model.encoder.down.3.block.1.conv2.weight"},
    {"vae.decoder.up_blocks.3.resnets.2.norm1.weight", "first_stage_model.decoder.up.0.block.2.norm1.weight"},
    {"vae.decoder.conv_in.weight", "first_stage_model.decoder.conv_in.weight"},
    {"vae.quant_conv.bias", "first_stage_model.quant_conv.bias"},
    // diffusers text encoder outside the layers
    {"te.text_model.final_layer_norm.weight", "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
    {"te.text_model.embeddings.token_embedding.weight",
     "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"},
    // LoRA: the SD 1.x text encoder, a resnet suffix, text encoders named the long way
    {"lora_te_text_model_encoder_layers_11_self_attn_out_proj.lora_up.weight",
     "lora.cond_stage_model_transformer_text_model_encoder_layers_11_self_attn_out_proj.lora_up.weight"},
    {"lora_unet_up_blocks_1_resnets_0_time_emb_proj.lora_up.weight",
     "lora.model_diffusion_model_output_blocks_3_0_emb_layers_1.lora_up.weight"},
    {"lora_unet_down_blocks_1_attentions_0_transformer_blocks_0_attn1_to_out_0.lora_down.weight",
     "lora.model_diffusion_model_input_blocks_4_1_transformer_blocks_0_attn1_to_out_0.lora_down.weight"},
    {"text_encoder_2.text_model.encoder.layers.0.self_attn.k_proj.lora_linear_layer.down.weight",
     "lora.cond_stage_model_1_transformer_text_model_encoder_layers_0_self_attn_k_proj.lora_down.weight"},
    {"text_encoder.text_model.encoder.layers.3.mlp.fc1.lora.up.weight",
     "lora.cond_stage_model_transformer_text_model_encoder_layers_3_mlp_fc1.lora_up.weight"},
    // "unet" is replaced wherever it occurs in the network part
    {"lora_unet_foo_unet_bar.alpha", "lora.model_diffusion_model_foo_model_diffusion_model_bar.alpha"},
    // a LoRA name that starts with its LoRA part: the underscore rule takes
    // "up" as its network part; the diffusers rule finds no network part
    {"lora_up.weight", "lora.up.weight"},
    {"lora.up.weight", "lora.up.weight"},
};

// Names already in the system's layout, and names no rule may touch.
const char* const k_unchanged[] = {
    "model.diffusion_model.out.2.weight",
    "cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.k_proj.weight",
    "cond_stage_model.1.transformer.text_model.final_layer_norm.bias",
    "first_stage_model.encoder.mid.attn_1.to_q.weight",  // the decoder map covers the decoder only
    "first_stage_model.decoder.mid.attn_1.q.weight",
    "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight",
    "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight",
    "lora_foo",
    "te1.text_model.encoder.layers.0.mlp.fc1.weight",
    "unet",
    "vae",
    "alphas_cumprod",
    "",
    "model.diffusion_model.double_blocks.0.img_attn.qkv.weight",
};

// The block numbers in the UNet rows follow from three slots per level. On the way down, slot 0 is
// conv_in, so down_blocks.2.resnets.1 becomes 1 + 3 * 2 + 1 = 8. On the way up there is no such
// offset, and an upsampler sits in the last slot of its level: level 0 gives 3 * 0 + 2 = 2, level
// 2 gives 3 * 2 + 2 = 8. In the middle block the attention lies between the two resnets, so
// resnets.1 becomes middle_block.2.
TEST(NameConversion, GoldenTable) {
    for (const auto& c : k_golden) {
        // EXPECT rather than ASSERT lets one run list every broken row, and the stored name in the
        // message tells which row it was.
        EXPECT_EQ(convert_tensor_name(c.stored), c.system) << "stored: " << c.stored;
    }
}

// Same check as for the golden table, but these rows are not used by the repeated-conversion and
// threaded tests. The numbers follow the same arithmetic: down_blocks.3.resnets.0 is 1 + 3 * 3 + 0
// = 10 and up_blocks.1.attentions.2 is 3 * 1 + 2 = 5. The number after that tells the parts of a
// slot apart, 0 for the resnet and 1 for the attention. Diffusers VAE decoder levels count the
// other way round, so up_blocks.3 becomes up.0.
TEST(NameConversion, FurtherLayouts) {
    for (const auto& c : k_more) {
        EXPECT_EQ(convert_tensor_name(c.stored), c.system) << "stored: " << c.stored;
    }
}

// Guards against rules that match too much. The list holds near misses such as "unet" and "vae"
// without anything behind them, "lora_foo" without a LoRA part, and the empty name, next to names
// that already have the final layout.
TEST(NameConversion, SystemNamesAndUnknownNamesPassThrough) {
    for (const char* name : k_unchanged) {
        EXPECT_EQ(convert_tensor_name(name), name);
    }
    // converting a converted name changes nothing more
    for (const auto& c : k_golden) {
        std::string once = convert_tensor_name(c.stored);
        // rfind with position 0 can match only at the start, so this is a prefix test. A UNet
        // result such as "model.diffusion_model.input_blocks.8..." contains "input_blocks."
        // further in and is therefore still checked.
        if (once.rfind("lora.", 0) == 0 || once.rfind("input_blocks.", 0) == 0) {
            continue;  // LoRA and ControlNet results are not stored names of the same kind
        }
        // This matters for files that mix layouts or were saved with system names: a second pass
        // must not move a block number or a suffix again.
        EXPECT_EQ(convert_tensor_name(once), once) << once;
    }
}

TEST(NameConversion, SeparatorPositionsOfTheDotFormMatchAnyCharacter) {
    // With "." each separator position is a wildcard ...
    EXPECT_EQ(convert_diffusers_name_to_compvis("unet.conv_out", '.'), "model.diffusion_model.out.2");
    // X and Y stand where the rule has its separators. They are not carried over: the result is
    // written with the separator passed in, and the ".bias" behind the matched part is kept.
    EXPECT_EQ(convert_diffusers_name_to_compvis("unetXconvYout.bias", '.'), "model.diffusion_model.out.2.bias");
    // ... while "_" is literal: the underscore form of "conv_out" is covered by
    // the same rule, but another character at a separator position is not.
    EXPECT_EQ(convert_diffusers_name_to_compvis("unet_conv_out", '_'), "model_diffusion_model_out_2");
    // No rule matches here, so the input comes back unchanged, X and Y included.
    EXPECT_EQ(convert_diffusers_name_to_compvis("unetXconvYout", '_'), "unetXconvYout");
    // The block is 1 + 3 * 1 + 1 = 5 with sub-index 0 for a resnet, and conv2 turns into
    // out_layers_3 through the underscore suffix table.
    EXPECT_EQ(convert_diffusers_name_to_compvis("unet_down_blocks_1_resnets_1_conv2", '_'),
              "model_diffusion_model_input_blocks_5_0_out_layers_3");
    // a name ending with "to_out" gets the separator and 0 before matching
    EXPECT_EQ(convert_diffusers_name_to_compvis("vae.decoder.mid_block.attentions.0.to_out", '.'),
              "first_stage_model.decoder.mid.attn_1.proj_out");
    // The appended 0 stays even when no rule matches afterwards, so for a name ending in "to_out"
    // this function does not return its input.
    EXPECT_EQ(convert_diffusers_name_to_compvis("something_to_out", '_'), "something_to_out_0");
}

// Builds the expected numbers from the loop counters, so a wrong factor or offset shows up at some
// level even if the single rows of the tables happen to fit.
TEST(NameConversion, UpAndDownLevelArithmetic) {
    // every level and position of a four-level UNet against the checkpoint layout
    for (int b = 0; b < 4; b++) {
        // Three resnets per up level: 3 * b + j runs through 0 to 11 without a gap or a repeat, so
        // two blocks can never land on the same name.
        for (int j = 0; j < 3; j++) {
            std::string up = "unet.up_blocks." + std::to_string(b) + ".resnets." + std::to_string(j) + ".conv1";
            EXPECT_EQ(convert_diffusers_name_to_compvis(up, '.'),
                      "model.diffusion_model.output_blocks." + std::to_string(3 * b + j) + ".0.in_layers.2");
            // The VAE decoder keeps the resnet number but reverses the level: up_blocks.0 is up.3
            // and up_blocks.3 is up.0.
            std::string vae = "vae.decoder.up_blocks." + std::to_string(b) + ".resnets." + std::to_string(j) + ".conv1";
            EXPECT_EQ(convert_diffusers_name_to_compvis(vae, '.'),
                      "first_stage_model.decoder.up." + std::to_string(3 - b) + ".block." + std::to_string(j) + ".conv1");
        }
        // The last down level has no downsampler, so only levels 0 to 2 are tried. The downsampler
        // follows the two resnets of its level in slot 3 * b + 3, which gives 3, 6 and 9.
        if (b < 3) {
            std::string down = "unet.down_blocks." + std::to_string(b) + ".downsamplers.0.conv";
            EXPECT_EQ(convert_diffusers_name_to_compvis(down, '.'),
                      "model.diffusion_model.input_blocks." + std::to_string(3 * b + 3) + ".0.op");
        }
    }
}

TEST(NameConversion, HostileNamesStayUnchangedAndDoNotThrow) {
    // Block numbers beyond 32 bits are not supported: the name stays as it is
    // rather than overflowing or throwing out of the loader.
    const std::string huge = "unet.down_blocks.99999999999999999999.resnets.0.conv1.weight";
    // The whole name stays, the "unet." prefix included: a block rule is applied completely or not
    // at all.
    EXPECT_EQ(convert_tensor_name(huge), huge);
    // 4294967296 is 2^32, one more than 32 bits can hold. Only the block rule gives up here; the
    // LoRA rules still rewrite the prefix and "unet", while "up_blocks" and "conv1" stay as
    // stored.
    const std::string huge_lora = "lora_unet_up_blocks_4294967296_resnets_0_conv1.alpha";
    EXPECT_EQ(convert_tensor_name(huge_lora), "lora.model_diffusion_model_up_blocks_4294967296_resnets_0_conv1.alpha");
    // 2147483647 is the largest supported number
    EXPECT_EQ(convert_diffusers_name_to_compvis("vae.encoder.down_blocks.2147483647.downsamplers.0.conv", '.'),
              "first_stage_model.encoder.down.2147483647.downsample.conv");

    // Very long names (a hostile file) must not exhaust the stack in the matcher.
    std::string long_vae = "vae." + std::string(200000, 'x') + ".weight";
    EXPECT_EQ(convert_tensor_name(long_vae), long_vae);
    // The same length on the LoRA path, where the long network part must survive uncut while the
    // text in front of it is replaced.
    std::string long_lora = "lora_unet_" + std::string(200000, 'y') + ".alpha";
    EXPECT_EQ(convert_tensor_name(long_lora), "lora.model_diffusion_model_" + std::string(200000, 'y') + ".alpha");
}

TEST(NameConversion, Helpers) {
    std::string name = "model.transformer.resblocks.12.ln_1.weight";
    // Works in place on its first argument. The given prefix is taken off, the index 12 is kept,
    // the part behind the index is translated ("ln_1" to "layer_norm1"), and the output prefix
    // goes in front.
    convert_open_clip_resblock_name(name, "model.transformer.resblocks.", "L.");
    EXPECT_EQ(name, "L.12.layer_norm1.weight");
    name = "model.transformer.resblocks.12";  // no dot behind the index
    // The index is delimited by the dot behind it; with no dot there is no part to translate, and
    // the name must not be left half rewritten.
    convert_open_clip_resblock_name(name, "model.transformer.resblocks.", "L.");
    EXPECT_EQ(name, "model.transformer.resblocks.12");
    name = "other.12.ln_1.weight";
    // A name without the input prefix is left alone, even though it holds an index and a part the
    // table knows.
    convert_open_clip_resblock_name(name, "model.transformer.resblocks.", "L.");
    EXPECT_EQ(name, "other.12.ln_1.weight");

    // The decoder map drops the "to_" of the attention parts. It applies to full decoder names, so
    // the short name below passes through.
    EXPECT_EQ(convert_vae_decoder_name("first_stage_model.decoder.mid.attn_1.to_k.bias"),
              "first_stage_model.decoder.mid.attn_1.k.bias");
    EXPECT_EQ(convert_vae_decoder_name("x"), "x");

    // The two tables differ in the separators they contain. This key has the same spelling in
    // both, but the results are "emb_layers_1" and "emb_layers.1"; for the attention output the
    // keys differ and the result is the same. A caller must therefore pick the table that fits its
    // separator.
    EXPECT_EQ(lookup_suffix_conversion(suffix_conversion_underline(), "resnets", "time_emb_proj"), "emb_layers_1");
    EXPECT_EQ(lookup_suffix_conversion(suffix_conversion_dot(), "resnets", "time_emb_proj"), "emb_layers.1");
    EXPECT_EQ(lookup_suffix_conversion(suffix_conversion_dot(), "attentions", "to_out.0"), "proj_out");
    EXPECT_EQ(lookup_suffix_conversion(suffix_conversion_underline(), "attentions", "to_out_0"), "proj_out");
    // Lookup depends on the block kind as well as the suffix: conv1 is translated for UNet resnets
    // but has no entry under attentions. A missing entry returns the suffix itself, which lets
    // callers append the result without testing for failure.
    EXPECT_EQ(lookup_suffix_conversion(suffix_conversion_dot(), "attentions", "conv1"), "conv1");
    EXPECT_EQ(lookup_suffix_conversion(suffix_conversion_dot(), "upsamplers", "conv"), "conv");

    // The vector starts with a marker so that the checks can tell an untouched output from a
    // cleared one: a failed match must leave it as it was.
    std::vector<std::string> groups = {"kept"};
    EXPECT_FALSE(match_name_regex(std::regex("a(b)c"), "abcd", groups));  // whole-name match only
    EXPECT_EQ(groups, std::vector<std::string>{"kept"});
    // A successful match replaces the old contents with the capture groups, without the whole
    // match in front. The optional groups (b) and (x) take no part in "ac" and yield empty
    // strings, so the position of a group in the vector does not depend on which groups matched.
    EXPECT_TRUE(match_name_regex(std::regex("a(b)?(c)(x)?"), "ac", groups));
    EXPECT_EQ(groups, (std::vector<std::string>{"", "c", ""}));

    // Both occurrences of "te2" are replaced, not just the first, and the text between them is
    // kept.
    EXPECT_EQ(convert_sdxl_lora_name("te2_text_model_te2"), "cond_stage_model_1_transformer_text_model_cond_stage_model_1_transformer");
    // The longer key has to win: if "text_encoder" were replaced first, the result would be
    // "cond_stage_model_transformer_2_x" and point to the wrong encoder.
    EXPECT_EQ(convert_sdxl_lora_name("text_encoder_2_x"), "cond_stage_model_1_transformer_x");
    EXPECT_EQ(convert_sdxl_lora_name("text_encoder_x"), "cond_stage_model_transformer_x");
    // This helper leaves "unet" as it is, although convert_tensor_name does replace it in LoRA
    // names.
    EXPECT_EQ(convert_sdxl_lora_name("model_unet"), "model_unet");

    EXPECT_EQ(self_attn_names().size(), 6u);
    // The order is part of the contract, not only the count: the list starts with the q weight and
    // ends with the v bias.
    EXPECT_EQ(self_attn_names()[0], "self_attn.q_proj.weight");
    EXPECT_EQ(self_attn_names()[5], "self_attn.v_proj.bias");
}

TEST(NameConversion, ConcurrentCallersAgree) {
    // The tables are built on first use: many threads racing into the first
    // call must all see the finished tables.
    std::vector<std::thread> threads;
    // One counter per thread, sized before any thread starts: each thread writes only its own
    // element, so no lock is needed and the storage never moves under them.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running; failures is shared by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 20; round++) {
                for (const auto& c : k_golden) {
                    if (convert_tensor_name(c.stored) != c.system) {
                        failures[t]++;
                    }
                }
            }
        });
    }
    for (auto& th : threads) {
        // Joining comes before reading the counters: it makes the threads' writes visible here and
        // ends their use of the local vector.
        th.join();
    }
    for (int f : failures) {
        EXPECT_EQ(f, 0);
    }
}

}  // namespace
