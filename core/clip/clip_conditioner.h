// The CLIP conditioner of the SD 1.x, SD 2.x and SDXL families: prompts
// with attention weights and textual-inversion words become the
// cross-attention context (and, for SDXL, the vector condition).
#pragma once

#include "network/conditioner.h"
#include "clip/text_model.h"
#include "clip/tokenizer.h"
#include "model/model_version.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class FrozenCLIPEmbedderWithCustomWords : public Conditioner {
public:
    DNVersion version = MODEL_SD1X;
    CLIPTokenizer tokenizer;
    ggml_type wtype;
    std::shared_ptr<CLIPTextModelRunner> text_model;
    std::shared_ptr<CLIPTextModelRunner> text_model2;  // SDXL only

    std::string trigger_word = "img";
    std::string embd_dir;
    int32_t num_custom_embeddings = 0;
    // Vectors of all loaded embeddings back to back: num_custom_embeddings
    // rows of the first text model's token-table type.
    std::vector<uint8_t> token_embed_custom;
    std::vector<std::string> readed_embeddings;  // names of the embeddings read so far

    // The published text models of `version` (SD 1.x, SD 2.x, SDXL; any other
    // version builds none). clip_skip < 1 picks the family's default.
    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend,
                                      ggml_type wtype,
                                      const std::string& embd_dir,
                                      DNVersion version = MODEL_SD1X,
                                      int clip_skip     = -1);
    // The same with the text models' shapes given (small models for tests
    // and tools); `text2_params` is used for SDXL only.
    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend,
                                      ggml_type wtype,
                                      const std::string& embd_dir,
                                      DNVersion version,
                                      int clip_skip,
                                      const CLIPTextParams& text_params,
                                      const CLIPTextParams& text2_params);

    bool alloc_params_buffer() override;
    void free_params_buffer() override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    size_t get_params_buffer_size() override;

    DNCondition get_learned_condition(ggml_context* work_ctx,
                                      int n_threads,
                                      const std::string& text,
                                      int clip_skip,
                                      int width,
                                      int height,
                                      int adm_in_channels        = -1,
                                      bool force_zero_embeddings = false) override;

    std::pair<DNCondition, std::vector<bool>> get_learned_condition_with_trigger(ggml_context* work_ctx,
                                                                                 int n_threads,
                                                                                 const std::string& text,
                                                                                 int clip_skip,
                                                                                 int width,
                                                                                 int height,
                                                                                 int num_input_imgs,
                                                                                 int adm_in_channels        = -1,
                                                                                 bool force_zero_embeddings = false) override;

    std::string remove_trigger_from_prompt(ggml_context* work_ctx, const std::string& prompt, bool* ok = NULL) override;

    // Ids and weights (whole chunks of 77 framed ids) to conditioning. Empty
    // condition and an ERROR line on failure.
    DNCondition get_learned_condition_common(ggml_context* work_ctx,
                                             int n_threads,
                                             std::vector<int>& tokens,
                                             std::vector<float>& weights,
                                             int clip_skip,
                                             int width,
                                             int height,
                                             int adm_in_channels        = -1,
                                             bool force_zero_embeddings = false);

    // Loads one textual-inversion file and appends the ids of its vectors.
    // False (the word stays text) when the file cannot be read or holds no
    // tensor of the first text model's width.
    bool load_embedding(std::string embd_name, std::string embd_path, std::vector<int>& bpe_tokens);

    // Prompt (attention syntax) to ids and one weight per id, framed when
    // `padding` is set. May throw the "stof" exception of the attention parser.
    std::pair<std::vector<int>, std::vector<float>> tokenize(std::string text,
                                                              size_t max_length = 0,
                                                              bool padding      = false);

    // Plain encoding with the embedding words, no weights, no framing.
    std::vector<int> convert_token_to_id(std::string text);

    // PhotoMaker: the trigger word is dropped and the class word before it
    // repeated num_input_imgs times; the mask marks those copies in the
    // framed list. *ok (when given) is false unless the prompt holds exactly
    // one trigger word with a class word before it in its segment and
    // num_input_imgs >= 1; the mask is then all false.
    std::tuple<std::vector<int>, std::vector<float>, std::vector<bool>> tokenize_with_trigger_token(std::string text,
                                                                                                   int num_input_imgs,
                                                                                                   int32_t image_token,
                                                                                                   size_t max_length = 0,
                                                                                                   bool padding      = false,
                                                                                                   bool* ok          = NULL);

private:
    struct EmbeddingIds {
        int32_t first_id;
        int32_t rows;
    };
    std::map<std::string, EmbeddingIds> embedding_ids;

    void build(ggml_backend_t backend, int clip_skip, const CLIPTextParams* text_params, const CLIPTextParams* text2_params);
    // The custom-word hook that recognises embedding names; lists the
    // embeddings directory at most once per encoding.
    custom_word_cb_t make_embedding_hook();
    void log_parsed(const std::string& text, const std::vector<std::pair<std::string, float>>& parsed);
};
