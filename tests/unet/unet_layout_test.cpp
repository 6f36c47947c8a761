// The full-size networks register exactly the tensors of the published checkpoints:
// names, shapes (innermost first), tensor counts and parameter counts. No data is allocated.
#include "unet/unet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Builds each network as bare tensor headers and compares the result with known figures. Layout
// creates the blocks in a metadata-only context and collects their parameters in a map from full
// name to tensor. The tests then check the size of that map, the sum of all elements, and a sample
// of names through expect_entries. The parts complement each other: the totals notice a tensor
// that is added, lost or resized anywhere, and the sampled entries show where the structure went
// wrong. The last test looks at the element types instead.
struct Layout {
    std::map<std::string, ggml_tensor*> tensors;
    ggml_context* ctx = nullptr;

    Layout(DNVersion version, ggml_type wtype) {
        // With no_alloc true the context needs space for headers only. 4096 of them is ample for
        // the largest network here, which has 1680 parameter tensors; a network with more than
        // 4096 would need this raised.
        ggml_init_params p = {4096 * ggml_tensor_overhead(), nullptr, true};
        ctx                = ggml_init(p);
        // The block object ends with this constructor, but the tensors belong to ctx and stay
        // valid until the destructor frees it. The map holds plain pointers, so it must not be
        // used after that.
        UnetModelBlock unet(version);
        unet.init(ctx, wtype);
        unet.get_param_tensors(tensors, "model.diffusion_model");
    }
    ~Layout() { ggml_free(ctx); }

    // Counts elements rather than bytes, so the result is the same for every weight type.
    int64_t parameter_count() const {
        int64_t n = 0;
        for (auto& kv : tensors) n += ggml_nelements(kv.second);
        return n;
    }
};

struct Entry {
    const char* name;  // below model.diffusion_model.
    // Linear weights read {inputs, outputs} and convolutions {kernel width, kernel height, inputs,
    // outputs}. An empty shape means that the name must not exist, which pins where a run of
    // blocks ends.
    std::vector<int64_t> shape;
};

// A missing tensor is fatal for this call only: the ASSERT returns from the helper, the remaining
// entries of the list are skipped, and the calling test continues. A wrong dimension is reported
// and the loop goes on.
void expect_entries(const Layout& l, const std::vector<Entry>& entries, const char* what) {
    for (const Entry& e : entries) {
        const std::string name = std::string("model.diffusion_model.") + e.name;
        auto it                = l.tensors.find(name);
        if (e.shape.empty()) {
            EXPECT_TRUE(it == l.tensors.end()) << what << ": unexpected " << name;
            continue;
        }
        ASSERT_TRUE(it != l.tensors.end()) << what << ": missing " << name;
        ggml_tensor* t = it->second;
        for (int i = 0; i < 4; i++) {
            // Dimensions left out of the shape must be 1, so {320} stands for 320, 1, 1, 1 and a
            // tensor with an extra dimension fails.
            const int64_t want = i < (int)e.shape.size() ? e.shape[i] : 1;
            EXPECT_EQ(t->ne[i], want) << what << ": " << name << " dimension " << i;
        }
    }
}

// Entries every version of the SD 1.x layout shares (SD 1.x, SD 2.x and SVD).
const std::vector<Entry> sd_common = {
    {"time_embed.0.weight", {320, 1280}},
    {"time_embed.0.bias", {1280}},
    {"time_embed.2.weight", {1280, 1280}},
    {"input_blocks.1.0.in_layers.0.weight", {320}},
    {"input_blocks.1.0.in_layers.2.weight", {3, 3, 320, 320}},
    {"input_blocks.1.0.emb_layers.1.weight", {1280, 320}},
    {"input_blocks.1.0.skip_connection.weight", {}},
    {"input_blocks.1.1.norm.weight", {320}},
    {"input_blocks.1.1.proj_in.weight", {1, 1, 320, 320}},
    {"input_blocks.1.1.transformer_blocks.0.attn1.to_k.weight", {320, 320}},
    {"input_blocks.1.1.transformer_blocks.0.attn1.to_out.0.bias", {320}},
    {"input_blocks.1.1.transformer_blocks.0.ff.net.0.proj.weight", {320, 2560}},
    {"input_blocks.1.1.transformer_blocks.0.ff.net.0.proj.bias", {2560}},
    {"input_blocks.1.1.transformer_blocks.0.ff.net.2.weight", {1280, 320}},
    {"input_blocks.1.1.transformer_blocks.1.norm1.weight", {}},
    {"input_blocks.3.0.op.weight", {3, 3, 320, 320}},
    {"input_blocks.3.0.conv.weight", {}},
    {"input_blocks.4.0.skip_connection.weight", {1, 1, 320, 640}},
    {"input_blocks.4.0.out_layers.3.weight", {3, 3, 640, 640}},
    {"input_blocks.7.1.transformer_blocks.0.attn1.to_q.weight", {1280, 1280}},
    {"input_blocks.9.0.op.bias", {1280}},
    {"input_blocks.10.1.norm.weight", {}},
    {"input_blocks.11.0.out_layers.3.weight", {3, 3, 1280, 1280}},
    {"input_blocks.12.0.in_layers.0.weight", {}},
    {"middle_block.0.emb_layers.1.bias", {1280}},
    {"middle_block.1.proj_out.weight", {1, 1, 1280, 1280}},
    {"middle_block.2.out_layers.0.bias", {1280}},
    {"output_blocks.0.0.in_layers.0.weight", {2560}},
    {"output_blocks.0.0.skip_connection.weight", {1, 1, 2560, 1280}},
    {"output_blocks.0.1.norm.weight", {}},
    {"output_blocks.2.1.conv.weight", {3, 3, 1280, 1280}},
    {"output_blocks.3.1.transformer_blocks.0.norm2.bias", {1280}},
    {"output_blocks.5.0.skip_connection.weight", {1, 1, 1920, 1280}},
    {"output_blocks.5.2.conv.weight", {3, 3, 1280, 1280}},
    {"output_blocks.6.0.skip_connection.weight", {1, 1, 1920, 640}},
    {"output_blocks.8.0.in_layers.0.weight", {960}},
    {"output_blocks.8.2.conv.weight", {3, 3, 640, 640}},
    {"output_blocks.9.0.skip_connection.weight", {1, 1, 960, 320}},
    {"output_blocks.11.0.skip_connection.weight", {1, 1, 640, 320}},
    {"output_blocks.11.1.transformer_blocks.0.norm3.bias", {320}},
    {"output_blocks.11.2.conv.weight", {}},
    {"output_blocks.12.0.in_layers.0.weight", {}},
    {"out.0.weight", {320}},
    {"out.2.weight", {3, 3, 320, 4}},
    {"out.2.bias", {4}},
};

}  // namespace

TEST(UNetLayout, SD1) {
    Layout l(MODEL_SD1X, GGML_TYPE_F16);
    EXPECT_EQ(l.tensors.size(), 686u);
    EXPECT_EQ(l.parameter_count(), 859520964);
    // The shared list holds the relations between layers too. The decoder joins skip channels to
    // its input, so output block 8 takes 640 + 320 = 960. The feed-forward projection from 320
    // gives 2560 values, and the gate halves them to the 1280 that the next layer takes.
    expect_entries(l, sd_common, "SD 1.x");
    // These entries depend on the version: the latent has 4 channels, the text context is 768
    // wide, and there is no label embedding.
    expect_entries(l,
                   {
                       {"input_blocks.0.0.weight", {3, 3, 4, 320}},
                       {"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {768, 320}},
                       {"middle_block.1.transformer_blocks.0.attn2.to_v.weight", {768, 1280}},
                       {"label_emb.0.0.weight", {}},
                   },
                   "SD 1.x");
}

TEST(UNetLayout, SD2) {
    Layout l(MODEL_SD2X, GGML_TYPE_F16);
    // The same count as SD 1.x, because only widths differ between the two; the parameter count is
    // what tells them apart.
    EXPECT_EQ(l.tensors.size(), 686u);
    // The excess over SD 1.x is 6389760 and comes from the context width alone. Going from 768 to
    // 1024 adds 256 inputs to to_k and to_v in each cross-attention, and the channels of the 16
    // transformers add up to 12480, so 2 * 256 * 12480 = 6389760.
    EXPECT_EQ(l.parameter_count(), 865910724);
    expect_entries(l, sd_common, "SD 2.x");
    expect_entries(l,
                   {
                       {"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {1024, 320}},
                       {"output_blocks.6.1.transformer_blocks.0.attn2.to_v.weight", {1024, 640}},
                       {"label_emb.0.0.weight", {}},
                   },
                   "SD 2.x");
}

// The shared list does not apply here because the levels are laid out differently. There are three
// levels, so the input blocks end at 8. The 320-channel level has no transformers, the 640 level
// has two transformer blocks each, and the 1280 level and the middle have ten. The empty shapes at
// index 2 and index 10 pin those depths.
TEST(UNetLayout, SDXL) {
    Layout l(MODEL_SDXL, GGML_TYPE_F16);
    EXPECT_EQ(l.tensors.size(), 1680u);
    EXPECT_EQ(l.parameter_count(), 2567463684);
    expect_entries(l,
                   {
                       {"time_embed.0.weight", {320, 1280}},
                       {"label_emb.0.0.weight", {2816, 1280}},
                       {"label_emb.0.2.weight", {1280, 1280}},
                       {"input_blocks.0.0.weight", {3, 3, 4, 320}},
                       {"input_blocks.1.1.norm.weight", {}},
                       {"input_blocks.2.0.out_layers.3.weight", {3, 3, 320, 320}},
                       {"input_blocks.3.0.op.weight", {3, 3, 320, 320}},
                       {"input_blocks.4.0.skip_connection.weight", {1, 1, 320, 640}},
                       {"input_blocks.4.1.transformer_blocks.1.attn2.to_k.weight", {2048, 640}},
                       {"input_blocks.4.1.transformer_blocks.2.norm1.weight", {}},
                       {"input_blocks.7.1.transformer_blocks.9.ff.net.2.weight", {5120, 1280}},
                       {"input_blocks.8.1.transformer_blocks.9.attn1.to_out.0.bias", {1280}},
                       {"input_blocks.9.0.op.weight", {}},
                       {"middle_block.1.transformer_blocks.9.norm1.weight", {1280}},
                       {"middle_block.1.transformer_blocks.10.norm1.weight", {}},
                       {"output_blocks.0.0.skip_connection.weight", {1, 1, 2560, 1280}},
                       {"output_blocks.0.1.transformer_blocks.9.attn2.to_v.weight", {2048, 1280}},
                       {"output_blocks.2.0.skip_connection.weight", {1, 1, 1920, 1280}},
                       {"output_blocks.2.2.conv.weight", {3, 3, 1280, 1280}},
                       {"output_blocks.3.1.transformer_blocks.1.ff.net.0.proj.weight", {640, 5120}},
                       {"output_blocks.5.2.conv.weight", {3, 3, 640, 640}},
                       {"output_blocks.6.0.skip_connection.weight", {1, 1, 960, 320}},
                       {"output_blocks.6.1.norm.weight", {}},
                       {"output_blocks.8.0.skip_connection.weight", {1, 1, 640, 320}},
                       {"output_blocks.8.1.conv.weight", {}},
                       {"output_blocks.9.0.in_layers.0.weight", {}},
                       {"out.2.weight", {3, 3, 320, 4}},
                   },
                   "SDXL");
}

TEST(UNetLayout, SVD) {
    Layout l(MODEL_SVD, GGML_TYPE_F16);
    EXPECT_EQ(l.tensors.size(), 1428u);
    EXPECT_EQ(l.parameter_count(), 1524623082);
    // The spatial part has the same names and shapes as SD 1.x, so the shared list holds
    // unchanged. The first convolution is not in that list, because its input here is 8 channels
    // instead of 4.
    expect_entries(l, sd_common, "SVD");
    // The temporal layers sit beside the spatial ones under time_stack. Their kernels are {1, 3},
    // covering three steps along the second axis. They keep the channel count, so they have no
    // skip convolution even in block 4, where the spatial part goes from 320 to 640. A mix factor
    // is a single value, and the up-sampling at output_blocks.2.1 has none.
    expect_entries(l,
                   {
                       {"input_blocks.0.0.weight", {3, 3, 8, 320}},
                       {"label_emb.0.0.weight", {768, 1280}},
                       {"label_emb.0.2.bias", {1280}},
                       {"input_blocks.1.0.time_stack.in_layers.0.weight", {320}},
                       {"input_blocks.1.0.time_stack.in_layers.2.weight", {1, 3, 320, 320}},
                       {"input_blocks.1.0.time_stack.emb_layers.1.weight", {1280, 320}},
                       {"input_blocks.1.0.time_stack.out_layers.3.weight", {1, 3, 320, 320}},
                       {"input_blocks.1.0.time_stack.skip_connection.weight", {}},
                       {"input_blocks.1.0.time_mixer.mix_factor", {1}},
                       {"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {1024, 320}},
                       {"input_blocks.1.1.time_stack.0.norm_in.weight", {320}},
                       {"input_blocks.1.1.time_stack.0.ff_in.net.0.proj.weight", {320, 2560}},
                       {"input_blocks.1.1.time_stack.0.ff_in.net.2.weight", {1280, 320}},
                       {"input_blocks.1.1.time_stack.0.attn2.to_k.weight", {1024, 320}},
                       {"input_blocks.1.1.time_stack.1.norm1.weight", {}},
                       {"input_blocks.1.1.time_pos_embed.0.weight", {320, 1280}},
                       {"input_blocks.1.1.time_pos_embed.2.weight", {1280, 320}},
                       {"input_blocks.1.1.time_mixer.mix_factor", {1}},
                       {"input_blocks.4.0.time_stack.skip_connection.weight", {}},
                       {"middle_block.0.time_stack.out_layers.3.weight", {1, 3, 1280, 1280}},
                       {"middle_block.1.time_stack.0.ff.net.2.weight", {5120, 1280}},
                       {"output_blocks.0.0.time_stack.in_layers.2.weight", {1, 3, 1280, 1280}},
                       {"output_blocks.11.1.time_pos_embed.0.bias", {1280}},
                       {"output_blocks.2.1.time_mixer.mix_factor", {}},
                   },
                   "SVD");
}

TEST(UNetLayout, WeightTypesAndOtherVersions) {
    // The requested type is a wish that only some tensors follow, as the table below shows.
    Layout l(MODEL_SD1X, GGML_TYPE_Q8_0);
    // Linear weights take the requested Q8_0. Convolution weights stay F16, including the 1x1
    // proj_in, and norms and biases stay F32. A model file written from these tensors carries the
    // same mixture.
    const struct {
        const char* name;
        ggml_type type;
    } types[] = {
        {"input_blocks.0.0.weight", GGML_TYPE_F16},
        {"input_blocks.0.0.bias", GGML_TYPE_F32},
        {"input_blocks.1.0.in_layers.0.weight", GGML_TYPE_F32},
        {"time_embed.0.weight", GGML_TYPE_Q8_0},
        {"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", GGML_TYPE_Q8_0},
        {"input_blocks.1.1.transformer_blocks.0.ff.net.0.proj.weight", GGML_TYPE_Q8_0},
        {"input_blocks.1.1.transformer_blocks.0.ff.net.0.proj.bias", GGML_TYPE_F32},
        {"input_blocks.1.1.transformer_blocks.0.norm1.weight", GGML_TYPE_F32},
        {"input_blocks.1.1.proj_in.weight", GGML_TYPE_F16},
    };
    for (const auto& t : types) {
        // at() throws for an unknown name, so a renamed tensor fails the test here instead of
        // giving a null pointer to the next line.
        ggml_tensor* tensor = l.tensors.at(std::string("model.diffusion_model.") + t.name);
        EXPECT_EQ(tensor->type, t.type) << t.name;
    }
    Layout svd(MODEL_SVD, GGML_TYPE_Q8_0);
    // The mix factor holds one element and stays F32 whatever weight type is requested.
    EXPECT_EQ(svd.tensors.at("model.diffusion_model.input_blocks.1.0.time_mixer.mix_factor")->type, GGML_TYPE_F32);

    // Versions without a UNet of their own get the SD 1.x network.
    for (DNVersion v : {MODEL_SD3_2B, MODEL_FLUX_DEV, MODEL_UNKNOWN}) {
        Layout other(v, GGML_TYPE_F16);
        EXPECT_EQ(other.tensors.size(), 686u);
        // The tensor count alone would also fit SD 2.x, which has 686 as well; this number settles
        // that it is the SD 1.x network.
        EXPECT_EQ(other.parameter_count(), 859520964);
    }
}
