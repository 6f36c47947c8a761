// The loader object: choosing a reader for a path, diffusers folders, the
// table of tensors never loaded and the embedded tokenizer texts.
#include "model/model_loader.h"

#include "model/file_io.h"

#include "data/embedded_data.h"
#include "util/log.h"
#include "util/strings.h"

#include <unordered_map>

// Chooses a reader for a model path by testing the path itself, and holds small helpers shared by
// the readers. init_from_file first rules out missing and unreadable paths, then tries folder,
// GGUF, safetensors and zip in that order, and the first match decides. A folder is read as a
// fixed set of safetensors files, each with its own prefix. Records gather in the loader across
// calls, and remove_duplicates can reduce a list to one record per name. The table below holds
// name beginnings, not whole names.
const char* const unused_tensors[] = {
    "betas",
    "alphas_cumprod_prev",
    "sqrt_alphas_cumprod",
    "sqrt_one_minus_alphas_cumprod",
    "log_one_minus_alphas_cumprod",
    "sqrt_recip_alphas_cumprod",
    "sqrt_recipm1_alphas_cumprod",
    "posterior_variance",
    "posterior_log_variance_clipped",
    "posterior_mean_coef1",
    "posterior_mean_coef2",
    "cond_stage_model.transformer.text_model.embeddings.position_ids",
    "cond_stage_model.model.logit_scale",
    "cond_stage_model.model.text_projection",
    "conditioner.embedders.0.transformer.text_model.embeddings.position_ids",
    "conditioner.embedders.0.model.logit_scale",
    "conditioner.embedders.1.model.logit_scale",
    "model.diffusion_model.time_embedding.cond_proj.weight",
    "unet.time_embedding.cond_proj.weight",
    "model_ema.decay",
    "model_ema.num_updates",
    "model_ema.diffusion_model",
    "embedding_manager",
    "denoiser.sigmas",
};
// The header declares the array without a bound, so sizeof works only where the initializer is
// visible; other users need this count.
const size_t unused_tensors_count = sizeof(unused_tensors) / sizeof(unused_tensors[0]);

// Matching by prefix lets "model_ema.diffusion_model" cover every tensor beneath it. A new entry
// must therefore not be the beginning of a name some network needs.
bool is_unused_tensor(const std::string& name) {
    for (size_t i = 0; i < unused_tensors_count; i++) {
        if (starts_with(name, unused_tensors[i])) {
            return true;
        }
    }
    return false;
}

std::string dn_record_name(const std::string& prefix, const std::string& name) {
    static const char* const checkpoint_prefixes[] = {
        "model.diffusion_model.", "first_stage_model.", "vae.", "text_encoders.", "cond_stage_model.", "conditioner.",
    };
    if (prefix.empty()) {
        return name;
    }
    for (const char* p : checkpoint_prefixes) {
        if (starts_with(name, p)) {
            return name;
        }
    }
    return prefix + name;
}

bool ModelLoader::init_from_file(const std::string& path, const std::string& prefix, bool diffusers_folder) {
    // A path that names nothing, nothing this process may read, or no regular
    // file (a FIFO would block the reading thread for ever) says so rather
    // than being taken for a file of an unknown format.
    std::string why;
    if (!dn_check_model_path(path, diffusers_folder, why)) {
        LOG_ERROR("model file %s", why.c_str());
        return false;
    }
    if (is_directory(path)) {
        LOG_INFO("load %s using diffusers format", path.c_str());
        return init_from_diffusers_file(path, prefix);
    }
    if (is_gguf_file(path)) {
        LOG_INFO("load %s using gguf format", path.c_str());
        return init_from_gguf_file(path, prefix);
    }
    if (is_safetensors_file(path)) {
        LOG_INFO("load %s using safetensors format", path.c_str());
        return init_from_safetensors_file(path, prefix);
    }
    if (is_zip_file(path)) {
        LOG_INFO("load %s using checkpoint format", path.c_str());
        return init_from_ckpt_file(path, prefix);
    }
    LOG_ERROR("unknown format %s: not a safetensors, GGUF or PyTorch zip checkpoint file, nor a diffusers folder",
              path.c_str());
    return false;
}

bool ModelLoader::init_from_diffusers_file(const std::string& dir, const std::string& /*prefix*/) {
    static const char* const parts[][2] = {
        {"unet/diffusion_pytorch_model.safetensors", "unet."},
        {"vae/diffusion_pytorch_model.safetensors", "vae."},
        {"text_encoder/model.safetensors", "te."},
    };
    // The UNet file is probed first so that an unrelated folder gets a message about the folder
    // rather than a reader's error.
    if (!file_exists(path_join(dir, parts[0][0]))) {
        LOG_ERROR("'%s' is a folder but not a diffusers model folder: it has no %s", dir.c_str(), parts[0][0]);
        return false;
    }
    for (const auto& part : parts) {
        // All three parts are required. A failure stops here without withdrawing what earlier
        // parts added, so the loader should not be used further after false.
        if (!init_from_safetensors_file(path_join(dir, part[0]), part[1])) {
            return false;
        }
    }
    return true;
}

std::string ModelLoader::load_merges() {
    std::string_view v = dn_embedded_clip_merges();
    return std::string(v.data(), v.size());
}

std::string ModelLoader::load_t5_tokenizer_json() {
    std::string_view v = dn_embedded_t5_tokenizer_json();
    return std::string(v.data(), v.size());
}

// The map holds each name's index in result. Records a, b, a' (a' having the name of a) give a',
// b: the later one replaces the earlier in place, so stored indexes stay valid.
std::vector<TensorStorage> remove_duplicates(const std::vector<TensorStorage>& records) {
    std::vector<TensorStorage> result;
    result.reserve(records.size());
    std::unordered_map<std::string, size_t> position;
    position.reserve(records.size());
    for (const auto& record : records) {
        auto it = position.find(record.name);
        if (it == position.end()) {
            position.emplace(record.name, result.size());
            result.push_back(record);
        } else {
            result[it->second] = record;
        }
    }
    return result;
}
