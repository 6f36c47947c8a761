// ESRGAN 4x super-resolution network (residual-in-residual dense blocks) and
// its runner, which loads the weights from a model file and computes one
// image tile at a time.
#pragma once

#include "graph/ggml_extend.h"

#include <memory>
#include <string>

class ResidualDenseBlock : public GGMLBlock {
protected:
    int feature_count;
    int growth_count;

public:
    ResidualDenseBlock(int feature_count = 64, int growth_count = 32);

    // [W, H, feature_count, N] -> same shape
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

class RRDB : public GGMLBlock {
public:
    RRDB(int feature_count, int growth_count = 32);

    // [W, H, feature_count, N] -> same shape
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

class RRDBNet : public GGMLBlock {
protected:
    int scale         = 4;
    int block_count   = 6;
    int in_channels   = 3;
    int out_channels  = 3;
    int feature_count = 64;
    int growth_count  = 32;

public:
    RRDBNet();

    int get_scale() const { return scale; }
    int get_in_channels() const { return in_channels; }

    // [W, H, 3, N] -> [4W, 4H, 3, N]; the result is not clamped.
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

struct ESRGAN : public GGMLRunner {
    RRDBNet network;
    int scale     = 4;
    int tile_size = 128;

    ESRGAN(ggml_backend_t backend, ggml_type wtype);

    std::string get_desc() override { return "esrgan"; }

    // Allocates the parameter buffer and fills it from the model file.
    bool load_from_file(const std::string& path);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "");

    ggml_cgraph* build_graph(ggml_tensor* x);

    // Runs the network on x, a host F32 tensor [W, H, 3, 1]. The result
    // [4W, 4H, 3, 1] goes to *output (see GGMLRunner::compute). The compute
    // buffer is kept for the next call. False, with an ERROR line, when x is
    // not an F32 image of 3 channels, the output has the wrong size, or the
    // graph cannot be computed.
    bool compute(int n_threads, ggml_tensor* x, ggml_tensor** output, ggml_context* output_ctx = nullptr);
};
