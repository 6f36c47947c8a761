// Fuzz target: a LoRA file (any model format) loaded and merged into a few
// small weights of different types and shapes.
#include "fuzz_common.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "pipeline/lora.h"

namespace {

// Merges fuzzed LoRA files into four small CPU tensors. Weights allocates them once, and every
// input reuses the same set without a reset in between; each input goes through a scratch file,
// since the loader takes a path.
struct Weights {
    ggml_backend_t backend = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::map<std::string, ggml_tensor*> map;

    Weights() {
        backend = ggml_backend_cpu_init();
        // With no_alloc set, the context holds tensor headers only; there is room for eight and
        // four are used.
        ggml_init_params params = {8 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(params);
        map["model.diffusion_model.blk0.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
        map["model.diffusion_model.blk1.weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 2, 4);
        // Q8_0 packs 32 values to a block, so the row length must be a multiple of 32.
        map["model.diffusion_model.blk2.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 2);
        map["cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight"] =
            ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 16);
        // Gives memory to the tensors already in ctx, so it must follow the last ggml_new_tensor
        // call.
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        ggml_backend_buffer_clear(buf, 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dn_fuzz::init_once();
    static Weights weights;
    static const std::string path = dn_fuzz::scratch_path(".lora");
    if (!dn_fuzz::write_file(path, data, size)) {
        return 0;
    }
    LoraModel lora(weights.backend, GGML_TYPE_F32, path, "");
    if (!lora.load_failed && lora.load_from_file(false)) {
        lora.apply(weights.map, 1);
    }
    return 0;
}
