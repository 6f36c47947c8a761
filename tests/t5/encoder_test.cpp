/*
 * Checks the encoder's position buckets, tensor layout, numeric output, input checks and buffer
 * handling without reading a model file. Numeric tests use SmallT5, which keeps the same weights
 * twice: in the runner's tensors and in the host map P that the plain reference encoder reads. A
 * test that changes one copy has to change the other, or the comparison means nothing. Full-size
 * runners are built for their headers only and are never allocated.
 */
#include "t5/t5.h"

#include "graph/backend.h"
#include "support/log_recorder.h"
#include "support/reference_ops.h"
#include "support/t5_fixture.h"
#include "t5_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns the backend for one scope. Declare it before the runners that use it, so that they are
// destroyed first.
struct Backend {
    ggml_backend_t b = dn_init_backend(false);
    ~Backend() { ggml_backend_free(b); }
};

// Memory for the input ids and for the result that compute places in it. Tensors from it, results
// included, are valid only while the object lives.
struct WorkCtx {
    ggml_context* ctx;
    explicit WorkCtx(size_t mb = 16) {
        ggml_init_params p = {mb * 1024 * 1024, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~WorkCtx() { ggml_free(ctx); }
    // Takes the sequences one after another in v, whose size must be a multiple of batch. 18 ids
    // with batch 2 become a tensor of 9 by 2.
    ggml_tensor* ids(const std::vector<int>& v, int64_t batch = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, (int64_t)v.size() / batch, batch);
        memcpy(t->data, v.data(), v.size() * sizeof(int));
        return t;
    }
};

// Four heads over an inner width of 64 leave 16 values per head. Three layers give two blocks
// after the one that holds the bias table.
T5Params small_params() {
    T5Params p;
    p.model_dim  = 64;
    p.inner_dim  = 64;
    p.num_heads  = 4;
    p.ff_dim     = 64;
    p.num_layers = 3;
    p.vocab_size = 100;
    return p;
}

// A narrow, shallow encoder with random F32 weights and their host copy.
struct SmallT5 {
    // Members are destroyed in reverse order, so the runner goes before the backend it was built
    // on.
    Backend be;
    T5Params params = small_params();
    std::unique_ptr<T5Runner> runner;
    t5ref::Params P;

    SmallT5() {
        runner = std::make_unique<T5Runner>(be.b, GGML_TYPE_F32, params);
        // The buffer has to exist before the weights can be filled below.
        EXPECT_TRUE(runner->alloc_params_buffer());
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors, "");
        fill_random_params(tensors, 11);
        for (auto& kv : tensors) {
            P[kv.first] = tensor_values(kv.second);
            // The CPU backend looks GELU up in half precision: an input that
            // lies on the other side of a rounding step than the reference's
            // moves the output by one step in 2048. Smaller output projections
            // keep that below the comparison's bound.
            if (kv.first.find("DenseReluDense.wo") != std::string::npos) {
                for (float& v : P[kv.first]) {
                    v *= 0.25f;
                }
                // The scaled values go back to the runner, so that both copies agree.
                set_tensor_values(kv.second, P[kv.first]);
            }
        }
    }
    t5ref::Shape shape() const {
        return {params.model_dim, params.inner_dim, params.num_heads, params.ff_dim, params.num_layers};
    }
};

TEST(T5Buckets, DistancesFallInTheirBuckets) {
    struct Case {
        int64_t rel;
        int32_t bucket;
    };
    // Keys after the query add 16 to the bucket. Distances below 8 have a bucket each; from there
    // it is 8 + 8 * log(d/8) / log(16), rounded down and held at 15. Distance 11 gives 8.9 and
    // stays in 8, 12 gives 9.2; 90 gives 14.98 and 91 gives 15.02, so these pairs sit on both
    // sides of a step.
    const Case cases[] = {{0, 0},    {1, 17},   {-1, 1},    {7, 23},    {-7, 7},    {-8, 8},     {-11, 8},
                          {-12, 9},  {12, 25},  {-90, 14},  {-91, 15},  {91, 31},   {-128, 15},  {-5000, 15},
                          {4095, 31}};
    for (const Case& c : cases) {
        EXPECT_EQ(t5_relative_position_bucket(c.rel), c.bucket) << "rel " << c.rel;
    }
    // Every distance a 4096-token sequence can hold, against the distance table.
    for (int64_t rel = -4095; rel <= 4095; rel++) {
        ASSERT_EQ(t5_relative_position_bucket(rel), t5ref::bucket(0, rel)) << "rel " << rel;
    }
    // Row-major by query position, then key position.
    EXPECT_EQ(t5_relative_position_buckets(3), (std::vector<int32_t>{0, 17, 18, 1, 0, 17, 2, 1, 0}));
    EXPECT_EQ(t5_relative_position_buckets(1), (std::vector<int32_t>{0}));
    // One entry for each query and key pair: 77 * 77.
    EXPECT_EQ(t5_relative_position_buckets(77).size(), 5929u);
}

TEST(T5Layout, FullSizeTreeHasThePublishedTensors) {
    Backend be;
    T5Runner t5(be.b, GGML_TYPE_Q8_0);  // headers only, no data
    EXPECT_EQ(t5.get_desc(), "t5");
    std::map<std::string, ggml_tensor*> tensors;
    t5.get_param_tensors(tensors, "text_encoders.t5xxl.transformer");
    const auto specs = t5_fixture::t5xxl_specs(GGML_TYPE_Q8_0);
    ASSERT_EQ(specs.size(), 219u);
    EXPECT_EQ(tensors.size(), 219u);
    for (const auto& s : specs) {
        auto it = tensors.find("text_encoders.t5xxl.transformer." + s.name);
        ASSERT_NE(it, tensors.end()) << s.name;
        const ggml_tensor* t = it->second;
        EXPECT_EQ(t->type, s.type) << s.name;
        EXPECT_EQ(ggml_n_dims(t), s.n_dims) << s.name;
        EXPECT_EQ(t->ne[0], s.ne[0]) << s.name;
        EXPECT_EQ(t->ne[1], s.ne[1]) << s.name;
        EXPECT_EQ(t->data, nullptr) << s.name;
    }
    // Only block 0 owns a bias table; an extra one elsewhere would ask the model file for a tensor
    // it does not have.
    for (int n = 1; n < 24; n++) {
        EXPECT_EQ(tensors.count("text_encoders.t5xxl.transformer.encoder.block." + std::to_string(n) +
                                ".layer.0.SelfAttention.relative_attention_bias.weight"),
                  0u);
    }

    // At F16 the weights take about 9.5 GB; the norms stay F32.
    T5Runner f16(be.b, GGML_TYPE_F16);
    std::map<std::string, ggml_tensor*> t16;
    f16.get_param_tensors(t16);
    size_t bytes = 0;
    for (auto& kv : t16) {
        bytes += ggml_nbytes(kv.second);
        if (kv.first.find("layer_norm") != std::string::npos) {
            EXPECT_EQ(kv.second->type, GGML_TYPE_F32) << kv.first;
        }
    }
    // The token table has about 131.6 million values and each block 192.9 million, 4.76 billion
    // together, or 9.52e9 bytes at two bytes each. The norms and the bias table are too small to
    // matter.
    EXPECT_GT(bytes, 9.4e9);
    EXPECT_LT(bytes, 9.6e9);
}

TEST(T5Encoder, MatchesThePlainLoopReference) {
    SmallT5 m;
    struct Case {
        std::vector<int> ids;
        int64_t batch;
    };
    std::vector<int> nine = {5, 17, 3, 99, 0, 42, 42, 1, 64};
    std::vector<int> two_seq = nine;
    two_seq.insert(two_seq.end(), {8, 7, 6, 5, 4, 3, 2, 1, 0});
    std::vector<int> long_ids;
    for (int i = 0; i < 131; i++) {
        long_ids.push_back((i * 37 + 11) % 100);  // distances past 128
    }
    // The single token has no neighbour, so only distance 0 occurs. The batch of two would show
    // sequences leaking into each other, as the reference encodes them one by one.
    const Case cases[] = {{nine, 1}, {{73}, 1}, {two_seq, 2}, {long_ids, 1}};
    for (const Case& c : cases) {
        // A new context for each case keeps earlier results from using up its fixed 16 MB.
        WorkCtx w;
        ggml_tensor* ids = w.ids(c.ids, c.batch);
        ggml_tensor* out = nullptr;
        ASSERT_TRUE(m.runner->compute(2, ids, &out, w.ctx));
        const int64_t L = (int64_t)c.ids.size() / c.batch;
        ASSERT_EQ(out->type, GGML_TYPE_F32);
        EXPECT_EQ(out->ne[0], 64);
        EXPECT_EQ(out->ne[1], L);
        EXPECT_EQ(out->ne[2], c.batch);
        std::vector<float> got = tensor_values(out);
        std::vector<float> want;
        for (int64_t b = 0; b < c.batch; b++) {
            // Sequence b starts at b * L. Its reference rows are appended in batch order, which is
            // how the output lies in memory.
            std::vector<int> seq(c.ids.begin() + b * L, c.ids.begin() + (b + 1) * L);
            t5ref::Mat r = t5ref::encode(m.P, m.shape(), seq);
            want.insert(want.end(), r.d.begin(), r.d.end());
        }
        EXPECT_LT(ref::max_rel_diff(got, want), 1e-4f) << L << " tokens, batch " << c.batch;
    }
}

TEST(T5Encoder, LaterBlocksReuseTheFirstBlocksBias) {
    // Changing the bias table of block 0 changes every block's attention;
    // the result stays equal to the reference with the new table, which
    // reads it in every block.
    SmallT5 m;
    std::map<std::string, ggml_tensor*> tensors;
    m.runner->get_param_tensors(tensors);
    const std::string name = "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight";
    // 32 buckets times 4 heads are 128 values, written here as 64 * 2. The wide range makes the
    // bias weigh clearly in the attention.
    std::vector<float> table = random_values(64 * 2, 99, -3.0f, 3.0f);
    set_tensor_values(tensors.at(name), table);
    m.P[name] = table;
    WorkCtx w;
    std::vector<int> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ggml_tensor* out     = nullptr;
    ASSERT_TRUE(m.runner->compute(1, w.ids(ids), &out, w.ctx));
    EXPECT_LT(ref::max_rel_diff(tensor_values(out), t5ref::encode(m.P, m.shape(), ids).d), 1e-4f);
}

TEST(T5Encoder, RefusesIdsOutsideTheTable) {
    Backend be;
    T5Runner xxl(be.b, GGML_TYPE_Q8_0);  // never allocated: the ids are checked first
    SmallT5 small;
    WorkCtx w;
    // no_alloc is set, so a tensor from this context has a null data pointer, which the "no data"
    // case needs.
    ggml_init_params np = {1024 * 1024, nullptr, true};
    ggml_context* no_data = ggml_init(np);

    struct Case {
        const char* what;
        T5Runner* runner;
        ggml_tensor* ids;
        const char* message;
    };
    ggml_tensor* f32 = ggml_new_tensor_1d(w.ctx, GGML_TYPE_F32, 4);
    ggml_tensor* three_d = ggml_new_tensor_3d(w.ctx, GGML_TYPE_I32, 4, 1, 2);
    // Zero is a valid id, so the number of dimensions is the only reason left to refuse this
    // tensor.
    memset(three_d->data, 0, ggml_nbytes(three_d));
    // Ids are tried on both edges: 32128 and 100 are the first ones past their tables, and -1 is
    // just below. The length case has one token more than T5_MAX_TOKENS.
    const Case cases[] = {
        {"id 32128", &xxl, w.ids({5, 32128, 1}), "token id 32128 at position 1 is outside the token table"},
        {"id -1", &xxl, w.ids({-1}), "token id -1"},
        {"id 100 of 100 rows", small.runner.get(), w.ids({3, 4, 100}), "token id 100 at position 2"},
        {"huge id", small.runner.get(), w.ids({2147483647}), "outside the token table"},
        {"F32 ids", &xxl, f32, "must be I32"},
        {"3-d ids", &xxl, three_d, "[tokens] or [tokens, batch]"},
        {"too long", &xxl, w.ids(std::vector<int>(T5_MAX_TOKENS + 1, 1)), "1 to 4096 tokens"},
        {"no data", &xxl, ggml_new_tensor_1d(no_data, GGML_TYPE_I32, 3), "not in host memory"},
        {"no tensor", &xxl, nullptr, "no input ids"},
    };
    for (const Case& c : cases) {
        // One recorder per case, so that a message from an earlier case cannot satisfy this one.
        dn_test::LogRecorder log;
        ggml_tensor* out = nullptr;
        EXPECT_FALSE(c.runner->compute(1, c.ids, &out, w.ctx)) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.what;
    }
    // Freed only after the loop, since one of the cases points into it.
    ggml_free(no_data);

    // Valid ids on a runner whose weights were never allocated.
    dn_test::LogRecorder log;
    ggml_tensor* out = nullptr;
    // These ids pass the checks, so the call gets as far as the missing weights.
    EXPECT_FALSE(xxl.compute(1, w.ids({3, 1}), &out, w.ctx));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "not allocated"));
}

TEST(T5Encoder, ParamsBufferCanBeFreedAndAllocatedAgain) {
    SmallT5 m;
    const size_t size = m.runner->get_params_buffer_size();
    EXPECT_GT(size, 0u);
    EXPECT_GT(m.runner->compute_buffer_size(77), 0u);
    m.runner->free_params_buffer();
    EXPECT_EQ(m.runner->get_params_buffer_size(), 0u);
    {
        dn_test::LogRecorder log;
        // Without weights the size query reports 0 and logs an error instead of building on a
        // freed buffer.
        EXPECT_EQ(m.runner->compute_buffer_size(77), 0u);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "not allocated"));
    }
    ASSERT_TRUE(m.runner->alloc_params_buffer());
    EXPECT_EQ(m.runner->get_params_buffer_size(), size);
    std::map<std::string, ggml_tensor*> tensors;
    m.runner->get_param_tensors(tensors);
    for (auto& kv : tensors) {
        // The new buffer does not bring the old weights back. P still has them, including the
        // scaled output projections, so the reference needs no change.
        set_tensor_values(kv.second, m.P[kv.first]);
    }
    WorkCtx w;
    std::vector<int> ids = {4, 8, 15, 16, 23, 42};
    ggml_tensor* out     = nullptr;
    ASSERT_TRUE(m.runner->compute(1, w.ids(ids), &out, w.ctx));
    EXPECT_LT(ref::max_rel_diff(tensor_values(out), t5ref::encode(m.P, m.shape(), ids).d), 1e-4f);
}

}  // namespace
