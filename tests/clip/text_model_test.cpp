/*
 * Compares small CLIP text models with a plain host-side reference that uses the same random
 * weights, and checks the published model shapes from tensor descriptions alone. SmallText fills a
 * runner with random values and keeps a copy in P. A test sends ids through compute or
 * compute_with_pooled, works out the expected rows from P, and bounds the largest relative
 * difference. Further tests cover the layer count for a CLIP skip, custom embedding rows and
 * refused input.
 */
#include "clip/text_model.h"

#include "clip_reference.h"
#include "graph/backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using clipref::Mat;

namespace {

// Owns a backend for one scope. It has to be declared before the runners that use it, because C++
// destroys in reverse order and the backend must be freed last.
struct Backend {
    ggml_backend_t b = dn_init_backend(false);
    ~Backend() { ggml_backend_free(b); }
};

// Owns the ggml pool that holds a test's input tensors and is handed to compute for the results.
// Values have to be read before it goes out of scope.
struct WorkCtx {
    ggml_context* ctx;
    explicit WorkCtx(size_t mb = 16) {
        // The last field, no_alloc, is false, so tensor data comes from the pool and can be
        // written as soon as a tensor exists.
        ggml_init_params p = {mb * 1024 * 1024, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~WorkCtx() { ggml_free(ctx); }
    ggml_tensor* ids(const std::vector<int>& v) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t)v.size());
        memcpy(t->data, v.data(), v.size() * sizeof(int));
        return t;
    }
};

// Two heads share the width, 32 / 2 = 16 values each. The projection size, 24, differs from the
// width, so a projected row can be told by its length.
CLIPTextParams small_params(bool projection = false) {
    CLIPTextParams p;
    p.hidden_size          = 32;
    p.intermediate_size    = 48;
    p.n_head               = 2;
    p.num_hidden_layers    = 3;
    p.projection_dim       = 24;
    p.with_text_projection = projection;
    return p;
}

// A small text model with random weights and its host copy.
struct SmallText {
    Backend be;
    std::unique_ptr<CLIPTextModelRunner> runner;
    clipref::Params P;
    CLIPTextParams params;

    // The projection argument overrides the flag inside p. Weights are filled after
    // alloc_params_buffer, since the tensors have no storage before it.
    SmallText(int clip_skip, bool final_ln, bool projection = false, ggml_type wtype = GGML_TYPE_F32,
              CLIPTextParams p = small_params()) {
        params                      = p;
        params.with_text_projection = projection;
        runner = std::make_unique<CLIPTextModelRunner>(be.b, wtype, params, CLIP_VERSION_VIT_L_14, clip_skip, final_ln);
        // EXPECT is needed here because the ASSERT macros return a value-less result, which a
        // constructor does not allow.
        EXPECT_TRUE(runner->alloc_params_buffer());
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors, "");
        P = clipref::fill_random(tensors, 7);
    }

    // Reference: embeddings, the first `layers` layers, optional final norm;
    // `custom` rows extend the token table.
    Mat reference(const std::vector<int>& ids, int64_t layers, bool final_ln, const std::vector<float>& custom = {}) {
        return clipref::text_hidden(P, "", ids, layers, params.n_head, final_ln, custom, params.vocab_size);
    }
};

// One 77-id sequence: the start id 49406, nine varied ids, then 49407 from position 10 to the end.
// The pooled tests pass 10 as the row to pool.
std::vector<int> some_ids(int seed) {
    std::vector<int> ids(77, 49407);
    ids[0] = 49406;
    for (int i = 1; i < 10; i++) {
        // The modulo keeps these ids below the start and end ids. Seed 3 at i = 1 gives 3 * 977 +
        // 4099 = 7030.
        ids[i] = (seed * 977 + i * 4099) % 49406;
    }
    ids[10] = 49407;
    return ids;
}

}  // namespace

TEST(CLIPTextModel, PublishedShapesAndNames) {
    Backend be;
    struct Case {
        CLIPVersion v;
        int64_t width, mlp, layers;
        // A layer has 16 tensors. The other four are the two embedding tables and the final norm's
        // weight and bias, so 12 layers give 196; bigG adds text_projection.
        size_t n_tensors;
        bool projection;
    } cases[] = {
        {CLIP_VERSION_VIT_L_14, 768, 3072, 12, 12 * 16 + 4, false},
        {CLIP_VERSION_VIT_H_14, 1024, 4096, 24, 24 * 16 + 4, false},
        {CLIP_VERSION_VIT_BIGG_14, 1280, 5120, 32, 32 * 16 + 5, true},
    };
    for (const auto& c : cases) {
        CLIPTextModelRunner r(be.b, GGML_TYPE_F16, c.v, -1, true);  // no data allocated
        std::map<std::string, ggml_tensor*> t;
        r.get_param_tensors(t, "cond_stage_model.transformer.text_model");
        EXPECT_EQ(t.size(), c.n_tensors);
        const std::string p = "cond_stage_model.transformer.text_model.";
        // A missing name gives an empty vector, so it shows up as a failed comparison. ggml puts
        // the row length first: a linear weight reads {inputs, outputs}, and a bias has 1 in
        // second place.
        auto shape          = [&](const std::string& n) {
            auto it = t.find(p + n);
            return it == t.end() ? std::vector<int64_t>{} : std::vector<int64_t>{it->second->ne[0], it->second->ne[1]};
        };
        EXPECT_EQ(shape("embeddings.token_embedding.weight"), (std::vector<int64_t>{c.width, 49408}));
        EXPECT_EQ(t[p + "embeddings.token_embedding.weight"]->type, GGML_TYPE_F16);
        EXPECT_EQ(shape("embeddings.position_embedding.weight"), (std::vector<int64_t>{c.width, 77}));
        // The position table stays F32 although the model is built as F16.
        EXPECT_EQ(t[p + "embeddings.position_embedding.weight"]->type, GGML_TYPE_F32);
        std::string last = "encoder.layers." + std::to_string(c.layers - 1) + ".";
        EXPECT_EQ(shape(last + "mlp.fc1.weight"), (std::vector<int64_t>{c.width, c.mlp}));
        EXPECT_EQ(shape(last + "mlp.fc2.bias"), (std::vector<int64_t>{c.width, 1}));
        EXPECT_EQ(shape(last + "self_attn.out_proj.weight"), (std::vector<int64_t>{c.width, c.width}));
        EXPECT_EQ(shape(last + "layer_norm2.bias"), (std::vector<int64_t>{c.width, 1}));
        EXPECT_TRUE(t.count(p + "final_layer_norm.weight"));
        EXPECT_EQ(t.count("encoder.layers." + std::to_string(c.layers) + ".mlp.fc1.weight"), 0u);
        if (c.projection) {
            EXPECT_EQ(shape("text_projection"), (std::vector<int64_t>{1280, 1280}));
            EXPECT_EQ(t[p + "text_projection"]->type, GGML_TYPE_F32);
        } else {
            EXPECT_EQ(t.count(p + "text_projection"), 0u);
        }
        EXPECT_EQ(r.model.n_head * 64, c.width);  // head width 64 in every version
        EXPECT_EQ(r.get_desc(), "clip");
    }
}

TEST(CLIPTextModel, ActivationByWidth) {
    for (auto [w, gelu] : std::vector<std::pair<int64_t, bool>>{{768, false}, {1024, true}, {1280, true}, {1664, false}, {32, false}}) {
        EXPECT_EQ(CLIPMLP(w, 4 * w).use_gelu, gelu) << w;
    }
}

TEST(CLIPTextModel, ClipSkipLayerCounts) {
    CLIPEncoder enc12(12, 8, 1, 8);
    // From skip 1 up, the count is 12 - skip + 1 and stops at 0: skip 2 gives 11, skip 12 gives 1,
    // skip 14 gives 0. Zero and negative skips run all 12.
    struct Case {
        int skip;
        int64_t layers;
    } cases[] = {{1, 12}, {2, 11}, {0, 12}, {-1, 12}, {12, 1}, {13, 0}, {14, 0}, {100, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(enc12.layers_to_run(c.skip), c.layers) << c.skip;
    }
    // Negative and zero skips are stored as "all layers".
    EXPECT_EQ(CLIPTextModel(CLIP_VERSION_VIT_L_14, 0, true).clip_skip, -1);
    EXPECT_EQ(CLIPTextModel(CLIP_VERSION_VIT_L_14, 2, true).clip_skip, 2);
}

// Hidden states against the reference, for each CLIP skip of a 3-layer model
// and with the final norm on and off.
TEST(CLIPTextModel, HiddenStatesMatchReference) {
    // With 3 layers, skip 3 leaves 3 - 3 + 1 = 1 layer. Skip 4 leaves none, so the output is the
    // embeddings, with or without the final norm.
    struct Case {
        int skip;
        bool final_ln;
        int64_t layers;
    } cases[] = {{1, true, 3}, {2, true, 2}, {3, false, 1}, {4, true, 0}, {4, false, 0}, {-1, false, 3}};
    for (const auto& c : cases) {
        SmallText m(c.skip, c.final_ln);
        WorkCtx w;
        std::vector<int> ids = some_ids(c.skip + 5);
        ggml_tensor* out     = nullptr;
        // After the ids come the number of custom rows, their data, the row to pool and whether to
        // pool. ASSERT ends the test on failure, before the null out is read.
        ASSERT_TRUE(m.runner->compute(2, w.ids(ids), 0, nullptr, 0, false, &out, w.ctx));
        ASSERT_EQ(out->ne[0], 32);
        ASSERT_EQ(out->ne[1], 77);
        Mat ref = m.reference(ids, c.layers, c.final_ln);
        EXPECT_LT(clipref::max_rel_diff(clipref::values(out), ref.d), 2e-3) << "skip " << c.skip;
    }
}

TEST(CLIPTextModel, PooledOutputRunsAllLayersWithFinalNorm) {
    // Built with skip 2 and no final norm: the pooled row still sees every
    // layer and the final norm.
    SmallText m(2, false, true);
    WorkCtx w;
    std::vector<int> ids = some_ids(3);
    ggml_tensor* out     = nullptr;
    ASSERT_TRUE(m.runner->compute(2, w.ids(ids), 0, nullptr, 10, true, &out, w.ctx));
    ASSERT_EQ(ggml_nelements(out), 24);
    // The expected row comes from 3 layers plus the norm, although the model's own setting means 2
    // layers without it.
    std::vector<float> pooled = clipref::text_pooled(m.P, "", m.reference(ids, 3, true), 10);
    EXPECT_LT(clipref::max_rel_diff(clipref::values(out), pooled), 2e-3);

    // Both from one pass: the hidden states of the model's own skip and norm.
    ggml_tensor* hidden = nullptr;
    ggml_tensor* pool   = nullptr;
    ASSERT_TRUE(m.runner->compute_with_pooled(2, w.ids(ids), 0, nullptr, 10, &hidden, &pool, w.ctx));
    EXPECT_LT(clipref::max_rel_diff(clipref::values(hidden), m.reference(ids, 2, false).d), 2e-3);
    EXPECT_LT(clipref::max_rel_diff(clipref::values(pool), pooled), 2e-3);
    for (int skip : {1, 4}) {  // every layer, and none
        // Changing the skip on the built model keeps its weights, so the same pooled values are
        // expected while the hidden states change from 3 layers to 0.
        m.runner->model.clip_skip = skip;
        hidden = pool = nullptr;
        ASSERT_TRUE(m.runner->compute_with_pooled(2, w.ids(ids), 0, nullptr, 10, &hidden, &pool, w.ctx));
        EXPECT_LT(clipref::max_rel_diff(clipref::values(hidden), m.reference(ids, skip == 1 ? 3 : 0, false).d), 2e-3);
        EXPECT_LT(clipref::max_rel_diff(clipref::values(pool), pooled), 2e-3);
    }
    // Two sequences make 154 ids, which compute accepts without pooling but compute_with_pooled
    // refuses.
    std::vector<int> two = ids;
    two.insert(two.end(), ids.begin(), ids.end());
    hidden = pool = nullptr;
    EXPECT_FALSE(m.runner->compute_with_pooled(2, w.ids(two), 0, nullptr, 10, &hidden, &pool, w.ctx));
    // Rows run from 0 to 76, so 77 is the first index out of range.
    EXPECT_FALSE(m.runner->compute_with_pooled(2, w.ids(ids), 0, nullptr, 77, &hidden, &pool, w.ctx));

    // The published bigG shape pools to 1280 values.
    CLIPTextParams bigg = CLIPTextParams::for_version(CLIP_VERSION_VIT_BIGG_14);
    EXPECT_EQ(bigg.projection_dim, 1280);
    EXPECT_TRUE(bigg.with_text_projection);
}

TEST(CLIPTextModel, BatchedChunksAndCustomEmbeddings) {
    SmallText m(1, true);
    WorkCtx w;
    // 154 ids are two sequences computed side by side.
    std::vector<int> a = some_ids(1), b = some_ids(2);
    std::vector<int> both(a);
    both.insert(both.end(), b.begin(), b.end());
    ggml_tensor* out = nullptr;
    ASSERT_TRUE(m.runner->compute(2, w.ids(both), 0, nullptr, 0, false, &out, w.ctx));
    ASSERT_EQ(out->ne[1], 77);
    ASSERT_EQ(out->ne[2], 2);
    // The reference runs each sequence alone, so a match shows that neither affects the other. The
    // batch is the outermost dimension, so appending b's rows to a's gives the output's order.
    std::vector<float> ref = m.reference(a, 3, true).d;
    std::vector<float> rb  = m.reference(b, 3, true).d;
    ref.insert(ref.end(), rb.begin(), rb.end());
    EXPECT_LT(clipref::max_rel_diff(clipref::values(out), ref), 2e-3);

    // Three custom rows: id 49408 + 2 picks the third.
    std::vector<float> custom(3 * 32);
    for (size_t i = 0; i < custom.size(); i++) {
        // Values span -0.9 to 0.9: i = 1 gives 37 % 19 - 9 = 9, so 0.9. The cast to int comes
        // before the subtraction because size_t would wrap below zero.
        custom[i] = (float)((int)(i * 37 % 19) - 9) * 0.1f;
    }
    std::vector<int> ids = some_ids(4);
    ids[3]               = 49408 + 2;
    ids[5]               = 49408 + 0;
    out                  = nullptr;
    ASSERT_TRUE(m.runner->compute(2, w.ids(ids), 3, custom.data(), 0, false, &out, w.ctx));
    EXPECT_LT(clipref::max_rel_diff(clipref::values(out), m.reference(ids, 3, true, custom).d), 2e-3);
}

TEST(CLIPTextModel, BadInputIsRefused) {
    SmallText m(1, true);
    WorkCtx w;
    std::vector<float> custom(2 * 32, 0.5f);
    // Lengths must be multiples of 77. With 2 custom rows the highest valid id is 49409, one below
    // the 49410 tried here. The data pointer is passed even when n_custom is 0, so the count
    // decides those cases.
    struct Case {
        const char* what;
        std::vector<int> ids;
        int n_custom;
        size_t pooled_idx;
        bool pooled;
    } cases[] = {
        {"100 ids", std::vector<int>(100, 1), 0, 0, false},
        {"76 ids", std::vector<int>(76, 1), 0, 0, false},
        {"custom id without custom rows", [] { auto v = some_ids(1); v[2] = 49408; return v; }(), 0, 0, false},
        {"custom id past the custom rows", [] { auto v = some_ids(1); v[2] = 49410; return v; }(), 2, 0, false},
        {"negative id", [] { auto v = some_ids(1); v[2] = -1; return v; }(), 0, 0, false},
        {"pooled without projection", some_ids(1), 0, 0, true},
    };
    for (const auto& c : cases) {
        ggml_tensor* out = nullptr;
        EXPECT_FALSE(m.runner->compute(1, w.ids(c.ids), c.n_custom, custom.data(), c.pooled_idx, c.pooled, &out, w.ctx))
            << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // This model has the projection, so index 77 is refused for its range and not for a missing
    // projection.
    SmallText p(1, true, true);
    ggml_tensor* out = nullptr;
    EXPECT_FALSE(p.runner->compute(1, w.ids(some_ids(1)), 0, nullptr, 77, true, &out, w.ctx));
    ggml_tensor* f32 = ggml_new_tensor_1d(w.ctx, GGML_TYPE_F32, 77);
    EXPECT_FALSE(p.runner->compute(1, f32, 0, nullptr, 0, false, &out, w.ctx));
}

// A quantized weight type: the custom rows join a quantized token table.
TEST(CLIPTextModel, QuantizedWeightsWithCustomRows) {
    CLIPTextParams p = small_params();
    // Q8_0 packs 32 values to a block, so a row's length has to be a multiple of 32; 64 makes two
    // blocks.
    p.hidden_size    = 64;
    p.n_head         = 1;
    SmallText m(1, true, false, GGML_TYPE_Q8_0, p);
    ASSERT_EQ(m.runner->token_embedding_type(), GGML_TYPE_Q8_0);
    std::vector<float> row(64, 0.25f);
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, 64));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, row.data(), q.data(), 0, 1, 64, nullptr);
    WorkCtx w;
    std::vector<int> ids = some_ids(9);
    ids[4]               = 49408;
    ggml_tensor* out     = nullptr;
    // Custom rows are passed in the token table's own type: Q8_0 bytes here, floats for the F32
    // models.
    ASSERT_TRUE(m.runner->compute(2, w.ids(ids), 1, q.data(), 0, false, &out, w.ctx));
    std::vector<float> custom(64);
    // The reference gets the row decoded from q, so the rounding of the row itself does not count
    // as a difference.
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), custom.data(), 64);
    EXPECT_LT(clipref::max_rel_diff(clipref::values(out), m.reference(ids, 3, true, custom).d), 3e-2);
}
