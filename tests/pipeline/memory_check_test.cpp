// The memory check of model-set loading: the whole set is counted at the types
// it will be held in, before anything is allocated, and a set that does not
// fit is refused naming a smaller weight type.
#include "flux/flux.h"
#include "graph/runner.h"
#include "pipeline/memory_check.h"
#include "support/pipeline_fixture.h"
#include "pipeline_test_util.h"
#include "memory_check_util.h"
#include "sd3_fixture.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pf = pipeline_fixture;
using pipeline_test::LogCapture;

using namespace memory_check_test;

namespace {

std::vector<SetFiles> model_sets() {
    const pf::Sd3Set sd3     = pf::sd3_split_set();
    const pf::SplitSet split = pf::sd1_split_set();
    SetFiles sd1, sd1_split, sd2, svd, sd3_set;
    sd1.name = "SD 1.x checkpoint", sd1.model = pf::sd1_checkpoint();
    sd1_split.name = "SD 1.x split files", sd1_split.clip_l = split.clip_l, sd1_split.diffusion_model = split.unet,
    sd1_split.vae = split.vae;
    sd2.name = "SD 2.x", sd2.model = pf::sd2_checkpoint();
    svd.name = "SVD", svd.model = pf::svd_checkpoint();
    sd3_set.name = "SD3 2B", sd3_set.clip_l = sd3.clip_l, sd3_set.clip_g = sd3.clip_g, sd3_set.t5xxl = sd3.t5xxl,
    sd3_set.diffusion_model = sd3.diffusion_model, sd3_set.vae = sd3.vae;
    return {sd1, sd1_split, sd2, svd, sd3_set};
}

}  // namespace

// Every family's set, at the F32 default and at the files' own types: counted
// whole before anything is allocated, and refused one byte below the count.
TEST(ModelSetMemory, EveryFamilyIsCountedWholeBeforeAnythingIsAllocated) {
    pf::HeavyLock heavy;
    for (const SetFiles& f : model_sets()) {
        for (ggml_type wtype : {GGML_TYPE_F32, (ggml_type)DN_TYPE_COUNT}) {
            SCOPED_TRACE(f.name + (wtype == GGML_TYPE_F32 ? " as F32" : " as stored"));
            const size_t figure = counted_bytes(f, wtype);
            ASSERT_GT(figure, 0u);
            // Held as F32, the matrices are what a smaller type shrinks.
            expect_refused_just_below(f, wtype, figure, wtype == GGML_TYPE_F32);
        }
    }
}

// At exactly the count the set loads and takes exactly that (the families of
// one file; the others are counted by the same rule).
TEST(ModelSetMemory, TheCountIsWhatTheLoadedSetTakes) {
    pf::HeavyLock heavy;
    for (const SetFiles& f : model_sets()) {
        if (f.name == "SD 1.x checkpoint" || f.name == "SD 1.x split files" || f.name == "SVD") {
            SCOPED_TRACE(f.name);
            expect_loads_at(f, (ggml_type)DN_TYPE_COUNT, counted_bytes(f, (ggml_type)DN_TYPE_COUNT));
        }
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
