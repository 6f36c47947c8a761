#include "sampling/denoiser.h"

#include "graph/graph_helpers.h"
#include "sampling/gits_tables.h"
#include "util/log.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>

// Takes a 64-bit count so that a negative request can be reported as it was given. The accepted
// range is 1 to DN_MAX_SAMPLE_STEPS, both included.
bool check_sample_steps(int64_t steps) {
    if (steps < 1) {
        LOG_ERROR("invalid sample step count %lld: at least 1 step is needed", static_cast<long long>(steps));
        return false;
    }
    if (steps > DN_MAX_SAMPLE_STEPS) {
        LOG_ERROR("invalid sample step count %lld: at most %d steps are supported", static_cast<long long>(steps),
                  DN_MAX_SAMPLE_STEPS);
        return false;
    }
    return true;
}

namespace {

// Schedules refuse counts they could not allocate for.
bool schedule_count_ok(uint32_t n, const char* schedule) {
    // n is unsigned, so a negative count converted on the way here shows up as a huge one and is
    // refused too.
    if (n > static_cast<uint32_t>(DN_MAX_SAMPLE_STEPS)) {
        LOG_ERROR("%s schedule: %u steps requested, at most %d are supported", schedule, n, DN_MAX_SAMPLE_STEPS);
        return false;
    }
    return true;
}

bool check_scaling_tensors(const ggml_tensor* noise, const ggml_tensor* latent) {
    if (!is_host_f32(noise) || !is_host_f32(latent)) {
        LOG_ERROR("noise scaling needs contiguous F32 tensors in host memory");
        return false;
    }
    // One count drives the loops over both tensors, so a mismatch would run past the end of the
    // shorter one.
    if (ggml_nelements(noise) != ggml_nelements(latent)) {
        LOG_ERROR("noise scaling: noise has %lld elements, latent %lld", static_cast<long long>(ggml_nelements(noise)),
                  static_cast<long long>(ggml_nelements(latent)));
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Table helpers

std::vector<float> linear_space(float start, float end, size_t count) {
    std::vector<float> out;
    if (count == 0) {
        return out;
    }
    out.reserve(count);
    out.push_back(start);
    if (count == 1) {
        return out;
    }
    // The step divides by count - 1 because both ends are included: 5 points from 0 to 1 are 0.25
    // apart. The early return for a single point keeps this from dividing by zero.
    const float step = (end - start) / static_cast<float>(count - 1);
    for (size_t i = 1; i < count; i++) {
        // Each value builds on the one before, so rounding adds up and the last value can miss end
        // by a hair. linear_interp clamps its outer points to allow for that.
        out.push_back(out.back() + step);
    }
    return out;
}

// Walks the table and the new points together in one forward pass, so both x and new_x must
// ascend. The result has as many entries as new_x in every case; it stays all zeros on a length
// mismatch or an empty table. The vectors are taken by value because the outer points of new_x may
// be changed.
std::vector<double> linear_interp(std::vector<float> new_x, std::vector<float> x, std::vector<float> y) {
    std::vector<double> out(new_x.size(), 0.0);
    if (x.size() != y.size()) {
        LOG_ERROR("Linear Interpolation Failed: length mismatch");
        return out;
    }
    if (new_x.empty() || x.empty()) {
        return out;
    }
    if (x[0] > new_x[0]) {
        new_x[0] = x[0];
    }
    if (new_x.back() > x.back()) {
        new_x.back() = x.back();
    }
    size_t i = 0;
    size_t j = 0;
    while (j < new_x.size()) {
        if (i + 1 >= x.size()) {
            // Points beyond the last interval (or a list that is not ascending)
            // take the last value rather than reading past the table.
            for (; j < new_x.size(); j++) {
                out[j] = y.back();
            }
            break;
        }
        // Moves to the next interval while the point lies outside the current one; j stays, so the
        // same point is tried again. With x = {0, 0.5, 1}, y = {0, 10, 20} and the point 0.75, i
        // goes from 0 to 1, t becomes 0.5 and the result is 15.
        if (x[i] > new_x[j] || new_x[j] > x[i + 1]) {
            i++;
            continue;
        }
        const double t = static_cast<double>(new_x[j] - x[i]) / static_cast<double>(x[i + 1] - x[i]);
        out[j] = static_cast<double>(y[i]) * (1.0 - t) + static_cast<double>(y[i + 1]) * t;
        j++;
    }
    return out;
}

// Resamples a falling sigma list to count entries, evenly in the logarithm. The list is reversed
// on the way in, giving an ascending curve, and reversed back on the way out. {100, 10, 1}
// resampled to 5 entries gives about 100, 31.6, 10, 3.16, 1. Each input must be above 0, or its
// logarithm is not finite.
std::vector<float> log_linear_interpolation(std::vector<float> sigmas, size_t count) {
    const size_t m = sigmas.size();
    std::vector<float> xs = linear_space(0.0f, 1.0f, m);
    std::vector<float> ys(m);
    for (size_t k = 0; k < m; k++) {
        ys[k] = std::log(sigmas[m - 1 - k]);
    }
    std::vector<float> new_xs  = linear_space(0.0f, 1.0f, count);
    std::vector<double> new_ys = linear_interp(new_xs, xs, ys);
    std::vector<float> out(count);
    for (size_t k = 0; k < count; k++) {
        out[k] = static_cast<float>(std::exp(new_ys[count - 1 - k]));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Schedules

std::vector<float> DiscreteSchedule::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    std::vector<float> out;
    if (n == 0 || !schedule_count_ok(n, name())) {
        return out;
    }
    out.reserve(n + 1);
    // Handled apart because the step below divides by n - 1.
    if (n == 1) {
        out.push_back(t_to_sigma(999.0f));
        out.push_back(0.0f);
        return out;
    }
    // Spreads the timesteps evenly from 999 down to 0: n = 4 gives 999, 666, 333 and 0. Each is
    // turned into a sigma, and the closing 0 is added after them.
    const float step = 999.0f / static_cast<float>(n - 1);
    for (uint32_t i = 0; i < n; i++) {
        const float t = 999.0f - static_cast<float>(i) * step;
        out.push_back(t_to_sigma(t));
    }
    out.push_back(0.0f);
    return out;
}

// Spaces the levels evenly in the seventh root of sigma and raises them back, which puts more of
// the steps at low noise. From 128 to 1 in 3 steps the roots are 2, 1.5 and 1, giving 128, about
// 17.1 and 1, then the final 0.
std::vector<float> KarrasSchedule::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (!schedule_count_ok(n, name())) {
        return {};
    }
    const float rho = 7.0f;
    std::vector<float> out(n + 1, 0.0f);
    const double inv_rho = static_cast<double>(1.0f / rho);
    const float a        = static_cast<float>(std::pow(static_cast<double>(sigma_min), inv_rho));
    const float b        = static_cast<float>(std::pow(static_cast<double>(sigma_max), inv_rho));
    for (uint32_t i = 0; i < n; i++) {
        // A single step starts at sigma_max instead of dividing 0 by 0.
        const float ramp = n == 1 ? 0.0f : static_cast<float>(i) / (static_cast<float>(n) - 1.0f);
        const float base = b + ramp * (a - b);
        out[i]           = static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(rho)));
    }
    return out;
}

// Spaces the levels evenly in log sigma, so neighbours differ by a constant factor: from 100 to 1
// in 3 steps gives 100, 10, 1 and then 0.
std::vector<float> ExponentialSchedule::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (!schedule_count_ok(n, name())) {
        return {};
    }
    std::vector<float> out;
    out.reserve(n + 1);
    const float lo = std::log(sigma_min);
    const float hi = std::log(sigma_max);
    // A single step starts at sigma_max instead of multiplying an infinite step by 0.
    const float step = n == 1 ? 0.0f : (hi - lo) / static_cast<float>(n - 1);
    for (uint32_t i = 0; i < n; i++) {
        out.push_back(std::exp(hi - static_cast<float>(i) * step));
    }
    out.push_back(0.0f);
    return out;
}

// Uses fixed levels per model version and ignores the sigma range and t_to_sigma it is passed.
// Each table has 11 entries, enough for 10 steps; other counts are interpolated from it.
std::vector<float> AYSSchedule::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    if (!schedule_count_ok(n, name())) {
        return {};
    }
    static const std::vector<float> sd1 = {14.614641f,  6.474576f,  3.8636746f,  2.6946151f,
                                           1.8841921f,  1.3943805f, 0.9642584f,  0.6523686f,
                                           0.39774564f, 0.15152326f, 0.029167159f};
    static const std::vector<float> sdxl = {14.614641f, 6.3184485f, 3.768179f,   2.181148f,
                                            1.3405244f, 0.8620721f, 0.5550693f,  0.37985408f,
                                            0.23323642f, 0.11141882f, 0.029167159f};
    static const std::vector<float> svd = {700.0f, 54.5f, 15.886f, 7.977f, 4.248f, 1.789f,
                                           0.981f, 0.403f, 0.173f,  0.034f, 0.002f};

    std::vector<float> out(n + 1, 0.0f);
    const std::vector<float>* table = nullptr;
    switch (version) {
        case 0:
            LOG_INFO("AYS using SD1.5 noise levels");
            table = &sd1;
            break;
        case 1:
            LOG_WARN("AYS not designed for SD2.X models");
            LOG_INFO("AYS using SD1.5 noise levels");
            table = &sd1;
            break;
        case 2:
            LOG_INFO("AYS using SDXL noise levels");
            table = &sdxl;
            break;
        case 3:
            LOG_INFO("AYS using SVD noise levels");
            table = &svd;
            break;
        default:
            LOG_ERROR("Version not compatable with AYS scheduler");
            // This list is all zeros. Denoiser::get_sigmas refuses it, since each sigma but the
            // last must be above 0.
            return out;
    }
    if (n + 1 == table->size()) {
        out = *table;
    } else {
        out = log_linear_interpolation(*table, n + 1);
    }
    // The tables end slightly above 0, so the last entry is overwritten to finish without noise.
    // For 10 steps with the SD1.5 table the list ends in 0.15152326, 0.
    out[n] = 0.0f;
    return out;
}

// The levels come from the table alone; sigma_max only serves to refuse a range that is not
// positive.
std::vector<float> GITSSchedule::get_sigmas(uint32_t n, float, float sigma_max, t_to_sigma_t) {
    if (sigma_max <= 0.0f || !schedule_count_ok(n, name())) {
        return {};
    }
    const std::vector<std::vector<float>>& table = gits_noise_table();
    std::vector<float> out;
    if (n < static_cast<uint32_t>(GITS_MIN_TABLE_STEPS)) {
        // No table row is that short: start at the table's highest level.
        out.assign(n + 1, 0.0f);
        out[0] = table[0][0];
    } else if (n <= static_cast<uint32_t>(GITS_MAX_TABLE_STEPS)) {
        // Rows are ordered by step count, the first one being for GITS_MIN_TABLE_STEPS, hence the
        // subtraction. Counts beyond the last row are stretched from that row.
        out = table[n - GITS_MIN_TABLE_STEPS];
    } else {
        out = log_linear_interpolation(table.back(), n + 1);
    }
    out[n] = 0.0f;
    return out;
}

// Null has two meanings: 0 asks for no particular schedule and is silent, while an unknown number
// is logged. A caller that must tell them apart has to test for 0 first, as set_denoiser_schedule
// does.
std::shared_ptr<SigmaSchedule> make_sigma_schedule(int schedule) {
    switch (schedule) {
        case 1:
            return std::make_shared<DiscreteSchedule>();
        case 2:
            return std::make_shared<KarrasSchedule>();
        case 3:
            return std::make_shared<ExponentialSchedule>();
        case 4:
            return std::make_shared<AYSSchedule>();
        case 5:
            return std::make_shared<GITSSchedule>();
        case 0:
            return nullptr;
        default:
            LOG_ERROR("unknown schedule %d", schedule);
            return nullptr;
    }
}

// Schedule 0 keeps whatever the denoiser already has. The new schedule is assigned last, so a
// refused one leaves the denoiser unchanged.
bool set_denoiser_schedule(Denoiser& denoiser, int schedule, int version) {
    if (schedule == 0) {
        return true;
    }
    std::shared_ptr<SigmaSchedule> s = make_sigma_schedule(schedule);
    if (!s) {
        return false;
    }
    if (s->uses_fixed_noise_levels() && denoiser.is_flow()) {
        LOG_ERROR("the %s schedule does not support flow-matching models (SD3, Flux)", s->name());
        return false;
    }
    // AYSSchedule picks its table by version, so this must be set before its sigmas are asked for.
    if (schedule == 4 || schedule == 5) {
        s->version = version;
    }
    denoiser.schedule = s;
    return true;
}

// ---------------------------------------------------------------------------
// Denoisers

float time_snr_shift(float alpha, float t) {
    if (alpha == 1.0f) {
        return t;
    }
    // Keeps 0 and 1 in place and, for alpha above 1, lifts what lies between: alpha 3 turns 0.5
    // into 1.5 / 2 = 0.75.
    return alpha * t / (1.0f + (alpha - 1.0f) * t);
}

// Computes e^mu / (e^mu + (1/t - 1)^sigma). With mu 0 and sigma 1 this gives t back; with mu 1 and
// sigma 1, t = 0.5 becomes about 0.731.
float flux_time_shift(float mu, float sigma, float t) {
    const float e = std::exp(mu);
    return static_cast<float>(static_cast<double>(e) /
                              (static_cast<double>(e) +
                               std::pow(1.0 / static_cast<double>(t) - 1.0, static_cast<double>(sigma))));
}

std::vector<float> Denoiser::get_sigmas(uint32_t n) {
    if (!schedule) {
        LOG_ERROR("denoiser has no sigma schedule");
        return {};
    }
    // A negative count reaches here as a huge unsigned one: report it as given.
    if (!check_sample_steps(static_cast<int32_t>(n) < 0 ? static_cast<int64_t>(static_cast<int32_t>(n))
                                                         : static_cast<int64_t>(n))) {
        return {};
    }
    // Repeats the test of set_denoiser_schedule because the schedule field can also be assigned
    // directly.
    if (schedule->uses_fixed_noise_levels() && is_flow()) {
        LOG_ERROR("the %s schedule does not support flow-matching models (SD3, Flux)", schedule->name());
        return {};
    }
    std::vector<float> sigmas =
        schedule->get_sigmas(n, sigma_min(), sigma_max(), [this](float t) { return t_to_sigma(t); });
    // The samplers divide by every sigma but the last: refuse a sequence that
    // would turn into a black image or NaNs.
    bool ok = sigmas.size() == static_cast<size_t>(n) + 1;
    for (size_t i = 0; ok && i < sigmas.size(); i++) {
        const float s = sigmas[i];
        // The last sigma may be 0, while the others must be above it. The size test before the
        // loop also catches the empty list a schedule returns when it refuses a count.
        ok            = std::isfinite(s) && (i + 1 == sigmas.size() ? s >= 0.0f : s > 0.0f);
    }
    if (!ok) {
        LOG_ERROR("the %s schedule gave no usable sigmas for %u steps", schedule->name(), n);
        return {};
    }
    return sigmas;
}

// Reads TIMESTEPS values, each of which must lie strictly between 0 and 1. A value of 0.5 gives
// sigma 1 and 0.2 gives sigma 2. The logarithms are kept because both conversions below
// interpolate in them.
void CompVisDenoiser::set_alphas_cumprod(const float* alphas_cumprod) {
    for (int i = 0; i < TIMESTEPS; i++) {
        sigmas[i]     = std::sqrt((1.0f - alphas_cumprod[i]) / alphas_cumprod[i]);
        log_sigmas[i] = std::log(sigmas[i]);
    }
}

// Counts the table entries at or below the given sigma, which finds the interval only if the table
// ascends. A sigma midway in log between entries 300 and 301 gives count 301, low 300, w 0.5 and
// so timestep 300.5.
float CompVisDenoiser::sigma_to_t(float sigma) {
    const float log_sigma = std::log(sigma);
    int count             = 0;
    for (int i = 0; i < TIMESTEPS; i++) {
        if (log_sigma - log_sigmas[i] >= 0) {
            count++;
        }
    }
    int low  = 0;
    int high = 1;
    if (count > 0) {
        // Stopping at TIMESTEPS - 2 keeps high inside the table when sigma is above the last
        // entry.
        low  = std::min(count - 1, TIMESTEPS - 2);
        high = low + 1;
    }
    float w = (log_sigmas[low] - log_sigma) / (log_sigmas[low] - log_sigmas[high]);
    // Sigmas outside the table land on its first or last timestep instead of being extrapolated.
    if (!(w < 1.0f)) {
        w = 1.0f;
    } else if (!(w > 0.0f)) {
        w = 0.0f;
    }
    return (1.0f - w) * static_cast<float>(low) + w * static_cast<float>(high);
}

float CompVisDenoiser::t_to_sigma(float t) {
    // Keep the table lookups inside the table; rounding can leave a computed
    // timestep a hair outside 0 ... 999.
    if (!(t >= 0.0f)) {
        t = 0.0f;
    } else if (t > static_cast<float>(TIMESTEPS - 1)) {
        t = static_cast<float>(TIMESTEPS - 1);
    }
    // For a whole timestep low and high are the same and w is 0, so the table entry comes back
    // unblended. This is the inverse of sigma_to_t within the table.
    const int low  = static_cast<int>(std::floor(t));
    const int high = static_cast<int>(std::ceil(t));
    const float w  = t - static_cast<float>(low);
    return std::exp((1.0f - w) * log_sigmas[low] + w * log_sigmas[high]);
}

// Returns c_skip, c_out and c_in, in that order. The network predicts the noise, so the clean
// latent is the input minus sigma times the output. c_in scales down the input, whose spread grows
// with sigma.
std::vector<float> CompVisDenoiser::get_scalings(float sigma) {
    const float c_skip = 1.0f;
    const float c_out  = -sigma;
    const float c_in   = 1.0f / std::sqrt(sigma * sigma + sigma_data * sigma_data);
    return {c_skip, c_out, c_in};
}

// Adds sigma times the noise to the latent. The result is in latent, but noise is overwritten with
// its scaled values, so it must not be used afterwards as unit noise.
ggml_tensor* CompVisDenoiser::noise_scaling(float sigma, ggml_tensor* noise, ggml_tensor* latent) {
    if (!check_scaling_tensors(noise, latent)) {
        return nullptr;
    }
    float* nd           = static_cast<float*>(noise->data);
    const int64_t count = ggml_nelements(latent);
    for (int64_t i = 0; i < count; i++) {
        nd[i] = nd[i] * sigma;
    }
    return add_tensor_inplace(latent, noise) ? latent : nullptr;
}

// Noising only added to the latent and never scaled it, so there is no factor to undo.
ggml_tensor* CompVisDenoiser::inverse_noise_scaling(float, ggml_tensor* latent) {
    if (latent == nullptr) {
        LOG_ERROR("inverse noise scaling without a latent");
    }
    return latent;
}

// For networks that predict v, the clean latent is a blend of input and output. With sigma and
// sigma_data both 1, c_skip is 0.5, c_out about -0.707 and c_in about 0.707.
std::vector<float> CompVisVDenoiser::get_scalings(float sigma) {
    const float sd2    = sigma_data * sigma_data;
    const float c_skip = sd2 / (sigma * sigma + sd2);
    const float c_out  = -sigma * sigma_data / std::sqrt(sigma * sigma + sd2);
    const float c_in   = 1.0f / std::sqrt(sigma * sigma + sd2);
    return {c_skip, c_out, c_in};
}

// The network predicts the direction from clean latent to noise, so subtracting sigma times the
// output gives the clean latent. The input is already a weighted mix and needs no scaling.
std::vector<float> FlowDenoiserBase::get_scalings(float sigma) {
    return {1.0f, -sigma, 1.0f};
}

// Mixes instead of adding: sigma 0.75 keeps a quarter of the latent and takes three quarters of
// the noise, and sigma 1 leaves pure noise. Both tensors are changed in place, and the result is
// in latent.
ggml_tensor* FlowDenoiserBase::noise_scaling(float sigma, ggml_tensor* noise, ggml_tensor* latent) {
    if (!check_scaling_tensors(noise, latent)) {
        return nullptr;
    }
    float* nd           = static_cast<float*>(noise->data);
    float* ld           = static_cast<float*>(latent->data);
    const int64_t count = ggml_nelements(latent);
    const float keep    = 1.0f - sigma;
    for (int64_t i = 0; i < count; i++) {
        nd[i] = nd[i] * sigma;
    }
    for (int64_t i = 0; i < count; i++) {
        ld[i] = ld[i] * keep;
    }
    return add_tensor_inplace(latent, noise) ? latent : nullptr;
}

ggml_tensor* FlowDenoiserBase::inverse_noise_scaling(float sigma, ggml_tensor* latent) {
    if (!is_host_f32(latent)) {
        LOG_ERROR("inverse noise scaling needs a contiguous F32 tensor in host memory");
        return nullptr;
    }
    // Undoes the 1 - sigma weight of noise_scaling: sigma 0.75 gives a factor of 4. At sigma 1 the
    // division yields infinity, which the next check refuses before the latent is touched.
    const float factor = 1.0f / (1.0f - sigma);
    if (!std::isfinite(factor)) {
        LOG_ERROR("inverse noise scaling: sigma %f leaves no signal to recover", sigma);
        return nullptr;
    }
    float* ld           = static_cast<float*>(latent->data);
    const int64_t count = ggml_nelements(latent);
    for (int64_t i = 0; i < count; i++) {
        ld[i] = ld[i] * factor;
    }
    return latent;
}

DiscreteFlowDenoiser::DiscreteFlowDenoiser() {
    for (int k = 0; k < TIMESTEPS; k++) {
        sigmas[k] = t_to_sigma(static_cast<float>(k + 1));
    }
}

float DiscreteFlowDenoiser::t_to_sigma(float t) {
    // Timesteps 0 to 999 map to 0.001 to 1 before the shift. With a shift of 3, timestep 499 gives
    // 0.5 and then 0.75.
    return time_snr_shift(shift, (t + 1.0f) / 1000.0f);
}

// The member is set in the initialiser list because t_to_sigma, called in the body, reads it.
FluxFlowDenoiser::FluxFlowDenoiser(float shift) : shift(shift) {
    for (int i = 1; i <= TIMESTEPS; i++) {
        sigmas[i - 1] = t_to_sigma(static_cast<float>((i / TIMESTEPS) * TIMESTEPS));
    }
}

float FluxFlowDenoiser::t_to_sigma(float t) {
    // The exponent is fixed at 1, so only shift bends the curve. Timestep 999 gives t = 1 and
    // sigma 1 whatever the shift.
    return flux_time_shift(shift, 1.0f, (t + 1.0f) / 1000.0f);
}
