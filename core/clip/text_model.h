// The CLIP text transformer and its runner, and the transformer layers the
// CLIP vision encoder shares with it.
#pragma once

#include "graph/ggml_extend.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Which CLIP encoder shape a model part uses.
enum CLIPVersion {
    CLIP_VERSION_VIT_L_14    = 0,  // OpenAI ViT-L/14
    CLIP_VERSION_VIT_H_14    = 1,  // OpenCLIP ViT-H/14
    CLIP_VERSION_VIT_BIGG_14 = 2,  // OpenCLIP ViT-bigG/14
};

// The MLP activation of a CLIP layer. BY_WIDTH: GELU for layer widths 1024
// and 1280, quick GELU for every other width (right for the text encoders);
// a vision tower whose width does not tell names its activation.
enum class CLIPActivation { BY_WIDTH, GELU, QUICK_GELU };

class CLIPMLP : public GGMLBlock {
public:
    bool use_gelu;

    CLIPMLP(int64_t d_model, int64_t intermediate_size, CLIPActivation activation = CLIPActivation::BY_WIDTH);
};

// Pre-norm transformer layer: self-attention and MLP, each with a residual.
class CLIPLayer : public GGMLBlock {
public:
    int64_t d_model;
    int64_t n_head;
    int64_t intermediate_size;

    CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size,
              CLIPActivation activation = CLIPActivation::BY_WIDTH);

    // x [d_model, tokens, batch]; `mask` turns on causal masking.
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, bool mask = true);
};

class CLIPEncoder : public GGMLBlock {
public:
    int64_t n_layer;

    CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size,
                CLIPActivation activation = CLIPActivation::BY_WIDTH);

    // Runs the leading layers: all of them for clip_skip < 1, else the first
    // n_layer - clip_skip + 1 (none when that is not positive).
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, int clip_skip, bool mask = true);

    // Layers begin..end-1 (clamped to the stack).
    ggml_tensor* forward_layers(ggml_context* ctx, ggml_tensor* x, int64_t begin, int64_t end, bool mask = true);

    // Number of layers forward runs for `clip_skip`.
    int64_t layers_to_run(int clip_skip) const;
};

class CLIPEmbeddings : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t vocab_size;
    int64_t num_positions;

    CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size = 49408, int64_t num_positions = 77)
        : embed_dim(embed_dim), vocab_size(vocab_size), num_positions(num_positions) {}

    ggml_tensor* token_embed_weight() const { return param("token_embedding.weight"); }
    ggml_tensor* position_embed_weight() const { return param("position_embedding.weight"); }

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

// Shape of a text model. The published shapes come from the version; tests
// and tools may build smaller ones.
struct CLIPTextParams {
    int32_t vocab_size        = 49408;
    int32_t n_token           = 77;
    int32_t hidden_size       = 768;
    int32_t intermediate_size = 3072;
    int32_t n_head            = 12;
    int32_t num_hidden_layers = 12;
    int32_t projection_dim    = 1280;
    bool with_text_projection = false;

    static CLIPTextParams for_version(CLIPVersion version);
};

class CLIPTextModel : public GGMLBlock {
public:
    CLIPVersion version = CLIP_VERSION_VIT_L_14;
    int32_t vocab_size        = 49408;
    int32_t n_token           = 77;
    int32_t hidden_size       = 768;
    int32_t intermediate_size = 3072;
    int32_t n_head            = 12;
    int32_t num_hidden_layers = 12;
    int32_t projection_dim    = 1280;
    int32_t clip_skip         = -1;  // below 1: all layers; may be changed between computations
    bool with_final_ln        = true;
    bool with_text_projection = false;

    CLIPTextModel(CLIPVersion version = CLIP_VERSION_VIT_L_14, int clip_skip = -1, bool with_final_ln = true);
    CLIPTextModel(const CLIPTextParams& params, CLIPVersion version, int clip_skip, bool with_final_ln);

    // input_ids: I32 [n_token] or [n_token, batch]. tkn_embeddings: a
    // replacement token table [hidden_size, rows], or NULL for the model's
    // own. Returns hidden states [hidden_size, n_token, batch] or, with
    // return_pooled, the projected row `max_token_idx` of the first sequence
    // [projection_dim]. The caller checks the ids and the index (see
    // CLIPTextModelRunner::compute).
    ggml_tensor* forward(ggml_context* ctx,
                         ggml_tensor* input_ids,
                         ggml_tensor* tkn_embeddings,
                         size_t max_token_idx = 0,
                         bool return_pooled   = false);

    // Hidden states as forward gives them (into *hidden) and the pooled
    // output of the same ids, from one pass: the pooled path runs on from
    // the hidden states' layer. Returns the pooled output.
    ggml_tensor* forward_with_pooled(ggml_context* ctx,
                                     ggml_tensor* input_ids,
                                     ggml_tensor* tkn_embeddings,
                                     size_t max_token_idx,
                                     ggml_tensor** hidden);

    ggml_tensor* token_embed_weight() const;

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;

private:
    void build();
    // Token rows plus positions: [hidden_size, n_token, batch].
    ggml_tensor* embed(ggml_context* ctx, ggml_tensor* input_ids, ggml_tensor* tkn_embeddings);
    // Final norm, row max_token_idx of the first sequence, projection.
    ggml_tensor* pool(ggml_context* ctx, ggml_tensor* x, size_t max_token_idx);
};

// Bias-free projection. With transpose_weight the stored weight is the
// [in, out] matrix of the checkpoint (ggml shape [out, in]) and is
// transposed at use; such a weight is kept in F16 for quantized weight
// types, since a quantized matrix cannot be transposed.
class CLIPProjection : public UnaryBlock {
public:
    int64_t in_features;
    int64_t out_features;
    bool transpose_weight;

    CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_weight = false)
        : in_features(in_features), out_features(out_features), transpose_weight(transpose_weight) {}

    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override;
};

class CLIPTextModelRunner : public GGMLRunner {
public:
    CLIPTextModel model;

    CLIPTextModelRunner(ggml_backend_t backend,
                        ggml_type wtype,
                        CLIPVersion version = CLIP_VERSION_VIT_L_14,
                        int clip_skip       = 1,
                        bool with_final_ln  = true);
    CLIPTextModelRunner(ggml_backend_t backend,
                        ggml_type wtype,
                        const CLIPTextParams& params,
                        CLIPVersion version,
                        int clip_skip,
                        bool with_final_ln);

    std::string get_desc() override { return "clip"; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
        model.get_param_tensors(tensors, prefix);
    }

    // Type of the token table: custom embeddings handed to compute must be
    // rows of this type, hidden_size wide.
    ggml_type token_embedding_type() const;

    // input_ids: host I32 tensor of a multiple of n_token ids (more than
    // n_token ids are a batch of sequences); every id must lie below
    // vocab_size + num_custom_embeddings. custom_embeddings_data holds
    // num_custom_embeddings rows of token_embedding_type(); custom row i is
    // addressed by id vocab_size + i. Returns false (with an ERROR line) on
    // bad input or a failed computation; the output is then not written.
    bool compute(int n_threads,
                 ggml_tensor* input_ids,
                 int num_custom_embeddings,
                 const void* custom_embeddings_data,
                 size_t max_token_idx,
                 bool return_pooled,
                 ggml_tensor** output,
                 ggml_context* output_ctx = NULL);

    // The hidden states (as compute without the pooled flag gives them) and
    // the pooled output [projection_dim] of one 77-id sequence, in one pass.
    // Either output is created in output_ctx when it points to NULL.
    bool compute_with_pooled(int n_threads,
                             ggml_tensor* input_ids,
                             int num_custom_embeddings,
                             const void* custom_embeddings_data,
                             size_t max_token_idx,
                             ggml_tensor** hidden_output,
                             ggml_tensor** pooled_output,
                             ggml_context* output_ctx = NULL);

private:
    bool check_inputs(ggml_tensor* input_ids,
                      int num_custom_embeddings,
                      const void* custom_embeddings_data,
                      size_t max_token_idx,
                      bool return_pooled);
    // Inside a graph builder: the token table with the custom rows joined, or
    // NULL for the model's own table.
    ggml_tensor* custom_table(int num_custom_embeddings, const void* custom_embeddings_data);
};
