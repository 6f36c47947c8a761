#include "photomaker_fixture.h"
#include "support/cpu_backend.h"

#include "clip/clip_conditioner.h"
#include "photomaker/photomaker.h"
#include "unet/unet.h"
#include "vae/autoencoder.h"

#include "ggml-cpu.h"

#include <stdexcept>

namespace photomaker_fixture {

using pipeline_fixture::ParamSpec;

namespace {

using dn_test::CpuBackend;

// Sizes are in ggml order, so ne0 is the input width of a matrix and ne1 its output width.
ParamSpec spec2d(const std::string& name, int64_t ne0, int64_t ne1) {
    ParamSpec s;
    s.name   = name;
    s.type   = GGML_TYPE_F16;
    s.n_dims = 2;
    s.ne[0]  = ne0;
    s.ne[1]  = ne1;
    return s;
}

}  // namespace

std::vector<ParamSpec> photomaker_specs() {
    CpuBackend cpu;
    std::map<std::string, ggml_tensor*> params;
    PhotoMakerIDEncoder enc(cpu.backend, GGML_TYPE_Q4_0, MODEL_SDXL);
    enc.get_param_tensors(params, "");
    // Only the prefix changes: "vision_model.pre_layernorm.weight" becomes
    // "vision_model.pre_layrnorm.weight", and other names pass through as they are.
    std::vector<ParamSpec> specs = pipeline_fixture::specs_of(params, "", "", [](const std::string& n) {
        const std::string sys = "vision_model.pre_layernorm.";
        if (n.compare(0, sys.size(), sys) == 0) {
            return "vision_model.pre_layrnorm." + n.substr(sys.size());
        }
        return n;
    });
    // LoRA of the self- and cross-attention projections of the first
    // transformer block at two levels (inner widths 640 and 1280).
    struct Target {
        const char* block;
        int64_t width;
        int64_t context;
    } targets[] = {{"down_blocks.1.attentions.0.transformer_blocks.0", 640, 2048},
                   {"up_blocks.0.attentions.1.transformer_blocks.3", 1280, 2048}};
    const int64_t rank = 4;
    for (const Target& t : targets) {
        const std::string base = std::string("unet.") + t.block;
        for (const char* proj : {"attn1.processor.to_q_lora", "attn1.processor.to_k_lora", "attn2.processor.to_k_lora",
                                 "attn2.processor.to_out_lora"}) {
            // Cross-attention keys read the text context, so their input is 2048 wide; the other
            // projections take the block's own width. In the 640 block, attn2 to_k gets down
            // {2048, 4} and up {4, 640}, while attn1 to_q gets down {640, 4}.
            const bool cross_k = std::string(proj) == "attn2.processor.to_k_lora";
            const int64_t in   = cross_k ? t.context : t.width;
            specs.push_back(spec2d(base + "." + proj + ".down.weight", in, rank));
            specs.push_back(spec2d(base + "." + proj + ".up.weight", rank, t.width));
        }
    }
    return specs;
}

std::string photomaker_file() {
    const std::string path = pipeline_fixture::fixture_dir() + "/photomaker_q4_0.gguf";
    if (!pipeline_fixture::ensure_file(path, [](const std::string& p) {
            return pipeline_fixture::write_gguf(p, photomaker_specs(), 19);
        })) {
        // Throwing here keeps a test from going on with a path to a file that could not be
        // written.
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

}  // namespace photomaker_fixture
