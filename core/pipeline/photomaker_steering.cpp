// PhotoMaker in a context: loading the ID encoder and the LoRA of a
// PhotoMaker file, merging that LoRA once, and the identity condition of a
// request (ID images, trigger-word conditioning, fused prompt embeddings).
#include "pipeline/denoro_context.h"
#include "pipeline/lora.h"

#include "model/model_loader.h"
#include "photomaker/id_images.h"
#include "photomaker/photomaker.h"
#include "pipeline/model_family.h"
#include "util/log.h"

bool DenoroGGML::load_photomaker(ModelLoader& loader, const std::string& path) {
    if (!dn_family(version).takes_photomaker) {
        LOG_ERROR("PhotoMaker needs an SDXL model set; this one is %s", model_version_to_str[version]);
        return false;
    }
    pmid_lora = std::make_shared<LoraModel>(backend, model_wtype, path, "");
    bool has_lora = false;
    for (const TensorStorage& record : pmid_lora->loader.tensor_list) {
        has_lora = has_lora || record.name.find("lora") != std::string::npos;
    }
    if (!pmid_lora->load_failed && !has_lora) {
        LOG_INFO("the PhotoMaker file '%s' holds no LoRA", path.c_str());
        pmid_lora.reset();
    } else if (!pmid_lora->make_tensors(true)) {
        LOG_ERROR("load photomaker lora tensors from %s failed", path.c_str());
        return false;
    }
    LOG_INFO("loading stacked ID embedding (PHOTOMAKER) model file from '%s'", path.c_str());
    if (!loader.init_from_file(path, "pmid.")) {
        LOG_ERROR("loading stacked ID embedding from '%s' failed", path.c_str());
        return false;
    }
    ggml_type wtype = model_wtype == DN_WTYPE_NONE ? GGML_TYPE_F32 : model_wtype;
    pmid_model      = std::make_shared<PhotoMakerIDEncoder>(clip_backend, wtype, version);
    stacked_id      = true;
    return true;
}

bool DenoroGGML::alloc_photomaker() {
    if (pmid_lora && !pmid_lora->load_from_file(true)) {
        LOG_ERROR("load photomaker lora tensors from %s failed", pmid_lora->file_path.c_str());
        return false;
    }
    if (!pmid_model->alloc_params_buffer()) {
        LOG_ERROR(" pmid model params buffer allocation failed");
        return false;
    }
    pmid_model->get_param_tensors(tensors, "pmid");
    return true;
}

// Returns true both after a merge and when there is nothing to merge, so false means a real
// failure. The applied flag makes repeated calls harmless: a second merge would add the LoRA's
// weights to the model's tensors again.
bool DenoroGGML::apply_photomaker_lora() {
    if (!stacked_id || !pmid_lora || pmid_lora->applied) {
        return true;
    }
    int64_t t0 = ggml_time_ms();
    pmid_lora->multiplier = 1.0f;
    if (!pmid_lora->apply(tensors, n_threads)) {
        LOG_ERROR("merging the PhotoMaker LoRA failed");
        return false;
    }
    pmid_lora->applied = true;
    int64_t t1         = ggml_time_ms();
    LOG_INFO("pmid_lora apply completed, taking %.2fs", (t1 - t0) * 1.0f / 1000);
    // After the merge the model's own tensors carry the change, so the LoRA's separate buffer can
    // go.
    if (free_params_immediately) {
        pmid_lora->free_params_buffer();
    }
    return true;
}

bool DenoroGGML::photomaker_condition(ggml_context* work_ctx,
                                      std::string& prompt,
                                      int clip_skip,
                                      int width,
                                      int height,
                                      int steps,
                                      float style_ratio,
                                      bool normalize_input,
                                      const std::string& input_id_images_path,
                                      DNCondition* id_cond,
                                      int* start_merge_step) {
    *id_cond          = DNCondition();
    *start_merge_step = -1;
    // Returning true with id_cond empty and the step at -1 means "carry on without PhotoMaker".
    // Only ID images that cannot be honoured make this an error.
    if (!stacked_id || !pmid_model) {
        if (!input_id_images_path.empty()) {
            LOG_ERROR("PhotoMaker: ID images were given ('%s'), but the context was created without a PhotoMaker "
                      "file (stackedIdEmbedDir)",
                      input_id_images_path.c_str());
            return false;
        }
        return true;
    }
    if (input_id_images_path.empty()) {
        // This request only: a later one with ID images still uses PhotoMaker.
        LOG_WARN("Provided PhotoMaker model file, but NO input ID images");
        LOG_WARN("PhotoMaker is not used for this request");
        return true;
    }
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected as
    // well.
    if (!(style_ratio >= 0.0f && style_ratio <= 100.0f)) {
        LOG_ERROR("PhotoMaker: style ratio %g must be between 0 and 100", (double)style_ratio);
        return false;
    }
    // With free_params_immediately the encoder's weights are released further down, after their
    // first use. A later request with ID images then stops here, before any image is loaded.
    if (pmid_model->params_buffer == NULL) {
        LOG_ERROR("PhotoMaker: the ID encoder's weights were released after an earlier generation");
        return false;
    }
    IdImages images;
    if (!load_id_images(input_id_images_path, images)) {
        return false;
    }
    pmid_model->style_strength = style_ratio;
    ggml_tensor* id_pixels     = id_images_to_tensor(work_ctx, images, normalize_input);
    if (id_pixels == NULL) {
        return false;
    }

    int64_t t0    = ggml_time_ms();
    const int adm = (int)diffusion_model->get_adm_in_channels();
    // The image count goes in with the prompt that still holds the trigger word. The second half
    // of the returned pair goes on to the encoder together with the embeddings, to be fused with
    // the ID images.
    auto marked   = cond_stage_model->get_learned_condition_with_trigger(
        work_ctx, n_threads, prompt, clip_skip, width, height, (int)images.size(), adm, false);
    if (marked.first.cross_attention_context == NULL) {
        return false;  // the conditioner has logged why
    }
    ggml_tensor* updated = NULL;
    if (!pmid_model->compute(n_threads, id_pixels, marked.first.cross_attention_context, marked.second, &updated,
                             work_ctx)) {
        return false;  // the encoder has logged why
    }
    int64_t t1 = ggml_time_ms();
    LOG_INFO("Photomaker ID Stacking, taking %ld ms", (long)(t1 - t0));
    if (free_params_immediately) {
        pmid_model->free_params_buffer();
    }

    bool removed             = false;
    std::string plain_prompt = cond_stage_model->remove_trigger_from_prompt(work_ctx, prompt, &removed);
    if (!removed) {
        return false;  // the conditioner has logged why
    }
    // Results are stored only when no step can fail any more, so after an error prompt still has
    // its trigger word and the merge step is still -1. The fused embeddings replace only the
    // cross-attention part; the vector and concat conditions come from the marked prompt.
    prompt            = plain_prompt;
    *id_cond          = DNCondition(updated, marked.first.vector_condition, marked.first.concat_condition);
    *start_merge_step = photomaker_start_merge_step(style_ratio, steps);
    return true;
}
