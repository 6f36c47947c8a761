#include "mmdit/sd3_conditioner.h"

#include "clip/token_weighting.h"
#include "graph/graph_helpers.h"

#include "util/log.h"
#include "util/prompt_attention.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

// The caller must ensure that CHUNK ids exist from offset on, and that t is an I32 tensor of at
// least CHUNK elements; nothing is checked here.
void set_ids(ggml_tensor* t, const std::vector<int>& ids, size_t offset) {
    memcpy(t->data, ids.data() + offset, SD3CLIPEmbedder::CHUNK * sizeof(int32_t));
}

// The position of the first end token in a chunk (the last position when there is none).
size_t end_position(const std::vector<int>& ids, size_t offset, int end_id) {
    // Stopping at the first match matters where the pad id equals the end id: for start, end, end,
    // end the result is 1, not 3.
    for (size_t i = 0; i < (size_t)SD3CLIPEmbedder::CHUNK; i++) {
        if (ids[offset + i] == end_id) {
            return i;
        }
    }
    return SD3CLIPEmbedder::CHUNK - 1;
}

// Appends `count` chunks of an empty CLIP text: start, end, then pad tokens.
void add_empty_clip_chunks(SD3TokenList& l, const CLIPTokenizer& tok, size_t count) {
    // Each round adds 1 + 1 + (CHUNK - 2) = CHUNK ids and as many weights, which keeps the lists
    // whole chunks. A count of 0 leaves them as they are.
    for (size_t c = 0; c < count; c++) {
        l.ids.push_back(tok.start_token_id);
        l.ids.push_back(tok.end_token_id);
        l.ids.insert(l.ids.end(), SD3CLIPEmbedder::CHUNK - 2, tok.pad_token_id);
        l.weights.insert(l.weights.end(), SD3CLIPEmbedder::CHUNK, 1.0f);
    }
}

// Appends `count` chunks of an empty T5 text: the end token, then pad tokens.
void add_empty_t5_chunks(SD3TokenList& l, const T5UniGramTokenizer& tok, size_t count) {
    for (size_t c = 0; c < count; c++) {
        l.ids.push_back(tok.eos_id());
        l.ids.insert(l.ids.end(), SD3CLIPEmbedder::CHUNK - 1, tok.pad_id());
        // Weight 1 is the neutral weight, the same that unemphasized text carries.
        l.weights.insert(l.weights.end(), SD3CLIPEmbedder::CHUNK, 1.0f);
    }
}

}  // namespace

// Delegates with the full-size encoder parameters; the other constructor accepts different sizes.
SD3CLIPEmbedder::SD3CLIPEmbedder(ggml_backend_t backend, ggml_type wtype, int clip_skip)
    : SD3CLIPEmbedder(backend, wtype, CLIPTextParams::for_version(CLIP_VERSION_VIT_L_14),
                      CLIPTextParams::for_version(CLIP_VERSION_VIT_BIGG_14), T5Params::xxl(), clip_skip) {}

SD3CLIPEmbedder::SD3CLIPEmbedder(ggml_backend_t backend,
                                 ggml_type wtype,
                                 const CLIPTextParams& clip_l_params,
                                 const CLIPTextParams& clip_g_params,
                                 const T5Params& t5_params,
                                 int clip_skip)
    : weight_type(wtype), clip_l_tokenizer(49407), clip_g_tokenizer(0), t5_tokenizer("") {
    // Zero or a negative value selects the default of 2; a positive one is kept, so -1 becomes 2
    // and 3 stays 3.
    if (clip_skip <= 0) {
        clip_skip = 2;
    }
    clip_skip_ = clip_skip;
    clip_l = std::make_shared<CLIPTextModelRunner>(backend, wtype, clip_l_params, CLIP_VERSION_VIT_L_14, clip_skip,
                                                   false);
    clip_g = std::make_shared<CLIPTextModelRunner>(backend, wtype, clip_g_params, CLIP_VERSION_VIT_BIGG_14, clip_skip,
                                                   false);
    t5     = std::make_shared<T5Runner>(backend, wtype, t5_params);
}

// The T5 width sets the row width of the whole context; the narrower CLIP rows are filled up with
// zeros to reach it.
int64_t SD3CLIPEmbedder::context_width() const {
    return t5->model.params.model_dim;
}

// The vector is the pooled CLIP-L row followed by the projected CLIP-G output. With widths 768 and
// 1280 that makes 2048, the default adm_in_channels of MMDiTConfig.
int64_t SD3CLIPEmbedder::vector_width() const {
    return clip_l->model.hidden_size + clip_g->model.projection_dim;
}

// Writes the value into both models unchecked; get_learned_condition_common compares it with the
// layer counts before calling this.
void SD3CLIPEmbedder::set_clip_skip(int clip_skip) {
    clip_skip_                = clip_skip;
    clip_l->model.clip_skip = clip_skip;
    clip_g->model.clip_skip = clip_skip;
}

bool SD3CLIPEmbedder::tokenize(const std::string& text, size_t max_length, bool padding, SD3Tokens* out) {
    *out = SD3Tokens();
    if (t5_tokenizer.status() != T5UniGramTokenizer::STATUS_OK) {
        LOG_ERROR("the T5 tokenizer is not usable (status %d)", t5_tokenizer.status());
        return false;
    }
    auto pairs = parse_prompt_attention(text);
    if (pairs.empty()) {
        pairs.emplace_back("", 1.0f);
    }
    LOG_DEBUG("parse '%s' to %s", text.c_str(), render_prompt_attention(pairs).c_str());

    // No textual-inversion embeddings here: every word is the tokenizer's.
    auto decline = [](std::string&, std::vector<int>&) { return false; };
    for (const auto& p : pairs) {
        std::vector<int> l = clip_l_tokenizer.encode(p.first, decline);
        out->clip_l.ids.insert(out->clip_l.ids.end(), l.begin(), l.end());
        out->clip_l.weights.insert(out->clip_l.weights.end(), l.size(), p.second);
        std::vector<int> g = clip_g_tokenizer.encode(p.first, decline);
        out->clip_g.ids.insert(out->clip_g.ids.end(), g.begin(), g.end());
        out->clip_g.weights.insert(out->clip_g.weights.end(), g.size(), p.second);
        // The segments are joined without end tokens; one ends the whole list.
        std::vector<int> t = t5_tokenizer.Encode(p.first, false);
        out->t5.ids.insert(out->t5.ids.end(), t.begin(), t.end());
        out->t5.weights.insert(out->t5.weights.end(), t.size(), p.second);
    }
    if (out->t5.ids.empty() || out->t5.ids.back() != t5_tokenizer.eos_id()) {
        out->t5.ids.push_back(t5_tokenizer.eos_id());
        out->t5.weights.push_back(1.0f);
    }

    clip_l_tokenizer.pad_tokens(out->clip_l.ids, out->clip_l.weights, max_length, padding);
    clip_g_tokenizer.pad_tokens(out->clip_g.ids, out->clip_g.weights, max_length, padding);
    if (!t5_tokenizer.pad_tokens(out->t5.ids, out->t5.weights, max_length, padding)) {
        return false;
    }
    if (padding && max_length == (size_t)CHUNK) {
        const size_t cl = out->clip_l.ids.size() / CHUNK;
        const size_t cg = out->clip_g.ids.size() / CHUNK;
        const size_t ct = out->t5.ids.size() / CHUNK;
        const size_t c  = std::max(cl, std::max(cg, ct));
        add_empty_clip_chunks(out->clip_l, clip_l_tokenizer, c - cl);
        add_empty_clip_chunks(out->clip_g, clip_g_tokenizer, c - cg);
        add_empty_t5_chunks(out->t5, t5_tokenizer, c - ct);
    }
    return true;
}

DNCondition SD3CLIPEmbedder::get_learned_condition(ggml_context* work_ctx,
                                                   int n_threads,
                                                   const std::string& text,
                                                   int clip_skip,
                                                   int width,
                                                   int height,
                                                   int adm_in_channels,
                                                   bool force_zero_embeddings) {
    (void)width;
    (void)height;
    (void)adm_in_channels;
    // The image size and adm_in_channels have no influence on the result; text, clip_skip and
    // force_zero_embeddings determine it.
    SD3Tokens tokens;
    if (!tokenize(text, CHUNK, true, &tokens)) {
        return DNCondition();
    }
    return get_learned_condition_common(work_ctx, n_threads, tokens, clip_skip, force_zero_embeddings);
}

DNCondition SD3CLIPEmbedder::get_learned_condition_common(ggml_context* work_ctx,
                                                          int n_threads,
                                                          const SD3Tokens& tokens,
                                                          int clip_skip,
                                                          bool force_zero_embeddings) {
    const int64_t wl = clip_l->model.hidden_size;
    const int64_t wg = clip_g->model.hidden_size;
    const int64_t pg = clip_g->model.projection_dim;
    const int64_t wt = context_width();
    if (work_ctx == nullptr || ggml_get_no_alloc(work_ctx)) {
        LOG_ERROR("sd3 conditioner: needs an allocating work context");
        return DNCondition();
    }
    const size_t n_chunks = tokens.clip_l.ids.size() / CHUNK;
    const bool lists_ok   = n_chunks > 0 && tokens.clip_l.ids.size() == n_chunks * CHUNK &&
                          tokens.clip_g.ids.size() == n_chunks * CHUNK && tokens.t5.ids.size() == n_chunks * CHUNK &&
                          tokens.clip_l.weights.size() == tokens.clip_l.ids.size() &&
                          tokens.clip_g.weights.size() == tokens.clip_g.ids.size() &&
                          tokens.t5.weights.size() == tokens.t5.ids.size();
    if (!lists_ok) {
        LOG_ERROR("sd3 conditioner: the token lists must be whole %d-token chunks of one count, one weight per id",
                  CHUNK);
        return DNCondition();
    }
    if (clip_skip > 0) {
        const int layers = std::min(clip_l->model.num_hidden_layers, clip_g->model.num_hidden_layers);
        if (clip_skip > layers) {
            LOG_ERROR("clip_skip %d is larger than the text encoders' %d layers", clip_skip, layers);
            return DNCondition();
        }
        set_clip_skip(clip_skip);
    }

    // Room for the result: the context and the vector condition.
    const size_t rows     = n_chunks * 2 * CHUNK;
    const size_t need     = 2 * (ggml_tensor_overhead() + GGML_MEM_ALIGN) + (rows * (size_t)wt + (size_t)(wl + pg)) * sizeof(float);
    const size_t used     = ggml_used_mem(work_ctx);
    const size_t capacity = ggml_get_mem_size(work_ctx);
    if (used > capacity || capacity - used < need) {
        LOG_ERROR("sd3 conditioner: the work context has no room for a context of %zu rows", rows);
        return DNCondition();
    }

    const int64_t t0 = ggml_time_ms();
    // Ids and encoder outputs of one chunk at a time (and the pooled pass).
    ScratchContext scratch(16 * ggml_tensor_overhead() + 4 * CHUNK * sizeof(int32_t) +
                           (size_t)(2 * wl + wg + wt) * CHUNK * sizeof(float) + (size_t)pg * sizeof(float) + 16 * GGML_MEM_ALIGN);
    if (scratch.ctx == nullptr) {
        LOG_ERROR("sd3 conditioner: out of memory");
        return DNCondition();
    }

    std::vector<float> context;
    context.reserve(rows * (size_t)wt);
    std::vector<float> vec((size_t)(wl + pg), 0.0f);
    // The encoders' outputs are made by the first chunk and overwritten by the later ones.
    ggml_tensor* hl    = nullptr;
    ggml_tensor* hg    = nullptr;
    ggml_tensor* ht    = nullptr;
    ggml_tensor* ids_l = ggml_new_tensor_1d(scratch.ctx, GGML_TYPE_I32, CHUNK);
    ggml_tensor* ids_g = ggml_new_tensor_1d(scratch.ctx, GGML_TYPE_I32, CHUNK);
    ggml_tensor* ids_t = ggml_new_tensor_1d(scratch.ctx, GGML_TYPE_I32, CHUNK);
    for (size_t c = 0; c < n_chunks; c++) {
        const size_t off = c * CHUNK;
        set_ids(ids_l, tokens.clip_l.ids, off);
        set_ids(ids_g, tokens.clip_g.ids, off);
        set_ids(ids_t, tokens.t5.ids, off);
        if (c == 0) {
            if (!clip_l->compute(n_threads, ids_l, 0, nullptr, 0, false, &hl, scratch.ctx)) {
                return DNCondition();
            }
            // The pooled CLIP-L output: the end-token row of the final-normed last layer.
            const int skip      = clip_l->model.clip_skip;
            const bool final_ln = clip_l->model.with_final_ln;
            clip_l->model.clip_skip     = -1;
            clip_l->model.with_final_ln = true;
            ggml_tensor* full           = nullptr;
            const bool ok = clip_l->compute(n_threads, ids_l, 0, nullptr, 0, false, &full, scratch.ctx);
            clip_l->model.clip_skip     = skip;
            clip_l->model.with_final_ln = final_ln;
            if (!ok) {
                return DNCondition();
            }
            const size_t pos_l = end_position(tokens.clip_l.ids, off, clip_l_tokenizer.end_token_id);
            memcpy(vec.data(), (const float*)full->data + pos_l * (size_t)wl, (size_t)wl * sizeof(float));

            const size_t pos_g = end_position(tokens.clip_g.ids, off, clip_g_tokenizer.end_token_id);
            ggml_tensor* pooled = nullptr;
            if (!clip_g->compute_with_pooled(n_threads, ids_g, 0, nullptr, pos_g, &hg, &pooled, scratch.ctx)) {
                return DNCondition();
            }
            memcpy(vec.data() + wl, pooled->data, (size_t)pg * sizeof(float));
            if (!t5->compute(n_threads, ids_t, &ht, scratch.ctx)) {
                return DNCondition();
            }
        } else {
            if (!clip_l->compute(n_threads, ids_l, 0, nullptr, 0, false, &hl, scratch.ctx) ||
                !clip_g->compute(n_threads, ids_g, 0, nullptr, 0, false, &hg, scratch.ctx) ||
                !t5->compute(n_threads, ids_t, &ht, scratch.ctx)) {
                return DNCondition();
            }
        }
        float* dl = (float*)hl->data;
        float* dg = (float*)hg->data;
        float* dt = (float*)ht->data;
        weight_tokens_keep_mean(dl, wl, CHUNK, tokens.clip_l.weights.data() + off);
        weight_tokens_keep_mean(dg, wg, CHUNK, tokens.clip_g.weights.data() + off);
        weight_tokens_keep_mean(dt, wt, CHUNK, tokens.t5.weights.data() + off);

        const size_t start = context.size();
        context.resize(start + 2 * CHUNK * (size_t)wt, 0.0f);
        float* chunk = context.data() + start;
        for (int64_t r = 0; r < CHUNK; r++) {
            memcpy(chunk + r * wt, dl + r * wl, (size_t)wl * sizeof(float));
            memcpy(chunk + r * wt + wl, dg + r * wg, (size_t)wg * sizeof(float));
        }
        memcpy(chunk + CHUNK * wt, dt, (size_t)(CHUNK * wt) * sizeof(float));
        LOG_DEBUG("computing condition graph completed, taking %ld ms", (long)(ggml_time_ms() - t0));
        if (force_zero_embeddings) {
            std::fill(chunk, chunk + 2 * CHUNK * wt, 0.0f);
        }
    }

    ggml_tensor* ctx_t = ggml_new_tensor_2d(work_ctx, GGML_TYPE_F32, wt, (int64_t)rows);
    memcpy(ctx_t->data, context.data(), context.size() * sizeof(float));
    ggml_tensor* vec_t = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, wl + pg);
    memcpy(vec_t->data, vec.data(), vec.size() * sizeof(float));
    return DNCondition(ctx_t, vec_t, nullptr);
}

bool SD3CLIPEmbedder::alloc_params_buffer() {
    bool ok = clip_l->alloc_params_buffer();
    // The call stands before "&& ok" so that it runs even after an earlier failure; reversed,
    // short-circuiting would skip it. After a false return some encoders may still hold buffers.
    ok      = clip_g->alloc_params_buffer() && ok;
    ok      = t5->alloc_params_buffer() && ok;
    return ok;
}

void SD3CLIPEmbedder::free_params_buffer() {
    clip_l->free_params_buffer();
    clip_g->free_params_buffer();
    t5->free_params_buffer();
}

void SD3CLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // Distinct prefixes keep the three encoders' parameters apart in the shared map, and weights
    // are looked up under these names, so changing one breaks the match with a model file.
    clip_l->get_param_tensors(tensors, "text_encoders.clip_l.transformer.text_model");
    clip_g->get_param_tensors(tensors, "text_encoders.clip_g.transformer.text_model");
    t5->get_param_tensors(tensors, "text_encoders.t5xxl.transformer");
}

size_t SD3CLIPEmbedder::get_params_buffer_size() {
    return clip_l->get_params_buffer_size() + clip_g->get_params_buffer_size() + t5->get_params_buffer_size();
}

