/*
 * Tests the noise schedules and the table helpers they share against expected values kept here.
 * Most schedule tests go through run, which sets the model version on a schedule and asks for
 * sigmas over one fixed range, with a predictable timestep mapping. Results are then compared with
 * literal tables, with closed formulas, or with reference_log_linear, a separate double-precision
 * resampler. The tests also pin the shape of the output: n steps normally give n + 1 values, the
 * last of them 0. Step counts of 0 and 1, and counts that are too large, have their own
 * expectations.
 */
#include "sampling/denoiser.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

const float kSigmaMin = 0.029167158f;
const float kSigmaMax = 14.614641f;

// Timesteps 0 ... 999 mapped to a smooth ramp, so values are easy to predict.
float linear_t_to_sigma(float t) {
    // The offset keeps t = 0 above zero: t = 999 maps to about 10.0 and t = 0 to 0.01, so falling
    // timesteps give falling, positive sigmas.
    return 0.01f + t * 0.01f;
}

// The version is stored on the schedule and stays there after the call. Since each call sets it
// again, leaving the argument out means version 0, not the version of the previous run.
std::vector<float> run(SigmaSchedule& s, uint32_t n, int version = 0) {
    s.version = version;
    return s.get_sigmas(n, kSigmaMin, kSigmaMax, linear_t_to_sigma);
}

// Checks the shape shared by the schedules: n positive, strictly falling values, then an exact 0.
// A failed ASSERT leaves only this helper, so the calling test goes on; `what` tells which
// schedule failed.
void expect_descending_to_zero(const std::vector<float>& s, size_t n, const char* what) {
    ASSERT_EQ(s.size(), n + 1) << what;
    EXPECT_EQ(s.back(), 0.0f) << what;
    for (size_t i = 0; i + 1 < s.size(); i++) {
        EXPECT_TRUE(std::isfinite(s[i]) && s[i] > 0.0f) << what << " at " << i;
        EXPECT_GT(s[i], s[i + 1]) << what << " at " << i;
    }
}

// Resamples a descending table to `count` points, linearly in log sigma, in double.
std::vector<double> reference_log_linear(const std::vector<float>& table, size_t count) {
    std::vector<double> out(count);
    const size_t m = table.size();
    for (size_t k = 0; k < count; k++) {
        // Needs count and m of at least 2, as both are used minus one in the division. With 11
        // table values and count 6, pos is 2k, so each second entry is taken.
        const double pos = static_cast<double>(k) * (m - 1) / (count - 1);
        // For the last point pos is m - 1. Holding i at m - 2 gives w = 1, which selects the last
        // entry without reading past the table.
        const size_t i   = std::min(static_cast<size_t>(pos), m - 2);
        const double w   = pos - i;
        out[k]           = std::exp((1 - w) * std::log((double)table[i]) + w * std::log((double)table[i + 1]));
    }
    return out;
}

// The three AYS tables hold 11 values, enough for 10 steps plus an end point. The schedules put 0
// in place of that last value, but it still matters as the end point when a table is resampled.
const std::vector<float> kAysSd1 = {14.614641f, 6.474576f,  3.8636746f, 2.6946151f,  1.8841921f, 1.3943805f,
                                    0.9642584f, 0.6523686f, 0.39774564f, 0.15152326f, 0.029167159f};
const std::vector<float> kAysSdxl = {14.614641f, 6.3184485f, 3.768179f,  2.181148f,   1.3405244f, 0.8620721f,
                                     0.5550693f, 0.37985408f, 0.23323642f, 0.11141882f, 0.029167159f};
const std::vector<float> kAysSvd = {700.0f, 54.5f, 15.886f, 7.977f, 4.248f, 1.789f,
                                    0.981f, 0.403f, 0.173f,  0.034f, 0.002f};
// 21 values for 20 steps. Besides being the expected 20-step row, it is the source that longer
// GITS schedules are resampled from.
const std::vector<float> kGits20 = {14.614641f,  7.4900165f,  4.654728f,   3.0727797f,  2.1998854f,  1.6155815f,
                                    1.2415324f,  0.9535092f,  0.7480705f,  0.5951632f,  0.5011838f,  0.41087446f,
                                    0.34370604f, 0.29807833f, 0.25053367f, 0.22545385f, 0.19894916f, 0.17026083f,
                                    0.13792117f, 0.09824532f, 0.02916753f};

}  // namespace

TEST(SigmaSchedules, TwentyStepsDescendToZero) {
    DiscreteSchedule discrete;
    KarrasSchedule karras;
    ExponentialSchedule exponential;
    AYSSchedule ays;
    GITSSchedule gits;
    expect_descending_to_zero(run(discrete, 20), 20, "discrete");
    expect_descending_to_zero(run(karras, 20), 20, "karras");
    expect_descending_to_zero(run(exponential, 20), 20, "exponential");
    for (int version : {0, 1, 2, 3}) {
        LogRecorder log;
        std::vector<float> s = run(ays, 20, version);
        expect_descending_to_zero(s, 20, "ays");
        // Version 3 selects the table that starts at 700, so the tolerance is relative to the
        // first value.
        const float first = version == 3 ? 700.0f : 14.614641f;
        EXPECT_NEAR(s[0], first, first * 1e-6f);
    }
    expect_descending_to_zero(run(gits, 20), 20, "gits");
}

TEST(SigmaSchedules, Discrete) {
    DiscreteSchedule s;
    // Zero steps give an empty vector here, while the other four schedules return a single 0.
    EXPECT_TRUE(run(s, 0).empty());
    EXPECT_EQ(run(s, 1), (std::vector<float>{linear_t_to_sigma(999.0f), 0.0f}));
    EXPECT_EQ(run(s, 2), (std::vector<float>{linear_t_to_sigma(999.0f), linear_t_to_sigma(0.0f), 0.0f}));
    // Evenly spaced timesteps from 999 down to 0.
    std::vector<float> ts;
    // The callback records the timesteps it is asked for, and its constant result is ignored. Ten
    // recorded calls for ten steps also show that the final 0 is added without calling it.
    s.get_sigmas(10, 0, 0, [&](float t) {
        ts.push_back(t);
        return 1.0f;
    });
    ASSERT_EQ(ts.size(), 10u);
    for (size_t i = 0; i < ts.size(); i++) {
        // The spacing is 999 / 9 = 111, giving 999, 888 and so on down to 0.
        EXPECT_NEAR(ts[i], 999.0 - i * 111.0, 1e-4) << i;
    }
}

TEST(SigmaSchedules, KarrasAndExponentialEnds) {
    KarrasSchedule karras;
    ExponentialSchedule exponential;
    // The casts give both list elements the same pointer type, which the range-for needs to deduce
    // the list.
    for (SigmaSchedule* s : {static_cast<SigmaSchedule*>(&karras), static_cast<SigmaSchedule*>(&exponential)}) {
        EXPECT_EQ(run(*s, 0), std::vector<float>{0.0f}) << s->name();
        for (uint32_t n : {2u, 3u, 10u, 40u}) {
            std::vector<float> v = run(*s, n);
            ASSERT_EQ(v.size(), n + 1);
            EXPECT_NEAR(v[0], kSigmaMax, kSigmaMax * 2e-6f) << s->name() << " n=" << n;
            EXPECT_NEAR(v[n - 1], kSigmaMin, kSigmaMin * 2e-6f) << s->name() << " n=" << n;
            EXPECT_EQ(v[n], 0.0f);
        }
        // One step: the highest noise level, then 0 (no 0/0).
        std::vector<float> one = run(*s, 1);
        ASSERT_EQ(one.size(), 2u) << s->name();
        EXPECT_NEAR(one[0], kSigmaMax, kSigmaMax * 2e-6f) << s->name();
        EXPECT_EQ(one[1], 0.0f);
    }
}

TEST(SigmaSchedules, KarrasAndExponentialInterior) {
    // Seven steps make the ramp i / 6, so i = 3 is the exact middle. There the Karras formula
    // gives about 1.27 and the exponential one about 0.65, far enough apart to tell the two
    // curves.
    const uint32_t n = 7;
    KarrasSchedule karras;
    ExponentialSchedule exponential;
    std::vector<float> k = run(karras, n);
    std::vector<float> e = run(exponential, n);
    const double a = std::pow((double)kSigmaMin, 1.0 / 7.0), b = std::pow((double)kSigmaMax, 1.0 / 7.0);
    for (uint32_t i = 0; i < n; i++) {
        const double ramp   = static_cast<double>(i) / (n - 1);
        // Interpolates linearly between the seventh roots of the two ends and raises the result
        // back to the seventh power.
        const double karras_want = std::pow(b + ramp * (a - b), 7.0);
        // Interpolates linearly in log sigma, so neighbouring values keep a constant ratio.
        const double exp_want =
            std::exp(std::log((double)kSigmaMax) - ramp * (std::log((double)kSigmaMax) - std::log((double)kSigmaMin)));
        EXPECT_NEAR(k[i], karras_want, karras_want * 1e-5) << i;
        EXPECT_NEAR(e[i], exp_want, exp_want * 1e-5) << i;
    }
}

TEST(SigmaSchedules, AlignYourStepsTables) {
    AYSSchedule s;
    {
        LogRecorder log;
        // Ten steps match the table length, so the values must come back bit for bit, with only
        // the last one replaced by 0.
        std::vector<float> want(kAysSd1.begin(), kAysSd1.end() - 1);
        want.push_back(0.0f);
        EXPECT_EQ(run(s, 10, 0), want);
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "AYS using SD1.5 noise levels"));
    }
    {
        LogRecorder log;
        std::vector<float> want(kAysSdxl.begin(), kAysSdxl.end() - 1);
        want.push_back(0.0f);
        EXPECT_EQ(run(s, 10, 2), want);
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "AYS using SDXL noise levels"));
    }
    {
        LogRecorder log;
        // Version 1 has no table of its own: it logs a warning and goes on with the SD1.5 values.
        run(s, 10, 1);
        EXPECT_TRUE(log.has(DN_LEVEL_WARN, "AYS not designed for SD2.X models"));
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "AYS using SD1.5 noise levels"));
        run(s, 10, 3);
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "AYS using SVD noise levels"));
    }
    // Five steps take every second table value.
    std::vector<float> five = run(s, 5, 0);
    ASSERT_EQ(five.size(), 6u);
    for (size_t i = 0; i < 5; i++) {
        // The values are compared with a tolerance because resampling passes through log and exp,
        // even where a point falls on a table entry.
        EXPECT_NEAR(five[i], kAysSd1[2 * i], kAysSd1[2 * i] * 1e-5f) << i;
    }
    EXPECT_EQ(five[5], 0.0f);
    EXPECT_EQ(run(s, 0, 0), std::vector<float>{0.0f});
}

TEST(SigmaSchedules, AlignYourStepsInterpolated) {
    AYSSchedule s;
    struct Case {
        int version;
        uint32_t n;
        const std::vector<float>* table;
    };
    for (const Case& c : {Case{0, 11, &kAysSd1}, Case{2, 11, &kAysSdxl}, Case{3, 11, &kAysSvd}, Case{0, 30, &kAysSd1},
                          Case{3, 4, &kAysSvd}}) {
        std::vector<float> got     = run(s, c.n, c.version);
        // The reference has n + 1 points because the schedule resamples to that length before its
        // last value becomes 0. For n = 4 the table positions are 0, 2.5, 5, 7.5 and 10; the last
        // is checked against 0 instead.
        std::vector<double> want   = reference_log_linear(*c.table, c.n + 1);
        ASSERT_EQ(got.size(), c.n + 1);
        for (uint32_t i = 0; i < c.n; i++) {
            EXPECT_NEAR(got[i], want[i], want[i] * 2e-5) << "version " << c.version << " n=" << c.n << " i=" << i;
        }
        EXPECT_EQ(got[c.n], 0.0f);
    }
}

// A version without a table still returns n + 1 values, here seven zeros, so the error line is
// what marks the failure.
TEST(SigmaSchedules, AlignYourStepsUnknownVersion) {
    AYSSchedule s;
    for (int version : {4, 5, 6, 7, 8, -1}) {
        LogRecorder log;
        EXPECT_EQ(run(s, 6, version), std::vector<float>(7, 0.0f));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "Version not compatable with AYS scheduler")) << version;
    }
}

// Step counts from 2 to 20 have rows of their own. The literal rows are compared exactly, so a
// change to resampling for one of those counts would show up.
TEST(SigmaSchedules, GitsRows) {
    GITSSchedule s;
    EXPECT_EQ(run(s, 2), (std::vector<float>{14.614641f, 0.803307f, 0.0f}));
    EXPECT_EQ(run(s, 3), (std::vector<float>{14.614641f, 1.5627164f, 0.52423614f, 0.0f}));
    EXPECT_EQ(run(s, 5), (std::vector<float>{14.614641f, 2.8448498f, 1.2415324f, 0.5951632f, 0.25053367f, 0.0f}));
    EXPECT_EQ(run(s, 10), (std::vector<float>{14.614641f, 5.855201f, 2.8448498f, 1.6705002f, 1.0889534f,
                                              0.7480705f, 0.5011838f, 0.32104823f, 0.19894916f, 0.09824532f,
                                              0.0f}));
    std::vector<float> want20 = kGits20;
    want20.back()             = 0.0f;
    EXPECT_EQ(run(s, 20), want20);
    for (uint32_t n = 2; n <= 20; n++) {
        expect_descending_to_zero(run(s, n), n, "gits row");
    }
}

TEST(SigmaSchedules, GitsBeyondAndBelowTable) {
    GITSSchedule s;
    // 26 points over 21 table values advance by 20 / 25 = 0.8 entries each, so most of them fall
    // between two entries.
    std::vector<float> got   = run(s, 25);
    std::vector<double> want = reference_log_linear(kGits20, 26);
    ASSERT_EQ(got.size(), 26u);
    EXPECT_NEAR(got[0], 14.6146f, 1e-4f);
    for (size_t i = 0; i < 25; i++) {
        EXPECT_NEAR(got[i], want[i], want[i] * 2e-5) << i;
    }
    EXPECT_EQ(got[25], 0.0f);

    // Fewer than two steps: no table row, never a read outside the table.
    EXPECT_EQ(run(s, 1), (std::vector<float>{14.614641f, 0.0f}));
    EXPECT_EQ(run(s, 0), std::vector<float>{0.0f});
    // Only sigma_max is read, and only to refuse a non-positive one.
    EXPECT_TRUE(s.get_sigmas(5, kSigmaMin, 0.0f, linear_t_to_sigma).empty());
    EXPECT_TRUE(s.get_sigmas(5, kSigmaMin, -1.0f, linear_t_to_sigma).empty());
}

TEST(SigmaSchedules, HugeStepCountsAreRefused) {
    DiscreteSchedule discrete;
    KarrasSchedule karras;
    ExponentialSchedule exponential;
    AYSSchedule ays;
    GITSSchedule gits;
    for (SigmaSchedule* s : std::initializer_list<SigmaSchedule*>{&discrete, &karras, &exponential, &ays, &gits}) {
        LogRecorder log;
        // For the largest uint32_t, n + 1 wraps to 0 in 32 bits, so the count has to be refused
        // before a length is computed from it.
        EXPECT_TRUE(run(*s, 0xFFFFFFFFu).empty()) << s->name();
        // The smallest count over the limit, which pins the boundary itself.
        EXPECT_TRUE(run(*s, DN_MAX_SAMPLE_STEPS + 1).empty()) << s->name();
        // One error line per refused call; the recorder is created anew for each schedule, so
        // counts do not carry over.
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 2) << s->name();
    }
}

TEST(TableHelpers, LinearSpace) {
    EXPECT_TRUE(linear_space(0, 1, 0).empty());
    EXPECT_EQ(linear_space(0, 1, 1), std::vector<float>{0.0f});
    EXPECT_EQ(linear_space(2, 4, 3), (std::vector<float>{2.0f, 3.0f, 4.0f}));
    // Accumulated, not start + i * step: the last value misses 1 by one bit.
    std::vector<float> v = linear_space(0, 1, 11);
    ASSERT_EQ(v.size(), 11u);
    EXPECT_EQ(v.back(), 1.0000001f);
    EXPECT_EQ(v[1], 0.1f);
}

TEST(TableHelpers, LinearInterp) {
    // The arguments are the points to evaluate, the table's x values and its y values. 2.5 lies
    // three quarters of the way from 1 to 3, so the result is 20 - 0.75 * 20 = 5.
    std::vector<double> r = linear_interp({-1.0f, 0.5f, 1.0f, 2.5f, 9.0f}, {0.0f, 1.0f, 3.0f}, {10.0f, 20.0f, 0.0f});
    ASSERT_EQ(r.size(), 5u);
    EXPECT_DOUBLE_EQ(r[0], 10.0);  // clamped to x[0]
    EXPECT_DOUBLE_EQ(r[1], 15.0);
    EXPECT_DOUBLE_EQ(r[2], 20.0);
    EXPECT_DOUBLE_EQ(r[3], 5.0);
    EXPECT_DOUBLE_EQ(r[4], 0.0);  // clamped to x[last]

    LogRecorder log;
    // Tables of different lengths give one zero per requested point and an error line.
    EXPECT_EQ(linear_interp({0.5f, 0.7f}, {0.0f, 1.0f}, {1.0f}), (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "Linear Interpolation Failed: length mismatch"));

    // Points the walk cannot place (an interior point past the table, a table
    // of one value) end at the last value instead of reading past the table.
    r = linear_interp({0.0f, 5.0f, 1.0f}, {0.0f, 1.0f}, {1.0f, 2.0f});
    EXPECT_EQ(r, (std::vector<double>{1.0, 2.0, 2.0}));
    r = linear_interp({0.0f, 0.5f}, {0.0f}, {3.0f});
    EXPECT_EQ(r, (std::vector<double>{3.0, 3.0}));
}

TEST(TableHelpers, LogLinearInterpolation) {
    const std::vector<float> table = {100.0f, 10.0f, 1.0f};
    std::vector<float> r           = log_linear_interpolation(table, 5);
    // Five points over three entries advance by half an entry. Halfway in log space is the
    // geometric mean: between 100 and 10 that is sqrt(1000), about 31.6.
    const std::vector<double> want = {100.0, std::sqrt(1000.0), 10.0, std::sqrt(10.0), 1.0};
    ASSERT_EQ(r.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_NEAR(r[i], want[i], want[i] * 1e-6) << i;
    }
    r = log_linear_interpolation(table, 3);
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_NEAR(r[i], table[i], table[i] * 1e-6f) << i;
    }
}
