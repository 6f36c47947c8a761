// ControlNet: a copy of the UNet's encoder half (time embedding, input blocks, middle block;
// built and run by the UNet's own code) plus an input hint block that turns a control image
// into a latent-sized feature map, and one 1x1 "zero convolution" per encoder output. Each
// evaluation yields one control residual per UNet skip connection and one for the middle
// block, which the UNet adds, times the control strength, to its skips.
#pragma once

#include "graph/ggml_extend.h"
#include "model/model_version.h"
#include "unet/unet_encoder.h"

#include <map>
#include <string>
#include <vector>

// The hyper-parameters of one ControlNet layout: the UNet's (its encoder half is the UNet's, with
// plain blocks: no video mixing) plus the hint block's. for_version gives the published ones;
// tests build narrower trees from a modified copy.
struct ControlNetConfig : UNetConfig {
    int hint_channels = 3;
    // Output channels of the hint convolutions before the last one (which gives model_channels).
    std::vector<int> hint_widths = {16, 16, 32, 32, 96, 96, 256};

    static ControlNetConfig for_version(DNVersion version);
};

class ControlNetBlock : public UNetEncoder {
public:
    DNVersion version = MODEL_SD1X;
    ControlNetConfig cfg;

    explicit ControlNetBlock(DNVersion version = MODEL_SD1X);
    ControlNetBlock(DNVersion version, const ControlNetConfig& cfg);

    int level_count() const { return cfg.level_count(); }
    // Latent width and height must be multiples of this.
    int size_multiple() const { return cfg.size_multiple(); }
    // Controls one evaluation yields: one zero convolution per skip entry, and the middle block's.
    size_t control_count() const { return skip_entries.size() + 1; }

    // Checks the inputs of one evaluation before any graph is built; an ERROR line and false
    // when they do not fit. `hint` may be null only when a guided hint of the latent's size is
    // given (`guided_w` x `guided_h`, or 0 x 0 for none).
    bool check_inputs(ggml_tensor* x, ggml_tensor* hint, int64_t guided_w, int64_t guided_h, ggml_tensor* timesteps,
                      ggml_tensor* context, ggml_tensor* y) const;

    // x [W, H, in, N]; hint [8W, 8H, 3, 1] or null when guided_hint [W, H, model channels, 1] is
    // given; timesteps [N]; context [context width, L, N or 1]; y [adm, N or 1] or null.
    // Returns [guided hint, every zero convolution's output in block order, middle_block_out's].
    std::vector<ggml_tensor*> forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* hint, ggml_tensor* guided_hint,
                                      ggml_tensor* timesteps, ggml_tensor* context, ggml_tensor* y);

private:
    void build();
};

class ModelLoader;

class ControlNet : public GGMLRunner {
public:
    ControlNetBlock control_net;

    // Kept across the evaluations of one sampling run: the control residuals and the guided
    // hint, in a buffer of their own on the runner's backend.
    ggml_backend_buffer_t control_buffer = NULL;
    ggml_context* control_ctx            = NULL;
    std::vector<ggml_tensor*> controls;
    ggml_tensor* guided_hint = NULL;
    bool guided_hint_cached  = false;

    ControlNet(ggml_backend_t backend, ggml_type weight_type, DNVersion version);
    ControlNet(ggml_backend_t backend, ggml_type weight_type, DNVersion version, const ControlNetConfig& cfg);
    ~ControlNet() override;

    std::string get_desc() override { return "control_net"; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "");

    // Allocates the parameters and fills them from a ControlNet file; false with an ERROR line
    // when the file cannot be read, was made for another network layout, or lacks tensors.
    bool load_from_file(const std::string& path);

    // False (ERROR line) when the records of `loader` were made for another layout than this
    // one: latent channels, model channels, hint channels, context width, label embedding.
    bool check_file_layout(ModelLoader& loader, const std::string& path) const;

    // One evaluation: leaves its results in `controls` (and, when `output` is given, the
    // middle block's control in *output) and marks the guided hint cached. The hint is read
    // only while no guided hint of the latent's size is cached.
    bool compute(int n_threads, ggml_tensor* x, ggml_tensor* hint, ggml_tensor* timesteps, ggml_tensor* context,
                 ggml_tensor* y, ggml_tensor** output = NULL, ggml_context* output_ctx = NULL);

    // Frees the kept controls and the guided hint; the next compute starts afresh.
    void release_controls();

    size_t control_buffer_size() const;

private:
    ggml_cgraph* build_graph(ggml_tensor* x, ggml_tensor* hint, ggml_tensor* timesteps, ggml_tensor* context,
                             ggml_tensor* y);
    // Makes (or keeps, when the shapes match) the kept tensors for the outputs `outs`.
    bool keep_outputs(const std::vector<ggml_tensor*>& outs);
};
