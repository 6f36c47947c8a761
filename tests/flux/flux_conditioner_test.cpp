// The Flux conditioner on narrow CLIP-L and T5 encoders: token lists (one end
// token for a weighted prompt, whole 256-token chunks), the context built
// chunk by chunk from T5 with the weighting, the pooled CLIP-L vector, zeroed
// contexts and refused requests.
#include "flux/flux_conditioner.h"
#include "model/tensor_storage.h"
#include "support/cpu_backend.h"
#include "support/log_recorder.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

using dn_test::cpu_backend;

// An arena for inputs and results. The third init field, no_alloc, is false, so tensor data lies
// inside the arena and is host memory that memcpy can reach. The destructor frees it together with
// its tensors, so values must be copied out while the Work is alive. Pass it by reference: a copy
// would free the same context twice.
struct Work {
    ggml_context* ctx;
    explicit Work(size_t bytes = 64 << 20) {
        ggml_init_params p = {bytes, NULL, false};
        ctx                = ggml_init(p);
    }
    ~Work() { ggml_free(ctx); }
};

std::unique_ptr<FluxCLIPEmbedder> small_embedder() {
    CLIPTextParams cp;
    cp.hidden_size       = 32;
    cp.intermediate_size = 64;
    cp.n_head            = 2;
    cp.num_hidden_layers = 2;
    T5Params tp;
    tp.model_dim  = 16;
    tp.inner_dim  = 16;
    tp.num_heads  = 2;
    tp.ff_dim     = 32;
    tp.num_layers = 1;
    auto e = std::make_unique<FluxCLIPEmbedder>(cpu_backend(), GGML_TYPE_F32, cp, tp);
    EXPECT_TRUE(e->alloc_params_buffer());
    std::map<std::string, ggml_tensor*> t;
    e->get_param_tensors(t);
    fill_random_params(t, 21);
    return e;
}

// Expects contiguous F32 data in host memory. The returned copy stays valid after the tensor's
// context is freed.
std::vector<float> values_of(const ggml_tensor* t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    memcpy(v.data(), t->data, v.size() * sizeof(float));
    return v;
}

// The raw T5 output of one 256-id chunk and the CLIP-L hidden states of 77 ids.
std::vector<float> raw_t5(FluxCLIPEmbedder& e, Work& w, const int* ids) {
    // Reads 256 ids from the pointer, so a caller that passes an offset into a longer list must
    // have a whole chunk left there.
    ggml_tensor* t = ggml_new_tensor_1d(w.ctx, GGML_TYPE_I32, 256);
    memcpy(t->data, ids, 256 * sizeof(int));
    ggml_tensor* out = NULL;
    EXPECT_TRUE(e.t5->compute(1, t, &out, w.ctx));
    return values_of(out);
}

std::vector<float> raw_clip(FluxCLIPEmbedder& e, Work& w, const int* ids) {
    ggml_tensor* t = ggml_new_tensor_1d(w.ctx, GGML_TYPE_I32, 77);
    memcpy(t->data, ids, 77 * sizeof(int));
    ggml_tensor* out = NULL;
    // The result has one row of 32 floats per token, which lets the caller cut out the row of a
    // single position.
    EXPECT_TRUE(e.clip_l->compute(1, t, 0, NULL, 0, false, &out, w.ctx));
    return values_of(out);
}

size_t count(const std::vector<int>& v, int x) {
    return (size_t)std::count(v.begin(), v.end(), x);
}

}  // namespace

TEST(FluxConditioner, TokenListsHaveOneEndTokenAndWholeChunks) {
    auto e        = small_embedder();
    const int eos = e->t5_tokenizer.eos_id(), pad = e->t5_tokenizer.pad_id();
    struct Case {
        std::string prompt;
        size_t t5_len;
    } cases[] = {{"", 256}, {"a cat", 256}, {"a (cat:1.5) on a [mat] (in the sun:0.8)", 256}};
    for (const Case& cs : cases) {
        // The result is a pair of pairs: first.first holds the CLIP-L ids, second.first the T5 ids
        // and second.second the T5 weights. The last argument turns on padding.
        auto tok                      = e->tokenize(cs.prompt, 256, true);
        const std::vector<int>& ids   = tok.second.first;
        const std::vector<float>& wts = tok.second.second;
        ASSERT_EQ(ids.size(), cs.t5_len) << cs.prompt;
        ASSERT_EQ(wts.size(), ids.size());
        EXPECT_EQ(count(ids, eos), 1u) << cs.prompt;  // not one per weighted piece
        // The end token splits the list. With end at 3, places 4 to 255 must be padding and places
        // 0 to 2 must not be.
        const size_t end = (size_t)(std::find(ids.begin(), ids.end(), eos) - ids.begin());
        for (size_t i = end + 1; i < ids.size(); i++) EXPECT_EQ(ids[i], pad) << cs.prompt;
        for (size_t i = 0; i < end; i++) EXPECT_NE(ids[i], pad) << cs.prompt << " token " << i;
        EXPECT_EQ(tok.first.first.size(), 77u);
        EXPECT_EQ(tok.first.first[0], 49406);
    }
    // The weights follow their pieces.
    auto a = e->tokenize("a cat", 256, true), b = e->tokenize("a (cat:1.5)", 256, true);
    // Equal ids show that the brackets and the number add no tokens. Only then can the two weight
    // lists be compared place by place.
    ASSERT_EQ(a.second.first, b.second.first);
    const size_t end = (size_t)(std::find(a.second.first.begin(), a.second.first.end(), eos) - a.second.first.begin());
    // With two or more tokens before the end, index 0 and index end - 1 are different tokens, one
    // outside and one inside the brackets.
    ASSERT_GE(end, 2u);
    EXPECT_EQ(b.second.second[0], 1.0f);
    EXPECT_EQ(b.second.second[end - 1], 1.5f);
    // The weight must not leak from the last piece onto the end token.
    EXPECT_EQ(b.second.second[end], 1.0f);
    // A long prompt takes several chunks.
    std::string long_prompt;
    // At one token each, 200 words would fit in a single chunk of 256, so this relies on such
    // words splitting into several tokens.
    for (int i = 0; i < 200; i++) long_prompt += "word" + std::to_string(i) + " ";
    auto l = e->tokenize(long_prompt, 256, true);
    EXPECT_GE(l.second.first.size(), 512u);
    EXPECT_EQ(l.second.first.size() % 256, 0u);
}

TEST(FluxConditioner, ContextIsWeightedT5AndTheVectorIsThePooledClipState) {
    auto e = small_embedder();
    Work w(256 << 20);
    auto tokens = e->tokenize("a (cat:2) sat", 256, true);
    DNCondition c = e->get_learned_condition_common(w.ctx, 2, tokens, false);
    ASSERT_NE(c.cross_attention_context, nullptr);
    ASSERT_NE(c.vector_condition, nullptr);
    EXPECT_EQ(c.concat_condition, nullptr);
    EXPECT_EQ(c.cross_attention_context->ne[0], 16);
    EXPECT_EQ(c.cross_attention_context->ne[1], 256);
    EXPECT_EQ(ggml_nelements(c.vector_condition), 32);

    // Vector: the final-normed last layer at the end-of-text position (no projection).
    const std::vector<int>& clip_ids = tokens.first.first;
    // The subtraction is from begin(), so eos indexes the full list although the search skips the
    // first id. The first match counts; later ones do not matter. An end token at index 4 would
    // select floats 128 to 159 of hidden.
    const size_t eos = (size_t)(std::find(clip_ids.begin() + 1, clip_ids.end(), 49407) - clip_ids.begin());
    std::vector<float> hidden = raw_clip(*e, w, clip_ids.data());
    std::vector<float> want(hidden.begin() + eos * 32, hidden.begin() + (eos + 1) * 32);
    EXPECT_EQ(values_of(c.vector_condition), want);

    // Context: each token row scaled by its weight, then one factor for the whole chunk.
    std::vector<float> raw = raw_t5(*e, w, tokens.second.first.data());
    std::vector<float> got = values_of(c.cross_attention_context);
    const std::vector<float>& wt = tokens.second.second;
    double k = 0;
    // Token 0 is outside the brackets and has weight 1, so got / raw there is the chunk factor
    // alone. It is averaged over the 16 features to even out rounding.
    for (size_t f = 0; f < 16; f++) k += got[f] / raw[f];
    k /= 16;
    // The tolerance grows with the raw value but never falls below 1e-4, so entries near zero do
    // not fail on rounding.
    for (size_t t = 0; t < 256; t++)
        for (size_t f = 0; f < 16; f++)
            EXPECT_NEAR(got[t * 16 + f], raw[t * 16 + f] * wt[t] * k, 1e-4 * (1 + std::fabs(raw[t * 16 + f])))
                << "token " << t;
    // Restored mean.
    double m_raw = 0, m_got = 0;
    // Both lists have the same length, so equal sums mean equal means. For raw values 1 and 3 with
    // weights 1 and 2, the weighted sum is 7, the factor is 4/7 and the sum is 4 again.
    for (size_t i = 0; i < raw.size(); i++) m_raw += raw[i], m_got += got[i];
    EXPECT_NEAR(m_got, m_raw, 1e-3 * (1 + std::fabs(m_raw)));

    // Unweighted prompts give T5's output as it is; a zeroed context keeps its shape and the vector.
    auto plain = e->tokenize("a cat sat", 256, true);
    DNCondition p = e->get_learned_condition_common(w.ctx, 2, plain, false);
    ASSERT_NE(p.cross_attention_context, nullptr);
    // Exact equality is intended: with all weights 1 the rescaling must not change a single bit of
    // the value.
    EXPECT_EQ(values_of(p.cross_attention_context), raw_t5(*e, w, plain.second.first.data()));
    DNCondition z = e->get_learned_condition_common(w.ctx, 2, plain, true);
    ASSERT_NE(z.cross_attention_context, nullptr);
    EXPECT_EQ(z.cross_attention_context->ne[1], 256);
    // ASSERT stops at the first nonzero value instead of reporting up to 4096 failures.
    for (float v : values_of(z.cross_attention_context)) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(values_of(z.vector_condition), values_of(p.vector_condition));
}

TEST(FluxConditioner, LongPromptsGiveOneContextChunkPerT5Chunk) {
    auto e = small_embedder();
    Work w(256 << 20);
    std::string long_prompt;
    for (int i = 0; i < 200; i++) long_prompt += "word" + std::to_string(i) + " ";
    // get_learned_condition takes the prompt itself, so the same text is tokenized here to learn
    // the chunk count and the ids it should have used.
    auto tokens = e->tokenize(long_prompt, 256, true);
    const size_t chunks = tokens.second.first.size() / 256;
    // The slice at the end reads floats 4096 to 8191, which exist only if there are two chunks.
    ASSERT_GE(chunks, 2u);
    DNCondition c = e->get_learned_condition(w.ctx, 2, long_prompt, -1, 64, 64);
    ASSERT_NE(c.cross_attention_context, nullptr);
    EXPECT_EQ(c.cross_attention_context->ne[1], (int64_t)(256 * chunks));
    // The second chunk is T5 of the second 256 ids (all weights 1).
    std::vector<float> got = values_of(c.cross_attention_context);
    std::vector<float> second = raw_t5(*e, w, tokens.second.first.data() + 256);
    EXPECT_EQ(std::vector<float>(got.begin() + 256 * 16, got.begin() + 512 * 16), second);
}

TEST(FluxConditioner, RefusedRequestsReturnAnEmptyCondition) {
    auto e = small_embedder();
    {
        // A work context without room for the context.
        Work w(16 << 10);
        dn_test::LogRecorder log;
        // The context alone needs 256 * 16 floats of 4 bytes, 16384 bytes. That is the whole
        // arena, so nothing is left for the tensor headers.
        DNCondition c = e->get_learned_condition(w.ctx, 1, "a cat", -1, 64, 64);
        EXPECT_TRUE(c.empty());
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "no room")) << log.errors();
    }
    {
        Work w;
        // A recorder of its own keeps the first block's messages from satisfying the checks here.
        // It must exist before the calls it listens to.
        dn_test::LogRecorder log;
        auto tokens = e->tokenize("a cat", 256, false);  // no padding: no whole chunk
        EXPECT_TRUE(e->get_learned_condition_common(w.ctx, 1, tokens, false).empty());
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "whole token chunks"));
        EXPECT_TRUE(e->get_learned_condition_with_trigger(w.ctx, 1, "a cat", -1, 64, 64, 1).first.empty());
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "Not implemented yet!"));
        // Starts as true so that the false checked below proves the call wrote it.
        bool ok = true;
        EXPECT_EQ(e->remove_trigger_from_prompt(w.ctx, "a cat", &ok), "");
        EXPECT_FALSE(ok);
    }
    // The refusals above must leave the parameters in place. Freeing comes last because the
    // embedder has no weights to compute with afterwards.
    EXPECT_GT(e->get_params_buffer_size(), 0u);
    e->free_params_buffer();
    EXPECT_EQ(e->get_params_buffer_size(), 0u);
}

TEST(FluxConditioner, T5BlockCountComesFromTheFileNames) {
    auto rec = [](const std::string& n) {
        int64_t ne[1] = {4};
        return TensorStorage("text_encoders.t5xxl.transformer." + n, GGML_TYPE_F32, ne, 1, 0);
    };
    struct Case {
        std::vector<std::string> names;
        bool ok;
        int64_t blocks;
    } cases[] = {
        {{"shared.weight", "encoder.block.0.layer.0.layer_norm.weight"}, true, 1},
        {{"encoder.block.23.layer.1.layer_norm.weight"}, true, 24},
        {{"encoder.block.24.layer.1.layer_norm.weight"}, false, 0},
        {{"shared.weight"}, false, 0},
        {{"encoder.block.1x.layer.0.layer_norm.weight"}, false, 0},
    };
    for (const Case& cs : cases) {
        std::vector<TensorStorage> records;
        for (const std::string& n : cs.names) records.push_back(rec(n));
        T5Params p;
        dn_test::LogRecorder log;
        ASSERT_EQ(t5_params_from_records(records, &p), cs.ok) << cs.names.back();
        if (cs.ok) {
            EXPECT_EQ(p.num_layers, cs.blocks);
            EXPECT_EQ(p.model_dim, 4096);
        } else {
            EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1) << cs.names.back();
        }
    }
}
