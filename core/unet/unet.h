// The denoising UNet of the SD 1.x, SD 2.x, SDXL and SVD families.
#pragma once

#include "model/model_version.h"
#include "network/diffusion_network.h"
#include "unet/unet_encoder.h"

#include <string>
#include <vector>

// The whole UNet as one block tree, built for one model version: the encoder
// half, then the output blocks that take its skips back.
class UnetModelBlock : public UNetEncoder {
public:
    DNVersion version = MODEL_SD1X;
    UNetConfig cfg;

    explicit UnetModelBlock(DNVersion version = MODEL_SD1X);

    bool has_label_emb() const { return cfg.label_emb; }
    bool is_video() const { return cfg.video; }
    int level_count() const { return cfg.level_count(); }
    // Width and height of the latent must be multiples of this.
    int size_multiple() const { return cfg.size_multiple(); }
    // Number of ControlNet residuals a compute takes: one per skip entry plus the middle block.
    size_t control_count() const { return skip_entries.size() + 1; }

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
    int64_t adm_in_channels() const { return unet.cfg.adm_in_channels; }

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
