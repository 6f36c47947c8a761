// Loading a model set into a context: backends, model files, version and
// weight types, the parts the version needs, one pass over all tensors, the
// prediction mode and the sigma schedule.
#include "pipeline/denoro_context.h"

#include "clip/clip_conditioner.h"
#include "control/control_net.h"
#include "flux/flux_conditioner.h"
#include "graph/graph_helpers.h"
#include "model/file_io.h"
#include "model/model_loader.h"
#include "photomaker/photomaker.h"
#include "pipeline/memory_check.h"
#include "pipeline/model_family.h"
#include "tae/tae.h"
#include "unet/unet.h"
#include "util/log.h"

#include <cmath>
#include <set>

namespace {

// Removes the "alphas_cumprod" entry (a tensor of the scratch context) from
// the tensor map when the load ends, whatever the way out.
struct TensorMapEntryGuard {
    // A reference to the caller's map, so the map has to outlive the guard.
    std::map<std::string, ggml_tensor*>& tensors;
    std::string name;
    ~TensorMapEntryGuard() { tensors.erase(name); }
};

ggml_type part_type(ggml_type t) {
    // The model files give no type for this part: build it in F32.
    return t == DN_WTYPE_NONE ? GGML_TYPE_F32 : t;
}

// Keeps NULL away from the %s of the log lines, where it would be undefined behaviour.
const char* type_name(ggml_type t) {
    const char* name = dn_type_name((int)t);
    return name != NULL ? name : "??";
}

// Gives separately supplied CLIP files the names that the UNet families' text encoder registers.
// For example "text_encoders.clip_g.transformer.x" becomes "cond_stage_model.1.transformer.x". It
// edits the loader's records in place, so it has to run before the tensors are loaded. T5 names
// have no entry and stay as they are.
void rename_text_encoder_files(ModelLoader& loader) {
    static const std::pair<std::string, std::string> prefixes[] = {
        {"text_encoders.clip_l.transformer.", "cond_stage_model.transformer."},
        {"text_encoders.clip_g.transformer.", "cond_stage_model.1.transformer."},
    };
    for (TensorStorage& record : loader.tensor_list) {
        for (const auto& p : prefixes) {
            // compare clips the range to the name's length, so a name shorter than the prefix
            // simply does not match.
            if (record.name.compare(0, p.first.size(), p.first) == 0) {
                record.name = p.second + record.name.substr(p.first.size());
                break;
            }
        }
    }
}

double to_mb(size_t bytes) {
    return (double)bytes / 1024.0 / 1024.0;
}

}  // namespace

// Fills the table with the running product of 1 - beta, where beta is the square of a value that
// moves linearly from sqrt(linear_start) to sqrt(linear_end). With 0.01, 0.04 and 3 steps the
// betas are 0.01, 0.0225 and 0.04, and the table is 0.99, 0.967725, 0.929016. timesteps must be at
// least 2, since the fraction divides by timesteps - 1.
void calculate_alphas_cumprod(float* alphas_cumprod, float linear_start, float linear_end, int timesteps) {
    float ls_sqrt = std::sqrt(linear_start);
    float le_sqrt = std::sqrt(linear_end);
    float amount  = le_sqrt - ls_sqrt;
    float product = 1.0f;
    for (int i = 0; i < timesteps; i++) {
        float frac = (float)i / (float)(timesteps - 1);
        float beta = ls_sqrt + amount * frac;
        beta       = beta * beta;
        product *= 1.0f - beta;
        alphas_cumprod[i] = product;
    }
}

bool DenoroGGML::is_using_v_parameterization_for_sd2(ggml_context* work_ctx) {
    ggml_tensor* x = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, 8, 8, 4, 1);
    ggml_set_f32(x, 0.5f);
    ggml_tensor* c = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, 1024, 2, 1, 1);
    ggml_set_f32(c, 0.5f);
    ggml_tensor* timesteps = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, 1);
    ggml_set_f32(timesteps, 999.0f);
    ggml_tensor* out = ggml_dup_tensor(work_ctx, x);

    int64_t t0 = ggml_time_ms();
    DiffusionInputs in;
    in.x         = x;
    in.timesteps = timesteps;
    in.context   = c;
    bool ok      = diffusion_model->compute(n_threads, in, &out, NULL);
    diffusion_model->free_compute_buffer();
    if (!ok) {
        LOG_WARN("the prediction probe of the SD 2.x network failed; assuming eps-prediction");
        return false;
    }

    const float* out_data = (const float*)out->data;
    const float* x_data   = (const float*)x->data;
    double result         = 0.0;
    int64_t n             = ggml_nelements(out);
    for (int64_t i = 0; i < n; i++) {
        result += (double)(out_data[i] - x_data[i]);
    }
    result /= (double)n;
    int64_t t1 = ggml_time_ms();
    LOG_DEBUG("check is_using_v_parameterization_for_sd2, taking %.2fs", (t1 - t0) * 1.0f / 1000);
    return result < -1;
}

bool DenoroGGML::build_control_net(bool keep_on_cpu) {
    control_net_backend = backend;
    if (keep_on_cpu && !dn_backend_is_cpu(backend)) {
        LOG_DEBUG("ControlNet: Using CPU backend");
        control_net_backend = ggml_backend_cpu_init();
        if (control_net_backend == NULL) {
            LOG_ERROR("failed to create the CPU backend of the ControlNet");
            return false;
        }
    }
    control_net = std::make_shared<ControlNet>(control_net_backend, part_type(diffusion_model_wtype), version);
    // The ControlNet's residuals are added to the UNet's skips: both must see the same latent
    // and the same text context.
    UNetModel* unet = dynamic_cast<UNetModel*>(diffusion_model.get());
    const ControlNetConfig& cfg = control_net->control_net.cfg;
    if (unet == NULL || unet->runner.unet.cfg.in_channels != cfg.in_channels ||
        unet->runner.unet.cfg.context_width != cfg.context_width ||
        unet->runner.unet.control_count() != control_net->control_net.control_count()) {
        LOG_ERROR("the ControlNet does not fit this %s diffusion model", model_version_to_str[version]);
        control_net.reset();
        return false;
    }
    return true;
}

bool DenoroGGML::load_from_file(const std::string& model_path,
                                const std::string& clip_l_path,
                                const std::string& clip_g_path,
                                const std::string& t5xxl_path,
                                const std::string& diffusion_model_path,
                                const std::string& vae_path,
                                std::string control_net_path,
                                std::string embed_dir,
                                std::string stacked_id_embed_path,
                                const std::string& taesd_path,
                                bool vae_tiling_,
                                ggml_type wtype,
                                schedule_t schedule,
                                bool keep_clip_on_cpu,
                                bool keep_control_net_on_cpu,
                                bool keep_vae_on_cpu) {
    if ((unsigned)schedule >= (unsigned)SCHEDULE_COUNT) {
        LOG_ERROR("Unknown schedule %i", (int)schedule);
        return false;
    }
    if (!dn_type_is_weight_type((int)wtype)) {
        LOG_ERROR("weight type %d is not usable", (int)wtype);
        return false;
    }
    use_taesd = !taesd_path.empty();
    // Add-on files without which loading fails are checked before the model
    // set is read.
    const std::pair<const std::string&, const char*> add_on_files[] = {
        {taesd_path, "taesd"}, {control_net_path, "control net"}, {stacked_id_embed_path, "PhotoMaker"}};
    for (const auto& f : add_on_files) {
        std::string why;
        if (!f.first.empty() && !dn_check_model_path(f.first, false, why)) {
            LOG_ERROR("%s model file %s", f.second, why.c_str());
            return false;
        }
    }

    backend = dn_init_backend(true);
    if (backend == NULL) {
        LOG_ERROR("no compute backend could be created");
        return false;
    }
    if (!dn_backend_is_cpu(backend)) {
        // CPU builds run the UNet's attention through the fused kernel; GPU builds do not.
        LOG_WARN("Flash Attention not supported with GPU Backend");
    }
    vae_tiling = vae_tiling_;

    ModelLoader model_loader;

    if (!model_path.empty()) {
        LOG_INFO("loading model from '%s'", model_path.c_str());
        if (!model_loader.init_from_file(model_path, "", true)) {
            LOG_ERROR("init model loader from file failed: '%s'", model_path.c_str());
        }
    }
    struct PartFile {
        const std::string& path;
        const char* prefix;
        const char* what;
    };
    const PartFile part_files[] = {
        {clip_l_path, "text_encoders.clip_l.transformer.", "clip_l"},
        {clip_g_path, "text_encoders.clip_g.transformer.", "clip_g"},
        {t5xxl_path, "text_encoders.t5xxl.transformer.", "t5xxl"},
        {diffusion_model_path, "model.diffusion_model.", "diffusion model"},
        {vae_path, "vae.", "vae"},
    };
    for (const PartFile& f : part_files) {
        if (f.path.empty()) {
            continue;
        }
        LOG_INFO("loading %s from '%s'", f.what, f.path.c_str());
        if (!model_loader.init_from_file(f.path, f.prefix)) {
            LOG_WARN("loading %s from '%s' failed", f.what, f.path.c_str());
        }
    }

    // Text encoders given as files of their own serve the UNet families under
    // the checkpoint's names (the transformer families keep them apart).
    if (!dn_family(model_loader.get_dn_version()).transformer) {
        rename_text_encoder_files(model_loader);
    }
    version = model_loader.get_dn_version();
    if (version == MODEL_UNKNOWN) {
        LOG_ERROR("get dn version from file failed: '%s'", model_path.c_str());
        return false;
    }
    LOG_INFO("Version: %s ", model_version_to_str[version]);
    const ModelFamily& family = dn_family(version);
    if (use_taesd && !family.takes_taesd) {
        LOG_ERROR("TAESD (tiny autoencoder) cannot stand in for the VAE of %s models: it takes the 4-channel "
                  "latents of SD 1.x, SD 2.x and SDXL only: '%s'",
                  model_version_to_str[version], taesd_path.c_str());
        return false;
    }
    if (!control_net_path.empty() && !family.takes_control_net) {
        LOG_ERROR("ControlNet is not supported with %s models (only SD 1.x, SD 2.x and SDXL): '%s'",
                  model_version_to_str[version], control_net_path.c_str());
        return false;
    }

    if (wtype != DN_WTYPE_NONE) {
        model_wtype = conditioner_wtype = diffusion_model_wtype = vae_wtype = wtype;
    } else {
        model_wtype = model_loader.get_dn_wtype();
        if (model_wtype == DN_WTYPE_NONE) {
            model_wtype = GGML_TYPE_F32;
            LOG_WARN("can not get mode wtype frome weight, use f32");
        }
        conditioner_wtype     = model_loader.get_conditioner_wtype();
        diffusion_model_wtype = model_loader.get_diffusion_model_wtype();
        vae_wtype             = model_loader.get_vae_wtype();
    }
    if (family.f32_vae) {
        vae_wtype = GGML_TYPE_F32;
    }
    LOG_INFO("Weight type:                 %s", type_name(model_wtype));
    LOG_INFO("Conditioner weight type:     %s", type_name(conditioner_wtype));
    LOG_INFO("Diffusion model weight type: %s", type_name(diffusion_model_wtype));
    LOG_INFO("VAE weight type:             %s", type_name(vae_wtype));
    LOG_DEBUG("ggml tensor size = %d bytes", (int)sizeof(ggml_tensor));

    scale_factor = family.latent.scale_factor;
    shift_factor = family.latent.shift_factor;
    if (family.f32_vae) {
        if (vae_path.empty() && taesd_path.empty()) {
            LOG_WARN(
                "!!!It looks like you are using SDXL model. "
                "If you find that the generated images are completely black, "
                "try specifying SDXL VAE FP16 Fix with the --vae parameter. "
                "You can find it here: https://huggingface.co/madebyollin/sdxl-vae-fp16-fix/blob/main/"
                "sdxl_vae.safetensors");
        }
    }

    const bool main_on_cpu = dn_backend_is_cpu(backend);
    FamilyPartsRequest parts_request = {version, &model_loader.tensor_list, backend, backend,
                                        part_type(conditioner_wtype), part_type(diffusion_model_wtype), embed_dir};
    FamilyParts parts;

    if (family.video) {
        clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(backend, part_type(conditioner_wtype));
        if (!family.make_parts(parts_request, &parts)) {
            return false;
        }
        diffusion_model = parts.diffusion_model;
        first_stage_model =
            std::make_shared<AutoEncoderKL>(backend, part_type(vae_wtype), vae_decode_only, true, version);
        LOG_DEBUG("vae_decode_only %d", vae_decode_only);
    } else {
        clip_backend = backend;
        if (family.transformer && !main_on_cpu && part_type(conditioner_wtype) != GGML_TYPE_F32) {
            LOG_INFO("set clip_on_cpu to true");
            keep_clip_on_cpu = true;
        }
        if (keep_clip_on_cpu && !main_on_cpu) {
            LOG_INFO("CLIP: Using CPU backend");
            clip_backend = ggml_backend_cpu_init();
            if (clip_backend == NULL) {
                LOG_ERROR("failed to create the CPU backend of the text encoders");
                return false;
            }
        }
        parts_request.clip_backend = clip_backend;
        if (!family.make_parts(parts_request, &parts)) {
            return false;
        }
        cond_stage_model = parts.conditioner;
        diffusion_model  = parts.diffusion_model;
        if (parts.default_clip_skip > 0) {
            default_clip_skip = parts.default_clip_skip;
        }

        if (use_taesd) {
            // Loaded from its own file after the model set; nothing is registered.
            taesd_first_stage = std::make_shared<TinyAutoEncoder>(backend, part_type(vae_wtype), vae_decode_only);
        } else {
            vae_backend = backend;
            if (keep_vae_on_cpu && !main_on_cpu) {
                LOG_INFO("VAE Autoencoder: Using CPU backend");
                vae_backend = ggml_backend_cpu_init();
                if (vae_backend == NULL) {
                    LOG_ERROR("failed to create the CPU backend of the autoencoder");
                    return false;
                }
            }
            first_stage_model =
                std::make_shared<AutoEncoderKL>(vae_backend, part_type(vae_wtype), vae_decode_only, false, version);
        }
        if (!control_net_path.empty() && !build_control_net(keep_control_net_on_cpu)) {
            return false;
        }
    }
    if (!stacked_id_embed_path.empty() && !load_photomaker(model_loader, stacked_id_embed_path)) {
        return false;
    }
    // Every part is built (the weights have no memory yet): the set must fit as a whole.
    if (!dn_check_model_set_memory(*this)) {
        return false;
    }
    if (clip_vision) {
        if (!clip_vision->alloc_params_buffer()) {
            LOG_ERROR("the image encoder's weights could not be allocated");
            return false;
        }
        clip_vision->get_param_tensors(tensors, "cond_stage_model.transformer");
    }
    if (cond_stage_model) {
        if (!cond_stage_model->alloc_params_buffer()) {
            LOG_ERROR("the text encoders' weights could not be allocated");
            return false;
        }
        cond_stage_model->get_param_tensors(tensors);
    }
    if (!diffusion_model->alloc_params_buffer()) {
        LOG_ERROR("the diffusion model's weights could not be allocated");
        return false;
    }
    diffusion_model->get_param_tensors(tensors);
    if (first_stage_model) {
        if (!first_stage_model->alloc_params_buffer()) {
            LOG_ERROR("the autoencoder's weights could not be allocated");
            return false;
        }
        first_stage_model->get_param_tensors(tensors, "first_stage_model");
    }
    if (stacked_id && !alloc_photomaker()) {
        return false;
    }

    ScratchContext scratch(10 * 1024 * 1024);
    if (scratch.ctx == NULL) {
        LOG_ERROR("ggml_init() failed");
        return false;
    }
    ggml_tensor* alphas_cumprod_tensor = ggml_new_tensor_1d(scratch.ctx, GGML_TYPE_F32, TIMESTEPS);
    calculate_alphas_cumprod((float*)alphas_cumprod_tensor->data);

    LOG_DEBUG("loading weights");
    int64_t t0 = ggml_time_ms();

    tensors["alphas_cumprod"] = alphas_cumprod_tensor;
    TensorMapEntryGuard alphas_entry{tensors, "alphas_cumprod"};

    std::set<std::string> ignore_tensors;
    if (use_taesd) {
        ignore_tensors.insert("first_stage_model.");
    }
    if (vae_decode_only) {
        ignore_tensors.insert("first_stage_model.encoder");
        ignore_tensors.insert("first_stage_model.quant");
    }
    if (family.video) {
        ignore_tensors.insert("conditioner.embedders.3");
    }
    if (stacked_id) {
        ignore_tensors.insert("lora.");  // the PhotoMaker LoRA, merged at the first generation
    }
    if (!model_loader.load_tensors(tensors, backend, ignore_tensors)) {
        LOG_ERROR("load tensors from model loader failed");
        return false;
    }

    // A file may carry its own noise schedule; it must be one.
    const float* ac = (const float*)alphas_cumprod_tensor->data;
    for (int i = 0; i < TIMESTEPS; i++) {
        if (!(ac[i] > 0.0f && ac[i] <= 1.0f)) {
            LOG_ERROR("the model file's alphas_cumprod holds %g at %d: not a noise schedule", (double)ac[i], i);
            return false;
        }
    }

    if (!family.video) {
        size_t clip_params_mem_size = cond_stage_model->get_params_buffer_size();
        size_t unet_params_mem_size = diffusion_model->get_params_buffer_size();
        size_t vae_params_mem_size  = 0;
        if (use_taesd) {
            if (!taesd_first_stage->load_from_file(taesd_path)) {
                return false;
            }
            vae_params_mem_size = taesd_first_stage->get_params_buffer_size();
        } else {
            vae_params_mem_size = first_stage_model->get_params_buffer_size();
        }
        size_t control_net_params_mem_size = 0;
        if (control_net != NULL) {
            if (!control_net->load_from_file(control_net_path)) {
                return false;
            }
            control_net_params_mem_size = control_net->get_params_buffer_size();
        }
        const bool control_net_on_cpu = control_net != NULL && dn_backend_is_cpu(control_net_backend);
        size_t pmid_params_mem_size        = stacked_id && pmid_model ? pmid_model->get_params_buffer_size() : 0;

        const bool clip_on_cpu = dn_backend_is_cpu(clip_backend);
        const bool vae_on_cpu  = use_taesd ? main_on_cpu : dn_backend_is_cpu(vae_backend);
        size_t total_params_ram_size  = 0;
        size_t total_params_vram_size = 0;
        (clip_on_cpu ? total_params_ram_size : total_params_vram_size) += clip_params_mem_size + pmid_params_mem_size;
        (main_on_cpu ? total_params_ram_size : total_params_vram_size) += unet_params_mem_size;
        (vae_on_cpu ? total_params_ram_size : total_params_vram_size) += vae_params_mem_size;
        (control_net_on_cpu ? total_params_ram_size : total_params_vram_size) += control_net_params_mem_size;
        size_t total_params_size = total_params_ram_size + total_params_vram_size;
        LOG_INFO(
            "total params memory size = %.2fMB (VRAM %.2fMB, RAM %.2fMB): "
            "clip %.2fMB(%s), unet %.2fMB(%s), vae %.2fMB(%s), controlnet %.2fMB(%s), pmid %.2fMB(%s)",
            to_mb(total_params_size), to_mb(total_params_vram_size), to_mb(total_params_ram_size),
            to_mb(clip_params_mem_size), clip_on_cpu ? "RAM" : "VRAM", to_mb(unet_params_mem_size),
            main_on_cpu ? "RAM" : "VRAM", to_mb(vae_params_mem_size), vae_on_cpu ? "RAM" : "VRAM",
            to_mb(control_net_params_mem_size), control_net_on_cpu ? "RAM" : "VRAM", to_mb(pmid_params_mem_size),
            clip_on_cpu ? "RAM" : "VRAM");
    }

    int64_t t1 = ggml_time_ms();
    LOG_INFO("loading model from '%s' completed, taking %.2fs", model_path.c_str(), (t1 - t0) * 1.0f / 1000);

    bool is_using_v_parameterization = family.prediction == FamilyPrediction::V;
    if (family.prediction == FamilyPrediction::EPS_OR_V) {
        is_using_v_parameterization = is_using_v_parameterization_for_sd2(scratch.ctx);
    }
    if (family.prediction == FamilyPrediction::FLOW) {
        LOG_INFO("running in FLOW mode");
        denoiser = std::make_shared<DiscreteFlowDenoiser>();
    } else if (family.prediction == FamilyPrediction::FLUX_FLOW) {
        LOG_INFO("running in Flux FLOW mode");
        denoiser = std::make_shared<FluxFlowDenoiser>(family.flux_shift);
    } else if (is_using_v_parameterization) {
        LOG_INFO("running in v-prediction mode");
        denoiser = std::make_shared<CompVisVDenoiser>();
    } else {
        LOG_INFO("running in eps-prediction mode");
    }

    static const char* const schedule_messages[] = {
        NULL,
        "running with discrete schedule",
        "running with Karras schedule",
        "running exponential schedule",
        "Running with Align-Your-Steps schedule",
        "Running with GITS schedule",
    };
    if (schedule != SCHEDULE_DEFAULT) {
        LOG_INFO("%s", schedule_messages[schedule]);
    }
    if (!set_denoiser_schedule(*denoiser, (int)schedule, (int)version)) {
        return false;
    }

    CompVisDenoiser* compvis = dynamic_cast<CompVisDenoiser*>(denoiser.get());
    if (compvis != NULL) {
        compvis->set_alphas_cumprod(ac);
    }

    LOG_DEBUG("finished loaded file");
    return true;
}
