// The tiny autoencoder (TAESD): a small convolutional stand-in for the VAE of
// the 4-channel latent families. Its decoder turns a latent, exactly as the
// diffusion model produces it, into RGB values meant to lie in 0..1; its
// encoder turns RGB in 0..1 into such a latent. No scale factor and no range
// mapping surround it. The checkpoint names are "decoder.layers.<i>..." and
// "encoder.layers.<i>..." with no prefix.
#pragma once

#include "graph/ggml_extend.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Channels of the latent the tiny autoencoder takes and gives.
constexpr int DN_TAE_LATENT_CHANNELS = 4;

// Three 3x3 convolutions with ReLUs between them and a residual around them:
// relu(conv.4(relu(conv.2(relu(conv.0(x))))) + x).
class TAEBlock : public UnaryBlock {
protected:
    int in_channels;
    int out_channels;

public:
    TAEBlock(int in_channels, int out_channels);

    // x: [W, H, channels, N] -> same shape
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};

// Image [W, H, 3, N] in 0..1 -> latent [ceil(W/8), ceil(H/8), 4, N]: layers
// "0" to "14", three stride-2 convolutions among them.
class TinyEncoder : public UnaryBlock {
protected:
    int in_channels = 3;
    int channels    = 64;
    int z_channels  = DN_TAE_LATENT_CHANNELS;
    int num_blocks  = 3;

public:
    // `channels` is 64 for the published network; other widths give a
    // network of the same layout (for tests).
    explicit TinyEncoder(int channels = 64);

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};

// Latent [W, H, 4, N] -> image [8W, 8H, 3, N]: the latent squashed to
// 3 tanh(z / 3), then layers "0" to "18"; positions 1, 5, 10 and 15 are the
// ReLU and the three nearest-neighbour doublings and hold no parameters.
class TinyDecoder : public UnaryBlock {
protected:
    int z_channels   = DN_TAE_LATENT_CHANNELS;
    int channels     = 64;
    int out_channels = 3;
    int num_blocks   = 3;
    int first_index  = 0;

public:
    explicit TinyDecoder(int first_index = 0, int channels = 64);

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* z) override;
};

// "decoder.layers" always, "encoder.layers" unless decode-only.
class TAESD : public GGMLBlock {
protected:
    bool decode_only;

public:
    explicit TAESD(bool decode_only, int channels = 64);

    bool has_encoder() const { return !decode_only; }
    ggml_tensor* decode(ggml_context* ctx, ggml_tensor* z);
    ggml_tensor* encode(ggml_context* ctx, ggml_tensor* x);
};

struct TinyAutoEncoder : public GGMLRunner {
    TAESD taesd;
    bool decode_only = true;

    TinyAutoEncoder(ggml_backend_t backend, ggml_type wtype, bool decode_only, int channels = 64);

    std::string get_desc() override { return "taesd"; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "");

    // Allocates the parameter buffer and fills it from the file; a file
    // tensor that is missing or of another shape fails the load (the loader
    // names it). Decode-only passes over the "encoder." tensors silently.
    bool load_from_file(const std::string& file_path);

    ggml_cgraph* build_graph(ggml_tensor* z, bool decode_graph);

    // The result shape of compute for an input shape.
    void output_shape(const ggml_tensor* z, bool decode_graph, int64_t ne[4]) const;

    // Decodes z [W, H, 4, N] into [8W, 8H, 3, N], or (decode false) encodes
    // an image [W, H, 3, N] into [ceil(W/8), ceil(H/8), 4, N]. The result goes
    // to *output as GGMLRunner::compute does; the compute buffer is kept for
    // the next call. False, with an ERROR line, when encoding with a
    // decode-only runner, when the input or a given output tensor has the
    // wrong type or shape, when the weights are not allocated, or when the
    // graph cannot be computed.
    bool compute(int n_threads, ggml_tensor* z, bool decode_graph, ggml_tensor** output,
                 ggml_context* output_ctx = nullptr);
};
