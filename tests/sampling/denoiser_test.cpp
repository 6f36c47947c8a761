/*
 * Checks the noise side of sampling against values worked out by hand: sigma tables, conversion
 * between sigma and timestep, the scalings around a model call, noise mixing and the sigma list of
 * a run. CompVis tests start from sd_denoiser, which loads a freshly computed alpha product table;
 * the flow denoisers are built without one. get_sigmas goes through the schedule the denoiser
 * holds and set_denoiser_schedule replaces, so the last tests also check what stays installed
 * after a refusal. Refusals show as null, false or an empty list, together with a recorded error.
 */
#include "sampling/denoiser.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// The scaled-linear beta schedule of the SD models (0.00085 ... 0.012), as the
// loader computes it.
std::vector<float> sd_alphas_cumprod() {
    std::vector<float> ac(TIMESTEPS);
    const float a = std::sqrt(0.00085f), b = std::sqrt(0.012f);
    float product = 1.0f;
    for (int i = 0; i < TIMESTEPS; i++) {
        // Linear in the square root of beta, then squared. For i = 0 beta is 0.00085 and the
        // product 0.99915, so sigma = sqrt((1 - 0.99915) / 0.99915) = 0.0292, the minimum expected
        // below.
        float v    = a + (b - a) * (static_cast<float>(i) / static_cast<float>(TIMESTEPS - 1));
        float beta = v * v;
        product *= 1.0f - beta;
        ac[i] = product;
    }
    return ac;
}

// Builds a new denoiser on each call, so a test may swap the schedule without affecting another.
std::shared_ptr<CompVisDenoiser> sd_denoiser() {
    auto d                 = std::make_shared<CompVisDenoiser>();
    std::vector<float> ac = sd_alphas_cumprod();
    d->set_alphas_cumprod(ac.data());
    return d;
}

}  // namespace

TEST(CompVisDenoiser, TablesFromNoiseSchedule) {
    auto d = sd_denoiser();
    EXPECT_NEAR(d->sigma_min(), 0.0292f, 1e-4f);
    EXPECT_NEAR(d->sigma_max(), 14.6146f, 1e-3f);
    for (int i = 0; i < TIMESTEPS; i++) {
        // Exact equality: the log table has to be the float log of the stored sigma, not of a more
        // precise intermediate.
        ASSERT_EQ(d->log_sigmas[i], std::log(d->sigmas[i]));
        if (i > 0) {
            // Strictly rising sigmas give each one a single timestep, which the conversion back
            // relies on.
            ASSERT_GT(d->sigmas[i], d->sigmas[i - 1]);
        }
    }
}

TEST(CompVisDenoiser, SigmaToTimestepAtTableEntriesAndBeyond) {
    auto d = sd_denoiser();
    for (int k = 0; k < TIMESTEPS; k++) {
        // A sigma taken from the table must give its index exactly, with no interpolation error.
        ASSERT_EQ(d->sigma_to_t(d->sigmas[k]), static_cast<float>(k)) << "k=" << k;
    }
    // Below the first entry the timestep holds at 0, even for sigma 0, whose log is minus
    // infinity; above the last it holds at 999.
    EXPECT_EQ(d->sigma_to_t(0.0f), 0.0f);
    EXPECT_EQ(d->sigma_to_t(d->sigmas[0] * 0.5f), 0.0f);
    EXPECT_EQ(d->sigma_to_t(d->sigmas[999] * 2.0f), 999.0f);
    EXPECT_EQ(d->sigma_to_t(1e30f), 999.0f);
}

TEST(CompVisDenoiser, TimestepToSigma) {
    auto d = sd_denoiser();
    // Compared with exp of the log entry, not with sigmas[999]: going through log and exp can
    // change the last bits.
    EXPECT_EQ(d->t_to_sigma(999.0f), std::exp(d->log_sigmas[999]));
    // Halfway between two logs is the geometric mean, hence the square root of the product.
    EXPECT_NEAR(d->t_to_sigma(0.5f), std::sqrt(d->sigmas[0] * d->sigmas[1]), 1e-7f);
    // Log-linear between neighbours.
    const float t = 417.25f;
    // The fraction 0.25 of t weights the upper neighbour, and the remaining 0.75 the lower one.
    const double want =
        std::exp(0.75 * std::log((double)d->sigmas[417]) + 0.25 * std::log((double)d->sigmas[418]));
    EXPECT_NEAR(d->t_to_sigma(t), want, want * 1e-6);
    // Rounding can leave a timestep a hair outside the table: the ends hold.
    EXPECT_EQ(d->t_to_sigma(-1e-4f), d->t_to_sigma(0.0f));
    EXPECT_EQ(d->t_to_sigma(999.0001f), d->t_to_sigma(999.0f));
    // NaN fails every ordered comparison, so a plain range check could let it through to the table
    // index. The test asks only for a finite result.
    EXPECT_TRUE(std::isfinite(d->t_to_sigma(NAN)));
}

TEST(CompVisDenoiser, RoundTripsBetweenSigmaAndTimestep) {
    auto d = sd_denoiser();
    for (float t : {0.0f, 0.3f, 1.0f, 12.5f, 250.75f, 500.0f, 731.1f, 998.5f, 999.0f}) {
        EXPECT_NEAR(d->sigma_to_t(d->t_to_sigma(t)), t, 2e-3f) << "t=" << t;
    }
    // These sigmas lie inside the table, 0.0292 to 14.6146; outside it the timestep is held at an
    // end and the sigma would not come back. The tolerance is relative because sigma spans almost
    // three decades.
    for (float s : {0.03f, 0.1f, 0.5f, 1.0f, 3.3f, 9.0f, 14.6f}) {
        EXPECT_NEAR(d->t_to_sigma(d->sigma_to_t(s)), s, s * 1e-4f) << "sigma=" << s;
    }
}

TEST(Denoiser, Scalings) {
    auto eps = sd_denoiser();
    auto v   = std::make_shared<CompVisVDenoiser>();
    DiscreteFlowDenoiser sd3;
    FluxFlowDenoiser flux;
    for (float s : {0.0f, 0.03f, 1.0f, 14.6f}) {
        // Expected values are computed in double, so the tolerances cover the float error of the
        // code under test.
        const double root = std::sqrt((double)s * s + 1.0);
        // The factors are, in order, for x in the result, for the model output and for the model
        // input. At sigma 1 the eps form gives 1, -1, 0.7071 and the v form 0.5, -0.7071, 0.7071.
        std::vector<float> c = eps->get_scalings(s);
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[0], 1.0f);
        EXPECT_EQ(c[1], -s);
        EXPECT_NEAR(c[2], 1.0 / root, 1e-7);

        c = v->get_scalings(s);
        ASSERT_EQ(c.size(), 3u);
        EXPECT_NEAR(c[0], 1.0 / (s * s + 1.0), 1e-7);
        EXPECT_NEAR(c[1], -s / root, 1e-6);
        EXPECT_NEAR(c[2], 1.0 / root, 1e-7);

        for (Denoiser* flow : {static_cast<Denoiser*>(&sd3), static_cast<Denoiser*>(&flux)}) {
            EXPECT_EQ(flow->get_scalings(s), (std::vector<float>{1.0f, -s, 1.0f}));
        }
    }
}

TEST(FlowDenoisers, TablesAndTimesteps) {
    DiscreteFlowDenoiser sd3;
    // The table runs from t = 1 to t = 1000 with shift 3: u = 0.002 gives 0.006 / 1.004 =
    // 0.0059761, and u = 1.001 gives 3.003 / 3.002, slightly above 1.
    EXPECT_NEAR(sd3.sigma_min(), 0.0059761f, 1e-7f);
    EXPECT_NEAR(sd3.sigma_max(), 1.0003332f, 1e-7f);
    EXPECT_EQ(sd3.t_to_sigma(999.0f), 1.0f);
    // Not the inverse of t_to_sigma, which applies the shift: t = 500 gives a sigma of about
    // 0.751, not 0.5.
    EXPECT_EQ(sd3.sigma_to_t(0.5f), 500.0f);
    // shift * u / (1 + (shift - 1) * u) with u = (t + 1) / 1000.
    EXPECT_NEAR(sd3.t_to_sigma(249.0f), 3.0 * 0.25 / (1.0 + 2.0 * 0.25), 1e-7);
    EXPECT_EQ(sd3.sigmas[0], sd3.t_to_sigma(1.0f));

    struct Case {
        float shift, min, max;
    };
    for (const Case& c : {Case{1.15f, 0.0031514f, 1.0003164f}, Case{1.0f, 0.0027136f, 1.0003676f}}) {
        FluxFlowDenoiser flux(c.shift);
        EXPECT_NEAR(flux.sigma_min(), c.min, 1e-7f) << c.shift;
        EXPECT_NEAR(flux.sigma_max(), c.max, 1e-7f) << c.shift;
        EXPECT_EQ(flux.t_to_sigma(999.0f), 1.0f);
        // Here the timestep is sigma itself, without the factor 1000 of the SD3 denoiser.
        EXPECT_EQ(flux.sigma_to_t(0.37f), 0.37f);
        // t = 499 is u = 0.5, where the formula becomes e / (e + 1): about 0.760 for shift 1.15.
        const double e = std::exp((double)c.shift), u = 0.5;
        EXPECT_NEAR(flux.t_to_sigma(499.0f), e / (e + (1.0 / u - 1.0)), 1e-6);
    }
}

TEST(FlowDenoisers, ShiftHelpers) {
    for (float t : {0.0f, 0.25f, 0.999f, 1.0f}) {
        // Shift 1 has to return t bit for bit, so the comparison is exact.
        EXPECT_EQ(time_snr_shift(1.0f, t), t);
        EXPECT_NEAR(time_snr_shift(2.5f, t), 2.5 * t / (1.0 + 1.5 * t), 1e-7);
    }
    EXPECT_EQ(time_snr_shift(3.0f, 1.0f), 1.0f);
    EXPECT_EQ(flux_time_shift(1.15f, 1.0f, 1.0f), 1.0f);
    EXPECT_EQ(flux_time_shift(0.5f, 1.0f, 1.0f), 1.0f);
    const double e = std::exp(0.5);
    // The second argument is an exponent: (1 / 0.25 - 1)^2 = 9.
    EXPECT_NEAR(flux_time_shift(0.5f, 2.0f, 0.25f), e / (e + 9.0), 1e-7);
}

TEST(Denoiser, NoiseScaling) {
    WorkContext w;
    const std::vector<float> latent = {0.5f, -1.0f, 2.0f, 0.0f};
    const std::vector<float> noise  = {1.0f, 2.0f, -3.0f, 0.25f};
    auto eps                        = sd_denoiser();
    DiscreteFlowDenoiser flow;

    {
        ggml_tensor* l = w.tensor(latent, 2, 2);
        ggml_tensor* n = w.tensor(noise, 2, 2);
        // Works in place and returns the latent: 0.5 + 2 * 1 = 2.5. The noise tensor is
        // overwritten too, with sigma times its values, so a caller can't reuse it as unit noise.
        EXPECT_EQ(eps->noise_scaling(2.0f, n, l), l);
        EXPECT_EQ(values_of(l), (std::vector<float>{2.5f, 3.0f, -4.0f, 0.5f}));
        EXPECT_EQ(values_of(n), (std::vector<float>{2.0f, 4.0f, -6.0f, 0.5f}));
        EXPECT_EQ(eps->inverse_noise_scaling(0.0f, l), l);
        EXPECT_EQ(values_of(l), (std::vector<float>{2.5f, 3.0f, -4.0f, 0.5f}));
    }
    struct FlowCase {
        float sigma;
        std::vector<float> latent_after;
    };
    // The flow form mixes sigma * noise + (1 - sigma) * latent, so sigma 1 leaves pure noise and
    // sigma 0 the latent. At 0.25 the first element is 0.25 + 0.375 = 0.625; these values are
    // exact in float, which allows the equality check.
    const FlowCase cases[] = {
        {1.0f, noise},
        {0.0f, latent},
        {0.25f, {0.25f * 1.0f + 0.75f * 0.5f, 0.25f * 2.0f - 0.75f, -0.75f + 1.5f, 0.0625f}},
    };
    for (const FlowCase& c : cases) {
        ggml_tensor* l = w.tensor(latent, 4);
        ggml_tensor* n = w.tensor(noise, 4);
        ASSERT_EQ(flow.noise_scaling(c.sigma, n, l), l);
        EXPECT_EQ(values_of(l), c.latent_after) << "sigma " << c.sigma;
        if (c.sigma == 0.0f) {
            // -3 * 0 is -0, which compares equal to 0.
            EXPECT_EQ(values_of(n), std::vector<float>(4, 0.0f));
        }
    }
    ggml_tensor* l = w.tensor(latent, 4);
    EXPECT_EQ(flow.inverse_noise_scaling(0.0f, l), l);
    EXPECT_EQ(values_of(l), latent);
    EXPECT_EQ(flow.inverse_noise_scaling(0.5f, l), l);
    // The inverse divides by 1 - sigma, so at 0.5 each value doubles.
    EXPECT_EQ(values_of(l), (std::vector<float>{1.0f, -2.0f, 4.0f, 0.0f}));
}

TEST(Denoiser, NoiseScalingRefusesMismatchedTensors) {
    WorkContext w;
    auto eps = sd_denoiser();
    DiscreteFlowDenoiser flow;
    for (Denoiser* d : {static_cast<Denoiser*>(eps.get()), static_cast<Denoiser*>(&flow)}) {
        // Created anew for each denoiser, so the count of three covers just the refusals of this
        // round.
        LogRecorder log;
        ggml_tensor* l = w.tensor(4);
        ggml_tensor* n = w.tensor(5);
        EXPECT_EQ(d->noise_scaling(1.0f, n, l), nullptr);
        EXPECT_EQ(d->noise_scaling(1.0f, nullptr, l), nullptr);
        // Same element count as the latent, so only the type can be the reason for the refusal.
        ggml_tensor* half = ggml_new_tensor_1d(w.ctx, GGML_TYPE_F16, 4);
        EXPECT_EQ(d->noise_scaling(1.0f, half, l), nullptr);
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 3);
        EXPECT_STRNE(dn_last_error(), "");
    }
    // A last sigma of 1 leaves nothing to recover: refused, not infinities.
    LogRecorder log;
    ggml_tensor* l = w.tensor({1, 2, 3, 4}, 4);
    EXPECT_EQ(flow.inverse_noise_scaling(1.0f, l), nullptr);
    // The refusal has to come before the in-place write, leaving the latent as it was.
    EXPECT_EQ(values_of(l), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1);
}

TEST(Denoiser, SigmasThroughItsSchedule) {
    auto d = sd_denoiser();
    std::vector<float> s = d->get_sigmas(3);
    ASSERT_EQ(s.size(), 4u);
    // Three steps spread the timesteps evenly from 999 to 0, 999 / 2 = 499.5 apart, and a closing
    // 0 is appended: n steps give n + 1 sigmas.
    EXPECT_EQ(s[0], d->t_to_sigma(999.0f));
    EXPECT_EQ(s[1], d->t_to_sigma(499.5f));
    EXPECT_EQ(s[2], d->t_to_sigma(0.0f));
    EXPECT_EQ(s[3], 0.0f);

    DiscreteFlowDenoiser flow;
    // The list starts at t = 999, not at sigma_max, which is above 1 and would make 1 - sigma
    // negative.
    s = flow.get_sigmas(4);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0], 1.0f);  // pure noise after noise scaling
    EXPECT_EQ(s[4], 0.0f);
}

TEST(Denoiser, RefusesUnusableStepCountsAndSchedules) {
    auto d = sd_denoiser();
    {
        LogRecorder log;
        EXPECT_TRUE(d->get_sigmas(DN_MAX_SAMPLE_STEPS + 1).empty());
        EXPECT_TRUE(d->get_sigmas(0).empty());
        // A count of -1 handed over as unsigned: refused and reported as -1.
        EXPECT_TRUE(d->get_sigmas(static_cast<uint32_t>(-1)).empty());
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 3);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "invalid sample step count -1"));
    }
    // Schedules that give {0} for no steps do not slip through either.
    for (int schedule : {SCHEDULE_KARRAS, SCHEDULE_EXPONENTIAL, SCHEDULE_AYS, SCHEDULE_GITS}) {
        LogRecorder log;
        auto e = sd_denoiser();
        ASSERT_TRUE(set_denoiser_schedule(*e, schedule, 0));
        EXPECT_TRUE(e->get_sigmas(0).empty()) << schedule;
        EXPECT_EQ(e->get_sigmas(1).size(), 2u) << schedule;
    }
    // The limit itself is still accepted; one more step is refused above.
    EXPECT_EQ(d->get_sigmas(DN_MAX_SAMPLE_STEPS).size(), static_cast<size_t>(DN_MAX_SAMPLE_STEPS) + 1);

    struct StepCase {
        int64_t steps;
        bool ok;
    };
    for (const StepCase& c : {StepCase{1, true}, StepCase{20, true}, StepCase{DN_MAX_SAMPLE_STEPS, true},
                              StepCase{0, false}, StepCase{-1, false}, StepCase{DN_MAX_SAMPLE_STEPS + 1, false},
                              StepCase{int64_t(1) << 40, false}}) {
        LogRecorder log;
        EXPECT_EQ(check_sample_steps(c.steps), c.ok) << c.steps;
        // One error for a refused count and none for an accepted one.
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), c.ok ? 0 : 1) << c.steps;
    }

    // Table-based schedules on flow models.
    DiscreteFlowDenoiser sd3;
    FluxFlowDenoiser flux;
    for (Denoiser* flow : {static_cast<Denoiser*>(&sd3), static_cast<Denoiser*>(&flux)}) {
        for (int schedule : {SCHEDULE_AYS, SCHEDULE_GITS}) {
            LogRecorder log;
            EXPECT_FALSE(set_denoiser_schedule(*flow, schedule, 5));
            EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "does not support flow-matching models"));
            EXPECT_STREQ(flow->schedule->name(), "discrete");  // unchanged
            // Installed by hand, sampling still refuses it.
            flow->schedule = make_sigma_schedule(schedule);
            EXPECT_TRUE(flow->get_sigmas(10).empty());
            EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "does not support flow-matching models"));
            // Back to the discrete schedule, since the next round expects that name after its own
            // refusal.
            flow->schedule = std::make_shared<DiscreteSchedule>();
        }
        for (int schedule : {SCHEDULE_DEFAULT, SCHEDULE_DISCRETE, SCHEDULE_KARRAS, SCHEDULE_EXPONENTIAL}) {
            EXPECT_TRUE(set_denoiser_schedule(*flow, schedule, 5));
            std::vector<float> s = flow->get_sigmas(8);
            EXPECT_EQ(s.size(), 9u) << schedule;
        }
    }

    // An Align-Your-Steps schedule for a version it has no table for gives
    // zeros; sampling refuses them instead of dividing by zero.
    {
        LogRecorder log;
        auto eps = sd_denoiser();
        // Installing succeeds although version 4 has no table; the refusal comes only when sigmas
        // are requested.
        ASSERT_TRUE(set_denoiser_schedule(*eps, SCHEDULE_AYS, 4));
        EXPECT_TRUE(eps->get_sigmas(10).empty());
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "Version not compatable with AYS scheduler"));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "no usable sigmas"));
    }
}

TEST(Denoiser, ScheduleChoice) {
    struct Case {
        int schedule;
        const char* name;
    };
    const Case cases[] = {{SCHEDULE_DISCRETE, "discrete"},       {SCHEDULE_KARRAS, "karras"},
                          {SCHEDULE_EXPONENTIAL, "exponential"}, {SCHEDULE_AYS, "ays"},
                          {SCHEDULE_GITS, "gits"}};
    for (const Case& c : cases) {
        auto d     = sd_denoiser();
        // Holding the old schedule keeps its address in use, so the pointer comparison below can't
        // be fooled by a new object placed there.
        auto first = d->schedule;
        ASSERT_TRUE(set_denoiser_schedule(*d, c.schedule, 2));
        EXPECT_STREQ(d->schedule->name(), c.name);
        EXPECT_NE(d->schedule, first);
        const bool tables = c.schedule == SCHEDULE_AYS || c.schedule == SCHEDULE_GITS;
        // The version is stored only in the table-based schedules; in the others it stays 0.
        EXPECT_EQ(d->schedule->version, tables ? 2 : 0);
    }
    auto d     = sd_denoiser();
    auto first = d->schedule;
    EXPECT_TRUE(set_denoiser_schedule(*d, SCHEDULE_DEFAULT, 2));
    // SCHEDULE_DEFAULT keeps the very object already installed instead of creating an equal one.
    EXPECT_EQ(d->schedule, first);
    // SCHEDULE_COUNT is the first value past the valid ones. A refused choice must leave the
    // installed schedule in place.
    for (int bad : {-1, static_cast<int>(SCHEDULE_COUNT), 1000}) {
        LogRecorder log;
        EXPECT_FALSE(set_denoiser_schedule(*d, bad, 0));
        EXPECT_EQ(make_sigma_schedule(bad), nullptr);
        EXPECT_EQ(d->schedule, first);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "unknown schedule"));
    }
}
