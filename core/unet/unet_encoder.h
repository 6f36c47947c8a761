// The UNet's hyper-parameters and its encoder half (time and label
// embeddings, input blocks, middle block), shared by the UNet and by the
// ControlNet, which is a copy of that half.
#pragma once

#include "model/model_version.h"
#include "unet/common_blocks.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The hyper-parameters of one UNet layout. for_version gives the published ones; tests build
// narrower trees from a modified copy.
struct UNetConfig {
    int in_channels          = 4;
    int out_channels         = 4;
    int res_blocks_per_level = 2;
    std::vector<int> attention_factors   = {4, 2, 1};
    std::vector<int> channel_multipliers = {1, 2, 4, 4};
    std::vector<int> transformer_depths  = {1, 1, 1, 1};
    int time_embed_width = 1280;
    int head_count       = 8;
    int head_width       = -1;
    int context_width    = 768;
    int model_channels   = 320;
    int adm_in_channels  = 2816;
    bool label_emb       = false;  // a vector condition joins the time embedding (SDXL, SVD)
    bool video           = false;  // the blocks mix the frames of a clip (SVD)

    // SD 2.x, SDXL and SVD override the SD 1.x values; every other version keeps them.
    static UNetConfig for_version(DNVersion version);

    int level_count() const { return (int)channel_multipliers.size(); }
    // Width and height of the latent must be multiples of this.
    int size_multiple() const { return 1 << (level_count() - 1); }
};

// The blocks of the encoder half, under the checkpoint's names.
class UNetEncoder : public GGMLBlock {
public:
    // One entry per feature map the input side leaves behind (the UNet's skip connections, the
    // ControlNet's zero convolutions), in order: its channels and downsampling factor.
    struct SkipEntry {
        int channels;
        int factor;
    };
    std::vector<SkipEntry> skip_entries;

    ggml_tensor* resblock_forward(const UNetConfig& c, const std::string& name, ggml_context* ctx, ggml_tensor* x,
                                  ggml_tensor* emb, int frame_count);
    ggml_tensor* attention_layer_forward(const UNetConfig& c, const std::string& name, ggml_context* ctx,
                                         ggml_tensor* x, ggml_tensor* context, int frame_count);

protected:
    std::shared_ptr<GGMLBlock> make_resblock(const UNetConfig& c, int64_t in, int64_t out) const;
    std::shared_ptr<GGMLBlock> make_attention(const UNetConfig& c, int64_t ch, int64_t depth) const;

    // Adds time_embed, label_emb, input_blocks and middle_block and fills skip_entries; returns
    // the channels of the middle block.
    int build_encoder(const UNetConfig& c);

    // The time embedding [time_embed_width, N], plus the label embedding of `y` when given.
    ggml_tensor* embed_time(const UNetConfig& c, ggml_context* ctx, ggml_tensor* timesteps, ggml_tensor* y);

    // From `h`, the output of input_blocks.0.0 (with anything the caller added to it), through
    // the other input blocks and the middle block. `on_skip` sees h and every later input
    // block's output, in skip_entries' order, as soon as it is made.
    ggml_tensor* encode(const UNetConfig& c, ggml_context* ctx, ggml_tensor* h, ggml_tensor* emb,
                        ggml_tensor* context, int frame_count, const std::function<void(ggml_tensor*)>& on_skip);
};
