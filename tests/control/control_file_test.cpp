// ControlNet files: the published "control_model." names, transformer projections stored as
// 2-D linear weights (SD 2.x and SDXL files) or as 1x1 kernels (SD 1.x), and files that are
// not a ControlNet or were made for another network, refused with the reason.
#include "control/control_net.h"
#include "support/cpu_backend.h"
#include "support/log_recorder.h"
#include "support/model_writer.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Two levels of widths 32 and 64, one residual block each. Attention factor 2 matches only after
// the single downsampling, so the encoder's one transformer sits in input_blocks.3 and none in
// input_blocks.1. The last hint width equals model_channels because the guided hint is added to
// the output of the input convolution. The label embedding is left at its default, which the
// vector width case below relies on.
ControlNetConfig small_config() {
    ControlNetConfig c;
    c.res_blocks_per_level = 1;
    c.attention_factors    = {2};
    c.channel_multipliers  = {1, 2};
    c.transformer_depths   = {1, 1};
    c.time_embed_width     = 64;
    c.head_count           = 2;
    c.context_width        = 24;
    c.model_channels       = 32;
    c.hint_widths          = {8, 8, 16, 16, 16, 16, 32};
    return c;
}

bool is_projection(const std::string& name) {
    // The length is tested first: for a name shorter than the suffix the unsigned subtraction
    // would wrap and compare would throw.
    auto ends = [&](const char* s) {
        const std::string t = s;
        return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    return ends("proj_in.weight") || ends("proj_out.weight");
}

// The tensors of `net` under "control_model.", F32, with the projections as [out, in] matrices
// when `linear_projections`; `values` receives what was written per (bare) name.
std::vector<dn_test::SafetensorsTensor> file_tensors(const std::map<std::string, ggml_tensor*>& params,
                                                     bool linear_projections,
                                                     std::map<std::string, std::vector<float>>& values) {
    std::vector<dn_test::SafetensorsTensor> out;
    // The map iterates in name order, so each tensor gets the same seed on every run, and a
    // different one from its neighbours; a tensor loaded under the wrong name then shows up as a
    // mismatch.
    uint64_t seed = 3;
    for (const auto& kv : params) {
        ggml_tensor* t = kv.second;
        std::vector<int64_t> shape;
        // ggml lists the fastest-varying dimension first, safetensors the slowest, so the order is
        // reversed: the input kernel with ne = [3, 3, 4, 32] is written as {32, 4, 3, 3}.
        for (int i = ggml_n_dims(t) - 1; i >= 0; i--) shape.push_back(t->ne[i]);
        if (linear_projections && is_projection(kv.first)) {
            // A 1x1 kernel has ne = [1, 1, in, out], so dropping the two ones keeps both the
            // element count and the order in memory; the same values serve either layout.
            shape = {t->ne[3], t->ne[2]};
        }
        std::vector<float> v = random_values((size_t)ggml_nelements(t), seed++, -0.5f, 0.5f);
        values[kv.first]     = v;
        out.push_back(dn_test::st_tensor("control_model." + kv.first, "F32", shape, v));
    }
    return out;
}

using Cpu = dn_test::CpuBackend;

}  // namespace

TEST(ControlNetFile, LoadsPublishedNamesWithEitherProjectionLayout) {
    Cpu cpu;
    dn_test::TempDir dir("dn-controlnet");
    for (bool linear : {true, false}) {
        ControlNet writer_net(cpu.backend, GGML_TYPE_F32, MODEL_SD1X, small_config());
        std::map<std::string, ggml_tensor*> params;
        writer_net.get_param_tensors(params);
        std::map<std::string, std::vector<float>> written;
        const std::string path = dir.file(linear ? "linear.safetensors" : "conv.safetensors");
        ASSERT_TRUE(dn_test::write_safetensors(path, file_tensors(params, linear, written)));

        dn_test::LogRecorder log;
        ControlNet net(cpu.backend, GGML_TYPE_F32, MODEL_SD1X, small_config());
        ASSERT_TRUE(net.load_from_file(path)) << log.errors();
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading control net from '" + path + "'"));
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "control net model loaded"));
        std::map<std::string, ggml_tensor*> loaded;
        net.get_param_tensors(loaded);
        size_t projections = 0;
        for (const auto& kv : loaded) {
            std::vector<float> want = written.at(kv.first);
            if (kv.second->type == GGML_TYPE_F16) {  // convolution kernels are held in F16
                for (float& v : want) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            }
            EXPECT_EQ(tensor_values(kv.second), want) << kv.first;
            projections += is_projection(kv.first);
        }
        EXPECT_EQ(projections, 4u);  // one transformer in the encoder, one in the middle
    }
}

TEST(ControlNetFile, FilesOfAnotherLayoutAreRefused) {
    Cpu cpu;
    dn_test::TempDir dir("dn-controlnet");
    ControlNet ref(cpu.backend, GGML_TYPE_F32, MODEL_SD1X, small_config());
    std::map<std::string, ggml_tensor*> params;
    ref.get_param_tensors(params);
    std::map<std::string, std::vector<float>> written;
    const std::vector<dn_test::SafetensorsTensor> good = file_tensors(params, false, written);

    // Each case edits the good file's tensors.
    struct Case {
        const char* what;
        std::function<void(std::vector<dn_test::SafetensorsTensor>&)> edit;
        const char* message;
    };
    auto reshape = [](const char* name, std::vector<int64_t> shape) {
        return [name, shape](std::vector<dn_test::SafetensorsTensor>& ts) {
            for (auto& t : ts) {
                if (t.name == name) {
                    int64_t n = 1;
                    for (int64_t d : shape) n *= d;
                    t = dn_test::st_tensor(t.name, "F32", shape, std::vector<float>((size_t)n, 0.1f));
                }
            }
        };
    };
    const Case cases[] = {
        {"an SVD-like latent of 8 channels", reshape("control_model.input_blocks.0.0.weight", {32, 8, 3, 3}),
         "latent channel count is 8, the model's 4"},
        {"another model width", reshape("control_model.input_blocks.0.0.weight", {64, 4, 3, 3}),
         "model channel count is 64, the model's 32"},
        {"a grey-scale hint block", reshape("control_model.input_hint_block.0.weight", {8, 1, 3, 3}),
         "control image channel count is 1, the model's 3"},
        {"the context width of another family",
         reshape("control_model.input_blocks.3.1.transformer_blocks.0.attn2.to_k.weight", {64, 40}),
         "context width is 40, the model's 24"},
        {"a label embedding the model has not",
         [](std::vector<dn_test::SafetensorsTensor>& ts) {
             ts.push_back(dn_test::st_tensor("control_model.label_emb.0.0.weight", "F32", {64, 2816},
                                             std::vector<float>(64 * 2816, 0.0f)));
         },
         "vector condition width is 2816, the model's 0"},
        {"no hint block",
         [](std::vector<dn_test::SafetensorsTensor>& ts) {
             for (auto it = ts.begin(); it != ts.end(); ++it) {
                 if (it->name == "control_model.input_hint_block.0.weight") {
                     ts.erase(it);
                     break;
                 }
             }
         },
         "is not a ControlNet file: it has no input_hint_block.0.weight"},
        {"a missing zero convolution",
         [](std::vector<dn_test::SafetensorsTensor>& ts) {
             for (auto it = ts.begin(); it != ts.end(); ++it) {
                 if (it->name == "control_model.zero_convs.2.0.bias") {
                     ts.erase(it);
                     break;
                 }
             }
         },
         "load control net tensors from model loader failed"},
        {"a zero convolution of another shape", reshape("control_model.zero_convs.1.0.weight", {32, 16, 1, 1}),
         "load control net tensors from model loader failed"},
    };
    for (const Case& c : cases) {
        std::vector<dn_test::SafetensorsTensor> ts = good;
        c.edit(ts);
        const std::string path = dir.file("case.safetensors");
        ASSERT_TRUE(dn_test::write_safetensors(path, ts));
        dn_test::LogRecorder log;
        ControlNet net(cpu.backend, GGML_TYPE_F32, MODEL_SD1X, small_config());
        EXPECT_FALSE(net.load_from_file(path)) << c.what;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.what << ": " << log.errors();
    }

    dn_test::LogRecorder log;
    ControlNet net(cpu.backend, GGML_TYPE_F32, MODEL_SD1X, small_config());
    EXPECT_FALSE(net.load_from_file(dir.file("missing.safetensors")));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "init control net model loader from file failed: '" +
                                            dir.file("missing.safetensors") + "'"));
}
