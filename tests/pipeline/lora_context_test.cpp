// LoRA on a loaded SD 1.x context: a file in the layout LoRA trainers write
// (kohya names) reaches the UNet and text-encoder weights the networks
// registered, merges into their real types and comes out again bit for bit.
#include "pipeline/denoro_context.h"
#include "pipeline/lora.h"

#include "support/pipeline_fixture.h"
#include "support/log_recorder.h"
#include "support/model_writer.h"

#include <gtest/gtest.h>

#include "ggml-backend.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct LogLines : dn_test::LogRecorder {
    std::string problems() const { return errors(); }
};

std::vector<uint8_t> bytes_of(const ggml_tensor* t) {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    return raw;
}

std::vector<float> floats_of(const ggml_tensor* t, const std::vector<uint8_t>& raw) {
    std::vector<float> out((size_t)ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    } else {
        ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), (int64_t)out.size());
    }
    return out;
}

struct Target {
    const char* kohya;   // name in the LoRA file, without the part suffix
    const char* weight;  // the network's weight it must update
};

const Target k_targets[] = {
    {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q",
     "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight"},
    {"lora_unet_up_blocks_3_attentions_2_transformer_blocks_0_attn2_to_k",
     "model.diffusion_model.output_blocks.11.1.transformer_blocks.0.attn2.to_k.weight"},
    {"lora_unet_mid_block_attentions_0_proj_in", "model.diffusion_model.middle_block.1.proj_in.weight"},
    {"lora_unet_up_blocks_1_resnets_0_time_emb_proj", "model.diffusion_model.output_blocks.3.0.emb_layers.1.weight"},
    {"lora_te_text_model_encoder_layers_11_self_attn_out_proj",
     "cond_stage_model.transformer.text_model.encoder.layers.11.self_attn.out_proj.weight"},
};

TEST(LoraOnSd1Context, KohyaFileMergesIntoTheNetworksAndComesOut) {
    pipeline_fixture::HeavyLock heavy;
    dn_test::TempDir dir("dn_lora_ctx");
    LogLines log;
    dn_ctx_t* handle = new_dn_ctx(pipeline_fixture::sd1_checkpoint().c_str(), "", "", "", "", "", "", "",
                                  dir.path().c_str(), "", "", true, false, false, 4, DN_TYPE_COUNT, DN_RNG_STD,
                                  SCHEDULE_DEFAULT, false, false, false);
    ASSERT_NE(handle, nullptr) << log.problems();
    std::unique_ptr<dn_ctx_t, void (*)(dn_ctx_t*)> ctx(handle, free_dn_ctx);
    DenoroGGML* dn = ctx->dn;

    // Up [out, rank] and down [rank, inputs...] for each weight's real shape.
    const int64_t rank = 4;
    std::vector<dn_test::SafetensorsTensor> file;
    std::map<std::string, std::vector<float>> updates;  // weight -> up x down, flat as the weight
    std::map<std::string, std::vector<uint8_t>> before;
    uint32_t seed = 1;
    for (const Target& t : k_targets) {
        auto it = dn->tensors.find(t.weight);
        ASSERT_NE(it, dn->tensors.end()) << t.weight;
        ggml_tensor* w = it->second;
        before[t.weight] = bytes_of(w);
        const int nd     = ggml_n_dims(w);
        const int64_t out = w->ne[nd - 1];
        const int64_t k   = ggml_nelements(w) / out;
        std::vector<int64_t> down_shape = {rank};
        for (int i = nd - 2; i >= 0; i--) {
            down_shape.push_back(w->ne[i]);
        }
        std::vector<int64_t> up_shape = {out, rank};
        if (nd == 4) {
            up_shape = {out, rank, 1, 1};
        }
        std::vector<float> up   = dn_test::random_values((size_t)(out * rank), seed++, 0.05f);
        std::vector<float> down = dn_test::random_values((size_t)(rank * k), seed++, 0.05f);
        file.push_back(dn_test::st_tensor(std::string(t.kohya) + ".lora_up.weight", "F32", up_shape, up));
        file.push_back(dn_test::st_tensor(std::string(t.kohya) + ".lora_down.weight", "F32", down_shape, down));
        std::vector<float> m((size_t)(out * k), 0.0f);
        for (int64_t o = 0; o < out; o++) {
            for (int64_t r = 0; r < rank; r++) {
                const float u = up[(size_t)(o * rank + r)];
                for (int64_t i = 0; i < k; i++) {
                    m[(size_t)(o * k + i)] += u * down[(size_t)(r * k + i)];
                }
            }
        }
        updates[t.weight] = m;
    }
    ASSERT_TRUE(dn_test::write_safetensors(dir.file("real.safetensors"), file));

    const float multiplier = 2.0f;
    log.lines.clear();
    dn->apply_loras({{"real", multiplier}});
    ASSERT_EQ(dn->applied_loras.count("real"), 1u) << log.problems();
    EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "(10 / 10) LoRA tensors applied successfully")) << log.problems();

    for (const Target& t : k_targets) {
        ggml_tensor* w           = dn->tensors.at(t.weight);
        std::vector<float> got   = floats_of(w, bytes_of(w));
        std::vector<float> want  = floats_of(w, before.at(t.weight));
        const std::vector<float>& m = updates.at(t.weight);
        float max_update = 0.0f, max_err = 0.0f, max_w = 0.0f;
        for (size_t i = 0; i < want.size(); i++) {
            want[i] += multiplier * m[i];
            max_update = std::fmax(max_update, std::fabs(multiplier * m[i]));
            max_err    = std::fmax(max_err, std::fabs(got[i] - want[i]));
            max_w      = std::fmax(max_w, std::fabs(want[i]));
        }
        // Q8_0 requantizes with a step of max|w| / 127 per block; F16 and F32
        // round far finer.
        const float tol = w->type == GGML_TYPE_Q8_0 ? max_w / 127.0f : 2e-3f * std::fmax(1.0f, max_w);
        EXPECT_LT(max_err, tol) << t.weight << " (" << ggml_type_name(w->type) << ")";
        EXPECT_GT(max_update, 4 * tol) << t.weight << ": the update must be visible above the tolerance";
    }

    dn->apply_loras({});
    EXPECT_TRUE(dn->applied_loras.empty());
    for (const Target& t : k_targets) {
        EXPECT_EQ(bytes_of(dn->tensors.at(t.weight)), before.at(t.weight)) << t.weight;
    }
}

}  // namespace
