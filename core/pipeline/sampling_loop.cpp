// The sampling loop of a context: the denoise step over the context's
// diffusion network (conditional and, with guidance, unconditional runs) and
// the chosen sampler over the sigma list.
#include "pipeline/denoro_context.h"

#include "control/control_net.h"
#include "pipeline/model_family.h"

#include "sampling/guidance.h"
#include "sampling/samplers.h"
#include "util/log.h"

#include <memory>

ggml_tensor* DenoroGGML::sample(ggml_context* work_ctx,
                                ggml_tensor* init_latent,
                                ggml_tensor* noise,
                                DNCondition cond,
                                DNCondition uncond,
                                ggml_tensor* control_hint,
                                float control_strength,
                                float min_cfg,
                                float cfg_scale,
                                float guidance,
                                sample_method_t method,
                                const std::vector<float>& sigmas,
                                int start_merge_step,
                                DNCondition id_cond) {
    if ((unsigned)method >= (unsigned)SAMPLE_METHOD_COUNT) {
        LOG_ERROR("Attempting to sample with nonexisting sample method %i", (int)method);
        return NULL;
    }
    if (sigmas.empty()) {
        LOG_ERROR("sampling: empty sigma list");
        return NULL;
    }
    if (diffusion_model == NULL || denoiser == NULL) {
        LOG_ERROR("sampling: the context has no diffusion model");
        return NULL;
    }
    if (init_latent == NULL || noise == NULL || ggml_nelements(init_latent) != ggml_nelements(noise)) {
        LOG_ERROR("sampling: the starting latent and the noise must have the same shape");
        return NULL;
    }
    if (cond.cross_attention_context == NULL) {
        LOG_ERROR("sampling: the conditioning has no cross-attention context");
        return NULL;
    }
    if (control_hint != NULL && control_net == NULL) {
        LOG_ERROR("sampling: a control image was given, but the context has no ControlNet");
        return NULL;
    }
    // At strength 0 the residuals would add nothing: the UNet then runs exactly as without
    // control, and the ControlNet is not run at all.
    std::shared_ptr<ControlNet> controlnet = control_hint != NULL && control_strength != 0.0f ? control_net : NULL;
    // The kept controls and the guided hint belong to this run alone, whatever way it ends.
    struct ControlRunEnd {
        std::shared_ptr<ControlNet> net;
        ~ControlRunEnd() {
            if (net) {
                net->release_controls();
                net->free_compute_buffer();
            }
        }
    } control_run_end{controlnet};

    const int frame_count = dn_family(version).video ? (int)noise->ne[3] : -1;

    DenoiseStepParams params;
    params.denoiser   = denoiser;
    params.steps      = (int)sigmas.size() - 1;
    params.min_cfg    = min_cfg;
    params.cfg_scale  = cfg_scale;
    params.has_uncond = uncond.cross_attention_context != NULL;
    params.guidance   = guidance;

    std::shared_ptr<DiffusionModel> model = diffusion_model;
    const int threads                     = n_threads;
    network_fn_t network = [model, controlnet, control_hint, control_strength, threads, frame_count, cond, uncond,
                            id_cond, start_merge_step](const NetworkInputs& in, ggml_tensor* out) -> bool {
        DiffusionInputs net;
        net.x           = in.x;
        net.timesteps   = in.timesteps;
        net.guidance    = in.guidance;
        net.frame_count = frame_count;
        net.context     = cond.cross_attention_context;
        net.vector      = cond.vector_condition;
        net.concat      = cond.concat_condition;
        if (in.unconditional) {
            net.context = uncond.cross_attention_context;
            net.vector  = uncond.vector_condition;
            net.concat  = uncond.concat_condition;
        } else if (start_merge_step != -1 && in.step > start_merge_step &&
                   id_cond.cross_attention_context != NULL) {
            net.context = id_cond.cross_attention_context;
            net.vector  = id_cond.vector_condition;
        }
        if (controlnet) {
            // Before each evaluation, with that evaluation's context and vector condition.
            if (!controlnet->compute(threads, in.x, control_hint, in.timesteps, net.context, net.vector)) {
                return false;
            }
            net.controls         = controlnet->controls;
            net.control_strength = control_strength;
        }
        ggml_tensor* output = out;
        return model->compute(threads, net, &output, NULL);
    };

    auto step = std::make_shared<DenoiseStep>();
    if (!step->init(work_ctx, noise, params, network)) {
        return NULL;
    }

    ggml_tensor* x = sample_latent(*denoiser, (int)method, step->callback(), work_ctx, init_latent, noise, sigmas, rng);

    diffusion_model->free_compute_buffer();
    return x;
}
