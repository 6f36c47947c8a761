// The first-stage autoencoder (VAE): the decoder turns latents into images,
// the encoder images into latent moments (means, then log-variances). The
// runner computes exactly the network; scaling, sampling, clamping and
// tiling are the caller's.
#pragma once

#include "graph/ggml_extend.h"
#include "model/model_version.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ResnetBlock : public UnaryBlock {
protected:
    int64_t in_channels;
    int64_t out_channels;

public:
    ResnetBlock(int64_t in_channels, int64_t out_channels);

    // x: [W, H, in, N] -> [W, H, out, N]
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};

// Single-head self-attention over the pixels of each image.
class AttnBlock : public UnaryBlock {
protected:
    int64_t in_channels;

public:
    explicit AttnBlock(int64_t in_channels);

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};

class Encoder : public GGMLBlock {
protected:
    int ch                = 128;
    std::vector<int> ch_mult = {1, 2, 4, 4};
    int num_res_blocks    = 2;
    int in_channels       = 3;
    int z_channels        = 4;
    bool double_z         = true;

public:
    Encoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels, bool double_z);

    // x: [W, H, 3, N] -> [W/8, H/8, z_channels * (1 + double_z), N]
    virtual ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

class Decoder : public GGMLBlock {
protected:
    int ch                   = 128;
    int out_ch               = 3;
    std::vector<int> ch_mult = {1, 2, 4, 4};
    int num_res_blocks       = 2;
    int z_channels           = 4;
    bool video_decoder       = false;
    int video_kernel_size    = 3;

    virtual std::shared_ptr<GGMLBlock> get_conv_out(int64_t in_channels, int64_t out_channels,
                                                    std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                    std::pair<int, int> padding);
    virtual std::shared_ptr<GGMLBlock> get_resnet_block(int64_t in, int64_t out);

public:
    Decoder(int ch, int out_ch, std::vector<int> ch_mult, int num_res_blocks, int z_channels, bool video_decoder,
            int video_kernel_size);

    // z: [W, H, z_channels, N] -> [8W, 8H, out_ch, N]
    virtual ggml_tensor* forward(ggml_context* ctx, ggml_tensor* z);
};

struct AutoencodingEngineConfig {
    bool decode_only     = true;
    bool video_decoder   = false;
    bool use_quant       = true;
    int embed_dim        = 4;
    int z_channels       = 4;
    int resolution       = 256;
    int in_channels      = 3;
    int out_ch           = 3;
    int ch               = 128;
    std::vector<int> ch_mult = {1, 2, 4, 4};
    int num_res_blocks   = 2;
    bool double_z        = true;

    // The published configuration for a model version.
    static AutoencodingEngineConfig for_version(bool decode_only, bool video_decoder, DNVersion version);
};

class AutoencodingEngine : public GGMLBlock {
protected:
    AutoencodingEngineConfig cfg;

public:
    AutoencodingEngine(bool decode_only = true, bool video_decoder = false, DNVersion version = MODEL_SD1X);
    // A reduced network of the same layout (other widths or levels), for
    // callers that need a small VAE.
    explicit AutoencodingEngine(const AutoencodingEngineConfig& config);

    const AutoencodingEngineConfig& config() const { return cfg; }
    bool has_encoder() const { return !cfg.decode_only; }
    // Channels of the latent the decoder takes and of the moments the encoder gives.
    int latent_channels() const { return cfg.z_channels; }
    int moment_channels() const { return cfg.z_channels * (cfg.double_z ? 2 : 1); }

    ggml_tensor* decode(ggml_context* ctx, ggml_tensor* z);
    ggml_tensor* encode(ggml_context* ctx, ggml_tensor* x);

private:
    void build();
};

struct AutoEncoderKL : public GGMLRunner {
    bool decode_only = true;
    AutoencodingEngine ae;

    AutoEncoderKL(ggml_backend_t backend, ggml_type wtype, bool decode_only = false, bool video_decoder = false,
                  DNVersion version = MODEL_SD1X);
    AutoEncoderKL(ggml_backend_t backend, ggml_type wtype, const AutoencodingEngineConfig& config);

    std::string get_desc() override { return "vae"; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(ggml_tensor* z, bool decode_graph);

    // Decodes z [W, H, latent channels, N] into [8W, 8H, 3, N], or (decode
    // false) encodes x [W, H, 3, N] into moments [W/8, H/8, 2 * latent
    // channels, N]. The result goes to *output as GGMLRunner::compute does;
    // the compute buffer is released afterwards. False, with an ERROR line,
    // when encoding with a decode-only VAE, when the input or a given output
    // tensor has the wrong type or shape, when the weights are not allocated,
    // or when the graph cannot be computed.
    bool compute(int n_threads, ggml_tensor* z, bool decode_graph, ggml_tensor** output,
                 ggml_context* output_ctx = nullptr);

    // The output shape of compute for an input shape (latent or image).
    bool output_shape(const ggml_tensor* z, bool decode_graph, int64_t ne[4]) const;
};
