#include "sd3_fixture.h"

#include "support/cpu_backend.h"
#include "support/pipeline_fixture.h"
#include "support/t5_fixture.h"

#include "mmdit/mmdit.h"
#include "mmdit/sd3_conditioner.h"
#include "vae/autoencoder.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <map>
#include <stdexcept>

namespace pipeline_fixture {

namespace {

using Cpu = dn_test::CpuBackend;

}  // namespace

Sd3Set sd3_split_set() {
    Sd3Set set;
    const std::string dir = fixture_dir();
    set.diffusion_model   = dir + "/sd3-2b-mmdit-q4_0.gguf";
    set.clip_l            = dir + "/sd3-clip-l-q8_0.gguf";
    set.clip_g            = dir + "/sd3-clip-g-q4_0.gguf";
    set.vae               = dir + "/sd3-vae-16ch.safetensors";
    set.t5xxl             = t5_fixture::t5xxl_q4_0_gguf();
    if (set.t5xxl.empty()) {
        throw std::runtime_error("cannot write the T5-XXL fixture");
    }
    bool ok = ensure_file(set.diffusion_model, [](const std::string& p) {
        Cpu cpu;
        MMDiTModel model(cpu.backend, GGML_TYPE_Q4_0, MODEL_SD3_2B);
        std::map<std::string, ggml_tensor*> params;
        model.get_param_tensors(params);
        return write_gguf(p, specs_of(params, "model.diffusion_model."), 31);
    });
    // The text encoders as separate files name their tensors "text_model.…", the
    // projection of CLIP-G "text_projection.weight".
    auto clip_file = [](ggml_type type, bool clip_g) {
        // Captured by value, because the returned writer outlives the parameters of clip_file.
        return [type, clip_g](const std::string& p) {
            Cpu cpu;
            CLIPTextModelRunner runner(cpu.backend, type, clip_g ? CLIP_VERSION_VIT_BIGG_14 : CLIP_VERSION_VIT_L_14, 2,
                                       false);
            std::map<std::string, ggml_tensor*> params;
            runner.get_param_tensors(params, "text_model");
            // Just the projection is renamed; other tensors keep the name the runner gave them.
            return write_gguf(p, specs_of(params, "", "", [](const std::string& n) {
                                  return n == "text_model.text_projection" ? std::string("text_projection.weight") : n;
                              }),
                              clip_g ? 33 : 32);
        };
    };
    // The && chain stops at the first failure, so no later model is built and the check at the end
    // reports it.
    ok = ok && ensure_file(set.clip_l, clip_file(GGML_TYPE_Q8_0, false));
    ok = ok && ensure_file(set.clip_g, clip_file(GGML_TYPE_Q4_0, true));
    ok = ok && ensure_file(set.vae, [](const std::string& p) {
        Cpu cpu;
        AutoEncoderKL vae(cpu.backend, GGML_TYPE_F16, false, false, MODEL_SD3_2B);
        std::map<std::string, ggml_tensor*> params;
        vae.get_param_tensors(params, "first_stage_model");
        return write_safetensors(p, specs_of(params, "first_stage_model."), 34);
    });
    if (!ok) {
        throw std::runtime_error("cannot write the SD3 model set");
    }
    return set;
}

}  // namespace pipeline_fixture
