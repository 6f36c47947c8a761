// ESRGAN 4x super-resolution network (residual-in-residual dense blocks) and
// its runner, which loads the weights from a model file and computes one
// image tile at a time.
#pragma once

#include "graph/ggml_extend.h"

#include <memory>
#include <string>
#include <vector>

struct TensorStorage;

// The widths and depth of an ESRGAN generator. The common 4x files have 23
// blocks; the default is the small 6-block network.
struct EsrganLayout {
    int block_count   = 6;
    int feature_count = 64;
    int growth_count  = 32;
};

// Most blocks and channels a file may ask for: the graph of the deepest
// network fits the runner's large graph, and the widths keep tiles small.
constexpr int DN_ESRGAN_MAX_BLOCKS   = 48;
constexpr int DN_ESRGAN_MAX_CHANNELS = 1024;

// Reads the layout from a file's tensors (system names): the feature count
// from conv_first, the growth count from the first dense block, the block
// count from the highest "body.N." present. False, with an ERROR line, when
// those tensors are missing or their shapes make no network.
bool esrgan_layout_from_tensors(const std::vector<TensorStorage>& tensors, EsrganLayout* layout);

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
    explicit RRDBNet(const EsrganLayout& layout = EsrganLayout());

    EsrganLayout layout() const { return {block_count, feature_count, growth_count}; }
    int get_scale() const { return scale; }
    int get_in_channels() const { return in_channels; }

    // [W, H, 3, N] -> [4W, 4H, 3, N]; the result is not clamped.
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x);
};

struct ESRGAN : public GGMLRunner {
    RRDBNet network;
    int scale     = 4;
    int tile_size = 128;

    // The 6-block network until a file with another layout is loaded.
    ESRGAN(ggml_backend_t backend, ggml_type wtype);

    std::string get_desc() override { return "esrgan"; }

    // Takes the network's layout from the model file, allocates the parameter
    // buffer and fills it. A file whose tensors are not exactly those of one
    // network (some missing, some left over) is refused with an ERROR line
    // naming them.
    bool load_from_file(const std::string& path);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "");

    ggml_cgraph* build_graph(ggml_tensor* x);

    // Runs the network on x, a host F32 tensor [W, H, 3, 1]. The result
    // [4W, 4H, 3, 1] goes to *output (see GGMLRunner::compute). The compute
    // buffer is kept for the next call. False, with an ERROR line, when x is
    // not an F32 image of 3 channels, the output has the wrong size, or the
    // graph cannot be computed.
    bool compute(int n_threads, ggml_tensor* x, ggml_tensor** output, ggml_context* output_ctx = nullptr);

private:
    // Builds the network of `layout` in a fresh parameter context.
    void rebuild(const EsrganLayout& layout);
};
