// The denoising UNet of the SD 1.x, SD 2.x, SDXL and SVD families.
#pragma once

#include "model/model_version.h"
#include "unet/common_blocks.h"
#include "network/diffusion_network.h"
#include "unet/video_blocks.h"

#include <string>
#include <vector>

// The whole UNet as one block tree, built for one model version.
class UnetModelBlock : public GGMLBlock {
public:
    DNVersion version = MODEL_SD1X;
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
    int base_channels    = 320;
    int adm_in_channels  = 2816;

    // One entry per skip connection, in the order the input side leaves them behind:
    // the channel count and the downsampling factor of the feature map.
    struct SkipEntry {
        int channels;
        int factor;
    };
    std::vector<SkipEntry> skip_entries;

    explicit UnetModelBlock(DNVersion version = MODEL_SD1X);

    bool has_label_emb() const { return version == MODEL_SDXL || version == MODEL_SVD; }
    bool is_video() const { return version == MODEL_SVD; }
    int level_count() const { return (int)channel_multipliers.size(); }
    // Width and height of the latent must be multiples of this.
    int size_multiple() const { return 1 << (level_count() - 1); }
    // Number of ControlNet residuals a compute takes: one per skip entry plus the middle block.
    size_t control_count() const { return skip_entries.size() + 1; }

    ggml_tensor* resblock_forward(const std::string& name, ggml_context* ctx, ggml_tensor* x, ggml_tensor* emb,
                                  int frame_count);
    ggml_tensor* attention_layer_forward(const std::string& name, ggml_context* ctx, ggml_tensor* x,
                                         ggml_tensor* context, int frame_count);

    // x: [W, H, C, N]; timesteps: [N]; context: [context_width, tokens, N or 1];
    // concat: null or [W, H, C', N or 1]; vector: null or [adm_in_channels, N or 1];
    // controls: empty or control_count() residuals. The inputs must have passed check_inputs.
    ggml_tensor* forward(ggml_context* ctx,
                         ggml_tensor* x,
                         ggml_tensor* timesteps,
                         ggml_tensor* context,
                         ggml_tensor* concat,
                         ggml_tensor* vector,
                         int frame_count,
                         std::vector<ggml_tensor*> controls,
                         float control_strength);

    // Checks that the inputs fit this network (shapes, types, counts); logs an ERROR line and
    // returns false when they do not.
    bool check_inputs(ggml_tensor* x,
                      ggml_tensor* timesteps,
                      ggml_tensor* context,
                      ggml_tensor* concat,
                      ggml_tensor* vector,
                      int frame_count,
                      const std::vector<ggml_tensor*>& controls) const;

private:
    std::shared_ptr<GGMLBlock> make_resblock(int64_t in, int64_t out) const;
    std::shared_ptr<GGMLBlock> make_attention(int64_t ch, int64_t depth) const;
};

class UNetModelRunner : public GGMLRunner {
public:
    UnetModelBlock unet;

    UNetModelRunner(ggml_backend_t backend, ggml_type weight_type, DNVersion version = MODEL_SD1X);

    std::string get_desc() override { return "unet"; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    bool compute(int n_threads,
                 ggml_tensor* x,
                 ggml_tensor* timesteps,
                 ggml_tensor* context,
                 ggml_tensor* concat,
                 ggml_tensor* vector,
                 int frame_count,
                 std::vector<ggml_tensor*> controls,
                 float control_strength,
                 ggml_tensor** output     = NULL,
                 ggml_context* output_ctx = NULL);
    bool compute(int n_threads, const DiffusionInputs& in, ggml_tensor** output, ggml_context* output_ctx) {
        return compute(n_threads, in.x, in.timesteps, in.context, in.concat, in.vector, in.frame_count, in.controls,
                       in.control_strength, output, output_ctx);
    }
    int64_t adm_in_channels() const { return unet.adm_in_channels; }

private:
    ggml_cgraph* build_graph(ggml_tensor* x,
                             ggml_tensor* timesteps,
                             ggml_tensor* context,
                             ggml_tensor* concat,
                             ggml_tensor* vector,
                             int frame_count,
                             const std::vector<ggml_tensor*>& controls,
                             float control_strength);
};

using UNetModel = DiffusionNetwork<UNetModelRunner>;
