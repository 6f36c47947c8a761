/*
 * Builds the CLIP text transformer as ggml graphs and runs them on a backend. Token ids pick rows
 * from the token table, position rows are added, and the encoder's leading layers turn the sum
 * into hidden states or, after the full stack, into one projected row. Constructors only register
 * child blocks; the weight tensors come from the init_params methods, and the runner refuses to
 * compute until their buffer is allocated. The runner checks ids and indexes before it builds a
 * graph, because the model code itself does little more than assert. The clip_skip field is read
 * while a graph is built, so it decides the layer count of that graph only.
 */
#include "clip/text_model.h"

#include "util/log.h"

#include <string>

// ---------------------------------------------------------------------------
// Shared transformer blocks

CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size, CLIPActivation activation) {
    // The width decides only when the caller names no activation: 1280 gives GELU and 768 gives
    // quick GELU. A small test model of width 64 therefore also gets quick GELU.
    if (activation == CLIPActivation::BY_WIDTH) {
        use_gelu = d_model == 1024 || d_model == 1280;
    } else {
        use_gelu = activation == CLIPActivation::GELU;
    }
    // The block has no forward of its own; CLIPLayer::forward fetches fc1 and fc2 by these names
    // and applies use_gelu between them.
    child_blocks["fc1"]      = std::make_shared<Linear>(d_model, intermediate_size, true);
    child_blocks["fc2"]      = std::make_shared<Linear>(intermediate_size, d_model, true);
}

CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, CLIPActivation activation)
    : d_model(d_model), n_head(n_head), intermediate_size(intermediate_size) {
    child_blocks["self_attn"]   = std::make_shared<MultiheadAttention>(d_model, n_head, true, true);
    child_blocks["layer_norm1"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    child_blocks["layer_norm2"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    child_blocks["mlp"]         = std::make_shared<CLIPMLP>(d_model, intermediate_size, activation);
}

// Each sub-block reads a normalised copy of x and its result is added to the unnormalised x. Both
// additions use ggml_add, which makes a new tensor, so a caller may keep the x it passed in;
// forward_with_pooled depends on that.
ggml_tensor* CLIPLayer::forward(ggml_context* ctx, ggml_tensor* x, bool mask) {
    auto self_attn   = child<MultiheadAttention>("self_attn");
    auto layer_norm1 = child<LayerNorm>("layer_norm1");
    auto layer_norm2 = child<LayerNorm>("layer_norm2");
    auto mlp         = child<CLIPMLP>("mlp");
    auto fc1         = mlp->child<Linear>("fc1");
    auto fc2         = mlp->child<Linear>("fc2");

    x = ggml_add(ctx, x, self_attn->forward(ctx, layer_norm1->forward(ctx, x), mask));

    ggml_tensor* m = fc1->forward(ctx, layer_norm2->forward(ctx, x));
    // Working in place is fine here because m is the fresh output of fc1 and nothing else reads
    // it; doing the same to x would overwrite the residual stream.
    m              = mlp->use_gelu ? ggml_gelu_inplace(ctx, m) : ggml_gelu_quick_inplace(ctx, m);
    return ggml_add(ctx, x, fc2->forward(ctx, m));
}

CLIPEncoder::CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size,
                         CLIPActivation activation)
    : n_layer(n_layer) {
    for (int64_t i = 0; i < n_layer; i++) {
        // The index is part of the child's name, and forward_layers rebuilds the same string to
        // find the layer, so both places must change together.
        child_blocks["layers." + std::to_string(i)] =
            std::make_shared<CLIPLayer>(d_model, n_head, intermediate_size, activation);
    }
}

// Turns clip_skip into a layer count by way of the index of the last layer to run. With 12 layers,
// -1 and 1 both give last = 11 and 12 layers, 2 gives last = 10 and 11 layers, 12 gives a single
// layer, and 13 gives last = -1 and so none.
int64_t CLIPEncoder::layers_to_run(int clip_skip) const {
    if (n_layer <= 0) {
        return 0;
    }
    int64_t last = clip_skip < 1 ? n_layer - 1 : n_layer - clip_skip;
    if (last < 0) {
        return 0;
    }
    return last + 1 < n_layer ? last + 1 : n_layer;
}

ggml_tensor* CLIPEncoder::forward(ggml_context* ctx, ggml_tensor* x, int clip_skip, bool mask) {
    return forward_layers(ctx, x, 0, layers_to_run(clip_skip), mask);
}

ggml_tensor* CLIPEncoder::forward_layers(ggml_context* ctx, ggml_tensor* x, int64_t begin, int64_t end, bool mask) {
    for (int64_t i = begin < 0 ? 0 : begin; i < end && i < n_layer; i++) {
        x = child<CLIPLayer>("layers." + std::to_string(i))->forward(ctx, x, mask);
    }
    return x;
}

void CLIPEmbeddings::init_params(ggml_context* ctx, ggml_type wtype) {
    // Rows of a quantized table must hold whole blocks.
    ggml_type type = embed_dim % ggml_blck_size(wtype) == 0 ? wtype : GGML_TYPE_F32;
    param_tensors["token_embedding.weight"]    = ggml_new_tensor_2d(ctx, type, embed_dim, vocab_size);
    // Positions stay F32 whatever wtype is, since embed adds this table directly to the looked-up
    // token rows instead of reading it through ggml_get_rows.
    param_tensors["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

// ---------------------------------------------------------------------------
// Text model

CLIPTextParams CLIPTextParams::for_version(CLIPVersion version) {
    // Starts from the ViT-L/14 shape held in the member defaults, so each case sets only what
    // differs. Width divided by heads is 64 in all three shapes: 768/12, 1024/16 and 1280/20. Only
    // the bigG shape turns on the projection, without which no pooled output can be made.
    CLIPTextParams p;
    switch (version) {
        case CLIP_VERSION_VIT_H_14:
            p.hidden_size       = 1024;
            p.intermediate_size = 4096;
            p.n_head            = 16;
            p.num_hidden_layers = 24;
            break;
        case CLIP_VERSION_VIT_BIGG_14:
            p.hidden_size          = 1280;
            p.intermediate_size    = 5120;
            p.n_head               = 20;
            p.num_hidden_layers    = 32;
            p.with_text_projection = true;
            break;
        case CLIP_VERSION_VIT_L_14:
        default:
            break;
    }
    return p;
}

CLIPTextModel::CLIPTextModel(CLIPVersion version, int clip_skip, bool with_final_ln)
    : CLIPTextModel(CLIPTextParams::for_version(version), version, clip_skip, with_final_ln) {}

// Each clip_skip below 1 is stored as -1. The field is public and may be set later to any value,
// so layers_to_run handles values below 1 again by itself. The body calls build() last because it
// sizes the child blocks from the members initialised above.
CLIPTextModel::CLIPTextModel(const CLIPTextParams& p, CLIPVersion version, int clip_skip_value, bool final_ln)
    : version(version),
      vocab_size(p.vocab_size),
      n_token(p.n_token),
      hidden_size(p.hidden_size),
      intermediate_size(p.intermediate_size),
      n_head(p.n_head),
      num_hidden_layers(p.num_hidden_layers),
      projection_dim(p.projection_dim),
      clip_skip(clip_skip_value < 1 ? -1 : clip_skip_value),
      with_final_ln(final_ln),
      with_text_projection(p.with_text_projection) {
    build();
}

void CLIPTextModel::build() {
    child_blocks["embeddings"]       = std::make_shared<CLIPEmbeddings>(hidden_size, vocab_size, n_token);
    // No activation is passed, so every layer picks its own from hidden_size.
    child_blocks["encoder"]          = std::make_shared<CLIPEncoder>(num_hidden_layers, hidden_size, n_head, intermediate_size);
    child_blocks["final_layer_norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-5f);
}

void CLIPTextModel::init_params(ggml_context* ctx, ggml_type wtype) {
    if (with_text_projection) {
        // The ggml shape is [projection_dim, hidden_size], the transpose of what ggml_mul_mat
        // needs, and pool turns it round. The tensor exists only with with_text_projection, and
        // its presence is what check_inputs and pool test before giving a pooled output.
        param_tensors["text_projection"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, projection_dim, hidden_size);
    }
}

ggml_tensor* CLIPTextModel::token_embed_weight() const {
    return child<CLIPEmbeddings>("embeddings")->token_embed_weight();
}

ggml_tensor* CLIPTextModel::embed(ggml_context* ctx, ggml_tensor* input_ids, ggml_tensor* tkn_embeddings) {
    auto embeddings         = child<CLIPEmbeddings>("embeddings");
    ggml_tensor* pos_weight = embeddings->position_embed_weight();
    // Positions are added row for row, so a sequence must be exactly as long as the position
    // table; shorter prompts have to be padded before they get here.
    GGML_ASSERT(input_ids->ne[0] == pos_weight->ne[1]);
    ggml_tensor* table = tkn_embeddings != NULL ? tkn_embeddings : embeddings->token_embed_weight();

    const int64_t n_tok = input_ids->ne[0];
    const int64_t batch = input_ids->ne[1];
    // ggml_reshape_1d needs contiguous data, hence the copy for a strided view. The ids are
    // flattened for one lookup and then split again: 77 x 2 ids become 154 rows, then
    // [hidden_size, 77, 2]. The final ggml_add repeats the position table over the batch.
    ggml_tensor* ids    = ggml_is_contiguous(input_ids) ? input_ids : ggml_cont(ctx, input_ids);
    ggml_tensor* x      = ggml_get_rows(ctx, table, ggml_reshape_1d(ctx, ids, n_tok * batch));
    x                   = ggml_reshape_3d(ctx, x, hidden_size, n_tok, batch);
    return ggml_add(ctx, x, pos_weight);
}

ggml_tensor* CLIPTextModel::pool(ggml_context* ctx, ggml_tensor* x, size_t max_token_idx) {
    // The norm is applied here regardless of with_final_ln, which governs the hidden states only.
    // Callers must therefore pass x before the final norm, or it would be normalised twice.
    x                 = child<LayerNorm>("final_layer_norm")->forward(ctx, x);
    ggml_tensor* proj = param("text_projection");
    GGML_ASSERT(proj != NULL);
    // The offset counts rows of the first sequence only, as no batch stride is added.
    // max_token_idx must be below n_token, otherwise the view would leave that sequence; the
    // runner checks this beforehand.
    ggml_tensor* row = ggml_view_1d(ctx, x, hidden_size, x->nb[1] * max_token_idx);
    // After the transpose the matrix is [hidden_size, projection_dim], so multiplying by a row of
    // hidden_size values leaves projection_dim values. ggml_cont is needed because ggml_mul_mat
    // does not take a transposed view as its first operand.
    return ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, proj)), row);  // [projection_dim]
}

ggml_tensor* CLIPTextModel::forward(ggml_context* ctx,
                                    ggml_tensor* input_ids,
                                    ggml_tensor* tkn_embeddings,
                                    size_t max_token_idx,
                                    bool return_pooled) {
    auto encoder   = child<CLIPEncoder>("encoder");
    ggml_tensor* x = embed(ctx, input_ids, tkn_embeddings);
    if (return_pooled) {
        // The pooled output uses the whole stack, so clip_skip is deliberately replaced by -1
        // here; it applies to the hidden states only.
        x = encoder->forward(ctx, x, -1, true);
        return pool(ctx, x, max_token_idx);
    }
    x = encoder->forward(ctx, x, clip_skip, true);
    if (with_final_ln) {
        x = child<LayerNorm>("final_layer_norm")->forward(ctx, x);
    }
    return x;
}

ggml_tensor* CLIPTextModel::forward_with_pooled(ggml_context* ctx,
                                                ggml_tensor* input_ids,
                                                ggml_tensor* tkn_embeddings,
                                                size_t max_token_idx,
                                                ggml_tensor** hidden) {
    auto encoder     = child<CLIPEncoder>("encoder");
    ggml_tensor* x   = embed(ctx, input_ids, tkn_embeddings);
    // With 32 layers and clip_skip 2, the first 31 layers give the hidden states and only the
    // layer with index 31 is left for the pooled path. With clip_skip below 2 nothing is left, and
    // both outputs start from the same x.
    int64_t n_hidden = encoder->layers_to_run(clip_skip);
    x                = encoder->forward_layers(ctx, x, 0, n_hidden, true);
    *hidden          = with_final_ln ? child<LayerNorm>("final_layer_norm")->forward(ctx, x) : x;
    // The residual stream is never changed in place, so the hidden states
    // stay valid while the remaining layers run on.
    x = encoder->forward_layers(ctx, x, n_hidden, encoder->n_layer, true);
    // Takes the un-normalised x rather than *hidden, because pool applies the final norm itself.
    return pool(ctx, x, max_token_idx);
}

// ---------------------------------------------------------------------------
// Projection

void CLIPProjection::init_params(ggml_context* ctx, ggml_type wtype) {
    if (transpose_weight) {
        // Kept for the log reader, but not a failure: the thread's errors
        // stay what they were.
        {
            // The inner braces end the guard's lifetime right after this one log line, so errors
            // logged later are not covered by it.
            DnKeepErrors keep;
            LOG_ERROR("transpose_weight");
        }
        // This weight is transposed in forward, which rules out block-quantized types; unquantized
        // types are kept as asked.
        ggml_type type            = ggml_is_quantized(wtype) ? GGML_TYPE_F16 : wtype;
        param_tensors["weight"]   = ggml_new_tensor_2d(ctx, type, out_features, in_features);
    } else {
        // A row holds in_features values and must fill whole blocks: with a block size of 32, 1024
        // inputs keep wtype, while 1000 fall back to F32.
        ggml_type type            = in_features % ggml_blck_size(wtype) == 0 ? wtype : GGML_TYPE_F32;
        param_tensors["weight"]   = ggml_new_tensor_2d(ctx, type, in_features, out_features);
    }
}

ggml_tensor* CLIPProjection::forward(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* w = param("weight");
    if (transpose_weight) {
        // Brings the stored [out, in] weight to the [in, out] shape that the other branch already
        // has, so one product serves both. The copy is made in every graph that uses the
        // projection.
        w = ggml_cont(ctx, ggml_transpose(ctx, w));
    }
    return ggml_mul_mat(ctx, w, x);
}

// ---------------------------------------------------------------------------
// Runner

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend,
                                         ggml_type wtype,
                                         CLIPVersion version,
                                         int clip_skip,
                                         bool with_final_ln)
    : GGMLRunner(backend, wtype), model(version, clip_skip, with_final_ln) {
    model.init(params_ctx, wtype);    // The dense layers' matrices are read by their products only (see graph/weight_repack.h).
    // Must follow model.init, which creates the weight tensors that are collected here.
    repack_candidates = collect_linear_weights(model);
}

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend,
                                         ggml_type wtype,
                                         const CLIPTextParams& params,
                                         CLIPVersion version,
                                         int clip_skip,
                                         bool with_final_ln)
    : GGMLRunner(backend, wtype), model(params, version, clip_skip, with_final_ln) {
    model.init(params_ctx, wtype);    // The dense layers' matrices are read by their products only (see graph/weight_repack.h).
    repack_candidates = collect_linear_weights(model);
}

ggml_type CLIPTextModelRunner::token_embedding_type() const {
    // Read from the tensor and not from the runner's wtype, because the table falls back to F32
    // when its width does not fill whole blocks. Custom rows prepared in wtype would then have the
    // wrong layout.
    return model.token_embed_weight()->type;
}

// Shared gate of both compute methods, run before any graph is built so that bad input ends in a
// logged false instead of an assertion or an out-of-range table read.
bool CLIPTextModelRunner::check_inputs(ggml_tensor* input_ids,
                                       int num_custom_embeddings,
                                       const void* custom_embeddings_data,
                                       size_t max_token_idx,
                                       bool return_pooled) {
    const int64_t n_token = model.n_token;
    if (params_buffer == NULL) {
        LOG_ERROR("clip: the parameters are not allocated");
        return false;
    }
    // The NULL tests come first because the later terms dereference the tensor. The data pointer
    // is needed as the ids are read directly below. An empty list is refused separately, since 0
    // is also a multiple of n_token.
    if (input_ids == NULL || input_ids->type != GGML_TYPE_I32 || input_ids->data == NULL ||
        !ggml_is_contiguous(input_ids) || ggml_nelements(input_ids) == 0 || ggml_nelements(input_ids) % n_token != 0) {
        LOG_ERROR("clip: token ids must be a host I32 list of a multiple of %d ids", (int)n_token);
        return false;
    }
    // A count without data, or a negative one, is treated as no custom rows, matching
    // custom_table, which then returns NULL. Ids that point at custom rows are thus rejected
    // below.
    if (num_custom_embeddings < 0 || (num_custom_embeddings > 0 && custom_embeddings_data == NULL)) {
        num_custom_embeddings = 0;
    }
    // With 49408 vocabulary rows and 2 custom ones there are 49410 rows, so ids 49408 and 49409
    // are the custom vectors and 49410 is refused. The sum is made in 64 bits so that a large
    // count cannot overflow.
    const int64_t n_rows = (int64_t)model.vocab_size + num_custom_embeddings;
    const int32_t* ids   = (const int32_t*)input_ids->data;
    const int64_t n_ids  = ggml_nelements(input_ids);
    for (int64_t i = 0; i < n_ids; i++) {
        if (ids[i] < 0 || ids[i] >= n_rows) {
            LOG_ERROR("clip: token id %d at position %lld is outside the token table (%lld rows)", ids[i],
                      (long long)i, (long long)n_rows);
            return false;
        }
    }
    if (return_pooled) {
        if (model.param("text_projection") == NULL) {
            LOG_ERROR("clip: this text model has no projection for a pooled output");
            return false;
        }
        if (max_token_idx >= (size_t)n_token) {
            LOG_ERROR("clip: pooled token index %zu is outside the %d positions", max_token_idx, (int)n_token);
            return false;
        }
    }
    return true;
}

ggml_tensor* CLIPTextModelRunner::custom_table(int num_custom_embeddings, const void* custom_embeddings_data) {
    if (num_custom_embeddings <= 0 || custom_embeddings_data == NULL) {
        return NULL;
    }
    ggml_tensor* base   = model.token_embed_weight();
    // The new tensor copies the table's type and width because ggml_concat joins only matching
    // ones. It is marked as an input since its values come from custom_embeddings_data and not
    // from a graph operation.
    ggml_tensor* custom = ggml_new_tensor_2d(compute_ctx, base->type, model.hidden_size, num_custom_embeddings);
    ggml_set_name(custom, "custom_embeddings");
    ggml_set_input(custom);
    set_backend_tensor_data(custom, custom_embeddings_data);
    // Joined along the rows with the model's table first, which keeps ordinary ids unchanged and
    // puts custom row i at vocab_size + i.
    return ggml_concat(compute_ctx, base, custom, 1);
}

bool CLIPTextModelRunner::compute(int n_threads,
                                  ggml_tensor* input_ids,
                                  int num_custom_embeddings,
                                  const void* custom_embeddings_data,
                                  size_t max_token_idx,
                                  bool return_pooled,
                                  ggml_tensor** output,
                                  ggml_context* output_ctx) {
    if (!check_inputs(input_ids, num_custom_embeddings, custom_embeddings_data, max_token_idx, return_pooled)) {
        return false;
    }
    const int64_t n_token = model.n_token;
    const int64_t n_ids   = ggml_nelements(input_ids);
    auto get_graph        = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf    = new_graph();
        ggml_tensor* ids_t = to_backend(input_ids);
        ggml_tensor* table = custom_table(num_custom_embeddings, custom_embeddings_data);
        // Gives embed its [n_token, batch] layout: a flat list of 154 ids becomes [77, 2], and
        // [77, 1, 2] is folded the same way. A flat list of 77 already fits and is left alone.
        // check_inputs has made sure that the division is exact.
        if (ids_t->ne[0] != n_token || ggml_n_dims(ids_t) > 2) {
            ids_t = ggml_reshape_2d(compute_ctx, ids_t, n_token, n_ids / n_token);
        }
        ggml_tensor* out = model.forward(compute_ctx, ids_t, table, max_token_idx, return_pooled);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    return GGMLRunner::compute(get_graph, n_threads, true, output, output_ctx);
}

bool CLIPTextModelRunner::compute_with_pooled(int n_threads,
                                              ggml_tensor* input_ids,
                                              int num_custom_embeddings,
                                              const void* custom_embeddings_data,
                                              size_t max_token_idx,
                                              ggml_tensor** hidden_output,
                                              ggml_tensor** pooled_output,
                                              ggml_context* output_ctx) {
    // Passing true makes check_inputs demand the projection and a valid max_token_idx, since this
    // method always produces a pooled output.
    if (hidden_output == NULL || pooled_output == NULL ||
        !check_inputs(input_ids, num_custom_embeddings, custom_embeddings_data, max_token_idx, true)) {
        return false;
    }
    const int64_t n_token = model.n_token;
    // pool reads the first sequence only, so a batch would yield hidden states for several
    // sequences but a pooled row for just one.
    if (ggml_nelements(input_ids) != n_token) {
        LOG_ERROR("clip: the pooled output takes one sequence of %d ids", (int)n_token);
        return false;
    }
    // Declared outside the lambda because the tensor is needed again after the run, to copy its
    // data out.
    ggml_tensor* hidden = NULL;
    auto get_graph      = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf    = new_graph();
        ggml_tensor* ids_t = to_backend(input_ids);
        ggml_tensor* table = custom_table(num_custom_embeddings, custom_embeddings_data);
        ggml_tensor* pooled = model.forward_with_pooled(compute_ctx, ids_t, table, max_token_idx, &hidden);
        // Marks the tensor as a graph output so that the allocator does not reuse its memory for
        // the layers that run after it.
        ggml_set_output(hidden);
        // Expanded on its own because, with with_final_ln, the normalised hidden states are a side
        // branch that the pooled result does not depend on; expanding pooled alone would leave
        // them out of the graph.
        ggml_build_forward_expand(gf, hidden);
        ggml_build_forward_expand(gf, pooled);
        return gf;
    };
    // Frees the compute buffer on each return path from here on, failures included. The run below
    // passes false where compute passes true, as the hidden states must still be readable in that
    // buffer afterwards.
    struct FreeOnExit {
        GGMLRunner* runner;
        ~FreeOnExit() { runner->free_compute_buffer(); }
    } free_on_exit{this};
    if (!GGMLRunner::compute(get_graph, n_threads, false, pooled_output, output_ctx)) {
        return false;
    }
    if (*hidden_output == NULL) {
        // Room is measured beforehand so that a full context gives a logged false. For F32 hidden
        // states of 768 x 77 the data take 236544 bytes, plus the tensor's overhead. The test of
        // used against total size comes before the subtraction, which is unsigned and would wrap.
        // A no_alloc context is refused because its tensors get no data.
        size_t need = ggml_tensor_overhead() + GGML_PAD(ggml_nbytes(hidden), GGML_MEM_ALIGN);
        if (output_ctx == NULL || ggml_get_no_alloc(output_ctx) || ggml_used_mem(output_ctx) > ggml_get_mem_size(output_ctx) ||
            ggml_get_mem_size(output_ctx) - ggml_used_mem(output_ctx) < need) {
            LOG_ERROR("clip: no room for the hidden states in the output context");
            return false;
        }
        *hidden_output = ggml_dup_tensor(output_ctx, hidden);
    }
    // Also covers a tensor supplied by the caller. Only the byte count is compared, so its type
    // and shape are the caller's responsibility.
    if ((*hidden_output)->data == NULL || ggml_nbytes(*hidden_output) != ggml_nbytes(hidden)) {
        LOG_ERROR("clip: the hidden-state output does not fit the result");
        return false;
    }
    // Copies from the backend to host memory, and has to happen before free_on_exit releases the
    // buffer that holds hidden.
    ggml_backend_tensor_get(hidden, (*hidden_output)->data, 0, ggml_nbytes(hidden));
    return true;
}
