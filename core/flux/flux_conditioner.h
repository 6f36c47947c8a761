// The text conditioner of the Flux model sets: T5-XXL hidden states in
// chunks of 256 tokens as the cross-attention context, and the pooled CLIP-L
// output (the final-normed last layer at the end-of-text position, no
// projection) as the vector condition.
#pragma once

#include "network/conditioner.h"
#include "clip/text_model.h"
#include "clip/tokenizer.h"
#include "flux/flux.h"
#include "t5/t5.h"
#include "t5/t5_tokenizer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct TensorStorage;

class FluxCLIPEmbedder : public Conditioner {
public:
    static constexpr size_t T5_CHUNK = 256;
    static constexpr size_t CLIP_CHUNK = 77;

    using TokenList = std::pair<std::vector<int>, std::vector<float>>;

    ggml_type weight_type;
    CLIPTokenizer clip_l_tokenizer;
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<T5Runner> t5;

    // The published CLIP-L and T5-XXL. clip_skip is kept for the interface:
    // the vector condition is always the last layer's.
    FluxCLIPEmbedder(ggml_backend_t backend, ggml_type wtype, int clip_skip = -1);
    // Other encoder shapes (a T5 of fewer blocks, smaller test networks).
    FluxCLIPEmbedder(ggml_backend_t backend, ggml_type wtype, const CLIPTextParams& clip_params,
                     const T5Params& t5_params);

    // (CLIP-L ids and weights, T5 ids and weights). Each weighted piece of
    // the prompt is encoded without an end token; one end token closes the
    // whole T5 list, which is then padded to whole chunks of max_length.
    // The CLIP-L list is framed in chunks of 77.
    std::pair<TokenList, TokenList> tokenize(const std::string& text, size_t max_length, bool padding);

    DNCondition get_learned_condition(ggml_context* work_ctx,
                                      int n_threads,
                                      const std::string& text,
                                      int clip_skip,
                                      int width,
                                      int height,
                                      int adm_in_channels        = -1,
                                      bool force_zero_embeddings = false) override;

    // Context [T5 width, 256 * C] (T5 tokens weighted, the mean of each chunk
    // restored), vector [CLIP width]; all tensors in work_ctx. An empty
    // condition (ERROR line) on failure.
    DNCondition get_learned_condition_common(ggml_context* work_ctx,
                                             int n_threads,
                                             const std::pair<TokenList, TokenList>& tokens,
                                             bool force_zero_embeddings);

    bool alloc_params_buffer() override;
    void free_params_buffer() override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    size_t get_params_buffer_size() override;
};

