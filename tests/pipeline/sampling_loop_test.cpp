// The context's sampling loop and prediction probe over a recording mock
// network: which conditioning reaches each network run, how guidance mixes
// the runs, the frame count handed to video models, and the final latent
// against the update written out by hand.
#include "pipeline/denoro_context.h"
#include "pipeline_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace pipeline_test;

namespace {

// Output: every element the value bound to the cross-attention context it
// was given (or `fallback`), plus `x_gain` times the input.
struct MockModel : DiffusionModel {
    // Matched by tensor address, not contents. The tests pass contexts that are all zeros, so the
    // address is what tells them apart.
    std::vector<std::pair<ggml_tensor*, float>> by_context;
    float fallback = 0.0f;
    float x_gain   = 0.0f;
    // The pointers are not owned; they stay valid while the work context that holds the tensors
    // lives.
    struct Call {
        ggml_tensor* context;
        ggml_tensor* vector;
        ggml_tensor* concat;
        int frame_count;
        float t;
    };
    std::vector<Call> calls;
    int compute_buffer_frees = 0;

    bool compute(int, const DiffusionInputs& net, ggml_tensor** output, ggml_context*) override {
        calls.push_back({net.context, net.vector, net.concat, net.frame_count, ((float*)net.timesteps->data)[0]});
        float value = fallback;
        for (auto& kv : by_context) {
            if (kv.first == net.context) {
                value = kv.second;
            }
        }
        float* out      = (float*)(*output)->data;
        const float* in = (const float*)net.x->data;
        for (int64_t i = 0; i < ggml_nelements(net.x); i++) {
            out[i] = value + x_gain * in[i];
        }
        return true;
    }
    bool alloc_params_buffer() override { return true; }
    void free_params_buffer() override {}
    void free_compute_buffer() override { compute_buffer_frees++; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    size_t get_params_buffer_size() override { return 0; }
    int64_t get_adm_in_channels() override { return 0; }
};

// Joins a real DenoroGGML with the mock network. The model field and dn->diffusion_model share one
// object, so a test can set its outputs and read its calls while the loop runs it. Tensors from
// filled() live in the work context and go with it.
struct MockContext {
    std::unique_ptr<DenoroGGML> dn;
    std::shared_ptr<MockModel> model = std::make_shared<MockModel>();
    ggml_context* work               = dn_new_work_context(16u << 20);

    MockContext() {
        dn = std::make_unique<DenoroGGML>(1, false, false, "", DN_RNG_STD);
        // No model file is loaded, so the noise table is computed and installed by hand;
        // converting between sigma and timestep depends on it. The cast requires the default
        // denoiser to be a CompVisDenoiser.
        float ac[TIMESTEPS];
        calculate_alphas_cumprod(ac);
        static_cast<CompVisDenoiser*>(dn->denoiser.get())->set_alphas_cumprod(ac);
        dn->diffusion_model = model;
        dn->version         = MODEL_SD1X;
    }
    ~MockContext() { dn_free_work_context(work); }

    ggml_tensor* filled(int64_t w, int64_t h, int64_t c, int64_t n, float start, float step) {
        ggml_tensor* t = ggml_new_tensor_4d(work, GGML_TYPE_F32, w, h, c, n);
        // The values repeat with period 7: start 0.1 and step 0.05 run from 0.1 to 0.4. A step of
        // 0 gives a constant tensor.
        for (int64_t i = 0; i < ggml_nelements(t); i++) {
            ((float*)t->data)[i] = start + step * (float)(i % 7);
        }
        return t;
    }
};

}  // namespace

TEST(SamplingLoop, GuidanceMixesTheConditionalAndUnconditionalRuns) {
    MockContext c;
    ggml_tensor* ctx_cond   = c.filled(768, 77, 1, 1, 0.0f, 0.0f);
    ggml_tensor* ctx_uncond = c.filled(768, 77, 1, 1, 0.0f, 0.0f);
    // x_gain stays 0, so the network output is a constant for each context and the mix can be
    // worked out by hand.
    c.model->by_context     = {{ctx_cond, 0.3f}, {ctx_uncond, -0.2f}};
    DNCondition cond(ctx_cond, nullptr, nullptr);
    DNCondition uncond(ctx_uncond, nullptr, nullptr);

    struct Case {
        float cfg;
        bool with_uncond;
        size_t calls;
        float mixed;  // the network output the mix gives
    };
    const Case cases[] = {
        {1.0f, true, 1, 0.3f},                          // no guidance at scale 1
        {7.0f, true, 2, -0.2f + (0.3f + 0.2f) * 7.0f},  // U + (C - U) * cfg
        {7.0f, false, 1, 0.3f},                         // no negative context: no guidance
    };
    for (const Case& k : cases) {
        // The mock is shared by all cases, so earlier calls have to be dropped before counting.
        c.model->calls.clear();
        ggml_tensor* init  = c.filled(8, 8, 4, 1, 0.1f, 0.05f);
        ggml_tensor* noise = c.filled(8, 8, 4, 1, -0.3f, 0.1f);
        // The inputs are copied before the run, so the check below holds even if sampling writes
        // into them. 256 is 8 * 8 * 4.
        std::vector<float> init_v((float*)init->data, (float*)init->data + 256);
        std::vector<float> noise_v((float*)noise->data, (float*)noise->data + 256);
        const float s = 2.0f;
        ggml_tensor* x = c.dn->sample(c.work, init, noise, cond, k.with_uncond ? uncond : DNCondition(), nullptr, 0.0f,
                                      k.cfg, k.cfg, 0.0f, SAMPLE_EULER, {s, 0.0f}, -1, DNCondition());
        ASSERT_NE(x, nullptr);
        // Must stop the test on a mismatch, because the lines below index into the list.
        ASSERT_EQ(c.model->calls.size(), k.calls) << k.cfg;
        EXPECT_EQ(c.model->calls[0].context, ctx_cond);
        if (k.calls == 2) {
            EXPECT_EQ(c.model->calls[1].context, ctx_uncond);
        }
        EXPECT_EQ(c.model->calls[0].frame_count, -1);
        EXPECT_NEAR(c.model->calls[0].t, c.dn->denoiser->sigma_to_t(s), 1e-4f);
        // One Euler step to sigma 0 ends at the denoised latent: eps
        // prediction gives x0 = (init + s * noise) - s * mixed.
        for (int i = 0; i < 256; i++) {
            // At scale 7 the mix is -0.2 + 0.5 * 7 = 3.3. The first element has init 0.1 and noise
            // -0.3, so it ends at 0.1 - 0.6 - 6.6 = -7.1.
            ASSERT_NEAR(((float*)x->data)[i], init_v[i] + s * noise_v[i] - s * k.mixed, 1e-4f) << i;
        }
        // The network's compute memory is released at the end of a run.
        EXPECT_GE(c.model->compute_buffer_frees, 1);
    }
}

TEST(SamplingLoop, VideoModelsGetTheFrameCountAndTheConcatCondition) {
    MockContext c;
    // Replaces the SD 1.x version set by MockContext; the version makes the loop treat the
    // latent's fourth dimension as frames.
    c.dn->version         = MODEL_SVD;
    ggml_tensor* context  = c.filled(1024, 1, 1, 1, 0.0f, 0.0f);
    ggml_tensor* vector   = c.filled(768, 1, 1, 1, 0.0f, 0.0f);
    ggml_tensor* concat   = c.filled(8, 8, 4, 1, 0.0f, 0.0f);
    DNCondition cond(context, vector, concat);
    // Three frames in the fourth dimension, which is the count each run must report. The concat
    // tensor has a single frame and must arrive as the same pointer.
    ggml_tensor* init  = c.filled(8, 8, 4, 3, 0.0f, 0.0f);
    ggml_tensor* noise = c.filled(8, 8, 4, 3, 0.2f, 0.1f);
    ASSERT_NE(c.dn->sample(c.work, init, noise, cond, DNCondition(), nullptr, 0.0f, 1.0f, 1.0f, 0.0f, SAMPLE_HEUN,
                           {3.0f, 1.0f, 0.0f}, -1, DNCondition()),
              nullptr);
    ASSERT_EQ(c.model->calls.size(), 3u);  // Heun: two runs, then one at the last step
    for (const auto& call : c.model->calls) {
        EXPECT_EQ(call.frame_count, 3);
        EXPECT_EQ(call.vector, vector);
        EXPECT_EQ(call.concat, concat);
    }
}

TEST(SamplingLoop, RefusedRuns) {
    MockContext c;
    ggml_tensor* context = c.filled(768, 77, 1, 1, 0.0f, 0.0f);
    ggml_tensor* init    = c.filled(8, 8, 4, 1, 0.0f, 0.0f);
    ggml_tensor* noise   = c.filled(8, 8, 4, 1, 0.0f, 0.0f);
    ggml_tensor* other   = c.filled(4, 8, 4, 1, 0.0f, 0.0f);
    DNCondition cond(context, nullptr, nullptr);
    struct Case {
        const char* what;
        // Kept as an int so that the table can hold values outside the enum, such as 10 and -1.
        int method;
        std::vector<float> sigmas;
        ggml_tensor* noise;
        DNCondition cond;
        ggml_tensor* hint;
    };
    // Each case breaks one condition of an otherwise valid run, so a refusal can be tied to that
    // condition.
    const Case cases[] = {
        {"sampler 10", 10, {1.0f, 0.0f}, noise, cond, nullptr},
        {"sampler -1", -1, {1.0f, 0.0f}, noise, cond, nullptr},
        {"no sigmas", SAMPLE_EULER, {}, noise, cond, nullptr},
        {"noise of another shape", SAMPLE_EULER, {1.0f, 0.0f}, other, cond, nullptr},
        {"no conditioning", SAMPLE_EULER, {1.0f, 0.0f}, noise, DNCondition(), nullptr},
        {"control hint without a ControlNet", SAMPLE_EULER, {1.0f, 0.0f}, noise, cond, init},
    };
    LogCapture log;
    for (const Case& k : cases) {
        // Cleared for each case, or an error logged by an earlier one would satisfy the check.
        log.lines.clear();
        EXPECT_EQ(c.dn->sample(c.work, init, k.noise, k.cond, DNCondition(), k.hint, 1.0f, 1.0f, 1.0f, 0.0f,
                               (sample_method_t)k.method, k.sigmas, -1, DNCondition()),
                  nullptr)
            << k.what;
        EXPECT_FALSE(log.errors().empty()) << k.what;
    }
    // The refusals have to come before the first network run, not from a failure halfway through.
    EXPECT_TRUE(c.model->calls.empty());
}

// The SD 2.x probe: velocity prediction when the mean of (output - input)
// on its constant inputs is below -1.
TEST(SamplingLoop, PredictionProbe) {
    struct Case {
        float offset;  // the mock's output minus its input
        bool v_prediction;
    };
    // The middle case sits exactly on the limit and must count as eps prediction: the comparison
    // is strictly below -1.
    const Case cases[] = {{-2.0f, true}, {-1.0f, false}, {0.5f, false}};
    for (const Case& k : cases) {
        // A new context for each case starts the counters at zero, which lets the checks ask for
        // exactly one call and one release.
        MockContext c;
        // The mock returns the fallback for the probe's own context, which is not in by_context.
        // For offset -2 it returns -1.5, and -1.5 - 0.5 = -2.
        c.model->fallback = k.offset + 0.5f;  // x is 0.5 everywhere
        EXPECT_EQ(c.dn->is_using_v_parameterization_for_sd2(c.work), k.v_prediction) << k.offset;
        ASSERT_EQ(c.model->calls.size(), 1u);
        EXPECT_EQ(c.model->calls[0].context->ne[0], 1024);
        EXPECT_EQ(c.model->calls[0].context->ne[1], 2);
        EXPECT_FLOAT_EQ(c.model->calls[0].t, 999.0f);
        EXPECT_EQ(c.model->compute_buffer_frees, 1);
    }
}
