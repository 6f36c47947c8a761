#include "flux/flux_conditioner.h"

#include "clip/token_weighting.h"

#include "model/tensor_storage.h"
#include "util/log.h"
#include "util/prompt_attention.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace {

// A new F32 tensor in ctx, or NULL (ERROR line) when ctx has no room left:
// the tensor library would stop the process instead.
ggml_tensor* new_f32(ggml_context* ctx, int64_t ne0, int64_t ne1) {
    // The room needed is the tensor header plus the data rounded up to ggml's alignment; a
    // 768-wide vector takes 3072 data bytes.
    const size_t need = ggml_tensor_overhead() + GGML_PAD((size_t)(ne0 * ne1) * sizeof(float), GGML_MEM_ALIGN);
    const size_t used = ggml_used_mem(ctx), size = ggml_get_mem_size(ctx);
    // The first test guards the second: both values are unsigned, so with used above size the
    // subtraction would wrap to a huge number and pass.
    if (used > size || size - used < need) {
        LOG_ERROR("flux conditioner: no room for a [%lld, %lld] tensor in the work context", (long long)ne0,
                  (long long)ne1);
        return NULL;
    }
    // A single row becomes a 1-D tensor, which gives the vector condition its [CLIP width] shape.
    return ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}

// Copies n ids into a new I32 tensor in ctx, or returns NULL after the same room check as new_f32.
// The copy writes through t->data, so ctx must be one that allocates tensor data.
ggml_tensor* new_ids(ggml_context* ctx, const int* ids, size_t n) {
    const size_t need = ggml_tensor_overhead() + GGML_PAD(n * sizeof(int32_t), GGML_MEM_ALIGN);
    const size_t used = ggml_used_mem(ctx), size = ggml_get_mem_size(ctx);
    if (used > size || size - used < need) {
        LOG_ERROR("flux conditioner: no room for the token ids in the work context");
        return NULL;
    }
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t)n);
    memcpy(t->data, ids, n * sizeof(int32_t));
    return t;
}

}  // namespace

FluxCLIPEmbedder::FluxCLIPEmbedder(ggml_backend_t backend, ggml_type wtype, int clip_skip)
    : FluxCLIPEmbedder(backend, wtype, CLIPTextParams::for_version(CLIP_VERSION_VIT_L_14), T5Params::xxl()) {
    (void)clip_skip;
}

FluxCLIPEmbedder::FluxCLIPEmbedder(ggml_backend_t backend, ggml_type wtype, const CLIPTextParams& clip_params,
                                   const T5Params& t5_params)
    : weight_type(wtype), clip_l_tokenizer(49407) {
    // The pooled output is the final-normed last layer: every layer runs.
    clip_l = std::make_shared<CLIPTextModelRunner>(backend, wtype, clip_params, CLIP_VERSION_VIT_L_14, -1, true);
    t5     = std::make_shared<T5Runner>(backend, wtype, t5_params);
}

std::pair<FluxCLIPEmbedder::TokenList, FluxCLIPEmbedder::TokenList> FluxCLIPEmbedder::tokenize(
    const std::string& text, size_t max_length, bool padding) {
    std::vector<std::pair<std::string, float>> pairs = parse_prompt_attention(text);
    LOG_DEBUG("parse '%s' to %s", text.c_str(), render_prompt_attention(pairs).c_str());
    auto decline = [](std::string&, std::vector<int>&) { return false; };
    TokenList clip, t5l;
    for (const auto& p : pairs) {
        std::vector<int> c = clip_l_tokenizer.encode(p.first, decline);
        clip.first.insert(clip.first.end(), c.begin(), c.end());
        clip.second.insert(clip.second.end(), c.size(), p.second);
    }
    clip_l_tokenizer.pad_tokens(clip.first, clip.second, CLIP_CHUNK, padding);
    // One end token for the whole prompt, however many weighted pieces it has
    // (the lists are left empty when padding fails).
    t5_tokenizer.tokenize(text, max_length, padding, &t5l.first, &t5l.second);
    return {clip, t5l};
}

DNCondition FluxCLIPEmbedder::get_learned_condition(ggml_context* work_ctx,
                                                    int n_threads,
                                                    const std::string& text,
                                                    int clip_skip,
                                                    int width,
                                                    int height,
                                                    int adm_in_channels,
                                                    bool force_zero_embeddings) {
    (void)clip_skip;
    (void)width;
    (void)height;
    (void)adm_in_channels;
    if (t5_tokenizer.status() != T5UniGramTokenizer::STATUS_OK) {
        LOG_ERROR("flux conditioner: the T5 tokenizer is unusable (status %d)", t5_tokenizer.status());
        return DNCondition();
    }
    return get_learned_condition_common(work_ctx, n_threads, tokenize(text, T5_CHUNK, true), force_zero_embeddings);
}

DNCondition FluxCLIPEmbedder::get_learned_condition_common(ggml_context* work_ctx,
                                                           int n_threads,
                                                           const std::pair<TokenList, TokenList>& tokens,
                                                           bool force_zero_embeddings) {
    const TokenList& clip = tokens.first;
    const TokenList& t5l  = tokens.second;
    // Whole chunks only: 512 ids make 2 chunks, while 300 unpadded ids make 1 and the last 44 are
    // not encoded.
    const size_t chunks   = t5l.first.size() / T5_CHUNK;
    // The T5 weights must match the ids in number because each chunk reads 256 of them by offset.
    // The CLIP-L weights are not read here, so prompt weighting acts on the context alone.
    if (work_ctx == NULL || clip.first.size() < CLIP_CHUNK || chunks == 0 || t5l.second.size() != t5l.first.size()) {
        LOG_ERROR("flux conditioner: the prompt gave no whole token chunks (CLIP-L %zu, T5 %zu ids)",
                  clip.first.size(), t5l.first.size());
        return DNCondition();
    }
    int64_t t0 = ggml_time_ms();

    // Vector condition: CLIP-L's final-normed state at the end-of-text position of the first chunk.
    ggml_tensor* clip_ids = new_ids(work_ctx, clip.first.data(), CLIP_CHUNK);
    if (clip_ids == NULL) {
        return DNCondition();
    }
    // The model is a public member, so the layer choice is set on every call.
    clip_l->model.clip_skip = -1;
    ggml_tensor* hidden     = NULL;
    if (!clip_l->compute(n_threads, clip_ids, 0, NULL, 0, false, &hidden, work_ctx)) {
        return DNCondition();
    }
    // Releases CLIP-L's compute memory before T5 runs. hidden is still read below, which relies on
    // it living in work_ctx.
    clip_l->free_compute_buffer();
    // The last position, 76, stands when the chunk holds no end token. Otherwise the first match
    // from position 1 wins, so later repeats of that id do not matter: with five text tokens at 1
    // to 5 the result is 6.
    size_t eos = CLIP_CHUNK - 1;
    for (size_t i = 1; i < CLIP_CHUNK; i++) {
        if (clip.first[i] == clip_l_tokenizer.end_token_id) {
            eos = i;
            break;
        }
    }
    const int64_t clip_width = hidden->ne[0];
    ggml_tensor* vec         = new_f32(work_ctx, clip_width, 1);
    if (vec == NULL) {
        return DNCondition();
    }
    // hidden holds one row per token, so position 6 at a width of 768 starts at float 4608.
    memcpy(vec->data, (const float*)hidden->data + eos * clip_width, (size_t)clip_width * sizeof(float));

    // Context: T5 chunk after chunk.
    const int64_t width = t5->model.params.model_dim;
    // Reserved for all chunks before T5 runs, so a lack of room for it shows before the encoding
    // work.
    ggml_tensor* context = new_f32(work_ctx, width, (int64_t)(chunks * T5_CHUNK));
    if (context == NULL) {
        return DNCondition();
    }
    // Kept across passes: compute receives the previous chunk's tensor from the second pass on, so
    // each chunk's values are copied out before the next run.
    ggml_tensor* h_t = NULL;
    for (size_t c = 0; c < chunks; c++) {
        // Every chunk takes another id tensor from work_ctx, so the room needed grows with the
        // prompt.
        ggml_tensor* ids = new_ids(work_ctx, t5l.first.data() + c * T5_CHUNK, T5_CHUNK);
        if (ids == NULL || !t5->compute(n_threads, ids, &h_t, work_ctx)) {
            return DNCondition();
        }
        float* h = (float*)h_t->data;
        weight_tokens_keep_mean(h, width, (int64_t)T5_CHUNK, t5l.second.data() + c * T5_CHUNK);
        LOG_DEBUG("computing condition graph completed, taking %ld ms", (long)(ggml_time_ms() - t0));
        // Zeroes the context only; T5 has still run, and the vector condition keeps its values.
        if (force_zero_embeddings) {
            memset(h, 0, ggml_nbytes(h_t));
        }
        // Chunks lie end to end along the token dimension. At a width of 4096 a chunk is 4096 *
        // 256 * 4 = 4194304 bytes, which is where chunk 1 begins.
        memcpy((char*)context->data + c * ggml_nbytes(h_t), h, ggml_nbytes(h_t));
    }
    return DNCondition(context, vec, NULL);
}

bool FluxCLIPEmbedder::alloc_params_buffer() {
    // T5 is tried only once CLIP-L has its buffer.
    return clip_l->alloc_params_buffer() && t5->alloc_params_buffer();
}

void FluxCLIPEmbedder::free_params_buffer() {
    clip_l->free_params_buffer();
    t5->free_params_buffer();
}

void FluxCLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // These prefixes have to agree with the tensor names in the model files; the T5 one also
    // begins the block prefix counted in flux_t5_params_from_records.
    clip_l->get_param_tensors(tensors, "text_encoders.clip_l.transformer.text_model");
    t5->get_param_tensors(tensors, "text_encoders.t5xxl.transformer");
}

size_t FluxCLIPEmbedder::get_params_buffer_size() {
    return clip_l->get_params_buffer_size() + t5->get_params_buffer_size();
}
