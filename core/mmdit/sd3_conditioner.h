// The text conditioner of SD3 and SD3.5: CLIP-L, CLIP-G and T5-XXL. Per
// 77-token chunk the context holds 77 rows of CLIP-L | CLIP-G hidden states
// (zero-filled to the T5 width) followed by 77 rows of T5 hidden states; the
// vector condition is the pooled CLIP-L output followed by the projected
// pooled CLIP-G output.
#pragma once

#include "network/conditioner.h"
#include "clip/text_model.h"
#include "clip/tokenizer.h"
#include "t5/t5.h"
#include "t5/t5_tokenizer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Token ids and per-token weights of one encoder.
struct SD3TokenList {
    std::vector<int> ids;
    std::vector<float> weights;
};

// The three lists of a prompt, in the order CLIP-L, CLIP-G, T5, each whole
// chunks of the same count.
struct SD3Tokens {
    SD3TokenList clip_l, clip_g, t5;
};

class SD3CLIPEmbedder : public Conditioner {
public:
    static constexpr int CHUNK = 77;  // tokens per chunk of every encoder

    ggml_type weight_type;
    CLIPTokenizer clip_l_tokenizer;
    CLIPTokenizer clip_g_tokenizer;
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<CLIPTextModelRunner> clip_g;
    std::shared_ptr<T5Runner> t5;

    // The published encoders. clip_skip <= 0 stands for 2.
    SD3CLIPEmbedder(ggml_backend_t backend, ggml_type wtype, int clip_skip = -1);
    // Encoders of other shapes (tests): CLIP-L without projection, CLIP-G with
    // one; the widths must satisfy clip_l + clip_g <= t5 width.
    SD3CLIPEmbedder(ggml_backend_t backend,
                    ggml_type wtype,
                    const CLIPTextParams& clip_l_params,
                    const CLIPTextParams& clip_g_params,
                    const T5Params& t5_params,
                    int clip_skip = -1);

    // The prompt's token lists, padded to whole chunks when `padding` is set,
    // with equal chunk counts (the shorter lists get chunks of an empty text).
    // False (ERROR line) when a tokenizer fails.
    bool tokenize(const std::string& text, size_t max_length, bool padding, SD3Tokens* out);

    DNCondition get_learned_condition(ggml_context* work_ctx,
                                      int n_threads,
                                      const std::string& text,
                                      int clip_skip,
                                      int width,
                                      int height,
                                      int adm_in_channels        = -1,
                                      bool force_zero_embeddings = false) override;
    DNCondition get_learned_condition_common(ggml_context* work_ctx,
                                             int n_threads,
                                             const SD3Tokens& tokens,
                                             int clip_skip,
                                             bool force_zero_embeddings);

    bool alloc_params_buffer() override;
    void free_params_buffer() override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    size_t get_params_buffer_size() override;

    // Widths of the outputs: the context rows and the vector condition.
    int64_t context_width() const;
    int64_t vector_width() const;
    // The CLIP skip both CLIP models run with now.
    int current_clip_skip() const { return clip_skip_; }

private:
    int clip_skip_ = 2;
    void set_clip_skip(int clip_skip);
};
