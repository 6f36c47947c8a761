// Text-to-image and image-to-image end to end on a random-weight SD3 2B model
// set of the published layout in separate files (MMDiT, CLIP-L, CLIP-G,
// T5-XXL, 16-channel VAE): the flow denoiser, every sampler, reproducible
// bytes per seed, sizes of any multiple of 8. The model set is loaded once.
#include "pipeline/denoro_context.h"
#include "support/pipeline_fixture.h"
#include "pipeline_test_util.h"
#include "sd3_fixture.h"

#include "support/model_writer.h"
#include "t5/t5.h"

#include "ggml-cpu.h"

#include "ggml.h"
#include "gguf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

using namespace pipeline_test;

#if defined(__SANITIZE_ADDRESS__)
#define DN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DN_SANITIZED_BUILD 1
#endif
#endif

namespace {

const char* const kPrompt = "a red fox in the snow, (watercolor:1.3)";

std::vector<uint8_t> sd3_txt2img(dn_ctx_t* ctx, int method, int64_t seed, int width = 64, int height = 64,
                                 float cfg = 1.0f) {
    dn_image_t* images = txt2img(ctx, kPrompt, "blurry", -1, cfg, 3.5f, width, height, (sample_method_t)method, 2,
                                 seed, 1, nullptr, 0.9f, 20.0f, false, "");
    return take_images(images, 1, width, height, nullptr);
}

std::vector<uint8_t> sd3_img2img(dn_ctx_t* ctx, const std::vector<uint8_t>& input, int method, int64_t seed) {
    dn_image_t init    = {64, 64, 3, const_cast<uint8_t*>(input.data())};
    dn_image_t* images = img2img(ctx, init, kPrompt, "", -1, 1.0f, 3.5f, 64, 64, (sample_method_t)method, 2, 1.0f,
                                 seed, 1, nullptr, 0.9f, 20.0f, false, "");
    return take_images(images, 1, 64, 64, nullptr);
}

// An SD3 context on `set`'s text encoders with the given T5, diffusion-model
// and VAE files ("" leaves a slot empty).
dn_ctx_t* sd3_context(const pipeline_fixture::Sd3Set& set, const std::string& t5xxl,
                      const std::string& diffusion_model, const std::string& vae) {
    return new_dn_ctx("", set.clip_l.c_str(), set.clip_g.c_str(), t5xxl.c_str(), diffusion_model.c_str(),
                      vae.c_str(), "", "", "", "", "", false, false, false, kThreads, GGML_TYPE_Q4_0, DN_RNG_STD,
                      SCHEDULE_DEFAULT, false, false, false);
}

// Copies `n` bytes from `in` (at its position) to `out`, then zeros up to the
// GGUF alignment.
bool copy_bytes(FILE* in, FILE* out, uint64_t n, bool pad) {
    std::vector<char> buf(8 << 20);
    for (uint64_t left = n; left > 0;) {
        const size_t step = (size_t)std::min<uint64_t>(left, buf.size());
        if (std::fread(buf.data(), 1, step, in) != step || std::fwrite(buf.data(), 1, step, out) != step) {
            return false;
        }
        left -= step;
    }
    const size_t padding = pad ? GGML_PAD(n, GGUF_DEFAULT_ALIGNMENT) - n : 0;
    const std::vector<char> zeros(padding, 0);
    return std::fwrite(zeros.data(), 1, padding, out) == padding;
}

// The fixture's bare-named MMDiT GGUF and its bare-named VAE safetensors as
// one file of the published checkpoint layout: the same weights under
// "model.diffusion_model." and "first_stage_model." names.
bool write_published_layout(const std::string& mmdit, const std::string& vae, const std::string& out_path) {
    ggml_context* meta = nullptr;
    gguf_context* src  = gguf_init_from_file(mmdit.c_str(), {true, &meta});
    if (src == nullptr) {
        return false;
    }
    FILE* vf = std::fopen(vae.c_str(), "rb");
    uint8_t len[8];
    bool ok = vf != nullptr && std::fread(len, 1, 8, vf) == 8;
    uint64_t header_size = 0;
    for (int i = 7; ok && i >= 0; i--) {
        header_size = (header_size << 8) | len[i];
    }
    std::string header(ok ? header_size : 0, '\0');
    ok = ok && std::fread(header.data(), 1, header.size(), vf) == header.size();
    const nlohmann::ordered_json vae_tensors = ok ? nlohmann::ordered_json::parse(header) : nlohmann::ordered_json();

    const int64_t n_mmdit = gguf_get_n_tensors(src);
    ggml_context* names   = ggml_init({ggml_tensor_overhead() * (size_t)(n_mmdit + vae_tensors.size() + 1), nullptr, true});
    gguf_context* dst     = gguf_init_empty();
    for (int64_t i = 0; i < n_mmdit; i++) {
        ggml_tensor* t = ggml_dup_tensor(names, ggml_get_tensor(meta, gguf_get_tensor_name(src, i)));
        ggml_set_name(t, (std::string("model.diffusion_model.") + gguf_get_tensor_name(src, i)).c_str());
        gguf_add_tensor(dst, t);
    }
    std::vector<std::pair<uint64_t, uint64_t>> vae_ranges;
    for (const auto& item : vae_tensors.items()) {
        if (item.key() == "__metadata__") {
            continue;
        }
        int64_t ne[4] = {1, 1, 1, 1};
        const auto& shape = item.value()["shape"];
        for (size_t d = 0; d < shape.size(); d++) {
            ne[shape.size() - 1 - d] = shape[d].get<int64_t>();
        }
        const ggml_type type = item.value()["dtype"] == "F32" ? GGML_TYPE_F32 : GGML_TYPE_F16;
        ggml_tensor* t       = ggml_new_tensor(names, type, (int)shape.size(), ne);
        ggml_set_name(t, ("first_stage_model." + item.key()).c_str());
        gguf_add_tensor(dst, t);
        vae_ranges.emplace_back(item.value()["data_offsets"][0].get<uint64_t>(),
                                item.value()["data_offsets"][1].get<uint64_t>());
    }
    FILE* mf  = std::fopen(mmdit.c_str(), "rb");
    FILE* out = std::fopen(out_path.c_str(), "wb");
    ok        = ok && mf != nullptr && out != nullptr && gguf_write_to_file_ptr(dst, out, true);
    // The MMDiT tensors keep their order and sizes, so their data lies as in the source.
    uint64_t mmdit_data = 0;
    if (ok && std::fseek(mf, 0, SEEK_END) == 0) {
        mmdit_data = (uint64_t)std::ftell(mf) - gguf_get_data_offset(src);
    }
    ok = ok && std::fseek(mf, (long)gguf_get_data_offset(src), SEEK_SET) == 0 && copy_bytes(mf, out, mmdit_data, false);
    for (const auto& r : vae_ranges) {
        ok = ok && std::fseek(vf, (long)(8 + header_size + r.first), SEEK_SET) == 0 &&
             copy_bytes(vf, out, r.second - r.first, true);
    }
    for (FILE* f : {vf, mf, out}) {
        if (f != nullptr) {
            ok = std::fclose(f) == 0 && ok;
        }
    }
    gguf_free(dst);
    ggml_free(names);
    gguf_free(src);
    ggml_free(meta);
    return ok;
}

}  // namespace

// A diffusion-model file whose names already carry the checkpoint prefixes
// (the published SD3 layout, its VAE inside) loads in the diffusion-model
// slot and generates the very bytes of the same weights under bare names.
TEST(Sd3ModelSet, PublishedLayoutInTheDiffusionModelSlot) {
#ifdef DN_SANITIZED_BUILD
    GTEST_SKIP() << "full-size model set: not run under the sanitizers";
#endif
    const pipeline_fixture::Sd3Set set = pipeline_fixture::sd3_split_set();
    dn_test::TempDir dir("dn-sd3-layout");
    const std::string published = dir.file("sd3-published.gguf");
    ASSERT_TRUE(write_published_layout(set.diffusion_model, set.vae, published));
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    std::vector<uint8_t> bare, prefixed;
    {
        ContextPtr ctx(sd3_context(set, set.t5xxl, set.diffusion_model, set.vae));
        ASSERT_NE(ctx.get(), nullptr) << log.errors();
        bare = sd3_txt2img(ctx.get(), SAMPLE_EULER, 42);
    }
    log.lines.clear();
    {
        ContextPtr ctx(sd3_context(set, set.t5xxl, published, ""));
        ASSERT_NE(ctx.get(), nullptr) << log.errors();
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SD3 2B \n"));
        EXPECT_FALSE(log.has(DN_LEVEL_ERROR, "not in model file")) << log.errors();
        prefixed = sd3_txt2img(ctx.get(), SAMPLE_EULER, 42);
    }
    ASSERT_FALSE(bare.empty());
    EXPECT_EQ(prefixed, bare);
}

// A T5-XXL file of fewer blocks than the published 24 is read at its own
// depth, as in a Flux model set.
TEST(Sd3ModelSet, T5OfFewerBlocksLoadsAtItsDepth) {
#ifdef DN_SANITIZED_BUILD
    GTEST_SKIP() << "full-size model set: not run under the sanitizers";
#endif
    const pipeline_fixture::Sd3Set set = pipeline_fixture::sd3_split_set();
    dn_test::TempDir dir("dn-sd3-t5");
    const std::string t5 = dir.file("t5xxl-2blocks.gguf");
    {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        T5Params p   = T5Params::xxl();
        p.num_layers = 2;
        std::map<std::string, ggml_tensor*> params;
        {
            T5Runner runner(cpu, GGML_TYPE_Q4_0, p);
            runner.get_param_tensors(params);
            ASSERT_TRUE(pipeline_fixture::write_gguf(t5, pipeline_fixture::specs_of(params), 35));
        }
        ggml_backend_free(cpu);
    }
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(sd3_context(set, t5, set.diffusion_model, set.vae));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_FALSE(log.has(DN_LEVEL_ERROR, "missing")) << log.errors();
    std::vector<uint8_t> img = sd3_txt2img(ctx.get(), SAMPLE_EULER, 42);
    ASSERT_FALSE(img.empty()) << log.errors();
    EXPECT_GT(distinct_bytes(img), 16u);
}

TEST(Sd3ModelSet, SplitFilesGenerateWithEverySampler) {
#ifdef DN_SANITIZED_BUILD
    GTEST_SKIP() << "full-size model set: not run under the sanitizers";
#endif
    const pipeline_fixture::Sd3Set set = pipeline_fixture::sd3_split_set();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(sd3_context(set, set.t5xxl, set.diffusion_model, set.vae));
    ASSERT_NE(ctx.get(), nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Version: SD3 2B \n"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "running in FLOW mode"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading t5xxl from '" + set.t5xxl + "'"));
    EXPECT_FALSE(log.has(DN_LEVEL_WARN, "failed")) << log.errors();
    EXPECT_FLOAT_EQ(ctx->dn->scale_factor, 1.5305f);
    EXPECT_FLOAT_EQ(ctx->dn->shift_factor, 0.0609f);
    EXPECT_TRUE(ctx->dn->denoiser->is_flow());

    std::vector<std::vector<uint8_t>> by_method;
    for (int m = 0; m < SAMPLE_METHOD_COUNT; m++) {
        log.lines.clear();
        // Guidance on for one sampler, so the negative prompt is conditioned and the
        // unconditional pass runs.
        std::vector<uint8_t> img = sd3_txt2img(ctx.get(), m, 42, 64, 64, m == SAMPLE_EULER ? 4.5f : 1.0f);
        ASSERT_FALSE(img.empty()) << m << ": " << log.errors();
        EXPECT_GT(distinct_bytes(img), 16u) << m << " gave a flat image";
        by_method.push_back(img);
    }
    EXPECT_NE(by_method[SAMPLE_EULER_A], by_method[SAMPLE_DPMPP2M]);

    // The same seed gives the same bytes.
    EXPECT_EQ(sd3_txt2img(ctx.get(), SAMPLE_EULER_A, 42), by_method[SAMPLE_EULER_A]);

    // Image sides of any multiple of 8: an odd latent (9 x 5) comes back whole.
    log.lines.clear();
    EXPECT_FALSE(sd3_txt2img(ctx.get(), SAMPLE_EULER, 7, 72, 40).empty()) << log.errors();
    log.lines.clear();
    EXPECT_TRUE(sd3_txt2img(ctx.get(), SAMPLE_EULER, 7, 68, 64).empty());
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "multiples of 8"));
    // A latent side above the position grid (3080 pixels: 385 latent samples) is refused
    // before the prompt is conditioned.
    log.lines.clear();
    EXPECT_TRUE(sd3_txt2img(ctx.get(), SAMPLE_EULER, 7, 3080, 64).empty());
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "at most 3072 pixels")) << log.errors();
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "get_learned_condition completed"));

    // img2img through the 16-channel encoder with every sampler, deterministic for a seed;
    // a seed of its own gives other bytes.
    const std::vector<uint8_t> input = gradient_image(64, 64);
    for (int m = 0; m < SAMPLE_METHOD_COUNT; m++) {
        log.lines.clear();
        std::vector<uint8_t> img = sd3_img2img(ctx.get(), input, m, 5);
        ASSERT_FALSE(img.empty()) << m << ": " << log.errors();
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "encode_first_stage completed"));
        if (m == SAMPLE_EULER_A) {
            EXPECT_EQ(sd3_img2img(ctx.get(), input, m, 5), img);
            EXPECT_NE(sd3_img2img(ctx.get(), input, m, 6), img);
        }
    }
}
