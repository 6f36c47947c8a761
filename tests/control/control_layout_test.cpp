// The full-size ControlNet trees register the tensors of the published ControlNet files and
// mirror the UNet's encoder; their graphs yield one control per UNet skip connection (plus the
// middle block's) of the skip's shape. Built without allocating any data.
#include "control/control_net.h"
#include "unet/unet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Tree {
    ggml_context* ctx = nullptr;
    std::map<std::string, ggml_tensor*> tensors;
    ControlNetBlock block;

    explicit Tree(DNVersion version) : block(version) {
        ggml_init_params p = {8192 * ggml_tensor_overhead(), nullptr, true};
        ctx                = ggml_init(p);
        block.init(ctx, GGML_TYPE_F16);
        block.get_param_tensors(tensors, "");
    }
    ~Tree() { ggml_free(ctx); }
};

void expect_shape(const std::map<std::string, ggml_tensor*>& m, const std::string& name,
                  const std::vector<int64_t>& shape, const char* what) {
    auto it = m.find(name);
    if (shape.empty()) {
        EXPECT_TRUE(it == m.end()) << what << ": unexpected " << name;
        return;
    }
    ASSERT_TRUE(it != m.end()) << what << ": missing " << name;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(it->second->ne[i], i < (int)shape.size() ? shape[i] : 1) << what << ": " << name << " dim " << i;
    }
}

bool is_encoder_name(const std::string& n) {
    return n.rfind("input_blocks.", 0) == 0 || n.rfind("middle_block.", 0) == 0 || n.rfind("time_embed.", 0) == 0 ||
           n.rfind("label_emb.", 0) == 0;
}

}  // namespace

// Published names and shapes (innermost first) of the SD 1.x and SDXL ControlNet files, and the
// names each layout must not have.
TEST(ControlNetLayout, PublishedTensorNamesAndShapes) {
    struct Case {
        DNVersion version;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
    };
    const std::vector<Case> cases = {
        {MODEL_SD1X,
         {{"time_embed.0.weight", {320, 1280}},
          {"input_blocks.0.0.weight", {3, 3, 4, 320}},
          {"input_hint_block.0.weight", {3, 3, 3, 16}},
          {"input_hint_block.4.weight", {3, 3, 16, 32}},
          {"input_hint_block.12.weight", {3, 3, 96, 256}},
          {"input_hint_block.14.weight", {3, 3, 256, 320}},
          {"input_hint_block.14.bias", {320}},
          {"zero_convs.0.0.weight", {1, 1, 320, 320}},
          {"zero_convs.3.0.bias", {320}},
          {"zero_convs.4.0.weight", {1, 1, 640, 640}},
          {"zero_convs.11.0.weight", {1, 1, 1280, 1280}},
          {"input_blocks.1.1.proj_in.weight", {1, 1, 320, 320}},
          {"input_blocks.8.1.transformer_blocks.0.attn2.to_k.weight", {768, 1280}},
          {"input_blocks.9.0.op.weight", {3, 3, 1280, 1280}},
          {"input_blocks.10.1.norm.weight", {}},  // the last level has no attention
          {"middle_block.1.transformer_blocks.0.attn2.to_k.weight", {768, 1280}},
          {"middle_block_out.0.weight", {1, 1, 1280, 1280}},
          {"zero_convs.12.0.weight", {}},
          {"label_emb.0.0.weight", {}},
          {"output_blocks.0.0.in_layers.0.weight", {}},
          {"out.2.weight", {}}}},
        {MODEL_SDXL,
         {{"label_emb.0.0.weight", {2816, 1280}},
          {"label_emb.0.2.weight", {1280, 1280}},
          {"input_blocks.1.1.norm.weight", {}},  // no attention at full size
          {"input_blocks.4.1.proj_in.weight", {1, 1, 640, 640}},
          {"input_blocks.5.1.transformer_blocks.1.attn2.to_k.weight", {2048, 640}},
          {"input_blocks.5.1.transformer_blocks.2.attn2.to_k.weight", {}},
          {"input_blocks.8.1.transformer_blocks.9.attn2.to_k.weight", {2048, 1280}},
          {"middle_block.1.transformer_blocks.9.ff.net.2.weight", {5120, 1280}},
          {"zero_convs.8.0.weight", {1, 1, 1280, 1280}},
          {"zero_convs.9.0.weight", {}},
          {"input_blocks.9.0.in_layers.0.weight", {}},
          {"middle_block_out.0.weight", {1, 1, 1280, 1280}}}},
        {MODEL_SD2X,
         {{"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {1024, 320}},
          {"zero_convs.11.0.weight", {1, 1, 1280, 1280}},
          {"label_emb.0.0.weight", {}}}},
        // A version without a ControlNet layout of its own builds the SD 1.x one.
        {MODEL_FLUX_DEV,
         {{"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {768, 320}},
          {"zero_convs.11.0.weight", {1, 1, 1280, 1280}}}},
    };
    for (const Case& c : cases) {
        Tree t(c.version);
        for (const auto& e : c.entries) {
            expect_shape(t.tensors, e.first, e.second, model_version_to_str[c.version]);
        }
    }
}

// The encoder half is the UNet's own: the same names with the same shapes, and nothing of the
// UNet's encoder missing; the rest are the hint block and the zero convolutions.
TEST(ControlNetLayout, EncoderMirrorsTheUNet) {
    for (DNVersion v : {MODEL_SD1X, MODEL_SD2X, MODEL_SDXL}) {
        Tree t(v);
        ggml_init_params p = {8192 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx  = ggml_init(p);
        UnetModelBlock unet(v);
        unet.init(ctx, GGML_TYPE_F16);
        std::map<std::string, ggml_tensor*> unet_tensors;
        unet.get_param_tensors(unet_tensors, "");

        size_t own = 0;
        for (const auto& kv : t.tensors) {
            if (!is_encoder_name(kv.first)) {
                EXPECT_TRUE(kv.first.rfind("input_hint_block.", 0) == 0 || kv.first.rfind("zero_convs.", 0) == 0 ||
                            kv.first.rfind("middle_block_out.", 0) == 0)
                    << kv.first;
                own++;
                continue;
            }
            auto it = unet_tensors.find(kv.first);
            ASSERT_TRUE(it != unet_tensors.end()) << model_version_to_str[v] << ": " << kv.first;
            EXPECT_TRUE(ggml_are_same_shape(it->second, kv.second)) << kv.first;
            EXPECT_EQ(it->second->type, kv.second->type) << kv.first;
        }
        size_t encoder = 0;
        for (const auto& kv : unet_tensors) {
            if (is_encoder_name(kv.first)) {
                encoder++;
                EXPECT_TRUE(t.tensors.count(kv.first)) << model_version_to_str[v] << ": missing " << kv.first;
            }
        }
        // 16 hint tensors and two per zero convolution (the middle block's included).
        EXPECT_EQ(own, 16 + 2 * t.block.control_count()) << model_version_to_str[v];
        EXPECT_EQ(t.tensors.size(), encoder + own);
        ggml_free(ctx);
    }
}

// The graph of a 512x512 request (latent 64x64): the guided hint, then 13 (SD 1.x) or 10 (SDXL)
// controls, each shaped like the UNet skip connection it is added to, the middle block's last.
TEST(ControlNetLayout, ControlsHaveTheUNetSkipShapes) {
    struct Case {
        DNVersion version;
        size_t controls;
    };
    for (const Case c : {Case{MODEL_SD1X, 13}, Case{MODEL_SDXL, 10}, Case{MODEL_SD2X, 13}}) {
        const char* what = model_version_to_str[c.version];
        Tree t(c.version);
        UnetModelBlock unet(c.version);
        ASSERT_EQ(t.block.control_count(), c.controls) << what;
        ASSERT_EQ(unet.control_count(), c.controls) << what;

        ggml_init_params p = {64 * 1024 * 1024, nullptr, true};
        ggml_context* ctx  = ggml_init(p);
        const int64_t W = 64, H = 64, N = 2;
        const int cw    = t.block.cfg.context_width;
        ggml_tensor* x  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, H, 4, N);
        ggml_tensor* hint = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8 * W, 8 * H, 3, 1);
        ggml_tensor* ts   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
        ggml_tensor* cond = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, cw, 77, 1);
        ggml_tensor* y    = t.block.cfg.label_emb ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2816, 1) : nullptr;
        std::vector<ggml_tensor*> outs = t.block.forward(ctx, x, hint, nullptr, ts, cond, y);
        ASSERT_EQ(outs.size(), c.controls + 1) << what;
        EXPECT_EQ(outs[0]->ne[0], W);
        EXPECT_EQ(outs[0]->ne[1], H);
        EXPECT_EQ(outs[0]->ne[2], 320);
        EXPECT_EQ(outs[0]->ne[3], 1);  // the hint is one image for the whole batch
        for (size_t k = 0; k < c.controls; k++) {
            const bool middle = k + 1 == c.controls;
            const auto& s     = middle ? unet.skip_entries.back() : unet.skip_entries[k];
            const int f       = middle ? unet.size_multiple() : s.factor;
            ggml_tensor* o    = outs[k + 1];
            EXPECT_EQ(o->type, GGML_TYPE_F32);
            EXPECT_EQ(o->ne[0], W / f) << what << " control " << k;
            EXPECT_EQ(o->ne[1], H / f) << what << " control " << k;
            EXPECT_EQ(o->ne[2], s.channels) << what << " control " << k;
            EXPECT_EQ(o->ne[3], N) << what << " control " << k;
        }
        // The whole evaluation, with the copies into the kept controls, fits one runner graph.
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, DN_MAX_GRAPH_SIZE, false);
        for (ggml_tensor* o : outs) {
            ggml_build_forward_expand(gf, ggml_cpy(ctx, o, ggml_dup_tensor(ctx, o)));
        }
        EXPECT_LT(ggml_graph_n_nodes(gf), (int)DN_MAX_GRAPH_SIZE) << what;
        ggml_free(ctx);
    }
}
