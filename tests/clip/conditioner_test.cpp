#include "clip/clip_conditioner.h"

#include "clip_reference.h"
#include "graph/backend.h"
#include "support/model_writer.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using clipref::Mat;

namespace {

struct Backend {
    ggml_backend_t b = dn_init_backend(false);
    ~Backend() { ggml_backend_free(b); }
};

struct WorkCtx {
    ggml_context* ctx;
    explicit WorkCtx(size_t mb = 32, bool no_alloc = false) {
        ggml_init_params p = {mb * 1024 * 1024, nullptr, no_alloc};
        ctx                = ggml_init(p);
    }
    ~WorkCtx() { ggml_free(ctx); }
};

std::vector<std::string> g_log;
void capture(dn_log_level_t, const char* text, void*) {
    g_log.push_back(text);
}
struct LogCapture {
    LogCapture() {
        g_log.clear();
        dn_set_log_callback(capture, nullptr);
    }
    ~LogCapture() { dn_set_log_callback(nullptr, nullptr); }
    static bool has(const std::string& part) {
        for (const auto& l : g_log) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

constexpr int W1 = 32;  // small first text model
constexpr int W2 = 24;  // small second (SDXL) text model

CLIPTextParams text_params(int width) {
    CLIPTextParams p;
    p.hidden_size       = width;
    p.intermediate_size = 40;
    p.n_head            = 2;
    p.num_hidden_layers = 2;
    p.projection_dim    = 1280;  // the SDXL pooled width, so the vector condition is 2816 wide
    return p;
}

const std::string kPrefix1 = "cond_stage_model.transformer.text_model.";
const std::string kPrefix2 = "cond_stage_model.1.transformer.text_model.";

// A conditioner with small random text models.
struct Cond {
    Backend be;
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> c;
    clipref::Params P;

    explicit Cond(DNVersion v, const std::string& dir = "", bool alloc = true) {
        c = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(be.b, GGML_TYPE_F32, dir, v, -1, text_params(W1),
                                                                text_params(W2));
        if (alloc) {
            EXPECT_TRUE(c->alloc_params_buffer());
            std::map<std::string, ggml_tensor*> t;
            c->get_param_tensors(t);
            P = clipref::fill_random(t, 21);
        }
    }
};

std::vector<int> ids_of(FrozenCLIPEmbedderWithCustomWords& c, const std::string& text) {
    return c.tokenizer.encode(text, [](std::string&, std::vector<int>&) { return false; });
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<int> framed(const std::vector<int>& ids, int pad = 49407) {
    std::vector<int> out{49406};
    out.insert(out.end(), ids.begin(), ids.end());
    out.push_back(49407);
    out.resize(77, pad);
    return out;
}

// Embedding fixtures: `rows` vectors of `width` values, row r filled with r + 1 + k / 100.
std::vector<float> embedding_values(int rows, int width, float base) {
    std::vector<float> v((size_t)(rows * width));
    for (int r = 0; r < rows; r++) {
        for (int k = 0; k < width; k++) {
            v[(size_t)(r * width + k)] = base + (float)r + (float)k / 100.0f;
        }
    }
    return v;
}

void write_pt(const std::string& path, int rows, int width, float base) {
    dn_test::TorchCheckpoint ck;
    ck.add("string_to_param.*", {rows, width}, embedding_values(rows, width, base));
    ASSERT_TRUE(dn_test::write_torch_checkpoint(path, ck));
}

void write_st(const std::string& path, const std::string& name, int rows, int width, float base) {
    ASSERT_TRUE(dn_test::write_safetensors(
        path, {dn_test::st_tensor(name, "F32", {rows, width}, embedding_values(rows, width, base))}));
}

// The expected conditioning of one chunk: hidden states scaled by their
// weights, then by the ratio of the two means (computed in double here).
std::vector<float> weighted(const Mat& h, const std::vector<float>& w) {
    std::vector<float> out = h.d;
    double m0 = 0, m1 = 0;
    for (float v : out) {
        m0 += v;
    }
    for (int64_t t = 0; t < h.rows; t++) {
        for (int64_t c = 0; c < h.cols; c++) {
            out[(size_t)(t * h.cols + c)] *= w[(size_t)t];
        }
    }
    for (float v : out) {
        m1 += v;
    }
    for (float& v : out) {
        v = (float)(v * (m0 / m1));
    }
    return out;
}

std::vector<float> sinusoid(float t) {
    std::vector<float> e(256);
    for (int j = 0; j < 128; j++) {
        // frequencies in double, then the product in single precision
        float f            = (float)std::exp(-std::log(10000.0) * j / 128.0);
        float a            = t * f;
        e[(size_t)j]       = std::cos(a);
        e[(size_t)j + 128] = std::sin(a);
    }
    return e;
}

}  // namespace

TEST(CLIPConditioner, PublishedModelsAndParameterNames) {
    Backend be;
    struct Case {
        DNVersion v;
        size_t n_tensors;
        int64_t context_width;
        int pad;
    } cases[] = {{MODEL_SD1X, 196, 768, 49407}, {MODEL_SD2X, 388, 1024, 0}, {MODEL_SDXL, 196 + 517, 2048, 49407}};
    for (const auto& c : cases) {
        FrozenCLIPEmbedderWithCustomWords cond(be.b, GGML_TYPE_F16, "", c.v);
        std::map<std::string, ggml_tensor*> t;
        cond.get_param_tensors(t);
        EXPECT_EQ(t.size(), c.n_tensors);
        EXPECT_EQ(cond.tokenizer.pad_token_id, c.pad);
        ASSERT_TRUE(t.count(kPrefix1 + "embeddings.token_embedding.weight"));
        int64_t w = t[kPrefix1 + "embeddings.token_embedding.weight"]->ne[0];
        if (c.v == MODEL_SDXL) {
            ASSERT_TRUE(t.count(kPrefix2 + "text_projection"));
            w += t[kPrefix2 + "embeddings.token_embedding.weight"]->ne[0];
            // SDXL takes the penultimate layer of both models, without the final norm.
            EXPECT_FALSE(cond.text_model->model.with_final_ln);
            EXPECT_FALSE(cond.text_model2->model.with_final_ln);
            EXPECT_EQ(cond.text_model2->model.clip_skip, 2);
        }
        EXPECT_EQ(w, c.context_width);
        EXPECT_EQ(cond.text_model->model.clip_skip, c.v == MODEL_SD1X ? 1 : 2);
        EXPECT_EQ(cond.get_params_buffer_size(), 0u);
    }
    FrozenCLIPEmbedderWithCustomWords none(be.b, GGML_TYPE_F16, "", MODEL_SVD);
    EXPECT_EQ(none.text_model, nullptr);
    WorkCtx w;
    LogCapture log;
    EXPECT_TRUE(none.get_learned_condition(w.ctx, 1, "x", -1, 512, 512).empty());
}

TEST(CLIPConditioner, TokenizeFramesAndWeighs) {
    Cond sd1(MODEL_SD1X, "", false);
    Cond sd2(MODEL_SD2X, "", false);
    struct Case {
        Cond* c;
        const char* prompt;
        std::vector<int> ids;
        std::vector<float> weights;  // of the prompt ids
        int pad;
    } cases[] = {
        {&sd1, "", {}, {}, 49407},
        {&sd2, "", {}, {}, 0},
        {&sd1, "a photo of a cat", {320, 1125, 539, 320, 2368}, {1, 1, 1, 1, 1}, 49407},
        {&sd1, "a (cat)", {320, 2368}, {1, 1.1f}, 49407},
        {&sd2, "[a] (cat:1.5) cat", {320, 2368, 2368}, {1 / 1.1f, 1.5f, 1}, 0},
    };
    for (const auto& c : cases) {
        auto tw = c.c->c->tokenize(c.prompt, 77, true);
        EXPECT_EQ(tw.first, framed(c.ids, c.pad)) << c.prompt;
        ASSERT_EQ(tw.second.size(), 77u);
        for (size_t i = 0; i < 77; i++) {
            float expect = (i >= 1 && i <= c.ids.size()) ? c.weights[i - 1] : 1.0f;
            EXPECT_FLOAT_EQ(tw.second[i], expect) << c.prompt << " at " << i;
        }
    }
    // Unframed, and the parse log line.
    LogCapture log;
    auto tw = sd1.c->tokenize("a (cat)", 77, false);
    EXPECT_EQ(tw.first, (std::vector<int>{320, 2368}));
    EXPECT_TRUE(LogCapture::has("parse 'a (cat)' to [['a ', 1], ['cat', 1.1], ]"));
    // Each attention segment is encoded by itself: no word spans two.
    EXPECT_EQ(sd1.c->tokenize("hyper(realistic)", 0, false).first,
              concat({ids_of(*sd1.c, "hyper"), ids_of(*sd1.c, "realistic")}));
}

TEST(CLIPConditioner, EmbeddingWordsFromFiles) {
    dn_test::TempDir dir("clip_embd");
    write_pt(dir.file("MyEmBed.Pt"), 2, W1, 1.0f);
    write_pt(dir.file("other.ckpt"), 3, W1, 10.0f);
    write_st(dir.file("third.safetensors"), "emb_params", 1, W1, 20.0f);
    write_pt(dir.file("wide.pt"), 2, 1024, 0.0f);
    write_pt(dir.file(".pt"), 1, W1, 0.0f);  // the file an empty name would find
    std::ofstream(dir.file("junk.pt")) << "not a model file";
    mkdir(dir.file("sub.pt").c_str(), 0700);
    write_pt(dir.path() + "/../outside_clip_embd.pt", 1, W1, 0.0f);

    Cond cond(MODEL_SD1X, dir.path(), false);
    auto& c  = *cond.c;
    auto ids = [&](const std::string& p) { return c.tokenize(p, 0, false).first; };
    LogCapture log;

    // A name is the stretch before a comma (or the end) that starts at a word.
    EXPECT_EQ(ids("a photo of myembed, detailed"),
              concat({ids_of(c, "a photo of"), {49408, 49409}, ids_of(c, ", detailed")}));
    EXPECT_TRUE(LogCapture::has("embedding 'myembed' applied, custom embeddings: 2"));
    EXPECT_EQ(ids("a myembed style"), ids_of(c, "a myembed style"));
    // Both sides ignore case; a second embedding continues the numbering.
    EXPECT_EQ(ids("OTHER"), (std::vector<int>{49410, 49411, 49412}));
    EXPECT_EQ(ids("(third:1.2)"), (std::vector<int>{49413}));
    EXPECT_EQ(c.num_custom_embeddings, 6);
    ASSERT_EQ(c.token_embed_custom.size(), 6u * W1 * sizeof(float));
    const float* table = (const float*)c.token_embed_custom.data();
    EXPECT_FLOAT_EQ(table[0], 1.0f);                  // myembed row 0
    EXPECT_FLOAT_EQ(table[1 * W1 + 5], 2.05f);        // myembed row 1
    EXPECT_FLOAT_EQ(table[2 * W1], 10.0f);            // other row 0
    EXPECT_FLOAT_EQ(table[5 * W1 + 31], 20.31f);      // third
    EXPECT_EQ(c.readed_embeddings, (std::vector<std::string>{"myembed", "other", "third"}));

    // A repeated name gives the same ids and adds no rows.
    EXPECT_EQ(ids("myembed, myembed"), (std::vector<int>{49408, 49409, 267, 49408, 49409}));
    EXPECT_TRUE(LogCapture::has("embedding already read in: myembed"));
    EXPECT_EQ(c.num_custom_embeddings, 6);

    // Files that do not give an embedding leave the words as text.
    struct Case {
        const char* prompt;
        const char* log;
    } text_cases[] = {
        {"wide", "embedding wrong hidden size, got 1024, expected 32"},
        {"junk", "embedding 'junk' failed"},
        {"sub", nullptr},
        {"../outside_clip_embd", nullptr},
        {"a, b ,, c", nullptr},  // empty names before commas: no hang, no ".pt"
        {", myembed", nullptr},
    };
    for (const auto& tc : text_cases) {
        g_log.clear();
        std::vector<int> got = ids(tc.prompt);
        if (std::string(tc.prompt) == ", myembed") {
            EXPECT_EQ(got, (std::vector<int>{267, 49408, 49409}));
        } else {
            EXPECT_EQ(got, ids_of(c, tc.prompt)) << tc.prompt;
        }
        if (tc.log) {
            EXPECT_TRUE(LogCapture::has(tc.log)) << tc.prompt;
        }
    }
    EXPECT_EQ(c.num_custom_embeddings, 6);
    remove((dir.path() + "/../outside_clip_embd.pt").c_str());

    // A long prompt that names an embedding again and again.
    std::string long_prompt;
    for (int i = 0; i < 5000; i++) {
        long_prompt += "a myembed, ";
    }
    std::vector<int> many = ids(long_prompt);
    ASSERT_EQ(many.size(), 5000u * 4);
    for (size_t i = 0; i < many.size(); i += 4) {
        ASSERT_EQ(std::vector<int>(many.begin() + (long)i, many.begin() + (long)i + 4), (std::vector<int>{320, 49408, 49409, 267}));
    }
    EXPECT_EQ(c.num_custom_embeddings, 6);
}

// The whole file is read however large its tensor: no fixed scratch size.
TEST(CLIPConditioner, LargeEmbeddingFile) {
    dn_test::TempDir dir("clip_big");
    const int rows = 90000;  // 90000 x 32 floats: 11.5 MB
    write_st(dir.file("big.safetensors"), "emb_params", rows, W1, 0.0f);
    Cond cond(MODEL_SD1X, dir.path(), false);
    std::vector<int> got = cond.c->convert_token_to_id("big");
    ASSERT_EQ(got.size(), (size_t)rows);
    EXPECT_EQ(got.front(), 49408);
    EXPECT_EQ(got.back(), 49408 + rows - 1);
    ASSERT_EQ(cond.c->token_embed_custom.size(), (size_t)rows * W1 * sizeof(float));
    const float* table = (const float*)cond.c->token_embed_custom.data();
    EXPECT_FLOAT_EQ(table[(size_t)(rows - 1) * W1 + 3], (float)(rows - 1) + 0.03f);
}

// SD 1.x: chunks of 77, weights applied with the mean restored, CLIP skip
// kept across calls, the zero flag.
TEST(CLIPConditioner, ContextMatchesReference) {
    Cond cond(MODEL_SD1X);
    auto& c = *cond.c;
    WorkCtx w;

    // A weighted prompt of 80 tokens: two chunks.
    std::string prompt = "(cat:3) ";
    for (int i = 0; i < 78; i++) {
        prompt += "a ";
    }
    prompt += "[dog]";
    auto tw = c.tokenize(prompt, 77, true);
    ASSERT_EQ(tw.first.size(), 154u);
    DNCondition cond1 = c.get_learned_condition(w.ctx, 2, prompt, -1, 512, 512);
    ASSERT_FALSE(cond1.empty());
    ASSERT_EQ(cond1.cross_attention_context->ne[0], W1);
    ASSERT_EQ(cond1.cross_attention_context->ne[1], 154);
    EXPECT_EQ(cond1.vector_condition, nullptr);
    EXPECT_EQ(cond1.concat_condition, nullptr);
    std::vector<float> expect;
    for (int chunk = 0; chunk < 2; chunk++) {
        std::vector<int> ids(tw.first.begin() + chunk * 77, tw.first.begin() + (chunk + 1) * 77);
        std::vector<float> wt(tw.second.begin() + chunk * 77, tw.second.begin() + (chunk + 1) * 77);
        std::vector<float> e = weighted(clipref::text_hidden(cond.P, kPrefix1, ids, 2, 2, true), wt);
        expect.insert(expect.end(), e.begin(), e.end());
    }
    EXPECT_LT(clipref::max_rel_diff(clipref::values(cond1.cross_attention_context), expect), 2e-3);

    // Plain weights leave the states as the encoder gives them.
    DNCondition plain = c.get_learned_condition(w.ctx, 2, "a photo of a cat", -1, 512, 512);
    ASSERT_FALSE(plain.empty());
    Mat h = clipref::text_hidden(cond.P, kPrefix1, framed({320, 1125, 539, 320, 2368}), 2, 2, true);
    EXPECT_LT(clipref::max_rel_diff(clipref::values(plain.cross_attention_context), h.d), 2e-3);

    // CLIP skip 2 leaves out the last layer, and stays for a later call with 0.
    for (int skip : {2, 0}) {
        DNCondition s = c.get_learned_condition(w.ctx, 2, "a photo of a cat", skip, 512, 512);
        ASSERT_FALSE(s.empty());
        Mat h1 = clipref::text_hidden(cond.P, kPrefix1, framed({320, 1125, 539, 320, 2368}), 1, 2, true);
        EXPECT_LT(clipref::max_rel_diff(clipref::values(s.cross_attention_context), h1.d), 2e-3) << skip;
    }
    EXPECT_EQ(c.text_model->model.clip_skip, 2);

    DNCondition zero = c.get_learned_condition(w.ctx, 2, "a photo of a cat", -1, 512, 512, -1, true);
    ASSERT_FALSE(zero.empty());
    for (float v : clipref::values(zero.cross_attention_context)) {
        ASSERT_EQ(v, 0.0f);
    }
}

// SDXL: both encoders, the 2816-wide vector, and a prompt with an
// embedding, whose ids the second encoder has no rows for.
TEST(CLIPConditioner, SDXLVectorConditionWithEmbedding) {
    dn_test::TempDir dir("clip_sdxl");
    write_pt(dir.file("myembed.pt"), 2, W1, 0.5f);
    Cond cond(MODEL_SDXL, dir.path());
    auto& c = *cond.c;
    WorkCtx w;

    DNCondition r = c.get_learned_condition(w.ctx, 2, "a photo of myembed", -1, 1024, 768, 2816);
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.cross_attention_context->ne[0], W1 + W2);
    ASSERT_EQ(r.cross_attention_context->ne[1], 77);
    ASSERT_NE(r.vector_condition, nullptr);
    ASSERT_EQ(ggml_nelements(r.vector_condition), 2816);

    std::vector<int> ids1 = framed({320, 1125, 539, 49408, 49409});
    std::vector<int> ids2 = ids1;  // custom ids read the filler id, as do the places after the end
    ids2[4] = ids2[5] = 0;
    for (int i = 7; i < 77; i++) {
        ids2[(size_t)i] = 0;
    }
    std::vector<float> custom = embedding_values(2, W1, 0.5f);
    // Clip skip 2 (the SDXL default): one of the two layers, no final norm.
    Mat h1 = clipref::text_hidden(cond.P, kPrefix1, ids1, 1, 2, false, custom);
    Mat h2 = clipref::text_hidden(cond.P, kPrefix2, ids2, 1, 2, false);
    std::vector<float> joined;
    for (int t = 0; t < 77; t++) {
        joined.insert(joined.end(), h1.d.begin() + t * W1, h1.d.begin() + (t + 1) * W1);
        joined.insert(joined.end(), h2.d.begin() + t * W2, h2.d.begin() + (t + 1) * W2);
    }
    EXPECT_LT(clipref::max_rel_diff(clipref::values(r.cross_attention_context), joined), 2e-3);

    // Pooled: all layers and the final norm, at the end token (position 6).
    Mat full2                  = clipref::text_hidden(cond.P, kPrefix2, ids2, 2, 2, true);
    std::vector<float> pooled  = clipref::text_pooled(cond.P, kPrefix2, full2, 6);
    std::vector<float> vec     = clipref::values(r.vector_condition);
    std::vector<float> got_pool(vec.begin(), vec.begin() + 1280);
    EXPECT_LT(clipref::max_rel_diff(got_pool, pooled), 2e-3);
    // Size embeddings of (height, width), (0, 0), (height, width).
    const float sizes[6] = {768, 1024, 0, 0, 768, 1024};
    for (int k = 0; k < 6; k++) {
        std::vector<float> e = sinusoid(sizes[k]);
        std::vector<float> got(vec.begin() + 1280 + k * 256, vec.begin() + 1280 + (k + 1) * 256);
        EXPECT_LT(clipref::max_rel_diff(got, e), 1e-5) << "size value " << k;
    }

    // The zero flag clears the context but keeps the vector.
    DNCondition z = c.get_learned_condition(w.ctx, 2, "a photo of myembed", -1, 1024, 768, 2816, true);
    ASSERT_FALSE(z.empty());
    for (float v : clipref::values(z.cross_attention_context)) {
        ASSERT_EQ(v, 0.0f);
    }
    EXPECT_LT(clipref::max_rel_diff(clipref::values(z.vector_condition), vec), 1e-6);

    // A chunk without an end token pools at position 76.
    std::vector<int> no_end(77, 320);
    no_end[0] = 49406;
    std::vector<float> ones(77, 1.0f);
    DNCondition ne = c.get_learned_condition_common(w.ctx, 2, no_end, ones, -1, 64, 64, 2816);
    ASSERT_FALSE(ne.empty());
    std::vector<float> p76 = clipref::text_pooled(cond.P, kPrefix2, clipref::text_hidden(cond.P, kPrefix2, no_end, 2, 2, true), 76);
    std::vector<float> v76 = clipref::values(ne.vector_condition);
    EXPECT_LT(clipref::max_rel_diff(std::vector<float>(v76.begin(), v76.begin() + 1280), p76), 2e-3);

    // A vector width the diffusion model does not take is refused.
    LogCapture log;
    EXPECT_TRUE(c.get_learned_condition(w.ctx, 2, "a cat", -1, 1024, 1024, 2048).empty());
    EXPECT_TRUE(LogCapture::has("the vector condition is 2816 wide, the diffusion model takes 2048"));
}

TEST(CLIPConditioner, FailuresReturnEmptyConditions) {
    Cond cond(MODEL_SD1X);
    auto& c = *cond.c;
    LogCapture log;
    WorkCtx no_mem(1, true);
    dn_clear_last_error();
    EXPECT_TRUE(c.get_learned_condition(no_mem.ctx, 1, "a cat", -1, 512, 512).empty());
    EXPECT_STRNE(dn_last_error(), "");
    WorkCtx tiny(0);  // the smallest context ggml makes
    EXPECT_TRUE(c.get_learned_condition(tiny.ctx, 1, "a cat", -1, 512, 512).empty());
    EXPECT_TRUE(c.get_learned_condition(nullptr, 1, "a cat", -1, 512, 512).empty());
    std::vector<int> ids(76, 1);
    std::vector<float> wts(76, 1.0f);
    WorkCtx w;
    EXPECT_TRUE(c.get_learned_condition_common(w.ctx, 1, ids, wts, -1, 512, 512).empty());

    // Without parameter memory the encoder cannot run.
    Cond unalloc(MODEL_SD1X, "", false);
    EXPECT_TRUE(unalloc.c->get_learned_condition(w.ctx, 1, "a cat", -1, 512, 512).empty());
}

TEST(CLIPConditioner, PhotoMakerTriggerWord) {
    dn_test::TempDir dir("clip_pm");
    Cond cond(MODEL_SD1X, dir.path());
    auto& c = *cond.c;
    std::vector<int> trigger = c.convert_token_to_id("img");
    ASSERT_EQ(trigger, (std::vector<int>{24157}));

    // 'a man img' with two images: the class word twice, marked.
    for (bool padding : {true, false}) {
        bool ok       = false;
        auto [i, w, m] = c.tokenize_with_trigger_token("a man img", 2, 24157, 77, padding, &ok);
        EXPECT_TRUE(ok);
        std::vector<int> head{49406, 320, 786, 786};
        ASSERT_GE(i.size(), 4u);
        EXPECT_EQ(std::vector<int>(i.begin(), i.begin() + 4), head);
        EXPECT_EQ(i.size(), padding ? 77u : 4u);
        EXPECT_EQ(w.size(), i.size());
        ASSERT_EQ(m.size(), i.size());
        for (size_t k = 0; k < m.size(); k++) {
            EXPECT_EQ(m[k], k == 2 || k == 3) << k;
        }
    }

    // A class word in the second chunk: the marks follow the framing.
    std::string long_prompt;
    for (int k = 0; k < 78; k++) {
        long_prompt += "a ";
    }
    long_prompt += "man img";
    bool ok        = false;
    auto [li, lw, lm] = c.tokenize_with_trigger_token(long_prompt, 2, 24157, 77, true, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(li.size(), 154u);
    for (size_t k = 0; k < lm.size(); k++) {
        EXPECT_EQ(lm[k], k == 81 || k == 82) << k;
    }
    EXPECT_EQ(li[81], 786);
    EXPECT_EQ(li[82], 786);

    // Prompts without exactly one usable trigger are refused, not asserted.
    WorkCtx wc;
    LogCapture log;
    auto good = c.get_learned_condition_with_trigger(wc.ctx, 2, "a man img", -1, 512, 512, 2);
    ASSERT_FALSE(good.first.empty());
    EXPECT_EQ(good.second.size(), 77u);
    EXPECT_TRUE(good.second[2] && good.second[3] && !good.second[1] && !good.second[4]);
    for (const char* bad : {"a man", "img man", "(img) man", "a man img and a woman img", "a (man img) img"}) {
        dn_clear_last_error();
        auto r = c.get_learned_condition_with_trigger(wc.ctx, 2, bad, -1, 512, 512, 2);
        EXPECT_TRUE(r.first.empty()) << bad;
        EXPECT_TRUE(r.second.empty()) << bad;
        EXPECT_STRNE(dn_last_error(), "") << bad;
    }
    EXPECT_TRUE(c.get_learned_condition_with_trigger(wc.ctx, 2, "a man img", -1, 512, 512, 0).first.empty());

    // Removing the trigger word.
    struct Case {
        const char* prompt;
        const char* result;
    } cases[] = {
        {"a man img wearing sunglasses", "a man wearing sunglasses"},
        {"(hyperrealistic:1.2) man img", "hyperrealistic man"},
        {"a man img and a woman img", "a man and a woman img"},
        {"A, b img", "a , b"},
    };
    for (const auto& tc : cases) {
        bool removed = false;
        EXPECT_EQ(c.remove_trigger_from_prompt(wc.ctx, tc.prompt, &removed), tc.result);
        EXPECT_TRUE(removed);
    }
    bool removed = true;
    EXPECT_EQ(c.remove_trigger_from_prompt(wc.ctx, "a man", &removed), "");
    EXPECT_FALSE(removed);
    EXPECT_TRUE(LogCapture::has("the prompt holds no trigger word 'img'"));

    // An embedding file named like the trigger word makes it more than one id.
    write_pt(dir.file("img.pt"), 2, W1, 0.0f);
    EXPECT_TRUE(c.get_learned_condition_with_trigger(wc.ctx, 2, "a man img", -1, 512, 512, 2).first.empty());
    EXPECT_TRUE(LogCapture::has("the trigger word 'img' must be a single token, it gives 2"));
    EXPECT_EQ(c.remove_trigger_from_prompt(wc.ctx, "a man img", &removed), "");
    EXPECT_FALSE(removed);
}
