// The T5-XXL text encoder (encoder half only) and its runner: T5 token ids
// to one 4096-wide hidden vector per token.
//
// Positions enter through a bucketed relative-position bias that block 0
// owns and every later block reuses; attention is unscaled
// (softmax(q.k + bias)), normalisation is RMS with a learned scale, and the
// feed-forward is a GELU-gated pair of projections.
//
// Parameter names below a runner's prefix ("text_encoders.t5xxl.transformer"
// in a model set), N = 0 ... 23:
//     shared.weight                                              [4096, 32128]
//     encoder.block.N.layer.0.layer_norm.weight                  [4096] F32
//     encoder.block.N.layer.0.SelfAttention.{q,k,v,o}.weight     [4096, 4096]
//     encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight  [64, 32]
//     encoder.block.N.layer.1.layer_norm.weight                  [4096] F32
//     encoder.block.N.layer.1.DenseReluDense.{wi_0,wi_1}.weight  [4096, 10240]
//     encoder.block.N.layer.1.DenseReluDense.wo.weight           [10240, 4096]
//     encoder.final_layer_norm.weight                            [4096] F32
// 219 tensors; all but the norms in the runner's weight type.
//
// Use (one chunk of ids):
//
//     T5Runner t5(backend, GGML_TYPE_Q8_0);
//     t5.get_param_tensors(tensors, "text_encoders.t5xxl.transformer");
//     t5.alloc_params_buffer();   ... ModelLoader::load_tensors(tensors, ...)
//     ggml_tensor* ids = ggml_new_tensor_1d(work_ctx, GGML_TYPE_I32, 77);   // filled with ids
//     ggml_tensor* hidden = NULL;
//     if (!t5.compute(n_threads, ids, &hidden, work_ctx)) { /* ERROR logged */ }
//     // hidden: F32 [4096, 77, 1] in work_ctx
#pragma once

#include "graph/ggml_extend.h"
#include "model/tensor_storage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The encoder's shape. T5Runner(backend, wtype) is always T5-XXL; a smaller
// shape exists for tests and tools only.
struct T5Params {
    int64_t model_dim  = 4096;   // d_model
    int64_t inner_dim  = 4096;   // heads * head width (d_kv 64)
    int64_t num_heads  = 64;
    int64_t ff_dim     = 10240;  // d_ff
    int64_t num_layers = 24;
    int64_t vocab_size = 32128;  // rows of the token table

    static T5Params xxl() { return T5Params(); }
    // True when the shape can be built: all sizes positive, inner_dim a
    // multiple of num_heads.
    bool valid() const;
};

// The T5-XXL shape with the block count of a model set's T5 file (names
// "text_encoders.t5xxl.transformer.encoder.block.<i>."), for SD3 and Flux
// alike: a file of fewer blocks is read as it is. False (ERROR line) when
// there is no block, more than the published 24, or an index that is not a
// plain decimal number.
bool t5_params_from_records(const std::vector<TensorStorage>& records, T5Params* params);

constexpr int T5_NUM_BUCKETS     = 32;
constexpr int T5_MAX_DISTANCE    = 128;
constexpr float T5_LAYER_NORM_EPS = 1e-6f;
// Longest id sequence one compute takes (the bias table grows with its square).
constexpr int64_t T5_MAX_TOKENS = 4096;

// Bidirectional relative-position buckets of an L-token sequence: L * L
// values, row-major by query position i then key position j, for rel = j - i:
// 0 ... 15 for keys at or before the query, 16 ... 31 for keys after it;
// distances 0-7 exact, then logarithmic up to 128 (distance 91 and beyond: 15).
std::vector<int32_t> t5_relative_position_buckets(int64_t L);
// The bucket of one relative position j - i.
int32_t t5_relative_position_bucket(int64_t rel);

// RMS normalisation over the first dimension times a learned F32 scale.
class T5LayerNorm : public RMSNorm {
public:
    explicit T5LayerNorm(int64_t hidden_size, float eps = T5_LAYER_NORM_EPS) : RMSNorm(hidden_size, eps) {}
};

// wo(GELU(wi_0 x) * wi_1 x), no biases.
class T5DenseGatedActDense : public UnaryBlock {
public:
    T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim);
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};

// x + DenseReluDense(layer_norm(x)).
class T5LayerFF : public UnaryBlock {
public:
    T5LayerFF(int64_t model_dim, int64_t ff_dim);
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) override;
};

class T5Attention : public GGMLBlock {
public:
    int64_t model_dim;
    int64_t inner_dim;
    int64_t num_heads;
    bool has_relative_bias;
    int64_t num_buckets  = T5_NUM_BUCKETS;
    int64_t max_distance = T5_MAX_DISTANCE;

    T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_bias);

    // x [model_dim, L, B]; past_bias [L, L, heads] (key position first),
    // mask (added to the logits) and relative_position_bucket (I32 [L, L])
    // may be NULL. Returns (output [model_dim, L, B], the bias used): a
    // block with its own table turns the buckets into the bias, which the
    // later blocks are handed.
    std::pair<ggml_tensor*, ggml_tensor*> forward(ggml_context* ctx,
                                                  ggml_tensor* x,
                                                  ggml_tensor* past_bias,
                                                  ggml_tensor* mask,
                                                  ggml_tensor* relative_position_bucket);
};

class T5LayerSelfAttention : public GGMLBlock {
public:
    T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_bias);
    // x + SelfAttention(layer_norm(x)), and the bias used.
    std::pair<ggml_tensor*, ggml_tensor*> forward(ggml_context* ctx,
                                                  ggml_tensor* x,
                                                  ggml_tensor* past_bias,
                                                  ggml_tensor* mask,
                                                  ggml_tensor* relative_position_bucket);
};

class T5Block : public GGMLBlock {
public:
    T5Block(int64_t model_dim, int64_t inner_dim, int64_t num_heads, int64_t ff_dim, bool has_relative_bias);
    std::pair<ggml_tensor*, ggml_tensor*> forward(ggml_context* ctx,
                                                  ggml_tensor* x,
                                                  ggml_tensor* past_bias,
                                                  ggml_tensor* mask,
                                                  ggml_tensor* relative_position_bucket);
};

class T5Stack : public GGMLBlock {
public:
    int64_t num_layers;

    explicit T5Stack(const T5Params& params);
    // Hidden states [model_dim, L, B] after the final norm.
    ggml_tensor* forward(ggml_context* ctx,
                         ggml_tensor* x,
                         ggml_tensor* past_bias,
                         ggml_tensor* mask,
                         ggml_tensor* relative_position_bucket);
};

// "encoder" (T5Stack) and "shared" (the token table).
class T5 : public GGMLBlock {
public:
    T5Params params;

    explicit T5(const T5Params& params = T5Params::xxl());
    // input_ids I32 [L, B] -> [model_dim, L, B]; the caller has checked the ids.
    ggml_tensor* forward(ggml_context* ctx,
                         ggml_tensor* input_ids,
                         ggml_tensor* past_bias,
                         ggml_tensor* mask,
                         ggml_tensor* relative_position_bucket);
};

class T5Runner : public GGMLRunner {
public:
    T5 model;
    // Buckets of the last graph built; read by the backend when it computes.
    std::vector<int32_t> bucket_data;

    // T5-XXL: every parameter tensor is created at once (no data until
    // alloc_params_buffer).
    T5Runner(ggml_backend_t backend, ggml_type wtype);
    // Another shape, for tests and tools; `params` must be valid().
    T5Runner(ggml_backend_t backend, ggml_type wtype, const T5Params& params);

    std::string get_desc() override { return "t5"; }

    // Every parameter under `prefix` ("prefix.shared.weight", ...).
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "") {
        model.get_param_tensors(tensors, prefix);
    }

    // input_ids: a host I32 tensor [L] or [L, B] (1 <= L <= T5_MAX_TOKENS)
    // whose ids all lie in 0 ... vocab_size - 1. *output receives F32
    // [model_dim, L, B]; it is created in output_ctx when it is NULL.
    // The compute buffer is released after the run. False (with an ERROR
    // line) on bad input or a failed computation; the output is then not
    // written.
    bool compute(int n_threads, ggml_tensor* input_ids, ggml_tensor** output, ggml_context* output_ctx = NULL);

    // The graph of one call (inside GGMLRunner::compute); public for tools
    // that size the compute buffer.
    ggml_cgraph* build_graph(ggml_tensor* input_ids);

    // Checks ids as compute does; false with an ERROR line.
    bool check_input_ids(const ggml_tensor* input_ids) const;

    // Bytes of compute buffer one sequence of n_tokens ids needs on this
    // runner's backend, measured by reserving its graph; 0 (with an ERROR
    // line) when the parameters are not allocated or n_tokens is out of range.
    size_t compute_buffer_size(int64_t n_tokens);

private:
    ggml_cgraph* build_graph_in(ggml_context* ctx, ggml_tensor* input_ids, bool register_inputs);
};
