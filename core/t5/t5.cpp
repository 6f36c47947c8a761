#include "t5/t5.h"

#include "graph/attention.h"
#include "model/numbered_blocks.h"
#include "util/log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// The modulo comes last, so num_heads is known to be positive when it divides. The heads share
// inner_dim equally, which is why a remainder is refused.
bool T5Params::valid() const {
    return model_dim > 0 && inner_dim > 0 && num_heads > 0 && ff_dim > 0 && num_layers > 0 && vocab_size > 0 &&
           inner_dim % num_heads == 0;
}

// Maps a signed distance, key position minus query position, to one of 32 buckets. Distances up to
// 7 have a bucket each: -3 gives 3 and 3 gives 19. Longer ones share buckets that widen with
// distance: 20 gives 8 + 2.6, cut to 10, plus 16 = 26. Bucket 16 itself does not occur, since a
// positive distance adds at least 1.
int32_t t5_relative_position_bucket(int64_t rel) {
    // Bidirectional: half the buckets for keys after the query.
    int32_t bucket = rel > 0 ? 16 : 0;
    int64_t n      = rel < 0 ? -rel : rel;
    if (n <= 7) {
        return bucket + (int32_t)n;
    }
    // Logarithmic from 8 to 128, in single precision step by step.
    float v   = (float)n;
    v         = v * 0.125f;
    v         = logf(v);
    // The divisor is ln(16), so distances 8 to 128 map to 0 to 1 before the scaling by 8.
    v         = v / 2.7725887f;
    v         = v * 8.0f;
    float big = 8.0f + v;
    // The limit is applied before the cast, so very long distances cannot overflow it. It takes
    // effect from distance 91 on; all longer ones share the last bucket of their half.
    int32_t large = big >= 15.0f ? 15 : (int32_t)big;
    return bucket + std::min<int32_t>(15, large);
}

// Fills an L x L table with the query index i as the row and the key index j running fastest,
// which matches a ggml tensor with the keys in dimension 0. L = 2 gives {0, 17, 1, 0}. A length of
// zero or less gives an empty table.
std::vector<int32_t> t5_relative_position_buckets(int64_t L) {
    std::vector<int32_t> out;
    if (L <= 0) {
        return out;
    }
    out.resize((size_t)(L * L));
    for (int64_t i = 0; i < L; i++) {
        for (int64_t j = 0; j < L; j++) {
            out[(size_t)(i * L + j)] = t5_relative_position_bucket(j - i);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Blocks

T5DenseGatedActDense::T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim) {
    child_blocks["wi_0"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    child_blocks["wi_1"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    child_blocks["wo"]   = std::make_shared<Linear>(ff_dim, model_dim, false);
}

// Two projections of the same input are multiplied element by element, one of them passed through
// GELU as a gate, before wo returns to model_dim. The in-place operations overwrite the output of
// wi_0 and not x, which wi_1 reads too.
ggml_tensor* T5DenseGatedActDense::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* gate = child<Linear>("wi_0")->forward(ctx, x);
    ggml_tensor* lin  = child<Linear>("wi_1")->forward(ctx, x);
    gate              = ggml_gelu_inplace(ctx, gate);
    gate              = ggml_mul_inplace(ctx, gate, lin);
    return child<Linear>("wo")->forward(ctx, gate);
}

T5LayerFF::T5LayerFF(int64_t model_dim, int64_t ff_dim) {
    child_blocks["DenseReluDense"] = std::make_shared<T5DenseGatedActDense>(model_dim, ff_dim);
    child_blocks["layer_norm"]     = std::make_shared<T5LayerNorm>(model_dim, T5_LAYER_NORM_EPS);
}

// The norm is applied to the branch alone, and the residual sum takes the x from before it. The
// sum is written into h, the branch's own result, so x is not overwritten.
ggml_tensor* T5LayerFF::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<T5LayerNorm>("layer_norm")->forward(ctx, x);
    h              = child<T5DenseGatedActDense>("DenseReluDense")->forward(ctx, h);
    return ggml_add_inplace(ctx, h, x);
}

T5Attention::T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_bias)
    : model_dim(model_dim), inner_dim(inner_dim), num_heads(num_heads), has_relative_bias(has_relative_bias) {
    child_blocks["q"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    child_blocks["k"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    child_blocks["v"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    child_blocks["o"] = std::make_shared<Linear>(inner_dim, model_dim, false);
    // The table has one learned value per head for each bucket. Layers without it depend on the
    // past_bias passed to forward.
    if (has_relative_bias) {
        child_blocks["relative_attention_bias"] = std::make_shared<Embedding>(num_heads, num_buckets);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> T5Attention::forward(ggml_context* ctx,
                                                           ggml_tensor* x,
                                                           ggml_tensor* past_bias,
                                                           ggml_tensor* mask,
                                                           ggml_tensor* relative_position_bucket) {
    ggml_tensor* q = child<Linear>("q")->forward(ctx, x);
    ggml_tensor* k = child<Linear>("k")->forward(ctx, x);
    ggml_tensor* v = child<Linear>("v")->forward(ctx, x);

    if (has_relative_bias && relative_position_bucket != NULL) {
        // [heads, Lk, Lq] -> [Lk, Lq, heads]
        ggml_tensor* bias = child<Embedding>("relative_attention_bias")->forward(ctx, relative_position_bucket);
        bias              = ggml_cont(ctx, ggml_permute(ctx, bias, 2, 0, 1, 3));
        past_bias         = bias;
    }
    if (past_bias != NULL) {
        mask = mask != NULL ? ggml_add(ctx, mask, past_bias) : past_bias;
    }
    // T5 attention is unscaled.
    ggml_tensor* out = dn_attention(ctx, q, k, v, num_heads, mask, false, 1.0f);
    out              = child<Linear>("o")->forward(ctx, out);
    return {out, past_bias};
}

T5LayerSelfAttention::T5LayerSelfAttention(int64_t model_dim,
                                           int64_t inner_dim,
                                           int64_t num_heads,
                                           bool has_relative_bias) {
    child_blocks["SelfAttention"] = std::make_shared<T5Attention>(model_dim, inner_dim, num_heads, has_relative_bias);
    child_blocks["layer_norm"]    = std::make_shared<T5LayerNorm>(model_dim, T5_LAYER_NORM_EPS);
}

// Normalizes first, attends, then adds the x from before the norm. The bias from the attention is
// passed through for the next block.
std::pair<ggml_tensor*, ggml_tensor*> T5LayerSelfAttention::forward(ggml_context* ctx,
                                                                    ggml_tensor* x,
                                                                    ggml_tensor* past_bias,
                                                                    ggml_tensor* mask,
                                                                    ggml_tensor* relative_position_bucket) {
    ggml_tensor* h = child<T5LayerNorm>("layer_norm")->forward(ctx, x);
    auto ret       = child<T5Attention>("SelfAttention")->forward(ctx, h, past_bias, mask, relative_position_bucket);
    return {ggml_add(ctx, ret.first, x), ret.second};
}

// The keys "layer.0" and "layer.1" also show the order in which forward applies the two layers.
T5Block::T5Block(int64_t model_dim, int64_t inner_dim, int64_t num_heads, int64_t ff_dim, bool has_relative_bias) {
    child_blocks["layer.0"] = std::make_shared<T5LayerSelfAttention>(model_dim, inner_dim, num_heads, has_relative_bias);
    child_blocks["layer.1"] = std::make_shared<T5LayerFF>(model_dim, ff_dim);
}

std::pair<ggml_tensor*, ggml_tensor*> T5Block::forward(ggml_context* ctx,
                                                       ggml_tensor* x,
                                                       ggml_tensor* past_bias,
                                                       ggml_tensor* mask,
                                                       ggml_tensor* relative_position_bucket) {
    auto ret = child<T5LayerSelfAttention>("layer.0")->forward(ctx, x, past_bias, mask, relative_position_bucket);
    x        = child<T5LayerFF>("layer.1")->forward(ctx, ret.first);
    return {x, ret.second};
}

// Block 0 alone gets a bias table (i == 0); the others reuse its result, so forward has to run the
// blocks in index order.
T5Stack::T5Stack(const T5Params& params) : num_layers(params.num_layers) {
    for (int64_t i = 0; i < num_layers; i++) {
        child_blocks["block." + std::to_string(i)] =
            std::make_shared<T5Block>(params.model_dim, params.inner_dim, params.num_heads, params.ff_dim, i == 0);
    }
    child_blocks["final_layer_norm"] = std::make_shared<T5LayerNorm>(params.model_dim, T5_LAYER_NORM_EPS);
}

ggml_tensor* T5Stack::forward(ggml_context* ctx,
                              ggml_tensor* x,
                              ggml_tensor* past_bias,
                              ggml_tensor* mask,
                              ggml_tensor* relative_position_bucket) {
    for (int64_t i = 0; i < num_layers; i++) {
        auto ret  = child<T5Block>("block." + std::to_string(i))->forward(ctx, x, past_bias, mask,
                                                                          relative_position_bucket);
        x         = ret.first;
        // After block 0 this is the bias it computed, and each later block returns the same
        // tensor. The table is thus looked up once per graph, not once per layer.
        past_bias = ret.second;
    }
    return child<T5LayerNorm>("final_layer_norm")->forward(ctx, x);
}

T5::T5(const T5Params& p) : params(p) {
    child_blocks["encoder"] = std::make_shared<T5Stack>(params);
    child_blocks["shared"]  = std::make_shared<Embedding>(params.model_dim, params.vocab_size);
}

// The ids become vectors of model_dim in the shared embedding, and the other arguments go to the
// stack unchanged. If both past_bias and the buckets are null, attention runs without position
// information.
ggml_tensor* T5::forward(ggml_context* ctx,
                         ggml_tensor* input_ids,
                         ggml_tensor* past_bias,
                         ggml_tensor* mask,
                         ggml_tensor* relative_position_bucket) {
    ggml_tensor* x = child<Embedding>("shared")->forward(ctx, input_ids);
    return child<T5Stack>("encoder")->forward(ctx, x, past_bias, mask, relative_position_bucket);
}

// ---------------------------------------------------------------------------
// Runner

static const T5Params& checked_params(const T5Params& params) {
    // A shape that cannot be built is a programming error of the caller
    // (the pipeline always builds T5-XXL).
    GGML_ASSERT(params.valid() && "T5 shape");
    return params;
}

bool t5_params_from_records(const std::vector<TensorStorage>& records, T5Params* params) {
    T5Params p     = T5Params::xxl();
    int64_t blocks = 0;
    if (!dn_count_numbered_blocks(records, "text_encoders.t5xxl.transformer.encoder.block.", &blocks)) {
        return false;
    }
    if (blocks == 0 || blocks > p.num_layers) {
        LOG_ERROR("the T5-XXL encoder has %lld blocks (1 to %lld expected)", (long long)blocks,
                  (long long)p.num_layers);
        return false;
    }
    p.num_layers = blocks;
    *params      = p;
    return true;
}

T5Runner::T5Runner(ggml_backend_t backend, ggml_type wtype) : T5Runner(backend, wtype, T5Params::xxl()) {}

// The shape is asserted in the initializer list, so that a bad one stops before the model is built
// from it. The parameter tensors are then created in params_ctx by initializing each child block.
T5Runner::T5Runner(ggml_backend_t backend, ggml_type wtype, const T5Params& params)
    : GGMLRunner(backend, wtype), model(checked_params(params)) {
    for (auto& kv : model.child_blocks) {
        kv.second->init(params_ctx, wtype);
    }
    // The dense layers' matrices are read by their products only (see graph/weight_repack.h).
    repack_candidates = collect_linear_weights(model);
}

// Checks everything the graph relies on, in an order where each test makes the next one possible:
// the pointer first, then type and shape, then the memory, and the values last. Each refusal logs
// its reason.
bool T5Runner::check_input_ids(const ggml_tensor* input_ids) const {
    if (input_ids == NULL) {
        LOG_ERROR("t5: no input ids");
        return false;
    }
    if (input_ids->type != GGML_TYPE_I32) {
        LOG_ERROR("t5: input ids must be I32, not %s", ggml_type_name(input_ids->type));
        return false;
    }
    if (input_ids->ne[2] != 1 || input_ids->ne[3] != 1 || !ggml_is_contiguous(input_ids)) {
        LOG_ERROR("t5: input ids must be a contiguous [tokens] or [tokens, batch] tensor");
        return false;
    }
    const int64_t L = input_ids->ne[0];
    const int64_t B = input_ids->ne[1];
    if (L < 1 || L > T5_MAX_TOKENS || B < 1) {
        LOG_ERROR("t5: %lld tokens per sequence (%lld sequences); 1 to %lld tokens are supported", (long long)L,
                  (long long)B, (long long)T5_MAX_TOKENS);
        return false;
    }
    // A tensor without a backend buffer counts as host memory, provided that it has data. The loop
    // below reads the ids directly, so device memory has to be refused.
    const bool host = input_ids->buffer == NULL || ggml_backend_buffer_is_host(input_ids->buffer);
    if (input_ids->data == NULL || !host) {
        LOG_ERROR("t5: the input ids are not in host memory");
        return false;
    }
    const int32_t* ids = (const int32_t*)input_ids->data;
    const int64_t n    = L * B;
    for (int64_t i = 0; i < n; i++) {
        // An id is a row number in the embedding table, so one outside the vocabulary would read
        // past the table. The position logged is a flat index over all sequences: with L = 10,
        // position 12 is token 2 of sequence 1.
        if (ids[i] < 0 || (int64_t)ids[i] >= model.params.vocab_size) {
            LOG_ERROR("t5: token id %d at position %lld is outside the token table (0 to %lld)", (int)ids[i],
                      (long long)i, (long long)(model.params.vocab_size - 1));
            return false;
        }
    }
    return true;
}

// Shared by real runs and by measuring. With register_inputs the bucket table is registered as
// data for the graph; without it the tensor is only marked as an input, which is enough to plan
// memory.
ggml_cgraph* T5Runner::build_graph_in(ggml_context* ctx, ggml_tensor* input_ids, bool register_inputs) {
    ggml_cgraph* gf = ggml_new_graph(ctx);
    const int64_t L = input_ids->ne[0];

    // The buckets of this graph; the previous ones are no longer needed.
    bucket_data = t5_relative_position_buckets(L);
    ggml_tensor* buckets = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, L, L);
    ggml_set_name(buckets, "t5_relative_position_buckets");
    if (register_inputs) {
        // bucket_data is a member, so this pointer stays valid after the method returns. The next
        // build replaces the table, also one made for measuring, so a graph should have taken its
        // data by then.
        set_backend_tensor_data(buckets, bucket_data.data());
    } else {
        ggml_set_input(buckets);
    }

    // No mask is given, so each token attends to all tokens of its sequence, padding included. The
    // null past_bias is filled in by block 0.
    ggml_tensor* out = model.forward(ctx, input_ids, NULL, NULL, buckets);
    ggml_build_forward_expand(gf, out);
    return gf;
}

ggml_cgraph* T5Runner::build_graph(ggml_tensor* input_ids) {
    return build_graph_in(compute_ctx, to_backend(input_ids), true);
}

// The ids are checked before a graph is built, so a bad input costs no graph work and leaves
// output alone.
bool T5Runner::compute(int n_threads, ggml_tensor* input_ids, ggml_tensor** output, ggml_context* output_ctx) {
    if (!check_input_ids(input_ids)) {
        return false;
    }
    // Captures input_ids by reference, so the lambda may be used only while this call is running.
    auto get_graph = [&]() -> ggml_cgraph* { return build_graph(input_ids); };
    return GGMLRunner::compute(get_graph, n_threads, true, output, output_ctx);
}

// Builds the same graph as a real run for one sequence of n_tokens, in a context of its own, and
// asks the graph allocator how large its buffer is. Nothing is computed. A result of 0 means
// failure.
size_t T5Runner::compute_buffer_size(int64_t n_tokens) {
    if (n_tokens < 1 || n_tokens > T5_MAX_TOKENS) {
        LOG_ERROR("t5: %lld tokens; 1 to %lld are supported", (long long)n_tokens, (long long)T5_MAX_TOKENS);
        return 0;
    }
    // The first parameter stands for all of them. The allocator plans memory for tensors that have
    // none, so unallocated weights would be counted into the compute buffer.
    ggml_tensor* first = ggml_get_first_tensor(params_ctx);
    if (first == NULL || first->buffer == NULL) {
        LOG_ERROR("t5: the parameters are not allocated");
        return 0;
    }
    ggml_init_params ip;
    // With no_alloc the context holds tensor headers and the graph but no tensor data, so this
    // size does not depend on n_tokens.
    ip.mem_size   = DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() + ggml_graph_overhead();
    ip.mem_buffer = NULL;
    ip.no_alloc   = true;
    ggml_context* ctx = ggml_init(ip);
    if (ctx == NULL) {
        LOG_ERROR("t5: failed to create a graph context");
        return 0;
    }
    ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
    // Marked as an input because the ids have no data here and get their place from the allocator.
    ggml_set_input(ids);
    ggml_cgraph* gf     = build_graph_in(ctx, ids, false);
    ggml_gallocr_t allocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    size_t size           = 0;
    // Reserving allocates a real buffer on the backend, so the memory has to be available for a
    // moment although no graph is run.
    if (allocr != NULL && ggml_gallocr_reserve(allocr, gf)) {
        size = ggml_gallocr_get_buffer_size(allocr, 0);
    } else {
        LOG_ERROR("t5: failed to reserve the compute buffer for %lld tokens", (long long)n_tokens);
    }
    // Runs after success and failure alike; the size was read before the allocator and its buffer
    // are released. The context goes last, since the graph lives in it.
    if (allocr != NULL) {
        ggml_gallocr_free(allocr);
    }
    ggml_free(ctx);
    return size;
}
