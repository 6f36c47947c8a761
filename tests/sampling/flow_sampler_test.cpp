// The ancestral samplers on flow-matching models: their noise keeps the
// latent on the path x = (1 - sigma) x0 + sigma noise.
#include "sampling/samplers.h"

#include "sampling/denoiser.h"
#include "sampling/rng_std.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

using Vec = std::vector<float>;

// A perfect denoiser: whatever x and sigma, the clean latent is x0.
struct PerfectStep {
    ggml_tensor* out;
    explicit PerfectStep(WorkContext& w, const Vec& x0, int64_t n) : out(w.tensor(x0, n)) {}
    denoise_cb_t callback() {
        return [this](ggml_tensor*, float, int) { return out; };
    }
};

Vec clean_latent(size_t n) {
    Vec x0(n);
    for (size_t i = 0; i < n; i++) {
        x0[i] = 1.5f + 0.5f * std::sin(0.37f * static_cast<float>(i));
    }
    return x0;
}

// Mean and deviation of x - (1 - sigma) x0, and its correlation with x0.
struct Residual {
    double mean, stddev, corr;
};

Residual residual(const Vec& x, const Vec& x0, float sigma) {
    const size_t n = x.size();
    double sr = 0, sr2 = 0, sx = 0, sx2 = 0, srx = 0;
    for (size_t i = 0; i < n; i++) {
        const double r = (double)x[i] - (1.0 - sigma) * (double)x0[i];
        sr += r;
        sr2 += r * r;
        sx += x0[i];
        sx2 += (double)x0[i] * x0[i];
        srx += r * x0[i];
    }
    const double mr = sr / n, mx = sx / n;
    const double vr = sr2 / n - mr * mr, vx = sx2 / n - mx * mx;
    return {mr, std::sqrt(vr), (srx / n - mr * mx) / std::sqrt(vr * vx)};
}

const sample_method_t kAncestral[] = {SAMPLE_EULER_A, SAMPLE_DPMPP2S_A, SAMPLE_LCM};

}  // namespace

TEST(FlowSamplers, AncestralStepsStayOnTheFlowPath) {
    // A perfect denoiser, a start on the path at sigma 1 and a list ending above 0: after
    // the last step the latent must be (1 - s) x0 + s * (unit noise), independent of x0.
    const size_t n = 1 << 15;
    const Vec x0   = clean_latent(n);
    const std::vector<std::vector<float>> lists = {{1.0f, 0.8f, 0.5f}, {1.0f, 0.9f, 0.7f, 0.45f, 0.2f}};
    for (const auto& sig : lists) {
        for (sample_method_t m : kAncestral) {
            WorkContext w(64u << 20);
            PerfectStep step(w, x0, (int64_t)n);
            STDDefaultRNG start_rng;
            start_rng.manual_seed(7);
            Vec start = start_rng.randn((uint32_t)n);  // pure noise: sigma 1
            ggml_tensor* x = w.tensor(start, (int64_t)n);
            auto rng       = std::make_shared<STDDefaultRNG>();
            rng->manual_seed(99);
            ASSERT_EQ(sample_k_diffusion(m, step.callback(), w.ctx, x, sig, rng, true), x);
            const float s  = sig.back();
            const Residual r = residual(values_of(x), x0, s);
            const double tol = 4.0 * s / std::sqrt((double)n);
            EXPECT_NEAR(r.mean, 0.0, tol) << sample_method_name(m) << " ending at " << s;
            EXPECT_NEAR(r.stddev, s, 0.02 * s) << sample_method_name(m) << " ending at " << s;
            EXPECT_NEAR(r.corr, 0.0, 0.05) << sample_method_name(m) << " ending at " << s;
        }
    }
}

TEST(FlowSamplers, AncestralStepFormula) {
    // One step from s to s', elementwise, with the generator's draw z.
    const size_t n    = 24;
    const float s     = 0.8f, sn = 0.5f;
    const Vec x0      = clean_latent(n);
    Vec start(n);
    for (size_t i = 0; i < n; i++) {
        start[i] = std::cos(0.9f * static_cast<float>(i));
    }
    for (sample_method_t m : kAncestral) {
        WorkContext w;
        PerfectStep step(w, x0, (int64_t)n);
        ggml_tensor* x = w.tensor(start, (int64_t)n);
        auto rng       = std::make_shared<STDDefaultRNG>();
        rng->manual_seed(5);
        ASSERT_EQ(sample_k_diffusion(m, step.callback(), w.ctx, x, {s, sn}, rng, true), x);
        STDDefaultRNG ref;
        ref.manual_seed(5);
        const Vec z = ref.randn((uint32_t)n);
        const float down  = sn * sn / s;
        const float scale = (1.0f - sn) / (1.0f - down);
        const float up    = std::sqrt(sn * sn - (down * scale) * (down * scale));
        const Vec got     = values_of(x);
        for (size_t i = 0; i < n; i++) {
            float want;
            if (m == SAMPLE_LCM) {
                want = (1.0f - sn) * x0[i] + sn * z[i];
            } else {
                // With a perfect denoiser every deterministic step lands on the path at sigma_down.
                const float at_down = start[i] + (down - s) * ((start[i] - x0[i]) / s);
                want                = scale * at_down + up * z[i];
            }
            EXPECT_NEAR(got[i], want, 1e-5f) << sample_method_name(m) << " element " << i;
        }
    }
}

TEST(FlowSamplers, FlowFormOnlyThroughAFlowDenoiser) {
    // sample_latent picks the form from the denoiser: a flow denoiser gives the flow
    // form, a CompVis one the variance-exploding one (the same as flow = false).
    const size_t n = 64;
    const Vec x0   = clean_latent(n);
    const std::vector<float> sig = {0.9f, 0.6f, 0.3f};
    Vec noise(n, 0.0f);
    auto run = [&](Denoiser& d, bool direct, bool flow) {
        WorkContext w;
        PerfectStep step(w, x0, (int64_t)n);
        auto rng = std::make_shared<STDDefaultRNG>();
        rng->manual_seed(3);
        ggml_tensor* init = w.tensor(x0, (int64_t)n);
        if (direct) {
            ggml_tensor* x = w.tensor(x0, (int64_t)n);
            // noise 0: the sampler starts from init scaled as the denoiser does.
            ggml_tensor* nz = w.tensor(noise, (int64_t)n);
            d.noise_scaling(sig[0], nz, x);
            return values_of(sample_k_diffusion(SAMPLE_EULER_A, step.callback(), w.ctx, x, sig, rng, flow));
        }
        ggml_tensor* out = sample_latent(d, SAMPLE_EULER_A, step.callback(), w.ctx, init,
                                         w.tensor(noise, (int64_t)n), sig, rng);
        // sample_latent ends with the inverse scaling at the last sigma; undo it to compare.
        Vec v = values_of(out);
        if (d.is_flow()) {
            for (float& e : v) {
                e *= 1.0f - sig.back();
            }
        }
        return v;
    };
    auto near = [](const Vec& a, const Vec& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); i++) {
            if (std::fabs(a[i] - b[i]) > 1e-5f) {
                return false;
            }
        }
        return true;
    };
    DiscreteFlowDenoiser flow;
    CompVisDenoiser eps;
    EXPECT_TRUE(near(run(flow, false, false), run(flow, true, true)));
    EXPECT_EQ(run(eps, false, false), run(eps, true, false));
    EXPECT_FALSE(near(run(flow, true, true), run(flow, true, false)));
}
