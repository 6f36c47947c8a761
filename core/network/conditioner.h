// The text conditioner interface through which the pipeline turns prompts
// into the tensors that steer the denoising network.
#pragma once

#include "ggml.h"
#include "util/log.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The conditioning of one prompt. The tensors live in the work context of
// the call that made them. A conditioner that fails returns a record whose
// three tensors are all NULL (and logs an ERROR line); a successful text
// conditioning always has a cross-attention context.
struct DNCondition {
    ggml_tensor* cross_attention_context = NULL;  // F32 [context width, tokens]
    ggml_tensor* vector_condition        = NULL;  // one vector per image (SDXL), or NULL
    ggml_tensor* concat_condition        = NULL;  // joined to the latent along the channels, or NULL

    DNCondition() = default;
    DNCondition(ggml_tensor* c_crossattn, ggml_tensor* c_vector, ggml_tensor* c_concat)
        : cross_attention_context(c_crossattn), vector_condition(c_vector), concat_condition(c_concat) {}

    bool empty() const {
        return cross_attention_context == NULL && vector_condition == NULL && concat_condition == NULL;
    }
};

class Conditioner {
public:
    virtual ~Conditioner() = default;

    // `adm_in_channels` is the width of the vector condition the diffusion
    // network takes (2816 for SDXL); `force_zero_embeddings` zeroes the
    // cross-attention context (an empty negative prompt of SDXL).
    virtual DNCondition get_learned_condition(ggml_context* work_ctx,
                                              int n_threads,
                                              const std::string& text,
                                              int clip_skip,
                                              int width,
                                              int height,
                                              int adm_in_channels        = -1,
                                              bool force_zero_embeddings = false) = 0;
    // Allocates the parameter buffers of all text encoders; false (with an
    // ERROR line from the runner) when one cannot be allocated.
    virtual bool alloc_params_buffer() = 0;
    virtual void free_params_buffer()  = 0;
    // Registers every parameter tensor under its model-file name.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual size_t get_params_buffer_size() = 0;

    // PhotoMaker: the conditioning and, per token, whether it is one of the
    // class-word copies the ID embedding replaces. Conditioners without this
    // path return an empty condition and no marks (with an ERROR line).
    virtual std::pair<DNCondition, std::vector<bool>> get_learned_condition_with_trigger(ggml_context* work_ctx,
                                                                                         int n_threads,
                                                                                         const std::string& text,
                                                                                         int clip_skip,
                                                                                         int width,
                                                                                         int height,
                                                                                         int num_input_imgs,
                                                                                         int adm_in_channels = -1,
                                                                                         bool force_zero_embeddings = false) {
        LOG_ERROR("Not implemented yet!");
        return {DNCondition(), {}};
    }

    // PhotoMaker: the prompt without its first trigger word. On failure
    // (no trigger word, or none of this conditioner's support) returns an
    // empty text and logs an ERROR line; `ok`, when given, tells which.
    virtual std::string remove_trigger_from_prompt(ggml_context* work_ctx, const std::string& prompt, bool* ok = NULL) {
        LOG_ERROR("Not implemented yet!");
        if (ok != NULL) {
            *ok = false;
        }
        return "";
    }
};
