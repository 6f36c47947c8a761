#include "sampling/guidance.h"

#include "graph/graph_helpers.h"
#include "util/log.h"

#include "ggml-backend.h"

namespace {

ggml_tensor* new_f32(ggml_context* ctx, int n_dims, const int64_t* ne) {
    size_t bytes = sizeof(float);
    for (int i = 0; i < n_dims; i++) {
        bytes *= static_cast<size_t>(ne[i]);
    }
    // Checked beforehand because ggml may abort when a context's pool runs out. The overhead
    // covers the tensor's header and GGML_MEM_ALIGN the padding; a 64 x 64 x 4 x 1 latent has
    // 65536 data bytes on top.
    const size_t need = ggml_tensor_overhead() + bytes + GGML_MEM_ALIGN;
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < need) {
        LOG_ERROR("denoise step: the work context has no room for a tensor of %zu bytes", bytes);
        return nullptr;
    }
    return ggml_new_tensor(ctx, GGML_TYPE_F32, n_dims, ne);
}

ggml_tensor* new_like(ggml_context* ctx, const ggml_tensor* like) {
    return new_f32(ctx, GGML_MAX_DIMS, like->ne);
}

void fill(ggml_tensor* t, float value) {
    float* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        d[i] = value;
    }
}

}  // namespace

// At scale 1 the mix U + (C - U) * 1 is just C, so a second network run would change nothing.
bool guidance_enabled(float cfg_scale, bool uncond_has_context) {
    return cfg_scale != 1.0f && uncond_has_context;
}

float frame_guidance_scale(float min_cfg, float cfg_scale, int64_t frame, int64_t frames) {
    // Also keeps the divisor below from being zero.
    if (frames <= 1) {
        return cfg_scale;
    }
    // With min_cfg 1, cfg_scale 3 and 5 frames, frame 2 has ramp 2 / 4 = 0.5 and so scale 2.
    const float ramp = static_cast<float>(frame) / static_cast<float>(frames - 1);
    return min_cfg + (cfg_scale - min_cfg) * ramp;
}

bool mix_guidance(ggml_tensor* denoised,
                  const ggml_tensor* x,
                  const ggml_tensor* cond_out,
                  const ggml_tensor* uncond_out,
                  float min_cfg,
                  float cfg_scale,
                  float c_skip,
                  float c_out) {
    // All checks come before the first write, so a refused call leaves denoised untouched.
    if (!is_host_f32(denoised) || !is_host_f32(x) || !is_host_f32(cond_out) ||
        (uncond_out != nullptr && !is_host_f32(uncond_out))) {
        LOG_ERROR("guidance: needs contiguous F32 tensors in host memory");
        return false;
    }
    const int64_t count = ggml_nelements(denoised);
    if (ggml_nelements(x) != count || ggml_nelements(cond_out) != count ||
        (uncond_out != nullptr && ggml_nelements(uncond_out) != count)) {
        LOG_ERROR("guidance: tensors of different sizes");
        return false;
    }
    float* out     = static_cast<float*>(denoised->data);
    const float* X = static_cast<const float*>(x->data);
    const float* C = static_cast<const float*>(cond_out->data);
    if (uncond_out == nullptr) {
        for (int64_t i = 0; i < count; i++) {
            out[i] = X[i] * c_skip + C[i] * c_out;
        }
        return true;
    }
    const float* U       = static_cast<const float*>(uncond_out->data);
    const int64_t frames = cond_out->ne[3];
    // One scale fits all elements here; a single frame uses cfg_scale whatever min_cfg is.
    if (min_cfg == cfg_scale || frames == 1) {
        for (int64_t i = 0; i < count; i++) {
            const float m = U[i] + (C[i] - U[i]) * cfg_scale;
            out[i]        = X[i] * c_skip + m * c_out;
        }
        return true;
    }
    // The fourth dimension is the outermost, so each frame is one consecutive block of the flat
    // array.
    const int64_t frame_size = count / frames;
    for (int64_t f = 0; f < frames; f++) {
        const float scale = frame_guidance_scale(min_cfg, cfg_scale, f, frames);
        for (int64_t i = f * frame_size; i < (f + 1) * frame_size; i++) {
            const float m = U[i] + (C[i] - U[i]) * scale;
            out[i]        = X[i] * c_skip + m * c_out;
        }
    }
    return true;
}

bool DenoiseStep::init(ggml_context* work_ctx, const ggml_tensor* latent, DenoiseStepParams params,
                       network_fn_t network) {
    if (work_ctx == nullptr || ggml_get_no_alloc(work_ctx) || latent == nullptr) {
        LOG_ERROR("denoise step: needs an allocating work context and a latent");
        return false;
    }
    if (!params.denoiser || !network) {
        LOG_ERROR("denoise step: needs a denoiser and a network");
        return false;
    }
    // ggml needs its timer set up before ggml_time_us is used on some platforms.
    ggml_time_init();
    params_  = std::move(params);
    network_ = std::move(network);
    guided_  = guidance_enabled(params_.cfg_scale, params_.has_uncond);

    // Each allocation runs only if the ones before it succeeded, so a non-null guidance at the end
    // proves the whole chain. A null uncond_out is accepted only when the step is unguided.
    scaled_input = new_like(work_ctx, latent);
    cond_out     = scaled_input ? new_like(work_ctx, latent) : nullptr;
    uncond_out   = cond_out && guided_ ? new_like(work_ctx, latent) : nullptr;
    denoised     = cond_out && (uncond_out || !guided_) ? new_like(work_ctx, latent) : nullptr;
    const int64_t frames = latent->ne[3];
    timesteps            = denoised ? new_f32(work_ctx, 1, &frames) : nullptr;
    guidance             = timesteps ? new_f32(work_ctx, 1, &frames) : nullptr;
    if (guidance == nullptr) {
        // operator() takes a null denoised as the sign that the step is not set up.
        denoised = nullptr;  // not usable
        return false;
    }
    return true;
}

ggml_tensor* DenoiseStep::operator()(ggml_tensor* x, float sigma, int step) {
    if (denoised == nullptr) {
        LOG_ERROR("denoise step used before it was set up");
        return nullptr;
    }
    // Only positive step numbers report progress; zero or negative ones still run the network, but
    // silently.
    if (step == 1) {
        pretty_progress(0, params_.steps, 0.0f);
    }
    const int64_t t0 = ggml_time_us();

    const std::vector<float> scaling = params_.denoiser->get_scalings(sigma);
    if (scaling.size() != 3) {
        LOG_ERROR("denoise step: the denoiser gave %zu scalings, expected 3", scaling.size());
        return nullptr;
    }
    const float c_skip = scaling[0];
    const float c_out  = scaling[1];
    const float c_in   = scaling[2];
    const float t      = params_.denoiser->sigma_to_t(sigma);

    // Works on a copy because mix_guidance later needs x without c_in applied. Element counts are
    // compared, not shapes.
    if (!is_host_f32(x) || ggml_nelements(x) != ggml_nelements(scaled_input) || !copy_tensor(scaled_input, x)) {
        LOG_ERROR("denoise step: the latent does not match the step's tensors");
        return nullptr;
    }
    float* in           = static_cast<float*>(scaled_input->data);
    const int64_t count = ggml_nelements(scaled_input);
    for (int64_t i = 0; i < count; i++) {
        in[i] = in[i] * c_in;
    }

    // The value depends on the denoiser: for sigma 0.5, DiscreteFlowDenoiser gives 500 and
    // FluxFlowDenoiser gives 0.5.
    fill(timesteps, t);
    fill(guidance, params_.guidance);
    NetworkInputs inputs;
    inputs.x         = scaled_input;
    inputs.timesteps = timesteps;
    inputs.guidance  = guidance;
    inputs.t         = t;
    inputs.step      = step;
    if (!network_(inputs, cond_out)) {
        LOG_ERROR("denoise step: the conditional network run failed");
        return nullptr;
    }
    // The second run gets the same input tensors without a refill, so the network callback must
    // leave them unchanged in the first.
    inputs.unconditional = true;
    if (guided_ && !network_(inputs, uncond_out)) {
        LOG_ERROR("denoise step: the unconditional network run failed");
        return nullptr;
    }
    if (!mix_guidance(denoised, x, cond_out, guided_ ? uncond_out : nullptr, params_.min_cfg, params_.cfg_scale,
                      c_skip, c_out)) {
        return nullptr;
    }

    const int64_t t1 = ggml_time_us();
    if (step > 0) {
        // The time spans scaling, network runs and mixing, converted from microseconds: 1500000
        // becomes 1.5 seconds.
        pretty_progress(step, params_.steps, static_cast<float>(t1 - t0) / 1000000.0f);
    }
    // The next call overwrites this tensor, so a sampler that needs an earlier result must keep
    // its own copy.
    return denoised;
}

denoise_cb_t DenoiseStep::callback() {
    // Captures the object's address, so the callback stays tied to this instance even if the step
    // is copied or moved.
    return [this](ggml_tensor* x, float sigma, int step) { return (*this)(x, sigma, step); };
}
