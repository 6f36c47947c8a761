/*
 * Runs the samplers against a second implementation written over plain vectors, and requires equal
 * floats, not close ones. A mock denoise callback gives both sides the same estimate and records
 * the sigma and step number of each evaluation, while a counting generator shows how often noise
 * is drawn. Further tests cover the order of evaluations, the treatment of a final sigma of 0,
 * refused requests, memory use, and the noise scaling that sample_latent puts around a run.
 * Because equality is exact, the order of float operations and the places of rounding in the
 * reference matter as much as the formulas.
 */
#include "sampling/samplers.h"

#include "sampling/denoiser.h"
#include "sampling/rng_philox.h"
#include "sampling/rng_std.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

namespace {

constexpr int64_t W = 4, H = 3, C = 2;
constexpr size_t N = W * H * C;

// A full run of six steps down to 0. The last step is special in several methods, because log(0)
// and division by the next sigma have to be avoided.
const std::vector<float> kToZero = {14.6f, 6.0f, 2.5f, 1.0f, 0.35f, 0.1f, 0.0f};
// Four steps that stop above 0, so the special last step is not taken and noise is drawn on every
// step.
const std::vector<float> kTail   = {3.0f, 1.7f, 0.9f, 0.4f, 0.15f};

std::vector<float> start_latent() {
    std::vector<float> x(N);
    for (size_t i = 0; i < N; i++) {
        x[i] = std::sin(0.7f * static_cast<float>(i) + 0.3f) * 5.0f;
    }
    return x;
}

// The mock network's clean-latent estimate: depends on x and sigma, so a
// sampler feeding the wrong latent or sigma gives a different result.
std::vector<float> mock_denoise(const std::vector<float>& x, float sigma) {
    std::vector<float> d(N);
    for (size_t i = 0; i < N; i++) {
        // The remainder is cast to int before 2 is subtracted, since in size_t 0 - 2 would wrap to
        // a huge number. The bias runs through -0.2, -0.1, 0, 0.1, 0.2.
        const float bias = 0.1f * static_cast<float>(static_cast<int>(i % 5) - 2);
        d[i]             = x[i] / (1.0f + sigma * sigma) + bias * sigma / (1.0f + sigma);
    }
    return d;
}

struct Call {
    float sigma;
    int step;
};

// A denoise callback that, like the real step, writes every result into one
// and the same tensor, and records its calls.
struct MockStep {
    ggml_tensor* out;
    std::vector<Call> calls;
    // The output tensor lives in the test's context, so that context must outlive the mock.
    explicit MockStep(WorkContext& w) : out(w.tensor(W, H, C)) {}

    denoise_cb_t callback() {
        return [this](ggml_tensor* x, float sigma, int step) {
            calls.push_back({sigma, step});
            std::vector<float> d = mock_denoise(values_of(x), sigma);
            // Overwrites the previous result, so a sampler that keeps a pointer to an earlier
            // estimate, and not a copy, computes with the wrong history and fails the comparison.
            std::memcpy(out->data, d.data(), N * sizeof(float));
            return out;
        };
    }
};

// Counts the generator calls of a sampler.
struct CountingRNG : RNG {
    STDDefaultRNG inner;
    int calls = 0;
    void manual_seed(uint64_t seed) override { inner.manual_seed(seed); }
    std::vector<float> randn(uint32_t n) override {
        // Counts calls and not values, since each call starts anew in the generator: one draw of
        // 24 values is not the same stream as two draws of 12.
        calls++;
        return inner.randn(n);
    }
};

// ---------------------------------------------------------------------------
// Reference samplers, written from the update rules over plain vectors.

using Vec = std::vector<float>;

// Takes the logarithm in double and then rounds to float; calling the float version could differ
// in the last bit and break the exact comparison.
float lnf(float v) {
    return static_cast<float>(std::log(static_cast<double>(v)));
}
float expf_d(float v) {
    return static_cast<float>(std::exp(static_cast<double>(v)));
}

// Splits the move to sn into a deterministic part down and a noise part up, with up^2 + down^2 =
// sn^2. For s = 2 and sn = 1, up is sqrt(3 * 1 / 4) = 0.866 and down is 0.5.
void ancestral(float s, float sn, float& up, float& down) {
    float r = std::sqrt((s * s - sn * sn) * (sn * sn) / (s * s));
    // The root is NaN when sn is above s; then up becomes sn and down 0. For sn = 0 both parts are
    // 0.
    up      = std::isnan(r) ? sn : (r < sn ? r : sn);
    down    = std::sqrt(sn * sn - up * up);
}

// Takes the latent by value and returns the final one. The generator may be null for methods that
// draw no noise, as it is used only inside the noise lambda.
Vec reference(sample_method_t method, Vec x, const Vec& sig, RNG* rng) {
    const int n = static_cast<int>(sig.size()) - 1;
    Vec prev(N, 0.0f);
    std::deque<Vec> hist;
    auto noise = [&]() { return rng->randn(static_cast<uint32_t>(N)); };
    // Counts steps from 1, so step k goes from sig[k - 1] to sig[k], the same numbering the
    // samplers pass to the callback. A single sigma gives no steps and returns x unchanged.
    for (int k = 1; k <= n; k++) {
        const float s = sig[k - 1], sn = sig[k];
        Vec D = mock_denoise(x, s);
        Vec d(N);
        for (size_t i = 0; i < N; i++) {
            // The slope of the latent with respect to sigma. The division is sound because a sigma
            // of 0 can only be the last entry, which is never s.
            d[i] = (x[i] - D[i]) / s;
        }
        switch (method) {
            case SAMPLE_EULER_A: {
                float up, down;
                ancestral(s, sn, up, down);
                for (size_t i = 0; i < N; i++) x[i] = x[i] + d[i] * (down - s);
                // Without this check the last step to 0 would still use up a draw, and the number
                // of generator calls would no longer match.
                if (sn > 0) {
                    Vec z = noise();
                    for (size_t i = 0; i < N; i++) x[i] = x[i] + z[i] * up;
                }
                break;
            }
            case SAMPLE_EULER:
                for (size_t i = 0; i < N; i++) x[i] = x[i] + d[i] * (sn - s);
                break;
            case SAMPLE_HEUN: {
                const float dt = sn - s;
                // The second slope is divided by sn, so a step to 0 falls back to a plain Euler
                // step with a single evaluation.
                if (sn == 0) {
                    for (size_t i = 0; i < N; i++) x[i] = x[i] + d[i] * dt;
                    break;
                }
                Vec x2(N);
                for (size_t i = 0; i < N; i++) x2[i] = x[i] + d[i] * dt;
                Vec D2 = mock_denoise(x2, sn);
                for (size_t i = 0; i < N; i++) {
                    const float d2 = (x2[i] - D2[i]) / sn;
                    // Averages the slopes at both ends of the step and applies them to the
                    // original x, not to the trial point x2.
                    x[i]           = x[i] + (d2 + d[i]) * 0.5f * dt;
                }
                break;
            }
            case SAMPLE_DPM2: {
                if (sn == 0) {
                    for (size_t i = 0; i < N; i++) x[i] = x[i] + d[i] * (sn - s);
                    break;
                }
                // The midpoint in log sigma, which is the geometric mean: for s = 4 and sn = 1 it
                // is 2, not 2.5. With sn = 0 the logarithm would be minus infinity, hence the
                // branch above.
                const float mid = static_cast<float>(std::exp(0.5 * (std::log((double)s) + std::log((double)sn))));
                Vec x2(N);
                for (size_t i = 0; i < N; i++) x2[i] = x[i] + d[i] * (mid - s);
                Vec D2 = mock_denoise(x2, mid);
                for (size_t i = 0; i < N; i++) x[i] = x[i] + (x2[i] - D2[i]) / mid * (sn - s);
                break;
            }
            case SAMPLE_DPMPP2S_A: {
                float up, down;
                ancestral(s, sn, up, down);
                // Happens when sn is 0, where lnf(down) would be minus infinity. The Euler step by
                // -s then gives x - (x - D), the estimate itself up to rounding.
                if (down == 0) {
                    for (size_t i = 0; i < N; i++) x[i] = x[i] + d[i] * (down - s);
                } else {
                    const float a = lnf(s), b = lnf(down), h = a - b;
                    Vec x2(N);
                    for (size_t i = 0; i < N; i++) {
                        // The products are formed in float, subtracted in double and rounded once.
                        // The first factor is exp(-h / 2), written as a quotient of two
                        // exponentials to keep the same rounding.
                        x2[i] = (float)((double)(expf_d(a - h * 0.5f) / expf_d(a) * x[i]) -
                                        (double)((expf_d(-h * 0.5f) - 1.0f) * D[i]));
                    }
                    Vec D2 = mock_denoise(x2, sn);
                    for (size_t i = 0; i < N; i++) {
                        x[i] = (float)((double)(expf_d(b) / expf_d(a) * x[i]) -
                                       (double)((expf_d(-h) - 1.0f) * D2[i]));
                    }
                }
                if (sn > 0) {
                    Vec z = noise();
                    for (size_t i = 0; i < N; i++) x[i] = x[i] + z[i] * up;
                }
                break;
            }
            case SAMPLE_DPMPP2M:
            case SAMPLE_DPMPP2M_V2: {
                const float a = lnf(s), b = lnf(sn), h = a - b, ratio = sn / s;
                // The first step has no previous estimate. On a step to 0, h is infinite, so e is
                // -1 and ratio is 0, which leaves exactly D; a ratio of step sizes could not be
                // formed there.
                if (k == 1 || sn == 0) {
                    const float e = (float)(std::exp(-(double)h) - 1.0);
                    for (size_t i = 0; i < N; i++) x[i] = ratio * x[i] - e * D[i];
                } else {
                    // The length of the previous step in log sigma. The index k - 2 is valid, as
                    // step 1 went through the branch above.
                    const float h_last = lnf(sig[k - 2]) - a;
                    float r, e;
                    if (method == SAMPLE_DPMPP2M) {
                        r = h_last / h;
                        e = (float)(std::exp(-(double)h) - 1.0);
                    } else {
                        // This variant orders the two step lengths, so r is at least 1, and uses
                        // their mean in the exponential. In step 2 of kTail the lengths are 0.568
                        // and 0.636: r is 1.120 here against 0.893 for the plain variant, and e is
                        // -0.452 against -0.471.
                        const float hi = h > h_last ? h : h_last, lo = h > h_last ? h_last : h;
                        r = hi / lo;
                        e = (float)(std::exp((double)(-(hi + lo) * 0.5f)) - 1.0);
                    }
                    const float c = 1.0f / (2.0f * r);
                    // Extends the line from the previous estimate through the current one. The
                    // weights 1 + c and -c add up to 1, so an unchanged estimate passes through as
                    // it is.
                    for (size_t i = 0; i < N; i++) x[i] = ratio * x[i] - ((1.0f + c) * D[i] - c * prev[i]) * e;
                }
                prev = D;
                break;
            }
            case SAMPLE_IPNDM:
            case SAMPLE_IPNDM_V: {
                const float dt   = sn - s;
                // The order grows with the history: one slope at step 1, up to four from step 4
                // on.
                const int order  = k < 4 ? k : 4;
                // The length before this step's slope is added, which is k - 1 but at most 3. An
                // order of n reads n - 1 old slopes, so hist[len - 3] exists from step 4 on.
                const size_t len = hist.size();
                for (size_t i = 0; i < N; i++) {
                    float v;
                    if (order == 1) {
                        v = dt * d[i];
                    } else if (order == 2 && method == SAMPLE_IPNDM) {
                        v = (3.0f * d[i] - hist[len - 1][i]) * dt * 0.5f;
                    } else if (order == 2) {
                        // The ratio of this step's length to the previous one. With equal steps r
                        // is 1 and the formula becomes the fixed 3 and -1 weights of the branch
                        // above.
                        const float r = dt / (s - sig[k - 2]);
                        v             = ((2.0f + r) * d[i] - r * hist[len - 1][i]) * dt * 0.5f;
                    } else if (order == 3) {
                        const float sum = 23.0f * d[i] - 16.0f * hist[len - 1][i] + 5.0f * hist[len - 2][i];
                        // The variants share the weights but multiply and divide in a different
                        // order, which can change the last bit; do not merge the two forms.
                        v = method == SAMPLE_IPNDM ? sum * dt / 12.0f : sum / 12.0f * dt;
                    } else {
                        const float sum = 55.0f * d[i] - 59.0f * hist[len - 1][i] + 37.0f * hist[len - 2][i] -
                                          9.0f * hist[len - 3][i];
                        v = method == SAMPLE_IPNDM ? sum * dt / 24.0f : sum / 24.0f * dt;
                    }
                    x[i] = v + x[i];
                }
                // Added only after use, so the newest old slope is hist[len - 1] in the formulas
                // above. Three are kept, all that order 4 needs.
                hist.push_back(d);
                if (hist.size() > 3) hist.pop_front();
                break;
            }
            case SAMPLE_LCM:
                // Jumps straight to the estimate and then adds noise of the next sigma, so nothing
                // of the old x is kept except through D.
                x = D;
                if (sn > 0) {
                    Vec z = noise();
                    for (size_t i = 0; i < N; i++) x[i] = x[i] + z[i] * sn;
                }
                break;
            default:
                break;
        }
    }
    return x;
}

// The list the all-method tests loop over. A method added here also needs a case in reference(),
// whose default leaves x unchanged.
const sample_method_t kAll[] = {SAMPLE_EULER_A,   SAMPLE_EULER,   SAMPLE_HEUN,  SAMPLE_DPM2,
                                SAMPLE_DPMPP2S_A, SAMPLE_DPMPP2M, SAMPLE_DPMPP2M_V2, SAMPLE_IPNDM,
                                SAMPLE_IPNDM_V,   SAMPLE_LCM};

bool draws_noise(sample_method_t m) {
    return m == SAMPLE_EULER_A || m == SAMPLE_DPMPP2S_A || m == SAMPLE_LCM;
}

}  // namespace

TEST(Samplers, FinalLatentMatchesReference) {
    for (const Vec* sig : {&kToZero, &kTail}) {
        for (sample_method_t m : kAll) {
            WorkContext w;
            MockStep step(w);
            ggml_tensor* x = w.tensor(start_latent(), W, H, C);
            auto rng       = std::make_shared<STDDefaultRNG>();
            rng->manual_seed(1234);
            ggml_tensor* out = sample_k_diffusion(m, step.callback(), w.ctx, x, *sig, rng);
            ASSERT_EQ(out, x) << sample_method_name(m);

            // A second generator with the same seed gives the same noise only if the sampler draws
            // as often, in the same order and in the same amounts as the reference.
            STDDefaultRNG ref_rng;
            ref_rng.manual_seed(1234);
            const Vec want = reference(m, start_latent(), *sig, &ref_rng);
            const Vec got  = values_of(x);
            for (size_t i = 0; i < N; i++) {
                ASSERT_EQ(got[i], want[i]) << sample_method_name(m) << " element " << i << " of "
                                                 << sig->size() - 1 << " steps";
            }
            // The sampler moved the latent: a result equal to the start would
            // hide a sampler that does nothing.
            EXPECT_NE(got, start_latent()) << sample_method_name(m);
        }
    }
}

TEST(Samplers, EvaluationsAndStepNumbers) {
    // Per method: the step numbers passed for a list ending in 0 (6 steps).
    struct Case {
        sample_method_t method;
        std::vector<int> steps;
    };
    const std::vector<int> once = {1, 2, 3, 4, 5, 6};
    const Case cases[]          = {
        {SAMPLE_EULER_A, once},
        {SAMPLE_EULER, once},
        {SAMPLE_HEUN, {-1, 1, -2, 2, -3, 3, -4, 4, -5, 5, -6}},
        {SAMPLE_DPM2, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6}},
        {SAMPLE_DPMPP2S_A, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6}},
        {SAMPLE_DPMPP2M, once},
        {SAMPLE_DPMPP2M_V2, once},
        {SAMPLE_IPNDM, once},
        {SAMPLE_IPNDM_V, once},
        {SAMPLE_LCM, once},
    };
    for (const Case& c : cases) {
        WorkContext w;
        MockStep step(w);
        ggml_tensor* x = w.tensor(start_latent(), W, H, C);
        auto rng       = std::make_shared<CountingRNG>();
        // With kToZero the final step goes to 0, which is why methods with two evaluations per
        // step expect 11 step numbers and not 12.
        ASSERT_NE(sample_k_diffusion(c.method, step.callback(), w.ctx, x, kToZero, rng), nullptr);
        std::vector<int> got;
        for (const Call& call : step.calls) {
            got.push_back(call.step);
        }
        EXPECT_EQ(got, c.steps) << sample_method_name(c.method);
        // The first evaluation of step k is always at sigmas[k - 1].
        size_t idx = 0;
        for (int k = 1; k <= 6; k++) {
            // Stops before the next line could read past the recorded calls when a method
            // evaluated too rarely.
            ASSERT_LT(idx, step.calls.size());
            EXPECT_EQ(step.calls[idx].sigma, kToZero[k - 1]) << sample_method_name(c.method) << " step " << k;
            // Moves to the first call of the next step: two ahead for the methods with a second
            // evaluation, except after the last step, which has just one. For Heun the index takes
            // the values 0, 2, 4, 6, 8, 10.
            idx += (k < 6 && (c.method == SAMPLE_HEUN || c.method == SAMPLE_DPM2 || c.method == SAMPLE_DPMPP2S_A))
                       ? 2
                       : 1;
        }
        // Ancestral samplers and LCM draw once per step except the last (sigma 0).
        EXPECT_EQ(rng->calls, draws_noise(c.method) ? 5 : 0) << sample_method_name(c.method);
    }
}

TEST(Samplers, SecondEvaluationSigmas) {
    WorkContext w;
    for (sample_method_t m : {SAMPLE_HEUN, SAMPLE_DPM2, SAMPLE_DPMPP2S_A}) {
        MockStep step(w);
        ggml_tensor* x = w.tensor(start_latent(), W, H, C);
        auto rng       = std::make_shared<STDDefaultRNG>();
        ASSERT_NE(sample_k_diffusion(m, step.callback(), w.ctx, x, kTail, rng), nullptr);
        ASSERT_EQ(step.calls.size(), 8u) << sample_method_name(m);  // a tail never reaches 0
        for (int k = 1; k <= 4; k++) {
            const float s = kTail[k - 1], sn = kTail[k];
            // DPM2 looks at the geometric mean of the two sigmas, about 2.258 for the step from
            // 3.0 to 1.7; the other two look at the next sigma.
            const float want =
                m == SAMPLE_DPM2 ? static_cast<float>(std::exp(0.5 * (std::log((double)s) + std::log((double)sn))))
                                 : sn;
            // Calls are numbered from 0 and come in pairs, so the second evaluation of step k is
            // at 2 * k - 1.
            EXPECT_EQ(step.calls[2 * k - 1].sigma, want) << sample_method_name(m) << " step " << k;
        }
    }
}

TEST(Samplers, TailListDrawsEveryStep) {
    for (sample_method_t m : {SAMPLE_EULER_A, SAMPLE_DPMPP2S_A, SAMPLE_LCM}) {
        WorkContext w;
        MockStep step(w);
        auto rng = std::make_shared<CountingRNG>();
        ASSERT_NE(sample_k_diffusion(m, step.callback(), w.ctx, w.tensor(start_latent(), W, H, C), kTail, rng),
                  nullptr);
        EXPECT_EQ(rng->calls, 4) << sample_method_name(m);
    }
}

TEST(Samplers, SingleSigmaEvaluatesNothing) {
    for (sample_method_t m : kAll) {
        WorkContext w;
        MockStep step(w);
        ggml_tensor* x = w.tensor(start_latent(), W, H, C);
        auto rng       = std::make_shared<CountingRNG>();
        // One sigma makes zero steps; the latent comes back untouched, as the same tensor, and not
        // as an error.
        EXPECT_EQ(sample_k_diffusion(m, step.callback(), w.ctx, x, {7.5f}, rng), x);
        EXPECT_TRUE(step.calls.empty());
        EXPECT_EQ(rng->calls, 0);
        EXPECT_EQ(values_of(x), start_latent());
    }
}

TEST(Samplers, LastStepToZeroYieldsTheDenoisedLatent) {
    // Both DPM++ (2M) variants and LCM end on D itself.
    for (sample_method_t m : {SAMPLE_DPMPP2M, SAMPLE_DPMPP2M_V2, SAMPLE_LCM}) {
        WorkContext w;
        MockStep step(w);
        ggml_tensor* x = w.tensor(start_latent(), W, H, C);
        auto rng       = std::make_shared<STDDefaultRNG>();
        ASSERT_NE(sample_k_diffusion(m, step.callback(), w.ctx, x, {2.0f, 0.5f, 0.0f}, rng), nullptr);
        // The mock's tensor still holds the last estimate, because no later call has overwritten
        // it. LCM matches since it adds no noise when the next sigma is 0.
        EXPECT_EQ(values_of(x), values_of(step.out)) << sample_method_name(m);
    }
}

TEST(Samplers, SameSeedSameLatentWithEitherGenerator) {
    for (sample_method_t m : {SAMPLE_EULER_A, SAMPLE_DPMPP2S_A, SAMPLE_LCM}) {
        std::vector<Vec> results;
        // Two runs with seed 5 must agree and the run with seed 6 must differ. Each run builds its
        // own generator, context and latent, so nothing carries over between them.
        for (int seed : {5, 5, 6}) {
            WorkContext w;
            MockStep step(w);
            ggml_tensor* x = w.tensor(start_latent(), W, H, C);
            auto rng       = std::make_shared<PhiloxRNG>();
            rng->manual_seed(seed);
            ASSERT_NE(sample_k_diffusion(m, step.callback(), w.ctx, x, kToZero, rng), nullptr);
            results.push_back(values_of(x));
        }
        EXPECT_EQ(results[0], results[1]) << sample_method_name(m);
        EXPECT_NE(results[0], results[2]) << sample_method_name(m);
    }
}

TEST(Samplers, RefusesBadRequests) {
    WorkContext w;
    MockStep step(w);
    auto rng = std::make_shared<STDDefaultRNG>();
    // Fills in working defaults, so each case spoils one argument only. Every call gets a fresh
    // latent unless the case brings its own.
    auto run = [&](int m, const Vec& sigmas, std::shared_ptr<RNG> r, ggml_tensor* x = nullptr,
                   ggml_context* ctx = nullptr, denoise_cb_t cb = nullptr) {
        return sample_k_diffusion(m, cb ? cb : step.callback(), ctx ? ctx : w.ctx,
                                  x ? x : w.tensor(start_latent(), W, H, C), sigmas, r);
    };
    struct Case {
        const char* what;
        // Wrapped in a function so that the request runs inside the loop below, after that case's
        // log recorder has been set up.
        std::function<ggml_tensor*()> call;
        const char* message;
    };
    // This context creates tensors without memory for their data, so a sampler could not write its
    // scratch latents there.
    WorkContext no_alloc(1 << 20, true);
    WorkContext tiny(700);  // room for one scratch latent, not three
    const Case cases[] = {
        {"method 10", [&] { return run(10, kToZero, rng); },
         "Attempting to sample with nonexisting sample method 10"},
        {"method -1", [&] { return run(-1, kToZero, rng); },
         "Attempting to sample with nonexisting sample method -1"},
        {"empty sigmas", [&] { return run(SAMPLE_EULER, {}, rng); }, "empty sigma list"},
        {"zero sigma mid-list", [&] { return run(SAMPLE_EULER, {2.0f, 0.0f, 0.0f}, rng); }, "invalid sigma"},
        {"NaN sigma", [&] { return run(SAMPLE_EULER, {2.0f, NAN, 0.0f}, rng); }, "invalid sigma"},
        {"negative sigma", [&] { return run(SAMPLE_EULER, {2.0f, -1.0f}, rng); }, "invalid sigma"},
        {"no generator", [&] { return run(SAMPLE_EULER_A, kToZero, nullptr); }, "needs a random generator"},
        {"F16 latent", [&] { return run(SAMPLE_EULER, kToZero, rng, ggml_new_tensor_1d(w.ctx, GGML_TYPE_F16, 24)); },
         "latent must be"},
        {"no-alloc context",
         [&] { return run(SAMPLE_EULER, kToZero, rng, nullptr, no_alloc.ctx); }, "allocating work context"},
        {"full context", [&] { return run(SAMPLE_DPMPP2S_A, kToZero, rng, nullptr, tiny.ctx); }, "no room"},
        {"failed denoise",
         [&] {
             return run(SAMPLE_HEUN, kToZero, rng, nullptr, nullptr,
                        [](ggml_tensor*, float, int) -> ggml_tensor* { return nullptr; });
         },
         "denoise step failed"},
        {"wrong-size denoise",
         [&] {
             // Three elements against a latent of 24: the sampler has to check the size of what
             // the callback returns, not just that it is not null.
             ggml_tensor* small = w.tensor(3);
             return run(SAMPLE_EULER, kToZero, rng, nullptr, nullptr,
                        [small](ggml_tensor*, float, int) { return small; });
         },
         "denoise step failed"},
    };
    for (const Case& c : cases) {
        LogRecorder log;
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.what << ": " << dn_last_error();
    }
    EXPECT_EQ(sample_method_name(10), nullptr);
    EXPECT_EQ(sample_method_name(-1), nullptr);
}

TEST(Samplers, DisplayNames) {
    // Indexed by the method's enum value, so the order of these names must follow the enum.
    const char* want[] = {"Euler A", "Euler",   "Heun",    "DPM2", "DPM++ (2s)", "DPM++ (2M)",
                          "modified DPM++ (2M)", "iPNDM", "iPNDM_v", "LCM"};
    for (int m = 0; m < SAMPLE_METHOD_COUNT; m++) {
        EXPECT_STREQ(sample_method_name(m), want[m]);
    }
}

TEST(Samplers, MultistepHistoryNeedsNoMemoryPerStep) {
    // Two hundred steps in a context with room for a handful of latents.
    Vec sigmas;
    for (int i = 0; i < 200; i++) {
        // Falls by 3 percent per entry, from 10 to about 0.023. With the 0 added afterwards the
        // list has 201 entries, hence 200 steps.
        sigmas.push_back(10.0f * std::pow(0.97f, static_cast<float>(i)));
    }
    sigmas.push_back(0.0f);
    for (sample_method_t m : {SAMPLE_IPNDM, SAMPLE_IPNDM_V}) {
        // Room for eight latents with their headers and padding, plus some slack. A sampler that
        // allocated a new tensor for each step's history would run out long before step 200.
        WorkContext w(8 * (ggml_tensor_overhead() + N * sizeof(float) + 64) + 4096);
        MockStep step(w);
        ggml_tensor* x = w.tensor(start_latent(), W, H, C);
        ASSERT_NE(sample_k_diffusion(m, step.callback(), w.ctx, x, sigmas, nullptr), nullptr) << dn_last_error();
        EXPECT_EQ(step.calls.size(), 200u);
        for (float v : values_of(x)) {
            EXPECT_TRUE(std::isfinite(v));
        }
    }
}

TEST(SampleLatent, NoiseScalingAroundTheSampler) {
    const Vec init = start_latent();
    Vec noise(N);
    for (size_t i = 0; i < N; i++) {
        noise[i] = std::cos(static_cast<float>(i)) * 0.5f;
    }
    // No steps: the result is the inverse scaling of the noise-scaled start.
    {
        WorkContext w;
        MockStep step(w);
        DiscreteFlowDenoiser flow;
        ggml_tensor* init_t  = w.tensor(init, W, H, C);
        ggml_tensor* noise_t = w.tensor(noise, W, H, C);
        ggml_tensor* out = sample_latent(flow, SAMPLE_EULER, step.callback(), w.ctx, init_t, noise_t, {0.5f}, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_NE(out, init_t);
        EXPECT_EQ(values_of(init_t), init);  // the starting latent stays as it was
        for (size_t i = 0; i < N; i++) {
            // Worked for element 0: the start is 1.478 and the noise 0.5, so the scaled latent is
            // 0.5 * 1.478 + 0.5 * 0.5 = 0.989, and undoing the scaling by dividing by 0.5 gives
            // 1.978.
            EXPECT_FLOAT_EQ(values_of(out)[i], ((1.0f - 0.5f) * init[i] + 0.5f * noise[i]) / 0.5f) << i;
        }
        EXPECT_TRUE(step.calls.empty());
    }
    // A run: the sampler starts from init + sigma_0 * noise (CompVis kinds).
    {
        WorkContext w;
        MockStep step(w);
        CompVisDenoiser eps;
        ggml_tensor* out = sample_latent(eps, SAMPLE_EULER, step.callback(), w.ctx, w.tensor(init, W, H, C),
                                         w.tensor(noise, W, H, C), kToZero, nullptr);
        ASSERT_NE(out, nullptr);
        Vec start(N);
        for (size_t i = 0; i < N; i++) {
            start[i] = init[i] + noise[i] * kToZero[0];
        }
        const Vec want = reference(SAMPLE_EULER, start, kToZero, nullptr);
        // The reference applies no scaling after its last step, so exact equality also shows that
        // the inverse scaling leaves the result of this denoiser kind unchanged.
        EXPECT_EQ(values_of(out), want);
    }
    // Refused requests change nothing.
    for (int bad : {10, -1, 1 << 30}) {
        WorkContext w;
        MockStep step(w);
        CompVisDenoiser eps;
        LogRecorder log;
        ggml_tensor* noise_t = w.tensor(noise, W, H, C);
        EXPECT_EQ(sample_latent(eps, bad, step.callback(), w.ctx, w.tensor(init, W, H, C), noise_t, kToZero, nullptr),
                  nullptr);
        // The method has to be checked before any scaling is written, or a refused request would
        // already have spoiled the caller's noise.
        EXPECT_EQ(values_of(noise_t), noise);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "Attempting to sample with nonexisting sample method"));
    }
    {
        WorkContext w;
        MockStep step(w);
        CompVisDenoiser eps;
        LogRecorder log;
        EXPECT_EQ(sample_latent(eps, SAMPLE_EULER, step.callback(), w.ctx, w.tensor(init, W, H, C), w.tensor(5),
                                kToZero, nullptr),
                  nullptr);
        // Noise of 5 elements cannot be combined with a latent of 24. The request fails with a
        // single error, before the first evaluation.
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1);  // mismatched noise
        EXPECT_TRUE(step.calls.empty());
    }
}
