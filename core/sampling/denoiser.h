// Denoisers relate noise levels (sigmas) to the timesteps a diffusion network
// was trained on, supply the scalings applied around the network, mix the
// initial noise into the starting latent and produce sigma sequences through
// the schedule they hold.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Training timesteps of every model family (t = 0 ... 999).
constexpr int TIMESTEPS = 1000;

// Largest sampling step count accepted; longer requests are refused before any
// sigma list is built.
constexpr int DN_MAX_SAMPLE_STEPS = 10000;

// True when 1 <= steps <= DN_MAX_SAMPLE_STEPS; otherwise logs an ERROR line.
bool check_sample_steps(int64_t steps);

using t_to_sigma_t = std::function<float(float)>;

// ---------------------------------------------------------------------------
// Sigma schedules

struct SigmaSchedule {
    // Model version (DNVersion numbering); read by the Align-Your-Steps schedule.
    int32_t version = 0;

    virtual ~SigmaSchedule() = default;
    virtual std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) = 0;
    // Tables tuned for the discrete (CompVis) noise levels; meaningless for flow models.
    virtual bool uses_fixed_noise_levels() const { return false; }
    virtual const char* name() const = 0;
};

struct DiscreteSchedule : SigmaSchedule {
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
    const char* name() const override { return "discrete"; }
};

struct KarrasSchedule : SigmaSchedule {
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
    const char* name() const override { return "karras"; }
};

struct ExponentialSchedule : SigmaSchedule {
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
    const char* name() const override { return "exponential"; }
};

struct AYSSchedule : SigmaSchedule {
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
    bool uses_fixed_noise_levels() const override { return true; }
    const char* name() const override { return "ays"; }
};

struct GITSSchedule : SigmaSchedule {
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
    bool uses_fixed_noise_levels() const override { return true; }
    const char* name() const override { return "gits"; }
};

// The schedule for a schedule_t value 1..5 (DISCRETE, KARRAS, EXPONENTIAL, AYS,
// GITS); null for SCHEDULE_DEFAULT and, with an ERROR line, for unknown values.
std::shared_ptr<SigmaSchedule> make_sigma_schedule(int schedule);

// Table helpers.
std::vector<float> linear_space(float start, float end, size_t count);
std::vector<double> linear_interp(std::vector<float> new_x, std::vector<float> x, std::vector<float> y);
std::vector<float> log_linear_interpolation(std::vector<float> sigmas, size_t count);

// ---------------------------------------------------------------------------
// Denoisers

float time_snr_shift(float alpha, float t);
float flux_time_shift(float mu, float sigma, float t);

struct Denoiser {
    std::shared_ptr<SigmaSchedule> schedule = std::make_shared<DiscreteSchedule>();

    virtual ~Denoiser() = default;
    virtual float sigma_min()                   = 0;
    virtual float sigma_max()                   = 0;
    virtual float sigma_to_t(float sigma)       = 0;
    virtual float t_to_sigma(float t)           = 0;
    // {c_skip, c_out, c_in}
    virtual std::vector<float> get_scalings(float sigma) = 0;
    // Mixes the (scaled) noise into the latent in place and returns the latent;
    // null, with an ERROR line, when the tensors are not matching host F32 tensors.
    virtual ggml_tensor* noise_scaling(float sigma, ggml_tensor* noise, ggml_tensor* latent) = 0;
    // Undoes the mixing at the end of sampling; null, with an ERROR line, on bad input.
    virtual ggml_tensor* inverse_noise_scaling(float sigma, ggml_tensor* latent) = 0;
    // Flow-matching models (SD3, Flux) work on sigmas in 0 ... 1.
    virtual bool is_flow() const { return false; }

    // The schedule's sequence for n steps: n + 1 descending values ending in 0.
    // Empty, with an ERROR line, when n is not within 1 ... DN_MAX_SAMPLE_STEPS,
    // when the schedule does not suit this denoiser or when it yields no usable
    // sequence.
    std::vector<float> get_sigmas(uint32_t n);
};

struct CompVisDenoiser : Denoiser {
    float sigmas[TIMESTEPS]     = {};
    float log_sigmas[TIMESTEPS] = {};
    float sigma_data            = 1.0f;

    // Fills sigmas and log_sigmas from the cumulative products of (1 - beta).
    void set_alphas_cumprod(const float* alphas_cumprod);

    float sigma_min() override { return sigmas[0]; }
    float sigma_max() override { return sigmas[TIMESTEPS - 1]; }
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    ggml_tensor* noise_scaling(float sigma, ggml_tensor* noise, ggml_tensor* latent) override;
    ggml_tensor* inverse_noise_scaling(float sigma, ggml_tensor* latent) override;
};

struct CompVisVDenoiser : CompVisDenoiser {
    std::vector<float> get_scalings(float sigma) override;
};

// Shared by the two flow-matching kinds.
struct FlowDenoiserBase : Denoiser {
    float sigmas[TIMESTEPS] = {};

    float sigma_min() override { return sigmas[0]; }
    float sigma_max() override { return sigmas[TIMESTEPS - 1]; }
    std::vector<float> get_scalings(float sigma) override;
    ggml_tensor* noise_scaling(float sigma, ggml_tensor* noise, ggml_tensor* latent) override;
    ggml_tensor* inverse_noise_scaling(float sigma, ggml_tensor* latent) override;
    bool is_flow() const override { return true; }
};

struct DiscreteFlowDenoiser : FlowDenoiserBase {
    float shift = 3.0f;

    DiscreteFlowDenoiser();
    float sigma_to_t(float sigma) override { return sigma * 1000.0f; }
    float t_to_sigma(float t) override;
};

struct FluxFlowDenoiser : FlowDenoiserBase {
    float shift = 1.15f;

    explicit FluxFlowDenoiser(float shift = 1.15f);
    // The network takes the sigma itself as its time input.
    float sigma_to_t(float sigma) override { return sigma; }
    float t_to_sigma(float t) override;
};

// Installs the schedule chosen for a context: SCHEDULE_DEFAULT keeps the
// denoiser's own, 1..5 install a new schedule of that kind (with `version` set
// for AYS and GITS). False, with an ERROR line, for an unknown value or for a
// table-based schedule (AYS, GITS) on a flow-matching denoiser.
bool set_denoiser_schedule(Denoiser& denoiser, int schedule, int version);
