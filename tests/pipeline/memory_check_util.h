// Loading a model set against a memory limit, for the tests of the memory
// check (the pipeline, ControlNet, TAESD and PhotoMaker suites).
#pragma once

#include "control/control_net.h"
#include "photomaker/photomaker.h"
#include "pipeline/denoro_context.h"
#include "pipeline/lora.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <string>

namespace memory_check_test {

struct SetFiles {
    std::string name;
    std::string model, clip_l, clip_g, t5xxl, diffusion_model, vae;
    std::string taesd, control_net, photomaker;
    bool vae_decode_only = false;
};

inline bool load(DenoroGGML& dn, const SetFiles& f, ggml_type wtype) {
    return dn.load_from_file(f.model, f.clip_l, f.clip_g, f.t5xxl, f.diffusion_model, f.vae, f.control_net, "",
                             f.photomaker, f.taesd, false, wtype, SCHEDULE_DEFAULT, false, false, false);
}

// Bytes held in the parameter buffers of every part of `dn`.
inline size_t allocated_bytes(DenoroGGML& dn) {
    size_t bytes = 0;
    if (dn.cond_stage_model) bytes += dn.cond_stage_model->get_params_buffer_size();
    if (dn.clip_vision) bytes += dn.clip_vision->get_params_buffer_size();
    if (dn.diffusion_model) bytes += dn.diffusion_model->get_params_buffer_size();
    if (dn.first_stage_model) bytes += dn.first_stage_model->get_params_buffer_size();
    if (dn.taesd_first_stage) bytes += dn.taesd_first_stage->get_params_buffer_size();
    if (dn.control_net) bytes += dn.control_net->get_params_buffer_size();
    if (dn.pmid_model) bytes += dn.pmid_model->get_params_buffer_size();
    if (dn.pmid_lora) bytes += dn.pmid_lora->get_params_buffer_size();
    return bytes;
}

// What the set takes as the check counts it (a load refused for want of memory).
inline size_t counted_bytes(const SetFiles& f, ggml_type wtype) {
    DenoroGGML dn(4, f.vae_decode_only, false, "", DN_RNG_STD);
    dn.memory_limit = 1;
    dn_test::LogRecorder log;
    EXPECT_FALSE(load(dn, f, wtype));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "too little even with weightType Type.Q4_0")) << log.errors();
    EXPECT_EQ(allocated_bytes(dn), 0u);
    EXPECT_TRUE(dn.tensors.empty());
    return dn.model_set_bytes;
}

// One byte less than the count is refused before anything is allocated,
// naming a weight type; `smaller_type`: one of F16, Q8_0 and Q4_0.
inline void expect_refused_just_below(const SetFiles& f, ggml_type wtype, size_t figure, bool smaller_type) {
    DenoroGGML dn(4, f.vae_decode_only, false, "", DN_RNG_STD);
    dn.memory_limit = figure - 1;
    dn_test::LogRecorder log;
    EXPECT_FALSE(load(dn, f, wtype));
    EXPECT_EQ(allocated_bytes(dn), 0u);
    EXPECT_EQ(dn.model_set_bytes, figure);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "weightType")) << log.errors();
    if (smaller_type) {
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "choose a smaller weightType such as Type.")) << log.errors();
    }
}

// At exactly the count the set loads, and its buffers take exactly that.
inline void expect_loads_at(const SetFiles& f, ggml_type wtype, size_t figure) {
    DenoroGGML dn(4, f.vae_decode_only, false, "", DN_RNG_STD);
    dn.memory_limit = figure;
    dn_test::LogRecorder log;
    ASSERT_TRUE(load(dn, f, wtype)) << log.errors();
    EXPECT_EQ(allocated_bytes(dn), figure);
}

}  // namespace memory_check_test
