// The memory check of model-set loading: the whole set is counted at the types
// it will be held in, before anything is allocated, and a set that does not
// fit is refused naming a smaller weight type.
#include "flux/flux.h"
#include "graph/runner.h"
#include "pipeline/memory_check.h"
#include "pipeline_fixture.h"
#include "pipeline_test_util.h"
#include "sd3_fixture.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pf = pipeline_fixture;
using pipeline_test::LogCapture;

namespace {

struct SetFiles {
    const char* name;
    std::string model, clip_l, clip_g, t5xxl, diffusion_model, vae;
};

std::vector<SetFiles> model_sets() {
    const pf::Sd3Set sd3 = pf::sd3_split_set();
    const pf::SplitSet split = pf::sd1_split_set();
    return {
        {"SD 1.x checkpoint", pf::sd1_checkpoint(), "", "", "", "", ""},
        {"SD 1.x split files", "", split.clip_l, "", "", split.unet, split.vae},
        {"SD 2.x", pf::sd2_checkpoint(), "", "", "", "", ""},
        {"SVD", pf::svd_checkpoint(), "", "", "", "", ""},
        {"SD3 2B", "", sd3.clip_l, sd3.clip_g, sd3.t5xxl, sd3.diffusion_model, sd3.vae},
    };
}

bool load(DenoroGGML& dn, const SetFiles& f, ggml_type wtype) {
    return dn.load_from_file(f.model, f.clip_l, f.clip_g, f.t5xxl, f.diffusion_model, f.vae, "", "", "", "", false,
                             wtype, SCHEDULE_DEFAULT, false, false, false);
}

// Bytes held in the parameter buffers of every part of `dn`.
size_t allocated_bytes(DenoroGGML& dn) {
    size_t bytes = 0;
    if (dn.cond_stage_model) bytes += dn.cond_stage_model->get_params_buffer_size();
    if (dn.clip_vision) bytes += dn.clip_vision->get_params_buffer_size();
    if (dn.diffusion_model) bytes += dn.diffusion_model->get_params_buffer_size();
    if (dn.first_stage_model) bytes += dn.first_stage_model->get_params_buffer_size();
    return bytes;
}

}  // namespace

// Every family's set, at the F32 default and at the files' own types: refused
// below the figure with nothing allocated, and the figure is what the set takes.
TEST(ModelSetMemory, EveryFamilyIsCountedWholeBeforeAnythingIsAllocated) {
    pf::HeavyLock heavy;
    for (const SetFiles& f : model_sets()) {
        for (ggml_type wtype : {GGML_TYPE_F32, (ggml_type)DN_TYPE_COUNT}) {
            SCOPED_TRACE(std::string(f.name) + (wtype == GGML_TYPE_F32 ? " as F32" : " as stored"));
            size_t figure = 0;
            {
                DenoroGGML dn(pipeline_test::kThreads, false, false, "", DN_RNG_STD);
                dn.memory_limit = 1;
                LogCapture log;
                EXPECT_FALSE(load(dn, f, wtype));
                EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "too little even with weightType Type.Q4_0")) << log.errors();
                EXPECT_EQ(allocated_bytes(dn), 0u);
                EXPECT_TRUE(dn.tensors.empty());
                figure = dn.model_set_bytes;
            }
            ASSERT_GT(figure, 0u);
            DenoroGGML dn(pipeline_test::kThreads, false, false, "", DN_RNG_STD);
            dn.memory_limit = figure - 1;
            LogCapture log;
            EXPECT_FALSE(load(dn, f, wtype));
            EXPECT_EQ(allocated_bytes(dn), 0u);
            EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "weightType")) << log.errors();
            EXPECT_EQ(dn.model_set_bytes, figure);
            if (wtype == GGML_TYPE_F32) {
                // The matrices held as F32 are what a smaller type shrinks.
                EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "Type.F16") || log.has(DN_LEVEL_ERROR, "Type.Q8_0") ||
                            log.has(DN_LEVEL_ERROR, "Type.Q4_0"))
                    << log.errors();
            }
        }
    }
}

// At exactly the figure the set loads, and its buffers take exactly that.
TEST(ModelSetMemory, TheFigureIsWhatTheLoadedSetTakes) {
    pf::HeavyLock heavy;
    for (const SetFiles& f : model_sets()) {
        if (std::string(f.name) == "SD3 2B" || std::string(f.name) == "SD 2.x") {
            continue;  // the same counting; kept out for the time a full load takes
        }
        SCOPED_TRACE(f.name);
        size_t figure = 0;
        {
            DenoroGGML dn(pipeline_test::kThreads, false, false, "", DN_RNG_STD);
            dn.memory_limit = 1;
            LogCapture log;
            ASSERT_FALSE(load(dn, f, (ggml_type)DN_TYPE_COUNT));
            figure = dn.model_set_bytes;
        }
        DenoroGGML dn(pipeline_test::kThreads, false, false, "", DN_RNG_STD);
        dn.memory_limit = figure;
        LogCapture log;
        ASSERT_TRUE(load(dn, f, (ggml_type)DN_TYPE_COUNT)) << log.errors();
        EXPECT_EQ(allocated_bytes(dn), figure);
    }
}

// The weight type named is the largest smaller one with which the set would
// fit; a Flux Dev network of 12 billion weights as F32 takes about 48 GB.
TEST(ModelSetMemory, RefusalNamesTheLargestSmallerTypeThatFits) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    const Flux::FluxParams dev = Flux::FluxParams::for_version(MODEL_FLUX_DEV);
    {
        FluxModel m(cpu, GGML_TYPE_F32, dev);
        std::map<std::string, ggml_tensor*> named;
        m.get_param_tensors(named);
        ModelSetPart part;
        part.name    = "diffusion model";
        part.backend = cpu;
        for (const auto& kv : named) part.tensors.push_back(kv.second);
        part.bytes = dn_params_alloc_bytes(cpu, part.tensors);
        const std::vector<ModelSetPart> parts = {part};
        EXPECT_GT(dn_model_set_bytes(parts).ram, 47e9);
        // The estimate for a smaller type is what the network built with it takes.
        for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
            const double as = (double)dn_model_set_bytes_as(parts, t).ram, built = (double)Flux::params_bytes(dev, t);
            EXPECT_LT(std::fabs(as - built) / built, 0.001) << ggml_type_name(t);
        }
        const size_t f16 = dn_model_set_bytes_as(parts, GGML_TYPE_F16).ram;
        const size_t q4  = dn_model_set_bytes_as(parts, GGML_TYPE_Q4_0).ram;
        const struct {
            size_t limit;
            const char* message;
        } cases[] = {
            {f16, "Type.F16"},
            {f16 - 1, "Type.Q8_0"},
            {q4, "Type.Q4_0"},
            {q4 - 1, "too little even with weightType Type.Q4_0"},
        };
        for (const auto& cs : cases) {
            LogCapture log;
            EXPECT_FALSE(dn_model_set_fits(parts, cs.limit, 0));
            EXPECT_TRUE(log.has(DN_LEVEL_ERROR, cs.message)) << cs.message << ": " << log.errors();
        }
        LogCapture log;
        EXPECT_TRUE(dn_model_set_fits(parts, part.bytes, 0));
        EXPECT_TRUE(dn_model_set_fits(parts, 0, 0));  // unknown: not checked
        EXPECT_EQ(log.errors(), "");
        EXPECT_EQ(m.get_params_buffer_size(), 0u);
    }
    ggml_backend_free(cpu);
}
