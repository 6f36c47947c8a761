// LoRA merging into quantized weights held in a repacked layout (ggml's Q4_0 one, the project's
// Q8_0 interleave): merges, second merges and removals give exactly the bytes the same steps give
// in the normal buffer.
#include "graph/q8_interleave.h"
#include "graph/weight_repack.h"
#include "pipeline/denoro_context.h"
#include "pipeline/lora.h"

#include "support/log_recorder.h"
#include "support/model_writer.h"

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using dn_test::random_values;
using dn_test::st_tensor;
using dn_test::TempDir;

const char* const W_TO_Q = "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight";
const char* const W_FF   = "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.ff.net.2.weight";
const char* const L_TO_Q = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
const char* const L_FF   = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_ff_net_2";
// K is the row length and M the number of rows. 64 is two blocks of 32 values for both Q4_0 and
// Q8_0.
constexpr int64_t K = 64, M = 16;

// Writes a rank-4 linear pair with alpha 8, so factor 2, for each key. The seed advances for each
// matrix, so two keys use four seeds; the calls below start at 1 and 50 to keep the files' values
// apart.
bool write_lora(const std::string& path, const std::vector<std::string>& keys, uint32_t seed) {
    std::vector<dn_test::SafetensorsTensor> tensors;
    for (const std::string& key : keys) {
        const int64_t rank = 4;
        tensors.push_back(st_tensor(key + ".lora_up.weight", "F32", {M, rank}, random_values(M * rank, seed++, 0.3f)));
        tensors.push_back(
            st_tensor(key + ".lora_down.weight", "F32", {rank, K}, random_values(rank * K, seed++, 0.3f)));
        tensors.push_back(st_tensor(key + ".alpha", "F32", {}, {8.0f}));
    }
    return dn_test::write_safetensors(path, tensors);
}

// A context with two quantized matrices, in a repacking buffer type or in the normal buffer.
struct Ctx {
    ggml_context* wctx         = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    std::unique_ptr<DenoroGGML> dn;
    ggml_type type;

    // The buffer type passed in is the only difference between the two contexts a test compares;
    // names, shapes, seeds and weight type are the same.
    Ctx(const std::string& lora_dir, ggml_type type, ggml_backend_buffer_type_t buft) : type(type) {
        dn              = std::make_unique<DenoroGGML>(2, true, false, lora_dir, DN_RNG_STD);
        dn->backend     = ggml_backend_cpu_init();
        dn->model_wtype = type;
        ggml_init_params params = {4 * ggml_tensor_overhead(), nullptr, true};
        wctx                    = ggml_init(params);
        // A fixed start value gives both contexts identical weights, without which the byte
        // comparison would mean nothing.
        uint32_t seed           = 40;
        for (const char* name : {W_TO_Q, W_FF}) {
            ggml_tensor* t = ggml_new_tensor_2d(wctx, type, K, M);
            ggml_set_name(t, name);
            dn->tensors[name] = t;
        }
        wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        for (auto& kv : dn->tensors) {
            std::vector<uint8_t> raw = original(type, seed++);
            // The bytes handed over are in the normal layout for either buffer; a repacking buffer
            // rearranges them as it stores them.
            ggml_backend_tensor_set(kv.second, raw.data(), 0, raw.size());
        }
    }
    // The context is released first, then the buffer, then the tensor headers; the pointers are
    // checked because either may be null.
    ~Ctx() {
        dn.reset();
        if (wbuf) ggml_backend_buffer_free(wbuf);
        if (wctx) ggml_free(wctx);
    }
    // Quantizes M rows of K random values without an importance matrix. A Q4_0 row is two blocks
    // of 18 bytes, 576 bytes in all; a Q8_0 row is two of 34, 1088 in all.
    static std::vector<uint8_t> original(ggml_type type, uint32_t seed) {
        std::vector<float> v = random_values(K * M, seed, 0.5f);
        std::vector<uint8_t> raw(ggml_row_size(type, K) * M);
        ggml_quantize_chunk(type, v.data(), raw.data(), 0, M, K, nullptr);
        return raw;
    }
    // Reads a weight back in the normal layout whichever buffer holds it, which is what makes the
    // bytes of the two contexts comparable.
    std::vector<uint8_t> plain(const char* name) {
        ggml_tensor* t = dn->tensors.at(name);
        std::vector<uint8_t> raw(ggml_nbytes(t));
        EXPECT_TRUE(dn_tensor_get_plain(t, raw.data(), raw.size()));
        return raw;
    }
};

}  // namespace

TEST(LoraRepacked, MergesAndRemovalsMatchTheNormalBuffer) {
    ggml_backend_t probe_be = ggml_backend_cpu_init();
    const std::pair<ggml_type, ggml_backend_buffer_type_t> layouts[] = {
        {GGML_TYPE_Q4_0, dn_repack_buffer_type(probe_be)},
        {GGML_TYPE_Q4_0, dn_q8i_buffer_type()},
        {GGML_TYPE_Q8_0, dn_q8i_buffer_type()},
    };
    ggml_backend_free(probe_be);
    TempDir dir{"dn_lora_repacked"};
    const std::string lora_dir = dir.file("loras");
    ASSERT_EQ(::mkdir(lora_dir.c_str(), 0755), 0);
    ASSERT_TRUE(write_lora(lora_dir + "/style.safetensors", {L_TO_Q, L_FF}, 1));
    ASSERT_TRUE(write_lora(lora_dir + "/detail.safetensors", {L_TO_Q}, 50));
    int tested = 0;
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::string(ggml_type_name(layout.first)) + " in " +
                     (layout.second != nullptr ? ggml_backend_buft_name(layout.second) : "no repacking type"));
        ggml_backend_buffer_type_t buft = layout.second;
        {
            ggml_init_params p = {ggml_tensor_overhead(), nullptr, true};
            ggml_context* c    = ggml_init(p);
            ggml_tensor* t     = ggml_new_tensor_2d(c, layout.first, K, M);
            const bool usable  = buft != nullptr && (dn_q8i_buffer_type_is(buft) ? dn_q8i_usable(t)
                                                                                  : dn_repack_usable(buft, t));
            ggml_free(c);
            if (!usable) continue;  // this CPU keeps such matrices in the plain layout
        }
        tested++;
        Ctx normal(lora_dir, layout.first, ggml_backend_cpu_buffer_type()), packed(lora_dir, layout.first, buft);
        ASSERT_TRUE(dn_tensor_is_repacked(packed.dn->tensors.at(W_TO_Q)));
        ASSERT_FALSE(dn_tensor_is_repacked(normal.dn->tensors.at(W_TO_Q)));
        const std::vector<uint8_t> orig_q = packed.plain(W_TO_Q), orig_ff = packed.plain(W_FF);
        ASSERT_EQ(orig_q, normal.plain(W_TO_Q));

        // Each step on both contexts; the weights must agree byte for byte after each.
        const std::vector<std::pair<const char*, std::unordered_map<std::string, float>>> steps = {
            {"style merged", {{"style", 0.8f}}},
            {"detail merged too (shares to_q)", {{"style", 0.8f}, {"detail", 0.5f}}},
            {"style taken out (merged negatively on to_q, restored on ff)", {{"detail", 0.5f}}},
            {"multiplier changed", {{"detail", 1.5f}}},
        };
        for (const auto& step : steps) {
            dn_test::LogRecorder log;
            normal.dn->apply_loras(step.second);
            packed.dn->apply_loras(step.second);
            EXPECT_FALSE(log.has(DN_LEVEL_ERROR, "")) << step.first;
            EXPECT_EQ(packed.plain(W_TO_Q), normal.plain(W_TO_Q)) << step.first;
            EXPECT_EQ(packed.plain(W_FF), normal.plain(W_FF)) << step.first;
        }
        EXPECT_NE(packed.plain(W_TO_Q), orig_q);
        EXPECT_EQ(packed.plain(W_FF), orig_ff);
        packed.dn->apply_loras({});
        EXPECT_EQ(packed.plain(W_TO_Q), orig_q);
        EXPECT_EQ(packed.plain(W_FF), orig_ff);
        EXPECT_TRUE(packed.dn->lora_state->weights.empty());
    }
    if (tested == 0) GTEST_SKIP() << "this CPU keeps quantized matrices in the plain layout";
}
