// Flux Dev and Flux Schnell model sets through the whole pipeline: separate
// diffusion-model, CLIP-L, T5-XXL and VAE files of the published layout and
// width with random weights, at reduced depth (one double-stream and one
// single-stream block, one T5 block: the 12-billion-parameter network does not
// fit the test budget). Each set is loaded once for the whole suite.
#include "flux/flux.h"
#include "graph/backend.h"
#include "flux/flux_conditioner.h"
#include "support/cpu_backend.h"
#include "support/pipeline_fixture.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/memory_check_util.h"
#include "t5/t5.h"
#include "support/model_writer.h"
#include "vae/autoencoder.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

// Whole model sets are too slow under the sanitizers; the parts that read
// files and prompts are covered there by the network and conditioner tests.
#if defined(__SANITIZE_ADDRESS__)
#define DN_FLUX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DN_FLUX_SANITIZED 1
#endif
#endif
#ifndef DN_FLUX_SANITIZED
// Set to 0 rather than left undefined, so the tests can branch on it with a plain if and the
// skipped bodies are still compiled.
#define DN_FLUX_SANITIZED 0
#endif

using namespace pipeline_test;
namespace pf = pipeline_fixture;

namespace {

using dn_test::cpu_backend;

// Only the block counts shrink. Widths, head count and the guidance embedding stay those of the
// version, so the tensors of the remaining blocks keep their published shapes.
Flux::FluxParams reduced_flux(DNVersion v) {
    Flux::FluxParams p        = Flux::FluxParams::for_version(v);
    p.double_block_count      = 1;
    p.single_block_count      = 1;
    return p;
}

// specs is a callback, not a finished list, so the network it describes is built only when the
// file has to be written. Returns an empty path on failure.
std::string ensure(const std::string& name, const std::function<std::vector<pf::ParamSpec>()>& specs) {
    const std::string path = pf::fixture_dir() + "/" + name;
    if (!pf::ensure_file(path, [&](const std::string& p) { return pf::write_gguf(p, specs(), 15); })) {
        return "";
    }
    return path;
}

struct FluxFiles {
    std::string dev, schnell, clip_l, t5, vae;
};

const FluxFiles& files() {
    static const FluxFiles f = [] {
        FluxFiles r;
        for (DNVersion v : {MODEL_FLUX_DEV, MODEL_FLUX_SCHNELL}) {
            const bool dev = v == MODEL_FLUX_DEV;
            (dev ? r.dev : r.schnell) = ensure(dev ? "flux-dev-d1s1-q4_0.gguf" : "flux-schnell-d1s1-q4_0.gguf", [v] {
                FluxModel m(cpu_backend(), GGML_TYPE_Q4_0, reduced_flux(v));
                std::map<std::string, ggml_tensor*> t;
                m.get_param_tensors(t);
                return pf::specs_of(t, "model.diffusion_model.");
            });
        }
        r.clip_l = ensure("flux-clip-l-q8_0.gguf", [] {
            CLIPTextModelRunner clip(cpu_backend(), GGML_TYPE_Q8_0, CLIP_VERSION_VIT_L_14, -1, true);
            std::map<std::string, ggml_tensor*> t;
            clip.get_param_tensors(t, "text_model");
            return pf::specs_of(t);
        });
        r.t5 = ensure("flux-t5xxl-1block-q4_0.gguf", [] {
            T5Params p   = T5Params::xxl();
            p.num_layers = 1;
            T5Runner t5(cpu_backend(), GGML_TYPE_Q4_0, p);
            std::map<std::string, ggml_tensor*> t;
            t5.get_param_tensors(t);
            return pf::specs_of(t);
        });
        r.vae = ensure("flux-vae-f16.gguf", [] {
            AutoEncoderKL vae(cpu_backend(), GGML_TYPE_F16, false, false, MODEL_FLUX_DEV);
            std::map<std::string, ggml_tensor*> t;
            vae.get_param_tensors(t, "first_stage_model");
            return pf::specs_of(t, "first_stage_model.");
        });
        return r;
    }();
    return f;
}

// Both sets share the encoder and autoencoder files and differ in diffusion_model alone. The
// memory test passes DN_TYPE_F32 as wtype; the fixture keeps the default.
dn_ctx_t* flux_context(const std::string& diffusion_model, int wtype = DN_TYPE_COUNT) {
    const FluxFiles& f = files();
    return new_dn_ctx("", f.clip_l.c_str(), "", f.t5.c_str(), diffusion_model.c_str(), f.vae.c_str(), "", "", "", "",
                      "", false, false, false, kThreads, wtype, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
}

struct Generation {
    std::vector<uint8_t> pixels;
    size_t conditionings = 0;  // prompts the conditioner parsed
};

}  // namespace

class FluxPipeline : public ::testing::Test {
protected:
    // The log is kept next to the context because loading happens once, while a later test may
    // still need to check what was printed then.
    struct Set {
        ContextPtr ctx;
        std::string load_log;
    };
    static Set* dev_set;
    static Set* schnell_set;
    // Held from the first load until the suite is torn down, so it covers every generation as well
    // as the loading.
    static pf::HeavyLock* heavy;

    // A skip in SetUp keeps the test body from running, so set() is never reached and no model
    // file is written or loaded.
    void SetUp() override {
        if (DN_FLUX_SANITIZED) {
            GTEST_SKIP() << "whole Flux model sets do not run under the sanitizers";
        }
    }

    // Each set is loaded on first use and kept for the rest of the process.
    static Set* set(bool d) {
        // A reference to the static pointer, so the assignment below fills dev_set or schnell_set
        // itself and the next call finds it.
        Set*& s = d ? dev_set : schnell_set;
        if (s == NULL) {
            if (heavy == NULL) {
                heavy = new pf::HeavyLock();
            }
            // Must exist before the context is created, since the load messages are read from it
            // afterwards.
            LogCapture log;
            // Stored before the load is attempted. If loading fails, the Set stays cached with a
            // null ctx, and later tests stop at their own ctx check instead of loading again.
            s = new Set();
            s->ctx.reset(flux_context(d ? files().dev : files().schnell));
            for (const auto& l : log.lines) s->load_log += l.second;
        }
        return s;
    }
    static Set* dev() { return set(true); }
    static Set* schnell() { return set(false); }

    // The lock goes last, after both contexts have released their memory. Resetting the pointers
    // lets a repeated run of the suite in the same process load the sets afresh.
    static void TearDownTestSuite() {
        delete dev_set;
        delete schnell_set;
        delete heavy;
        dev_set = schnell_set = NULL;
        heavy         = NULL;
    }

    // NAN for cfg or guidance stands for a value the caller left out. With init set the run goes
    // through img2img, and init must hold w * h * 3 bytes.
    static Generation txt2img_run(Set* s, int w, int h, int64_t seed, float cfg = NAN, float guidance = NAN,
                                  const std::vector<uint8_t>* init = NULL) {
        LogCapture log;
        dn_image_t* out;
        if (init != NULL) {
            dn_image_t in = {(uint32_t)w, (uint32_t)h, 3, const_cast<uint8_t*>(init->data())};
            // Four steps at strength 0.5: the last two, from the image's latent at a sigma below 1.
            out = img2img(s->ctx.get(), in, "a red fox", "blurry", -1, cfg, guidance, w, h, SAMPLE_EULER, 4, 0.5f,
                          seed, 1, NULL, 0.0f, 0.0f, false, "");
        } else {
            out = txt2img(s->ctx.get(), "a red fox", "blurry", -1, cfg, guidance, w, h, SAMPLE_EULER, 2, seed, 1,
                          NULL, 0.0f, 0.0f, false, "");
        }
        // EXPECT and not ASSERT, because the fatal macros can only be used in functions returning
        // void.
        EXPECT_NE(out, nullptr) << log.errors();
        Generation g;
        g.pixels        = take_images(out, 1, w, h, NULL);
        // Each conditioned prompt is counted by its debug message, so changing the text of that
        // message breaks the tests that compare conditionings.
        g.conditionings = log.count(DN_LEVEL_DEBUG, "parse '");
        return g;
    }
};

FluxPipeline::Set* FluxPipeline::dev_set     = NULL;
FluxPipeline::Set* FluxPipeline::schnell_set = NULL;
pf::HeavyLock* FluxPipeline::heavy           = NULL;

TEST_F(FluxPipeline, BothSetsLoadInFluxFlowMode) {
    for (Set* s : {dev(), schnell()}) {
        ASSERT_TRUE(s->ctx != nullptr) << s->load_log;
        EXPECT_NE(s->load_log.find("running in Flux FLOW mode"), std::string::npos);
    }
    EXPECT_NE(dev()->load_log.find("Version: Flux Dev"), std::string::npos);
    EXPECT_NE(schnell()->load_log.find("Version: Flux Schnell"), std::string::npos);
    EXPECT_NE(dev()->load_log.find("1 double-stream and 1 single-stream blocks"), std::string::npos);
    EXPECT_EQ(dev()->ctx->dn->scale_factor, 0.3611f);
    EXPECT_EQ(dev()->ctx->dn->shift_factor, 0.1159f);
    // Schnell samples on unshifted sigmas; Dev's are shifted towards noise.
    auto* sd = dynamic_cast<FluxFlowDenoiser*>(schnell()->ctx->dn->denoiser.get());
    auto* dd = dynamic_cast<FluxFlowDenoiser*>(dev()->ctx->dn->denoiser.get());
    ASSERT_TRUE(sd != nullptr && dd != nullptr);
    for (float t : {0.0f, 249.0f, 499.0f, 749.0f, 999.0f}) {
        EXPECT_NEAR(sd->t_to_sigma(t), (t + 1.0f) / 1000.0f, 1e-6f) << t;
    }
    // Unshifted, t = 499 gives (499 + 1) / 1000 = 0.5, so a sigma above 0.6 can only come from the
    // shift.
    EXPECT_GT(dd->t_to_sigma(499.0f), 0.5f + 0.1f);
    std::vector<float> sigmas = schnell()->ctx->dn->denoiser->get_sigmas(4);
    // Four steps need five sigmas, because each step runs from one sigma to the next.
    ASSERT_EQ(sigmas.size(), 5u);
    EXPECT_EQ(sigmas[0], 1.0f);
    // Timesteps spread evenly over 999, 666, 333, 0 put index 2 at (333 + 1) / 1000 = 0.334, about
    // 0.0007 from a third, hence the wider tolerance.
    EXPECT_NEAR(sigmas[2], 1.0f / 3.0f, 2e-3f);
}

TEST_F(FluxPipeline, Txt2ImgIsDeterministicForASeedOnBothSets) {
    for (Set* s : {dev(), schnell()}) {
        ASSERT_TRUE(s->ctx != nullptr);
        Generation a = txt2img_run(s, 64, 64, 7), b = txt2img_run(s, 64, 64, 7), c = txt2img_run(s, 64, 64, 8);
        // Checked before the comparisons, since two empty results would also be equal.
        ASSERT_EQ(a.pixels.size(), 64u * 64 * 3);
        EXPECT_EQ(a.pixels, b.pixels);
        EXPECT_NE(a.pixels, c.pixels);
        // Rules out a flat or nearly flat image, which could be deterministic without showing that
        // the network did anything useful.
        EXPECT_GT(distinct_bytes(a.pixels), 16u);
    }
}

TEST_F(FluxPipeline, Img2ImgStartsFromTheImageAndIsDeterministic) {
    const std::vector<uint8_t> in = gradient_image(64, 64), mirrored = gradient_image(64, 64, true);
    for (Set* s : {dev(), schnell()}) {
        ASSERT_TRUE(s->ctx != nullptr);
        Generation a = txt2img_run(s, 64, 64, 3, NAN, NAN, &in), b = txt2img_run(s, 64, 64, 3, NAN, NAN, &in);
        // Same seed and prompt, so the noise is the same and a difference from a can only come
        // from the input image.
        Generation m = txt2img_run(s, 64, 64, 3, NAN, NAN, &mirrored);
        ASSERT_EQ(a.pixels.size(), 64u * 64 * 3);
        EXPECT_EQ(a.pixels, b.pixels);
        EXPECT_NE(a.pixels, m.pixels);
    }
}

TEST_F(FluxPipeline, OddLatentSidesGiveAnImageOfTheRequestedSize) {
    // 72 x 40 pixels: a latent of 9 x 5, padded to whole patches inside the network.
    Generation g = txt2img_run(schnell(), 72, 40, 5);
    ASSERT_EQ(g.pixels.size(), 72u * 40 * 3);
    // Sizes that are multiples of 8 but not of 64 are accepted; others are not.
    LogCapture log;
    // 68 leaves a remainder of 4 when divided by 8, while the height of 64 is valid, so the width
    // alone causes the refusal.
    EXPECT_EQ(txt2img(schnell()->ctx.get(), "x", "", -1, NAN, NAN, 68, 64, SAMPLE_EULER, 1, 1, 1, NULL, 0, 0, false, ""),
              nullptr);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "multiples of 8"));
}

TEST_F(FluxPipeline, LeftOutCfgScaleAndGuidanceTakeTheFluxDefaults) {
    // cfg_scale left out: 1, a single conditional pass (the negative prompt is not conditioned).
    Generation left_out = txt2img_run(dev(), 64, 64, 11);
    EXPECT_EQ(left_out.conditionings, 1u);
    Generation one = txt2img_run(dev(), 64, 64, 11, 1.0f, 3.5f);
    EXPECT_EQ(one.pixels, left_out.pixels) << "left out = cfg 1 and guidance 3.5";
    // Given values are used as they are.
    Generation cfg2 = txt2img_run(dev(), 64, 64, 11, 2.0f, 3.5f);
    // A scale other than 1 needs a second, unconditional pass, so both "a red fox" and "blurry"
    // are parsed.
    EXPECT_EQ(cfg2.conditionings, 2u);
    EXPECT_NE(cfg2.pixels, left_out.pixels);
    // Only guidance differs from the first run, so the changed pixels show that Dev feeds the
    // value into its network.
    Generation g1 = txt2img_run(dev(), 64, 64, 11, NAN, 1.0f);
    EXPECT_NE(g1.pixels, left_out.pixels);
    // Schnell does not read the guidance value.
    EXPECT_EQ(txt2img_run(schnell(), 64, 64, 11, NAN, 1.0f).pixels, txt2img_run(schnell(), 64, 64, 11).pixels);
}

TEST(FluxPipelineMemory, AFullSizeNetworkThatDoesNotFitIsRefusedNamingASmallerWeightType) {
    if (DN_FLUX_SANITIZED) {
        GTEST_SKIP() << "the encoders are built at F32 first: too slow under the sanitizers";
    }
    // A full-size Flux Dev file of Q4_0 matrices whose data is never read: the
    // check comes before the weights are allocated. The file is sparse.
    dn_test::TempDir dir("flux-mem");
    const std::string path = dir.file("flux-dev-full.gguf");
    {
        FluxModel m(cpu_backend(), GGML_TYPE_Q4_0, MODEL_FLUX_DEV);
        std::map<std::string, ggml_tensor*> t;
        m.get_param_tensors(t);
        std::vector<pf::ParamSpec> specs = pf::specs_of(t, "model.diffusion_model.");
        ggml_init_params ip = {ggml_tensor_overhead() * (specs.size() + 1), NULL, true};
        ggml_context* ctx   = ggml_init(ip);
        gguf_context* g     = gguf_init_empty();
        for (const pf::ParamSpec& s : specs) {
            ggml_tensor* x = ggml_new_tensor(ctx, s.type, s.n_dims, s.ne);
            ggml_set_name(x, s.name.c_str());
            gguf_add_tensor(g, x);
        }
        ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), true));
        const size_t total = gguf_get_meta_size(g) + Flux::params_bytes(Flux::FluxParams(), GGML_TYPE_Q4_0) + (1 << 20);
        gguf_free(g);
        ggml_free(ctx);
        ASSERT_EQ(truncate(path.c_str(), (off_t)total), 0);
    }
    const size_t need = Flux::params_bytes(Flux::FluxParams(), GGML_TYPE_F32);
    if (dn_backend_available_memory(cpu_backend()) >= need) {
        GTEST_SKIP() << "this machine has room for the F32 weights";
    }
    pf::HeavyLock heavy;
    LogCapture log;
    dn_ctx_t* ctx = flux_context(path, DN_TYPE_F32);
    EXPECT_EQ(ctx, nullptr);
    free_dn_ctx(ctx);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "choose a smaller weightType")) << log.errors();
}

// A Flux set (CLIP-L, T5, network, VAE) is counted whole before anything is
// allocated, at its files' types and as F32, and loads at exactly its count.
TEST(FluxPipelineMemory, TheWholeSetIsCountedBeforeAnythingIsAllocated) {
    if (DN_FLUX_SANITIZED) {
        GTEST_SKIP() << "whole Flux model sets do not run under the sanitizers";
    }
    const FluxFiles& ff = files();
    memory_check_test::SetFiles f;
    f.name = "Flux Dev", f.clip_l = ff.clip_l, f.t5xxl = ff.t5, f.diffusion_model = ff.dev, f.vae = ff.vae;
    pf::HeavyLock heavy;
    const size_t as_f32 = memory_check_test::counted_bytes(f, GGML_TYPE_F32);
    memory_check_test::expect_refused_just_below(f, GGML_TYPE_F32, as_f32, true);
    const size_t figure = memory_check_test::counted_bytes(f, (ggml_type)DN_TYPE_COUNT);
    EXPECT_LT(figure, as_f32);
    memory_check_test::expect_refused_just_below(f, (ggml_type)DN_TYPE_COUNT, figure, false);
    memory_check_test::expect_loads_at(f, (ggml_type)DN_TYPE_COUNT, figure);
}
