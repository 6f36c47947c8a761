// The SD3 conditioner on narrow encoders of the published layouts (CLIP-L,
// CLIP-G with its projection, T5): the context layout per chunk, the pooled
// vector, prompt weights with the mean kept, chunk counts, CLIP skip, and the
// refused calls.
#include "mmdit/sd3_conditioner.h"
#include "support/cpu_backend.h"

#include "support/log_recorder.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int64_t WL = 32, WG = 48, PG = 40, WT = 128;

CLIPTextParams clip_params(int64_t hidden, int layers, bool projection) {
    CLIPTextParams p;
    p.hidden_size          = (int32_t)hidden;
    p.intermediate_size    = (int32_t)(2 * hidden);
    p.n_head               = 2;
    p.num_hidden_layers    = layers;
    p.projection_dim       = (int32_t)PG;
    p.with_text_projection = projection;
    return p;
}

T5Params t5_params() {
    T5Params p;
    p.model_dim  = WT;
    p.inner_dim  = 64;
    p.num_heads  = 4;
    p.ff_dim     = 96;
    p.num_layers = 2;
    return p;
}

struct Work {
    ggml_context* ctx;
    explicit Work(size_t bytes = 32u << 20) {
        ggml_init_params p = {bytes, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~Work() { ggml_free(ctx); }
};

// One embedder for the whole suite: building and filling it is the slow part.
struct Fixture {
    dn_test::CpuBackend backend;  // freed after the network
    std::unique_ptr<SD3CLIPEmbedder> emb;
    Fixture() {
        emb = std::make_unique<SD3CLIPEmbedder>(backend, GGML_TYPE_F32, clip_params(WL, 3, false),
                                                clip_params(WG, 3, true), t5_params(), -1);
        EXPECT_TRUE(emb->alloc_params_buffer());
        std::map<std::string, ggml_tensor*> params;
        emb->get_param_tensors(params);
        fill_random_params(params, 5);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::vector<float> values(const ggml_tensor* t) {
    return tensor_values(t);
}

// The raw encoder outputs of one chunk, as the runners give them.
struct Raw {
    std::vector<float> l, g, t, l_final, g_pooled;
};

Raw raw_chunk(SD3CLIPEmbedder& e, const SD3Tokens& tok, size_t chunk) {
    Work w;
    auto ids = [&](const std::vector<int>& v) {
        ggml_tensor* t = ggml_new_tensor_1d(w.ctx, GGML_TYPE_I32, 77);
        memcpy(t->data, v.data() + chunk * 77, 77 * sizeof(int));
        return t;
    };
    Raw r;
    ggml_tensor *hl = nullptr, *hg = nullptr, *ht = nullptr, *full = nullptr, *pooled = nullptr, *hg2 = nullptr;
    EXPECT_TRUE(e.clip_l->compute(1, ids(tok.clip_l.ids), 0, nullptr, 0, false, &hl, w.ctx));
    EXPECT_TRUE(e.clip_g->compute(1, ids(tok.clip_g.ids), 0, nullptr, 0, false, &hg, w.ctx));
    EXPECT_TRUE(e.t5->compute(1, ids(tok.t5.ids), &ht, w.ctx));
    // Pooled: CLIP-L's end-token row after all layers and the final norm; CLIP-G's projected.
    const int skip                 = e.clip_l->model.clip_skip;
    e.clip_l->model.clip_skip      = -1;
    e.clip_l->model.with_final_ln  = true;
    EXPECT_TRUE(e.clip_l->compute(1, ids(tok.clip_l.ids), 0, nullptr, 0, false, &full, w.ctx));
    e.clip_l->model.clip_skip     = skip;
    e.clip_l->model.with_final_ln = false;
    size_t end_l = 0, end_g = 0;
    while (tok.clip_l.ids[chunk * 77 + end_l] != 49407) end_l++;
    while (tok.clip_g.ids[chunk * 77 + end_g] != 49407) end_g++;
    EXPECT_TRUE(e.clip_g->compute_with_pooled(1, ids(tok.clip_g.ids), 0, nullptr, end_g, &hg2, &pooled, w.ctx));
    r.l = values(hl);
    r.g = values(hg);
    r.t = values(ht);
    std::vector<float> f = values(full);
    r.l_final.assign(f.begin() + end_l * WL, f.begin() + (end_l + 1) * WL);
    r.g_pooled = values(pooled);
    return r;
}

double mean(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += x;
    return s / v.size();
}

}  // namespace

TEST(SD3Conditioner, ContextLayoutAndPooledVector) {
    SD3CLIPEmbedder& e = *fixture().emb;
    Work w;
    const std::string prompt = "a lighthouse at dusk";
    DNCondition c = e.get_learned_condition(w.ctx, 2, prompt, -1, 64, 64, 2048, false);
    ASSERT_NE(c.cross_attention_context, nullptr);
    ASSERT_EQ(c.cross_attention_context->ne[0], WT);
    ASSERT_EQ(c.cross_attention_context->ne[1], 154);
    ASSERT_NE(c.vector_condition, nullptr);
    ASSERT_EQ(ggml_nelements(c.vector_condition), WL + PG);
    EXPECT_EQ(c.concat_condition, nullptr);

    SD3Tokens tok;
    ASSERT_TRUE(e.tokenize(prompt, 77, true, &tok));
    const Raw r                  = raw_chunk(e, tok, 0);
    const std::vector<float> ctx = values(c.cross_attention_context);
    // Weights 1.0 everywhere leave each encoder's output as it is.
    for (int64_t row = 0; row < 77; row++) {
        for (int64_t i = 0; i < WT; i++) {
            const float got = ctx[(size_t)(row * WT + i)];
            float want      = 0.0f;
            if (i < WL) {
                want = r.l[(size_t)(row * WL + i)];
            } else if (i < WL + WG) {
                want = r.g[(size_t)(row * WG + i - WL)];
            }
            ASSERT_NEAR(got, want, 1e-5f * (1.0f + std::fabs(want))) << "row " << row << " value " << i;
            const float t5 = ctx[(size_t)((77 + row) * WT + i)];
            ASSERT_NEAR(t5, r.t[(size_t)(row * WT + i)], 1e-5f * (1.0f + std::fabs(t5))) << "T5 row " << row;
        }
    }
    const std::vector<float> vec = values(c.vector_condition);
    for (int64_t i = 0; i < WL; i++) {
        EXPECT_NEAR(vec[(size_t)i], r.l_final[(size_t)i], 1e-5f) << i;
    }
    for (int64_t i = 0; i < PG; i++) {
        EXPECT_NEAR(vec[(size_t)(WL + i)], r.g_pooled[(size_t)i], 1e-5f) << i;
    }
    // The pooled CLIP-L output is not the hidden state the context carries.
    EXPECT_GT(ref::max_abs_diff(r.l_final, std::vector<float>(r.l.begin(), r.l.begin() + WL)), 1e-3f);

    // An empty prompt: one chunk too, and a vector of its own.
    DNCondition empty = e.get_learned_condition(w.ctx, 2, "", -1, 64, 64, 2048, false);
    ASSERT_NE(empty.cross_attention_context, nullptr);
    EXPECT_EQ(empty.cross_attention_context->ne[1], 154);
    EXPECT_NE(values(empty.vector_condition), vec);
}

TEST(SD3Conditioner, LongPromptsGiveOneContextBlockPerChunk) {
    SD3CLIPEmbedder& e = *fixture().emb;
    Work w;
    std::string prompt;
    for (int i = 0; i < 40; i++) prompt += "red green ";  // 80 CLIP tokens: two chunks
    DNCondition c = e.get_learned_condition(w.ctx, 2, prompt, -1, 64, 64, 2048, false);
    ASSERT_NE(c.cross_attention_context, nullptr);
    EXPECT_EQ(c.cross_attention_context->ne[0], WT);
    EXPECT_EQ(c.cross_attention_context->ne[1], 308);
    EXPECT_EQ(ggml_nelements(c.vector_condition), WL + PG);
    // The second chunk's CLIP rows hold its own hidden states, zero-filled beyond CLIP-G.
    SD3Tokens tok;
    ASSERT_TRUE(e.tokenize(prompt, 77, true, &tok));
    const Raw r2                 = raw_chunk(e, tok, 1);
    const std::vector<float> ctx = values(c.cross_attention_context);
    for (int64_t row = 0; row < 77; row++) {
        for (int64_t i = 0; i < WL; i++) {
            ASSERT_NEAR(ctx[(size_t)((154 + row) * WT + i)], r2.l[(size_t)(row * WL + i)], 1e-4f) << row;
        }
        for (int64_t i = WL + WG; i < WT; i++) {
            ASSERT_EQ(ctx[(size_t)((154 + row) * WT + i)], 0.0f);
        }
    }
}

TEST(SD3Conditioner, TokenListsHaveOneChunkCountAndOneT5EndToken) {
    SD3CLIPEmbedder& e = *fixture().emb;
    const int eos      = e.t5_tokenizer.eos_id();
    std::string many_words, many_digits;
    for (int i = 0; i < 70; i++) many_words += "supercalifragilistic ";  // many T5 pieces, few CLIP words
    for (int i = 0; i < 100; i++) many_digits += std::to_string(i % 10);  // one CLIP word piece run vs T5
    std::string many_glyphs;
    for (int i = 0; i < 20; i++) many_glyphs += "\xe2\x9c\xa8\xf0\x9f\x8c\x8a unknown glyphs \xe2\x80\xa6";
    const std::string prompts[] = {"", "a photo of a (cat:1.5)", "[dim] (bright:1.2) light", many_words, many_digits,
                                   many_glyphs};
    for (const std::string& p : prompts) {
        SD3Tokens tok;
        ASSERT_TRUE(e.tokenize(p, 77, true, &tok)) << p;
        const size_t n = tok.clip_l.ids.size();
        EXPECT_GT(n, 0u);
        EXPECT_EQ(n % 77, 0u) << p;
        EXPECT_EQ(tok.clip_g.ids.size(), n) << p;
        EXPECT_EQ(tok.t5.ids.size(), n) << p;
        EXPECT_EQ(tok.t5.weights.size(), n) << p;
        // Every chunk of the T5 list ends with the end token; inside the text there is
        // none (the weighted segments are joined without one).
        for (size_t c = 0; c < n / 77; c++) {
            EXPECT_EQ(tok.t5.ids[c * 77 + 76] == eos || tok.t5.ids[c * 77 + 76] == e.t5_tokenizer.pad_id(), true);
        }
        size_t first_eos = 0;
        while (first_eos < tok.t5.ids.size() && tok.t5.ids[first_eos] != eos) first_eos++;
        ASSERT_LT(first_eos, tok.t5.ids.size()) << p;
        if (n == 77) {
            for (size_t i = first_eos + 1; i < 77; i++) {
                EXPECT_NE(tok.t5.ids[i], eos) << p << " position " << i;
            }
        }
        Work w(64u << 20);
        DNCondition c = e.get_learned_condition_common(w.ctx, 1, tok, -1, false);
        ASSERT_NE(c.cross_attention_context, nullptr) << p;
        EXPECT_EQ((size_t)c.cross_attention_context->ne[1], 2 * n) << p;
    }
    // Digits: two CLIP chunks, one chunk of T5 text; the T5 list gets a chunk of an empty text.
    {
        SD3Tokens tok;
        ASSERT_TRUE(e.tokenize(many_digits, 77, true, &tok));
        ASSERT_EQ(tok.t5.ids.size(), 2u * 77);
        EXPECT_EQ(tok.t5.ids[77], eos);
        EXPECT_EQ(tok.t5.ids[78], e.t5_tokenizer.pad_id());
    }
    // Unknown glyphs: more T5 chunks than CLIP ones; the CLIP lists get a chunk of an empty text.
    {
        SD3Tokens tok;
        ASSERT_TRUE(e.tokenize(many_glyphs, 77, true, &tok));
        const size_t last = tok.clip_l.ids.size() - 77;
        EXPECT_EQ(tok.clip_l.ids[last], 49406);
        EXPECT_EQ(tok.clip_l.ids[last + 1], 49407);
        EXPECT_EQ(tok.clip_g.ids[last + 1], 49407);
        EXPECT_EQ(tok.clip_g.ids[last + 2], 0);
    }
    // Without attention syntax the T5 ids are those of the whole text with its end token.
    SD3Tokens plain;
    ASSERT_TRUE(e.tokenize("a photo of a cat", 77, true, &plain));
    std::vector<int> want = e.t5_tokenizer.Encode("a photo of a cat", true);
    EXPECT_EQ(std::vector<int>(plain.t5.ids.begin(), plain.t5.ids.begin() + want.size()), want);
    // The weighted prompt carries its weight on the T5 tokens of "cat" only.
    SD3Tokens weighted;
    ASSERT_TRUE(e.tokenize("a photo of a (cat:1.5)", 77, true, &weighted));
    std::vector<int> head = e.t5_tokenizer.Encode("a photo of a ", false);
    for (size_t i = 0; i < head.size(); i++) {
        EXPECT_EQ(weighted.t5.ids[i], head[i]);
        EXPECT_EQ(weighted.t5.weights[i], 1.0f);
    }
    EXPECT_EQ(weighted.t5.weights[head.size()], 1.5f);

    // Lists of different chunk counts handed in directly are refused, not read past.
    SD3Tokens bad = plain;
    bad.t5.ids.resize(bad.t5.ids.size() + 77, 0);
    bad.t5.weights.resize(bad.t5.ids.size(), 1.0f);
    dn_test::LogRecorder log;
    Work w;
    EXPECT_EQ(e.get_learned_condition_common(w.ctx, 1, bad, -1, false).cross_attention_context, nullptr);
    EXPECT_NE(log.find(DN_LEVEL_ERROR, "whole 77-token chunks"), "");
}

TEST(SD3Conditioner, WeightsScaleTheirRowsAndKeepTheMean) {
    SD3CLIPEmbedder& e = *fixture().emb;
    Work w;
    DNCondition plain    = e.get_learned_condition(w.ctx, 2, "a cat on a mat", -1, 64, 64, 2048, false);
    DNCondition weighted = e.get_learned_condition(w.ctx, 2, "a cat on a (mat:1.5)", -1, 64, 64, 2048, false);
    ASSERT_NE(plain.cross_attention_context, nullptr);
    ASSERT_NE(weighted.cross_attention_context, nullptr);
    SD3Tokens tok;
    ASSERT_TRUE(e.tokenize("a cat on a (mat:1.5)", 77, true, &tok));
    const std::vector<float> a = values(plain.cross_attention_context);
    const std::vector<float> b = values(weighted.cross_attention_context);
    // CLIP-L block: b = a * w[t] * r with one r for the whole block, and mean(b) = mean(a).
    std::vector<float> block_a, block_b;
    for (int64_t row = 0; row < 77; row++) {
        for (int64_t i = 0; i < WL; i++) {
            block_a.push_back(a[(size_t)(row * WT + i)]);
            block_b.push_back(b[(size_t)(row * WT + i)]);
        }
    }
    EXPECT_NEAR(mean(block_b), mean(block_a), 1e-5);
    const double r = block_b[0] / block_a[0] / tok.clip_l.weights[0];
    size_t weighted_rows = 0;
    for (int64_t row = 0; row < 77; row++) {
        weighted_rows += tok.clip_l.weights[(size_t)row] != 1.0f;
        for (int64_t i = 0; i < WL; i += 7) {
            const double want = block_a[(size_t)(row * WL + i)] * tok.clip_l.weights[(size_t)row] * r;
            EXPECT_NEAR(block_b[(size_t)(row * WL + i)], want, 1e-4 * (1 + std::fabs(want))) << row;
        }
    }
    EXPECT_GT(weighted_rows, 0u);
    // The pooled vector comes from the ids alone: weights do not change it.
    EXPECT_EQ(values(plain.vector_condition), values(weighted.vector_condition));
}

TEST(SD3Conditioner, ZeroEmbeddingsClipSkipAndRefusals) {
    SD3CLIPEmbedder& e = *fixture().emb;
    Work w;
    DNCondition z = e.get_learned_condition(w.ctx, 2, "a cat", -1, 64, 64, 2048, true);
    ASSERT_NE(z.cross_attention_context, nullptr);
    EXPECT_EQ(z.cross_attention_context->ne[1], 154);
    for (float v : values(z.cross_attention_context)) {
        ASSERT_EQ(v, 0.0f);
    }

    // CLIP skip: 2 from the start; 0 and -1 keep it; a positive value stays for later calls.
    EXPECT_EQ(e.current_clip_skip(), 2);
    DNCondition skip2 = e.get_learned_condition(w.ctx, 2, "a cat", 0, 64, 64, 2048, false);
    EXPECT_EQ(e.current_clip_skip(), 2);
    DNCondition skip1 = e.get_learned_condition(w.ctx, 2, "a cat", 1, 64, 64, 2048, false);
    EXPECT_EQ(e.current_clip_skip(), 1);
    DNCondition again = e.get_learned_condition(w.ctx, 2, "a cat", -1, 64, 64, 2048, false);
    EXPECT_EQ(values(again.cross_attention_context), values(skip1.cross_attention_context));
    EXPECT_NE(values(skip1.cross_attention_context), values(skip2.cross_attention_context));
    {
        dn_test::LogRecorder log;
        EXPECT_EQ(e.get_learned_condition(w.ctx, 2, "a cat", 4, 64, 64, 2048, false).cross_attention_context, nullptr);
        EXPECT_NE(log.find(DN_LEVEL_ERROR, "clip_skip 4"), "");
    }
    e.get_learned_condition(w.ctx, 2, "a cat", 2, 64, 64, 2048, false);

    // A work context without room for the result.
    {
        Work small(64 * 1024);
        dn_test::LogRecorder log;
        EXPECT_EQ(e.get_learned_condition(small.ctx, 2, "a cat", -1, 64, 64, 2048, false).cross_attention_context,
                  nullptr);
        EXPECT_NE(log.find(DN_LEVEL_ERROR, "no room"), "");
    }
    // Trigger words are refused with an error, not an abort.
    {
        dn_test::LogRecorder log;
        auto r = e.get_learned_condition_with_trigger(w.ctx, 2, "a photo of img", -1, 64, 64, 1, 2048, false);
        EXPECT_TRUE(r.first.empty());
        EXPECT_TRUE(r.second.empty());
        bool ok = true;
        EXPECT_EQ(e.remove_trigger_from_prompt(w.ctx, "a photo of img", &ok), "");
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.count(DN_LEVEL_ERROR, "Not implemented yet!"), 2u);
    }
}

TEST(SD3Conditioner, FullSizeEncodersRegisterTheirNames) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        SD3CLIPEmbedder e(backend, GGML_TYPE_Q8_0, -1);  // no data allocated
        std::map<std::string, ggml_tensor*> t;
        e.get_param_tensors(t);
        EXPECT_EQ(e.context_width(), 4096);
        EXPECT_EQ(e.vector_width(), 2048);
        const char* names[] = {"text_encoders.clip_l.transformer.text_model.encoder.layers.11.mlp.fc2.weight",
                               "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight",
                               "text_encoders.clip_g.transformer.text_model.encoder.layers.31.self_attn.q_proj.weight",
                               "text_encoders.clip_g.transformer.text_model.text_projection",
                               "text_encoders.t5xxl.transformer.shared.weight",
                               "text_encoders.t5xxl.transformer.encoder.block.23.layer.1.DenseReluDense.wo.weight"};
        for (const char* n : names) {
            EXPECT_EQ(t.count(n), 1u) << n;
        }
        EXPECT_EQ(t.count("text_encoders.clip_l.transformer.text_model.text_projection"), 0u);
        EXPECT_EQ(e.get_params_buffer_size(), 0u);
    }
    ggml_backend_free(backend);
}
