#include "sampling/samplers.h"

#include "graph/graph_helpers.h"
#include "sampling/denoiser.h"
#include "util/log.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

namespace {

// Indexed directly by the method value, so the order here must follow the order of the
// enumerators.
const char* const kSampleMethodNames[SAMPLE_METHOD_COUNT] = {
    "Euler A",
    "Euler",
    "Heun",
    "DPM2",
    "DPM++ (2s)",
    "DPM++ (2M)",
    "modified DPM++ (2M)",
    "iPNDM",
    "iPNDM_v",
    "LCM",
};

// Runs one sampler over plain float arrays; every tensor it needs is made up front.
class Sampler {
public:
    // Keeps a reference to sigmas, which must therefore outlive the object, and steps x in place.
    // The list must not be empty: n_ is its size minus one, so three sigmas make two steps.
    Sampler(denoise_cb_t denoise, ggml_context* ctx, ggml_tensor* x, const std::vector<float>& sigmas,
            std::shared_ptr<RNG> rng, bool flow)
        : denoise_(std::move(denoise)), ctx_(ctx), x_(x), sigmas_(sigmas), rng_(std::move(rng)),
          count_(ggml_nelements(x)), n_(static_cast<int>(sigmas.size()) - 1), flow_(flow) {}

    bool run(sample_method_t method);

private:
    // A scratch tensor shaped like x, or null (ERROR line) when the work context has no room.
    float* scratch(ggml_tensor** out = nullptr) {
        // Room is checked first, so that a full context gives an error return instead of a failed
        // allocation inside ggml. The extra GGML_MEM_ALIGN leaves space for padding. A ggml
        // context cannot free single tensors, so scratch buffers of earlier runs in the same
        // context still count as used.
        const size_t need = ggml_tensor_overhead() + ggml_nbytes(x_) + GGML_MEM_ALIGN;
        if (ggml_get_mem_size(ctx_) - ggml_used_mem(ctx_) < need) {
            LOG_ERROR("sampling: the work context has no room for a scratch tensor of %zu bytes", ggml_nbytes(x_));
            return nullptr;
        }
        ggml_tensor* t = ggml_dup_tensor(ctx_, x_);
        if (out != nullptr) {
            *out = t;
        }
        return static_cast<float*>(t->data);
    }

    // Calls the denoise step and checks its result; null on failure.
    const float* eval(ggml_tensor* x, float sigma, int step) {
        // The element count is checked along with the memory, because the solvers read count_
        // floats from the result whatever its shape is.
        ggml_tensor* d = denoise_(x, sigma, step);
        if (!is_host_f32(d) || ggml_nelements(d) != count_) {
            LOG_ERROR("sampling: the denoise step failed at sigma %f", sigma);
            return nullptr;
        }
        return static_cast<const float*>(d->data);
    }

    // Overwrites noise_t_ with new values. The tensor is null until a solver makes it with
    // scratch(&noise_t_), so that has to come before any draw.
    bool draw() {
        return fill_tensor_randn(noise_t_, rng_);
    }

    float* xd() { return static_cast<float*>(x_->data); }

    // d = (x - D) / s: the derivative at noise level s of x, whose denoised estimate is D.
    void derivative(float* d, const float* x, const float* D, float s) const {
        // s must not be zero, which holds for all sigmas but the last after the checks in
        // sample_k_diffusion. With x = 6, D = 2 and s = 4 the derivative is 1; a step to sigma 2
        // then adds -2 * 1 and gives 4, that is D plus 2 units of noise.
        for (int64_t i = 0; i < count_; i++) {
            d[i] = (x[i] - D[i]) / s;
        }
    }

    // out = a * v + x element by element (out may be x).
    void step(float* out, const float* x, float a, const float* v) const {
        for (int64_t i = 0; i < count_; i++) {
            out[i] = a * v[i] + x[i];
        }
    }

    // x = scale * fresh noise + x.
    bool add_noise(float* x, float scale) {
        if (!draw()) {
            return false;
        }
        step(x, x, scale, static_cast<const float*>(noise_t_->data));
        return true;
    }

    // The steps from the first sigma down: the denoise step on x at each sigma s, then
    // update(k, s, s_next, D) with its result D, which may fail. With `report` false the denoise
    // step gets the step number negated (no progress report from that call).
    template <typename Update>
    bool walk(Update&& update, bool report = true) {
        // k counts from 1, so step k goes from sigmas_[k - 1] to sigmas_[k], and k - 2 is the
        // sigma before the current one.
        for (int k = 1; k <= n_; k++) {
            const float s = sigmas_[k - 1], s_next = sigmas_[k];
            // D belongs to the denoise step, and the next eval may overwrite it. An update that
            // evaluates a second time must finish with D before doing so, and one that needs D in
            // a later step must copy it.
            const float* D = eval(x_, s, report ? k : -k);
            if (D == nullptr || !update(k, s, s_next, D)) {
                return false;
            }
        }
        return true;
    }

    // Splits s_next into a part reached by the deterministic step and a part restored with fresh
    // noise, so that sigma_down^2 + sigma_up^2 = s_next^2. From s = 2 to s_next = 1 the root is
    // sqrt(3 * 1 / 4) = 0.866, which leaves sigma_down = sqrt(1 - 0.75) = 0.5.
    static void ancestral_split(float s, float s_next, float* sigma_up, float* sigma_down) {
        const float root = std::sqrt((s * s - s_next * s_next) * (s_next * s_next) / (s * s));
        // A rising sigma makes the radicand negative and the root NaN. Then all of s_next becomes
        // fresh noise and sigma_down is 0. The minimum keeps the radicand of sigma_down from going
        // negative.
        float up         = std::isnan(root) ? s_next : std::min(s_next, root);
        *sigma_up        = up;
        *sigma_down      = std::sqrt(s_next * s_next - up * up);
    }

    // Flow models lie on x = (1 - sigma) x0 + sigma noise. The deterministic part of an
    // ancestral step ends at sigma_down = s_next^2 / s; scaling by x_scale = (1 - s_next) /
    // (1 - sigma_down) and adding noise of deviation sigma_up puts the latent back on the
    // path at s_next. Where no such point exists (s_next >= 1) the step is deterministic.
    static void flow_ancestral_split(float s, float s_next, float* sigma_up, float* sigma_down, float* x_scale) {
        // For s = 0.8 and s_next = 0.4: down = 0.16 / 0.8 = 0.2, scale = 0.6 / 0.8 = 0.75, kept =
        // 0.15, and sigma_up = sqrt(0.16 - 0.0225) = 0.371.
        const float down = s_next * s_next / s;
        // This also keeps the divisor 1 - down above zero. The negated comparisons send a NaN to
        // the deterministic branch as well.
        if (!(down < 1.0f) || !(s_next < 1.0f)) {
            *sigma_down = s_next;
            *x_scale    = 1.0f;
            *sigma_up   = 0.0f;
            return;
        }
        const float scale = (1.0f - s_next) / (1.0f - down);
        const float kept  = down * scale;
        // Independent noises add by variance: scaling leaves a deviation of `kept`, so the fresh
        // noise has to supply the remainder up to s_next^2.
        const float rest  = s_next * s_next - kept * kept;
        *sigma_down       = down;
        *x_scale          = scale;
        *sigma_up         = rest > 0.0f ? std::sqrt(rest) : 0.0f;
    }

    // The split of the method's noise model: eps/v models keep the variance-exploding one.
    void split(float s, float s_next, float* sigma_up, float* sigma_down, float* x_scale) const {
        if (flow_) {
            flow_ancestral_split(s, s_next, sigma_up, sigma_down, x_scale);
        } else {
            // These models need no rescaling of the latent, and renoise does not read x_scale for
            // them.
            ancestral_split(s, s_next, sigma_up, sigma_down);
            *x_scale = 1.0f;
        }
    }

    // The noise of an ancestral step: x = sigma_up * fresh noise + x, for flow models after
    // scaling x by x_scale.
    bool renoise(float* x, float x_scale, float sigma_up) {
        if (!flow_) {
            return add_noise(x, sigma_up);
        }
        if (!draw()) {
            return false;
        }
        // Scaling and noise go in one pass, so x_scale applies to the old latent alone and not to
        // the new noise.
        const float* z = static_cast<const float*>(noise_t_->data);
        for (int64_t i = 0; i < count_; i++) {
            x[i] = sigma_up * z[i] + x_scale * x[i];
        }
        return true;
    }

    // Both helpers work in double and round once to float. A zero gives minus infinity here, so
    // callers either avoid it or count on exp turning it back into 0.
    static float ln(float v) { return static_cast<float>(std::log(static_cast<double>(v))); }
    static float ex(float v) { return static_cast<float>(std::exp(static_cast<double>(v))); }

    bool euler_a();
    bool euler();
    bool heun();
    bool dpm2();
    bool dpmpp2s_a();
    bool dpmpp2m(bool modified);
    bool ipndm(bool variable_step);
    bool lcm();

    denoise_cb_t denoise_;
    ggml_context* ctx_;
    ggml_tensor* x_;
    // Refers to the caller's list; multistep solvers also look back in it for the previous step
    // size.
    const std::vector<float>& sigmas_;
    std::shared_ptr<RNG> rng_;
    const int64_t count_;
    const int n_;
    const bool flow_;
    // Null until a solver that adds noise makes it; draw() then refills the same tensor each time.
    ggml_tensor* noise_t_ = nullptr;
};

// A list with one sigma has no step to take, so the latent stays as it is and the denoiser is not
// called. A false result means a missing buffer, a failed evaluation, a failed draw or an unknown
// method.
bool Sampler::run(sample_method_t method) {
    if (n_ == 0) {
        return true;
    }
    switch (method) {
        case SAMPLE_EULER_A:
            return euler_a();
        case SAMPLE_EULER:
            return euler();
        case SAMPLE_HEUN:
            return heun();
        case SAMPLE_DPM2:
            return dpm2();
        case SAMPLE_DPMPP2S_A:
            return dpmpp2s_a();
        case SAMPLE_DPMPP2M:
            return dpmpp2m(false);
        case SAMPLE_DPMPP2M_V2:
            return dpmpp2m(true);
        case SAMPLE_IPNDM:
            return ipndm(false);
        case SAMPLE_IPNDM_V:
            return ipndm(true);
        case SAMPLE_LCM:
            return lcm();
        default:
            return false;
    }
}

// Takes an Euler step down to sigma_down, which lies below s_next when sigma falls, then adds
// noise to come back up to s_next. In the variance-exploding form, a step from 2 to 1 goes down to
// 0.5 and adds noise of deviation 0.866.
bool Sampler::euler_a() {
    float* noise = scratch(&noise_t_);
    float* d     = scratch();
    if (noise == nullptr || d == nullptr) {
        return false;
    }
    float* x = xd();
    return walk([&](int, float s, float s_next, const float* D) {
        float sigma_up, sigma_down, x_scale;
        split(s, s_next, &sigma_up, &sigma_down, &x_scale);
        derivative(d, x, D, s);
        step(x, x, sigma_down - s, d);
        // A step to sigma 0 ends without noise and without a draw, so it leaves the random stream
        // where it was.
        return s_next <= 0 || renoise(x, x_scale, sigma_up);
    });
}

// One evaluation per step along the straight line given by the derivative. When s_next is 0 the
// step is -s * (x - D) / s, so x lands on D up to rounding.
bool Sampler::euler() {
    float* d = scratch();
    if (d == nullptr) {
        return false;
    }
    float* x = xd();
    return walk([&](int, float s, float s_next, const float* D) {
        derivative(d, x, D, s);
        step(x, x, s_next - s, d);
        return true;
    });
}

// Predicts x2 at s_next with an Euler step, evaluates again there and repeats the step from the
// old x with the mean of both slopes. With slopes 1 and 3 and dt = -2, x moves by -4 where plain
// Euler would move it by -2.
bool Sampler::heun() {
    ggml_tensor* x2_t = nullptr;
    float* d          = scratch();
    float* x2         = scratch(&x2_t);
    if (d == nullptr || x2 == nullptr) {
        return false;
    }
    float* x = xd();
    // The first evaluation of a step reports no progress; the corrector's does.
    return walk(
        [&](int k, float s, float s_next, const float* D) {
            derivative(d, x, D, s);
            const float dt = s_next - s;
            // The corrector divides by s_next, so a step to sigma 0 stays a plain Euler step with
            // a single evaluation.
            if (s_next == 0) {
                step(x, x, dt, d);
                return true;
            }
            step(x2, x, dt, d);
            // From here on D may have been overwritten by this call. The first slope is already in
            // d, and x still holds the start of the step.
            const float* D2 = eval(x2_t, s_next, k);
            if (D2 == nullptr) {
                return false;
            }
            for (int64_t i = 0; i < count_; i++) {
                d[i] = ((x2[i] - D2[i]) / s_next + d[i]) * 0.5f;
                x[i] = d[i] * dt + x[i];
            }
            return true;
        },
        false);
}

// Midpoint method: a trial step to s_mid supplies the slope, and the full step is then taken from
// the old x with that slope.
bool Sampler::dpm2() {
    ggml_tensor* x2_t = nullptr;
    float* d          = scratch();
    float* x2         = scratch(&x2_t);
    if (d == nullptr || x2 == nullptr) {
        return false;
    }
    float* x = xd();
    return walk([&](int k, float s, float s_next, const float* D) {
        derivative(d, x, D, s);
        // The logarithm of a zero s_next would put the midpoint at 0, and the slope there would
        // divide by zero.
        if (s_next == 0) {
            step(x, x, s_next - s, d);
            return true;
        }
        // The midpoint in log sigma is the geometric mean. From s = 4 to s_next = 1 it is 2, so
        // dt_1 = -2 and dt_2 = -3.
        const float s_mid = static_cast<float>(
            std::exp((std::log(static_cast<double>(s)) + std::log(static_cast<double>(s_next))) * 0.5));
        const float dt_1 = s_mid - s;
        const float dt_2 = s_next - s;
        step(x2, x, dt_1, d);
        const float* D2 = eval(x2_t, s_mid, k);
        if (D2 == nullptr) {
            return false;
        }
        // x2 serves for the slope only; dt_2 spans the whole step because x was not moved by the
        // trial step.
        for (int64_t i = 0; i < count_; i++) {
            x[i] = ((x2[i] - D2[i]) / s_mid) * dt_2 + x[i];
        }
        return true;
    });
}

// An exponential integrator in log sigma with two evaluations per step, followed by the ancestral
// noise. It works towards sigma_down rather than s_next, because renoise supplies the rest.
bool Sampler::dpmpp2s_a() {
    ggml_tensor* x2_t = nullptr;
    float* noise      = scratch(&noise_t_);
    float* d          = scratch();
    float* x2         = scratch(&x2_t);
    if (noise == nullptr || d == nullptr || x2 == nullptr) {
        return false;
    }
    float* x = xd();
    return walk([&](int k, float s, float s_next, const float* D) {
        float sigma_up, sigma_down, x_scale;
        split(s, s_next, &sigma_up, &sigma_down, &x_scale);
        // A target of 0 has no finite logarithm, so this case falls back to an Euler step. It
        // occurs at a final sigma of 0 and when ancestral_split turns all of s_next into noise.
        if (sigma_down == 0) {
            derivative(d, x, D, s);
            step(x, x, sigma_down - s, d);
        } else {
            const float a  = ln(s);
            const float b  = ln(sigma_down);
            const float h  = a - b;
            const float ea = ex(a);
            // First half step, to the midpoint in log sigma.
            const float q1 = ex(a - h * 0.5f) / ea;
            // q1 is the ratio of the midpoint sigma to s, and e1 is that ratio minus 1, so x2 is a
            // blend of x and D. For s = 4 and sigma_down = 1 the midpoint is 2, q1 = 0.5 and e1 =
            // -0.5, hence x2 = 0.5 x + 0.5 D.
            const float e1 = ex(-h * 0.5f) - 1.0f;
            for (int64_t i = 0; i < count_; i++) {
                const float t1 = q1 * x[i];
                const float t2 = e1 * D[i];
                x2[i]          = static_cast<float>(static_cast<double>(t1) - static_cast<double>(t2));
            }
            const float* D2 = eval(x2_t, s_next, k);
            if (D2 == nullptr) {
                return false;
            }
            // The full step starts again from the untouched x and uses D2 in place of D. In the
            // same example q2 = 0.25 and e2 = -0.75, hence x = 0.25 x + 0.75 D2.
            const float q2 = ex(b) / ea;
            const float e2 = ex(-h) - 1.0f;
            for (int64_t i = 0; i < count_; i++) {
                const float t1 = q2 * x[i];
                const float t2 = e2 * D2[i];
                x[i]           = static_cast<float>(static_cast<double>(t1) - static_cast<double>(t2));
            }
        }
        return s_next <= 0 || renoise(x, x_scale, sigma_up);
    });
}

// Gets second order from one evaluation per step by extrapolating from the previous denoised
// estimate, kept in prev. No noise is added, so this solver needs no generator.
bool Sampler::dpmpp2m(bool modified) {
    float* prev = scratch();
    if (prev == nullptr) {
        return false;
    }
    float* x = xd();
    return walk([&](int k, float s, float s_next, const float* D) {
        const float a   = ln(s);
        const float b   = ln(s_next);
        const float h   = a - b;
        const float rho = s_next / s;
        // The first step has no earlier estimate. At s_next = 0, h is infinite, which would make r
        // zero and c infinite; here it just gives rho = 0 and e = -1, so x becomes D.
        if (k == 1 || s_next == 0) {
            const float e = static_cast<float>(std::exp(static_cast<double>(-h)) - 1.0);
            for (int64_t i = 0; i < count_; i++) {
                x[i] = rho * x[i] - e * D[i];
            }
        } else {
            // The size of the previous step in log sigma, ln(sigmas_[k - 2]) - ln(s); k is at
            // least 2 in this branch.
            const float h_last = ln(sigmas_[k - 2]) - a;
            float r, e;
            if (modified) {
                // This form orders the two step sizes, so with falling sigmas r is at least 1 and
                // c at most 0.5, which bounds the extrapolation. The exponent uses the mean of
                // both step sizes instead of the current one.
                const float h_max = std::max(h, h_last);
                const float h_min = std::min(h, h_last);
                r                 = h_max / h_min;
                e = static_cast<float>(std::exp(static_cast<double>(-(h_max + h_min) * 0.5f)) - 1.0);
            } else {
                r = h_last / h;
                e = static_cast<float>(std::exp(static_cast<double>(-h)) - 1.0);
            }
            // With equal steps r = 1 and c = 0.5, so the estimate used is 1.5 D - 0.5 prev. If
            // s_next is half of s, rho = 0.5 and e = -0.5, so x becomes half the old x plus half
            // that estimate.
            const float c = 1.0f / (r + r);
            for (int64_t i = 0; i < count_; i++) {
                x[i] = rho * x[i] - ((1.0f + c) * D[i] - c * prev[i]) * e;
            }
        }
        // A copy is needed because the denoise step may reuse its result tensor. It comes last,
        // since the update above still reads the older estimate.
        std::memcpy(prev, D, static_cast<size_t>(count_) * sizeof(float));
        return true;
    });
}

// A linear multistep solver: the current derivative is combined with up to three earlier ones, so
// the order grows from 1 to 4 over the first four steps at one evaluation each.
bool Sampler::ipndm(bool variable_step) {
    // The derivative of every step; at most the three latest are kept, so four
    // buffers in rotation serve any step count.
    float* ring[4];
    for (float*& r : ring) {
        r = scratch();
        if (r == nullptr) {
            return false;
        }
    }
    std::deque<const float*> history;  // oldest first
    float* x = xd();
    return walk([&](int k, float s, float s_next, const float* D) {
        // Step 5 writes ring[0] again. That buffer held the derivative of step 1, which left the
        // history at the end of step 4, so no pointer still in use is overwritten.
        float* d = ring[(k - 1) % 4];
        derivative(d, x, D, s);
        const float h     = s_next - s;
        // Before step k the history holds min(k - 1, 3) entries, exactly as many as the order
        // chosen here reads.
        const int order   = std::min(k, 4);
        const float* h1   = order >= 2 ? history[history.size() - 1] : nullptr;
        const float* h2   = order >= 3 ? history[history.size() - 2] : nullptr;
        const float* h3   = order >= 4 ? history[history.size() - 3] : nullptr;
        switch (order) {
            case 1:
                step(x, x, h, d);
                break;
            case 2:
                if (variable_step) {
                    // r is the ratio of this step to the previous one. With r = 1 the weights
                    // become 3 and -1, the same as in the fixed form; with r = 0.5 they are 2.5
                    // and -0.5.
                    const float r = h / (s - sigmas_[k - 2]);
                    for (int64_t i = 0; i < count_; i++) {
                        x[i] = ((2.0f + r) * d[i] - r * h1[i]) * h * 0.5f + x[i];
                    }
                } else {
                    for (int64_t i = 0; i < count_; i++) {
                        x[i] = (3.0f * d[i] - h1[i]) * h * 0.5f + x[i];
                    }
                }
                break;
            case 3:
                for (int64_t i = 0; i < count_; i++) {
                    // The weights add up to 12, the divisor, so a constant derivative gives a
                    // plain Euler step. The two forms below differ only in the order of the
                    // operations, and so in rounding.
                    const float sum = 23.0f * d[i] - 16.0f * h1[i] + 5.0f * h2[i];
                    x[i]            = variable_step ? sum / 12.0f * h + x[i] : sum * h / 12.0f + x[i];
                }
                break;
            default:
                for (int64_t i = 0; i < count_; i++) {
                    // Here the weights add up to 24, again equal to the divisor.
                    const float sum = 55.0f * d[i] - 59.0f * h1[i] + 37.0f * h2[i] - 9.0f * h3[i];
                    x[i]            = variable_step ? sum / 24.0f * h + x[i] : sum * h / 24.0f + x[i];
                }
                break;
        }
        // Dropping the oldest entry first keeps the history at three, which frees its buffer for
        // the next step.
        if (history.size() == 3) {
            history.pop_front();
        }
        history.push_back(d);
        return true;
    });
}

// Jumps to the denoised estimate at every step and noises it again to the next level, so the old x
// matters only as the input of the evaluation. Eps/v models get D + s_next * noise.
bool Sampler::lcm() {
    float* noise = scratch(&noise_t_);
    if (noise == nullptr) {
        return false;
    }
    float* x = xd();
    return walk([&](int, float, float s_next, const float* D) {
        std::memcpy(x, D, static_cast<size_t>(count_) * sizeof(float));
        // The last estimate is returned without noise when the list ends at 0.
        if (s_next <= 0) {
            return true;
        }
        // Flow models: (1 - s_next) * D + s_next * noise, the path point at s_next.
        return renoise(x, 1.0f - s_next, s_next);
    });
}

}  // namespace

const char* sample_method_name(int method) {
    if (method < 0 || method >= SAMPLE_METHOD_COUNT) {
        return nullptr;
    }
    return kSampleMethodNames[method];
}

// All checks come before the Sampler is built, so a refused call leaves x and the generator
// untouched. A failure during the run can leave x partly stepped.
ggml_tensor* sample_k_diffusion(int method,
                                denoise_cb_t denoise,
                                ggml_context* work_ctx,
                                ggml_tensor* x,
                                const std::vector<float>& sigmas,
                                std::shared_ptr<RNG> rng,
                                bool flow) {
    // The cast to unsigned covers negative values in the same comparison, since they become very
    // large.
    if (static_cast<unsigned>(method) >= static_cast<unsigned>(SAMPLE_METHOD_COUNT)) {
        LOG_ERROR("Attempting to sample with nonexisting sample method %i", method);
        return nullptr;
    }
    if (!denoise) {
        LOG_ERROR("sampling: no denoise step");
        return nullptr;
    }
    // A context that does not allocate would give scratch tensors without data, and the solvers
    // write to them directly.
    if (work_ctx == nullptr || ggml_get_no_alloc(work_ctx) || ggml_get_mem_buffer(work_ctx) == nullptr) {
        LOG_ERROR("sampling: needs an allocating work context");
        return nullptr;
    }
    if (!is_host_f32(x)) {
        LOG_ERROR("sampling: the latent must be a contiguous F32 tensor in host memory");
        return nullptr;
    }
    if (sigmas.empty()) {
        LOG_ERROR("sampling: empty sigma list");
        return nullptr;
    }
    // The subtraction cannot wrap because the empty list was refused above.
    if (sigmas.size() - 1 > static_cast<size_t>(DN_MAX_SAMPLE_STEPS)) {
        LOG_ERROR("sampling: %zu steps requested, at most %d are supported", sigmas.size() - 1, DN_MAX_SAMPLE_STEPS);
        return nullptr;
    }
    // Every sigma but the last divides the latent; all must be finite.
    for (size_t i = 0; i < sigmas.size(); i++) {
        const bool last = i + 1 == sigmas.size();
        // Zero is allowed in the last place only: {2, 1, 0} passes, while {2, 0, 0} fails at
        // position 1. The order of the values is not checked.
        if (!std::isfinite(sigmas[i]) || sigmas[i] < 0.0f || (!last && sigmas[i] == 0.0f)) {
            LOG_ERROR("sampling: invalid sigma %f at position %zu of %zu", sigmas[i], i, sigmas.size());
            return nullptr;
        }
    }
    const sample_method_t m = static_cast<sample_method_t>(method);
    const bool draws        = m == SAMPLE_EULER_A || m == SAMPLE_DPMPP2S_A || m == SAMPLE_LCM;
    // A single sigma means no steps and so no draws, which is why a null generator is accepted
    // then.
    if (draws && sigmas.size() > 1 && rng == nullptr) {
        LOG_ERROR("sampling: %s needs a random generator", sample_method_name(method));
        return nullptr;
    }
    Sampler sampler(std::move(denoise), work_ctx, x, sigmas, std::move(rng), flow);
    if (!sampler.run(m)) {
        return nullptr;
    }
    return x;
}

// Works on a copy, so the sampler does not step init_latent itself. The checks repeated here run
// before noise_scaling, because that call already changes the noise tensor.
ggml_tensor* sample_latent(Denoiser& denoiser,
                           int method,
                           denoise_cb_t denoise,
                           ggml_context* work_ctx,
                           ggml_tensor* init_latent,
                           ggml_tensor* noise,
                           const std::vector<float>& sigmas,
                           std::shared_ptr<RNG> rng) {
    // Refuse what the sampler would refuse before anything is changed.
    if (static_cast<unsigned>(method) >= static_cast<unsigned>(SAMPLE_METHOD_COUNT)) {
        LOG_ERROR("Attempting to sample with nonexisting sample method %i", method);
        return nullptr;
    }
    if (sigmas.empty()) {
        LOG_ERROR("sampling: empty sigma list");
        return nullptr;
    }
    if (work_ctx == nullptr || ggml_get_no_alloc(work_ctx) || !is_host_f32(init_latent)) {
        LOG_ERROR("sampling: needs an allocating work context and a host F32 starting latent");
        return nullptr;
    }
    // Covers the working copy alone; the solver's buffers come from the same context and are
    // checked one by one in Sampler::scratch.
    const size_t need = ggml_tensor_overhead() + ggml_nbytes(init_latent) + GGML_MEM_ALIGN;
    if (ggml_get_mem_size(work_ctx) - ggml_used_mem(work_ctx) < need) {
        LOG_ERROR("sampling: the work context has no room for the working latent");
        return nullptr;
    }
    ggml_tensor* x = ggml_dup_tensor(work_ctx, init_latent);
    if (!copy_tensor(x, init_latent)) {
        return nullptr;
    }
    // The returned tensor is used from here on, and null ends the run. Reading sigmas[0] relies on
    // the check for an empty list above.
    x = denoiser.noise_scaling(sigmas[0], noise, x);
    if (x == nullptr) {
        return nullptr;
    }
    // The denoiser decides the noise model, so the ancestral steps match the way the latent was
    // noised at the start.
    x = sample_k_diffusion(method, std::move(denoise), work_ctx, x, sigmas, std::move(rng), denoiser.is_flow());
    if (x == nullptr) {
        return nullptr;
    }
    return denoiser.inverse_noise_scaling(sigmas.back(), x);
}
