/*
 * Checks how a conditional and an unconditional network output are mixed into one denoised latent,
 * and how a denoise step wraps the network for the samplers. A mock network with known linear
 * outputs stands behind each step, so expected latents can be worked out by hand from the input,
 * the sigma and the guidance scale. The step scales the latent, runs the network once or twice,
 * mixes the outputs and reports progress through a callback. Step tests call init first, since a
 * step whose init was refused returns null.
 */
#include "sampling/guidance.h"

#include "sampling/rng_std.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

struct Progress {
    int step, steps;
    float seconds;
};

// Records progress reports while alive.
struct ProgressRecorder {
    std::vector<Progress> reports;
    // Registers its own address as the callback data, so the recorder must stay at one place in
    // memory while it lives; a moved or copied recorder would leave reports going to the first
    // object.
    ProgressRecorder() {
        dn_set_progress_callback(
            [](int step, int steps, float time, void* data) {
                static_cast<ProgressRecorder*>(data)->reports.push_back({step, steps, time});
            },
            this);
    }
    // Sets the callback to none rather than back to an earlier one, so recorders do not nest:
    // after an inner one ends, an outer one gets no further reports.
    ~ProgressRecorder() { dn_set_progress_callback(nullptr, nullptr); }
    // Drops the times, which differ from run to run, so tests can compare the step pairs exactly.
    std::vector<std::pair<int, int>> steps() const {
        std::vector<std::pair<int, int>> out;
        for (const Progress& p : reports) {
            out.emplace_back(p.step, p.steps);
        }
        return out;
    }
};

// Holds copies of the tensor values as they were during the call, because the step may overwrite
// its tensors before the test looks at them.
struct NetCall {
    float t;
    int step;
    bool unconditional;
    std::vector<float> input, timesteps, guidance;
};

// A mock network: output = input * 2 + 1 for the conditional pass and
// input * 0.5 - 1 for the unconditional one; records its calls.
struct MockNetwork {
    std::vector<NetCall> calls;
    bool fail = false;
    // The returned function keeps a pointer to this mock, so the mock has to outlive the step
    // using it. The tests declare the mock before the step for that reason.
    network_fn_t fn() {
        return [this](const NetworkInputs& in, ggml_tensor* out) {
            // Recorded before the failure check, so a failing run is counted too;
            // FailuresAreErrors relies on this to see where a sampler stopped.
            calls.push_back({in.t, in.step, in.unconditional, values_of(in.x), values_of(in.timesteps),
                             values_of(in.guidance)});
            if (fail) {
                return false;
            }
            const float* src = static_cast<const float*>(in.x->data);
            float* dst       = static_cast<float*>(out->data);
            for (int64_t i = 0; i < ggml_nelements(in.x); i++) {
                // Slope and offset both differ between the passes, so swapped or skipped passes
                // change the result: input 2 gives 5 for the conditional pass and 0 for the
                // unconditional one.
                dst[i] = in.unconditional ? src[i] * 0.5f - 1.0f : src[i] * 2.0f + 1.0f;
            }
            return true;
        };
    }
};

// A discrete-table denoiser whose sigmas are simple: sigma(t) = 0.02 * (t + 1).
std::shared_ptr<CompVisDenoiser> simple_denoiser() {
    auto d = std::make_shared<CompVisDenoiser>();
    for (int i = 0; i < TIMESTEPS; i++) {
        // The log table is computed from the entry just written, so both tables describe the same
        // schedule: entry 0 is 0.02 and entry 49 is 1.0.
        d->sigmas[i]     = 0.02f * static_cast<float>(i + 1);
        d->log_sigmas[i] = std::log(d->sigmas[i]);
    }
    return d;
}

}  // namespace

TEST(Guidance, EnabledOnlyWithScaleAndNegativeContext) {
    // At scale 1 the mix u + (c - u) * 1 is just c, so a second network pass would change nothing.
    EXPECT_FALSE(guidance_enabled(1.0f, true));
    EXPECT_FALSE(guidance_enabled(7.0f, false));
    EXPECT_TRUE(guidance_enabled(7.0f, true));
    // Scale 0 leaves the unconditional output alone, which still needs the second pass. The test
    // is therefore for "not 1", not for "above 1", and NaN falls on the enabled side as well.
    EXPECT_TRUE(guidance_enabled(0.0f, true));
    EXPECT_TRUE(guidance_enabled(NAN, true));
}

TEST(Guidance, MixWithAndWithoutUnconditionalPass) {
    WorkContext w;
    const std::vector<float> X = {1.0f, -2.0f, 0.5f, 4.0f, 0.0f, 3.0f};
    const std::vector<float> Cv = {0.25f, 1.0f, -1.5f, 2.0f, 0.75f, -3.0f};
    const std::vector<float> Uv = {0.5f, -1.0f, 0.0f, 1.0f, 0.25f, 2.0f};
    ggml_tensor* x = w.tensor(X, 3, 2);
    ggml_tensor* c = w.tensor(Cv, 3, 2);
    ggml_tensor* u = w.tensor(Uv, 3, 2);
    ggml_tensor* out = w.tensor(3, 2);
    const float c_skip = 0.8f, c_out = -1.25f, scale = 7.5f;

    // With no unconditional output the scale of 7.5 is ignored. The first element is 1 * 0.8 +
    // 0.25 * -1.25 = 0.4875.
    ASSERT_TRUE(mix_guidance(out, x, c, nullptr, scale, scale, c_skip, c_out));
    for (size_t i = 0; i < X.size(); i++) {
        EXPECT_FLOAT_EQ(values_of(out)[i], X[i] * c_skip + Cv[i] * c_out) << i;
    }
    // The first element now mixes to 0.5 + (0.25 - 0.5) * 7.5 = -1.375, and the output is 0.8 +
    // -1.375 * -1.25 = 2.51875.
    ASSERT_TRUE(mix_guidance(out, x, c, u, scale, scale, c_skip, c_out));
    for (size_t i = 0; i < X.size(); i++) {
        EXPECT_FLOAT_EQ(values_of(out)[i], X[i] * c_skip + (Uv[i] + (Cv[i] - Uv[i]) * scale) * c_out) << i;
    }
    // One frame: min_cfg plays no part.
    ASSERT_TRUE(mix_guidance(out, x, c, u, 1.0f, scale, c_skip, c_out));
    for (size_t i = 0; i < X.size(); i++) {
        EXPECT_FLOAT_EQ(values_of(out)[i], X[i] * c_skip + (Uv[i] + (Cv[i] - Uv[i]) * scale) * c_out) << i;
    }
}

TEST(Guidance, VideoFramesRampFromMinToFullScale) {
    WorkContext w;
    // 2 x 1 x 1 latent, 3 frames.
    const std::vector<float> X = {0, 0, 0, 0, 0, 0};
    const std::vector<float> Cv = {1, 2, 1, 2, 1, 2};
    const std::vector<float> Uv = {0, 0, 0, 0, 0, 0};
    ggml_tensor* x = w.tensor(X, 2, 1, 1, 3);
    ggml_tensor* c = w.tensor(Cv, 2, 1, 1, 3);
    ggml_tensor* u = w.tensor(Uv, 2, 1, 1, 3);
    ggml_tensor* out = w.tensor(2, 1, 1, 3);
    // With a zero unconditional output, c_skip 0 and c_out 1, each output is the conditional value
    // times its frame's scale, so the scales can be read straight from the result.
    ASSERT_TRUE(mix_guidance(out, x, c, u, 1.0f, 3.0f, 0.0f, 1.0f));
    EXPECT_EQ(values_of(out), (std::vector<float>{1, 2, 2, 4, 3, 6}));  // scales 1, 2, 3
    // Equal scales: no ramp.
    ASSERT_TRUE(mix_guidance(out, x, c, u, 3.0f, 3.0f, 0.0f, 1.0f));
    EXPECT_EQ(values_of(out), (std::vector<float>{3, 6, 3, 6, 3, 6}));
    // Decreasing ramp works the same way.
    ASSERT_TRUE(mix_guidance(out, x, c, u, 3.0f, 1.0f, 0.0f, 1.0f));
    EXPECT_EQ(values_of(out), (std::vector<float>{3, 6, 2, 4, 1, 2}));

    // A single frame gets the full scale, not the minimum: a ramp over frames - 1 intervals has no
    // meaning when that count is 0.
    EXPECT_EQ(frame_guidance_scale(1.0f, 3.0f, 0, 1), 3.0f);
    EXPECT_EQ(frame_guidance_scale(1.0f, 2.5f, 0, 14), 1.0f);
    // Frame numbers start at 0, so the last of 14 frames is 13, and it has to reach the full
    // scale.
    EXPECT_FLOAT_EQ(frame_guidance_scale(1.0f, 2.5f, 13, 14), 2.5f);
}

TEST(Guidance, MixRefusesMismatchedTensors) {
    WorkContext w;
    LogRecorder log;
    ggml_tensor* a = w.tensor(4);
    ggml_tensor* b = w.tensor(5);
    // The three refusals are a conditional output of the wrong size, an unconditional output of
    // the wrong size, and a missing latent. Together they log three errors.
    EXPECT_FALSE(mix_guidance(a, a, b, nullptr, 1, 1, 1, 1));
    EXPECT_FALSE(mix_guidance(a, a, a, b, 1, 2, 1, 1));
    EXPECT_FALSE(mix_guidance(a, nullptr, a, nullptr, 1, 1, 1, 1));
    EXPECT_EQ(log.count(DN_LEVEL_ERROR), 3);
}

TEST(DenoiseStep, UnguidedRunsOnePass) {
    WorkContext w;
    ProgressRecorder quiet;
    auto denoiser  = simple_denoiser();
    ggml_tensor* x = w.tensor({1.0f, 2.0f, -3.0f, 0.5f}, 2, 2);
    // cfg 1 with a negative prompt, and cfg 7 without one: both one pass.
    for (auto params : {DenoiseStepParams{denoiser, 4, 1.0f, 1.0f, true},
                        DenoiseStepParams{denoiser, 4, 7.0f, 7.0f, false}}) {
        MockNetwork net;
        DenoiseStep step;
        ASSERT_TRUE(step.init(w.ctx, x, params, net.fn()));
        EXPECT_FALSE(step.guided());
        // An unguided step has no buffer for a second output, so code that reads uncond_out must
        // check guided() first.
        EXPECT_EQ(step.uncond_out, nullptr);
        const float sigma = 2.0f;
        ggml_tensor* d    = step(x, sigma, 2);
        ASSERT_EQ(d, step.denoised);
        ASSERT_EQ(net.calls.size(), 1u);
        EXPECT_FALSE(net.calls[0].unconditional);
        EXPECT_EQ(net.calls[0].step, 2);
        EXPECT_EQ(net.calls[0].t, denoiser->sigma_to_t(sigma));
        // For sigma 2, c_in is 1 / sqrt(5) = 0.4472. The element 1.0 enters the network as 0.4472,
        // comes out as 1.8944 and is denoised to 1 - 2 * 1.8944 = -2.789.
        const float c_in = 1.0f / std::sqrt(sigma * sigma + 1.0f);
        // Read after the step on purpose: had the step scaled x in place, the recorded input would
        // no longer equal these values times c_in.
        const std::vector<float> xs = values_of(x);
        for (size_t i = 0; i < xs.size(); i++) {
            const float in = xs[i] * c_in;
            EXPECT_EQ(net.calls[0].input[i], in);
            // CompVis scalings: c_skip 1, c_out -sigma.
            EXPECT_FLOAT_EQ(values_of(d)[i], xs[i] - sigma * (in * 2.0f + 1.0f)) << i;
        }
    }
}

TEST(DenoiseStep, GuidedRunsBothPassesAndMixes) {
    WorkContext w;
    ProgressRecorder quiet;
    // Takes the v scalings but the simple sigma table. The assignment below goes through the base
    // class, so it copies only the CompVisDenoiser part and the object keeps its own type.
    auto denoiser  = std::make_shared<CompVisVDenoiser>();
    *static_cast<CompVisDenoiser*>(denoiser.get()) = *simple_denoiser();
    ggml_tensor* x = w.tensor({1.0f, 2.0f, -3.0f, 0.5f}, 2, 2);
    MockNetwork net;
    DenoiseStep step;
    // The two guidance values are separate: 5.0 is the scale that mixes the passes, while the last
    // field, 3.5, is handed to the network as an input in both passes.
    ASSERT_TRUE(step.init(w.ctx, x, DenoiseStepParams{denoiser, 10, 5.0f, 5.0f, true, 3.5f}, net.fn()));
    ASSERT_TRUE(step.guided());
    ASSERT_NE(step.uncond_out, nullptr);
    const float sigma = 0.7f;
    ggml_tensor* d    = step(x, sigma, 3);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(net.calls.size(), 2u);
    EXPECT_FALSE(net.calls[0].unconditional);
    EXPECT_TRUE(net.calls[1].unconditional);
    EXPECT_EQ(net.calls[0].input, net.calls[1].input);  // same network input for both passes
    for (const NetCall& call : net.calls) {
        EXPECT_EQ(call.timesteps, std::vector<float>{denoiser->sigma_to_t(sigma)});
        EXPECT_EQ(call.guidance, std::vector<float>{3.5f});
    }
    // The expected values are worked out in double, so that the tolerance below covers the step's
    // own float rounding.
    const double root = std::sqrt((double)sigma * sigma + 1.0);
    const std::vector<float> xs = values_of(x);
    for (size_t i = 0; i < xs.size(); i++) {
        const double in = xs[i] / root;
        const double c = in * 2 + 1, u = in * 0.5 - 1;
        const double mixed = u + (c - u) * 5.0;
        // Here c_skip is 1 / 1.49 = 0.671 and c_out is -0.7 / 1.2207 = -0.573. For the element 1.0
        // the mixed output is 15.554, which gives about -8.25.
        const double want  = xs[i] / (sigma * sigma + 1.0) + mixed * (-sigma / root);
        EXPECT_NEAR(values_of(d)[i], want, 1e-5) << i;
    }
    // The same tensor every call, overwritten.
    ggml_tensor* again = step(w.tensor({0, 0, 0, 0}, 2, 2), sigma, 4);
    // A caller that needs one step's result after the next step must copy it first.
    EXPECT_EQ(again, d);
}

TEST(DenoiseStep, ProgressReports) {
    WorkContext w;
    auto denoiser  = simple_denoiser();
    ggml_tensor* x = w.tensor({1.0f, 2.0f, -3.0f, 0.5f}, 2, 2);
    MockNetwork net;
    DenoiseStep step;
    ASSERT_TRUE(step.init(w.ctx, x, DenoiseStepParams{denoiser, 6, 1.0f, 1.0f, false}, net.fn()));
    ProgressRecorder progress;
    step(x, 1.0f, 1);
    // Step 1 reports twice, 0 of 6 before its own 1 of 6, so that a display can show the start.
    EXPECT_EQ(progress.steps(), (std::vector<std::pair<int, int>>{{0, 6}, {1, 6}}));
    step(x, 1.0f, -2);
    step(x, 1.0f, 0);
    // Still two reports: a negative step number marks an evaluation that does not finish a step,
    // and 0 is silent as well.
    EXPECT_EQ(progress.reports.size(), 2u);
    step(x, 1.0f, 2);
    EXPECT_EQ(progress.steps().back(), (std::pair<int, int>{2, 6}));
    for (const Progress& p : progress.reports) {
        EXPECT_GE(p.seconds, 0.0f);
    }
}

TEST(DenoiseStep, DrivesSamplersWithProgress) {
    // Heun passes -k then k; a last step to 0 evaluates once with -n and reports nothing.
    const std::vector<float> sigmas = {4.0f, 2.0f, 1.0f, 0.0f};
    struct Case {
        sample_method_t method;
        std::vector<std::pair<int, int>> reports;
        size_t network_runs;
    };
    // Heun calls the step with -1, 1, -2, 2, -3; only 1 and 2 report, and 1 adds the start, which
    // makes three reports from five runs. DPM2 calls with 1, 1, 2, 2, 3, so its reports repeat.
    const Case cases[] = {
        {SAMPLE_HEUN, {{0, 3}, {1, 3}, {2, 3}}, 5},
        // Each evaluation with step 1 also reports the start.
        {SAMPLE_DPM2, {{0, 3}, {1, 3}, {0, 3}, {1, 3}, {2, 3}, {2, 3}, {3, 3}}, 5},
        {SAMPLE_EULER, {{0, 3}, {1, 3}, {2, 3}, {3, 3}}, 3},
    };
    for (const Case& c : cases) {
        WorkContext w;
        ggml_tensor* x = w.tensor({1.0f, 2.0f, -3.0f, 0.5f}, 2, 2);
        MockNetwork net;
        DenoiseStep step;
        ASSERT_TRUE(step.init(w.ctx, x, DenoiseStepParams{simple_denoiser(), 3, 1.0f, 1.0f, false}, net.fn()));
        ProgressRecorder progress;
        // No generator is passed, as none of these three methods draws noise.
        ASSERT_EQ(sample_k_diffusion(c.method, step.callback(), w.ctx, x, sigmas, nullptr), x);
        EXPECT_EQ(progress.steps(), c.reports) << sample_method_name(c.method);
        EXPECT_EQ(net.calls.size(), c.network_runs) << sample_method_name(c.method);
    }
}

TEST(DenoiseStep, FailuresAreErrors) {
    WorkContext w;
    ProgressRecorder quiet;
    ggml_tensor* x = w.tensor({1.0f, 2.0f, -3.0f, 0.5f}, 2, 2);
    {
        LogRecorder log;
        MockNetwork net;
        net.fail = true;
        DenoiseStep step;
        ASSERT_TRUE(step.init(w.ctx, x, DenoiseStepParams{simple_denoiser(), 3, 1.0f, 1.0f, false}, net.fn()));
        EXPECT_EQ(step(x, 1.0f, 1), nullptr);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "network run failed"));
        // A sampler stops at the failed step.
        EXPECT_EQ(sample_k_diffusion(SAMPLE_EULER, step.callback(), w.ctx, x, {2.0f, 1.0f, 0.0f}, nullptr), nullptr);
        // One run comes from the direct call and one from the sampler's first step; a sampler that
        // carried on after the failure would have made a third.
        EXPECT_EQ(net.calls.size(), 2u);
    }
    {
        LogRecorder log;
        MockNetwork net;
        DenoiseStep step;
        ASSERT_TRUE(step.init(w.ctx, x, DenoiseStepParams{simple_denoiser(), 3, 1.0f, 1.0f, false}, net.fn()));
        EXPECT_EQ(step(w.tensor(5), 1.0f, 1), nullptr);  // a latent of another size
        // The size is checked before the network runs, so a refused latent costs no call.
        EXPECT_TRUE(net.calls.empty());
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1);
    }
    {
        LogRecorder log;
        MockNetwork net;
        DenoiseStep step;
        EXPECT_FALSE(step.init(w.ctx, x, DenoiseStepParams{nullptr, 3, 1.0f, 1.0f, false}, net.fn()));
        // After a failed init the step still has to answer a call with null, not use members that
        // were never set up.
        EXPECT_EQ(step(x, 1.0f, 1), nullptr);
        // A context of 700 bytes is too small for the tensors the step needs, so init itself must
        // fail and not leave that to the first call.
        WorkContext tiny(700);
        EXPECT_FALSE(step.init(tiny.ctx, x, DenoiseStepParams{simple_denoiser(), 3, 1.0f, 1.0f, false}, net.fn()));
        EXPECT_GE(log.count(DN_LEVEL_ERROR), 3);
    }
}

TEST(DenoiseStep, OneTimestepPerFrame) {
    WorkContext w;
    ProgressRecorder quiet;
    auto denoiser  = simple_denoiser();
    // The fourth dimension counts frames: three frames of 2 x 2 x 1, all ones, so one element can
    // speak for its whole frame.
    ggml_tensor* x = w.tensor(std::vector<float>(2 * 2 * 1 * 3, 1.0f), 2, 2, 1, 3);
    MockNetwork net;
    DenoiseStep step;
    ASSERT_TRUE(step.init(w.ctx, x, DenoiseStepParams{denoiser, 2, 1.0f, 2.0f, true, 0.0f}, net.fn()));
    ASSERT_NE(step(x, 0.3f, 1), nullptr);
    ASSERT_EQ(net.calls.size(), 2u);
    const float t = denoiser->sigma_to_t(0.3f);
    // One sigma for the whole latent still gives one timestep entry per frame, all three equal;
    // the guidance input is repeated in the same way.
    EXPECT_EQ(net.calls[0].timesteps, (std::vector<float>{t, t, t}));
    EXPECT_EQ(net.calls[0].guidance, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    // Frames get guidance scales 1, 1.5, 2: the first frame is the conditional output alone.
    const std::vector<float> d = values_of(step.denoised);
    const float in = 1.0f / std::sqrt(0.3f * 0.3f + 1.0f);
    const float c = in * 2.0f + 1.0f, u = in * 0.5f - 1.0f;
    for (int f = 0; f < 3; f++) {
        const float scale = 1.0f + 0.5f * f;
        // Index f * 4 is the first element of frame f. Here c is about 2.916 and u about -0.521,
        // so frame 0 gives 1 - 0.3 * 2.916 = 0.125 and frame 2, at scale 2, gives 1 - 0.3 * 6.352
        // = -0.906.
        EXPECT_FLOAT_EQ(d[f * 4], 1.0f - 0.3f * (u + (c - u) * scale)) << f;
    }
}
