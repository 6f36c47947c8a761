// scaled_dot_attention and MultiheadAttention against a naive per-head
// softmax(k^T q / sqrt(d)) v.
#include "graph/cpu_attention.h"
#include "graph_test_util.h"

#include <limits>

using namespace graph_test;

namespace {

// q [C, Lq, N], k/v [C, Lk, N]; mask [Lk, mask_lq, mask_hn] broadcast over
// (query, head * batch) when its dims are 1. Output [C, Lq, N].
std::vector<float> naive_attention(const std::vector<float>& q,
                                   const std::vector<float>& k,
                                   const std::vector<float>& v,
                                   int64_t C, int64_t Lq, int64_t Lk, int64_t N, int64_t H,
                                   const std::vector<float>* mask, int64_t mask_lq, int64_t mask_hn,
                                   bool causal) {
    // Width of one head. H must divide C, otherwise the channels past H * d stay zero in the
    // output.
    int64_t d = C / H;
    std::vector<float> out(C * Lq * N, 0.0f);
    for (int64_t n = 0; n < N; n++) {
        for (int64_t h = 0; h < H; h++) {
            for (int64_t i = 0; i < Lq; i++) {
                // Scores of one query against all keys, kept in double so that rounding in the
                // reference stays far below the test tolerances.
                std::vector<double> s(Lk);
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < Lk; j++) {
                    double dot = 0;
                    for (int64_t e = 0; e < d; e++) {
                        // Channels vary fastest, then tokens, then batches, and a head is a run of
                        // d channels. With C = 8, d = 4 and Lq = 4, batch 1, query 2, head 1,
                        // channel 3 is (4 + 2) * 8 + 4 + 3 = 55.
                        dot += (double)q[(n * Lq + i) * C + h * d + e] * k[(n * Lk + j) * C + h * d + e];
                    }
                    dot /= std::sqrt((double)d);
                    if (mask) {
                        // A mask dimension of 1 is read at index 0 for everyone. Otherwise heads
                        // vary faster than batches: batch 1, head 1 of 2 is slice 3.
                        int64_t mi = mask_lq == 1 ? 0 : i;
                        int64_t mh = mask_hn == 1 ? 0 : n * H + h;
                        // The mask is added to the scaled score before the softmax, so 0 leaves a
                        // key alone and a large negative value hides it.
                        dot += (*mask)[(mh * mask_lq + mi) * Lk + j];
                    }
                    if (causal && j > i) {
                        // Key 0 stays visible to every query, so with finite inputs the maximum
                        // below is finite too.
                        dot = -std::numeric_limits<double>::infinity();
                    }
                    s[j] = dot;
                    mx = std::max(mx, dot);
                }
                double sum = 0;
                for (double& x : s) {
                    // Subtracting the maximum makes the largest term exp(0) = 1, which prevents
                    // overflow and keeps the sum at 1 or more. Keys at -infinity become exactly 0.
                    x = std::exp(x - mx);
                    sum += x;
                }
                for (int64_t e = 0; e < d; e++) {
                    double acc = 0;
                    for (int64_t j = 0; j < Lk; j++) {
                        acc += s[j] / sum * v[(n * Lk + j) * C + h * d + e];
                    }
                    out[(n * Lq + i) * C + h * d + e] = (float)acc;
                }
            }
        }
    }
    return out;
}

// One row of the parameter table, filled by position, so the field order matters. The name becomes
// part of the test name and must be unique and made of letters, digits and underscores.
struct AttnCase {
    const char* name;
    int64_t heads, Lq, Lk;
    int mask_kind;  // 0 none, 1 full [Lk, Lq, heads * N], 2 [Lk, Lq] shared, 3 [Lk, 1] per key only
    bool causal;
    bool skip_reshape;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AttnCase; it makes failures show the name instead of raw bytes.
void PrintTo(const AttnCase& c, std::ostream* os) {
    *os << c.name;
}

class ScaledDotAttention : public ::testing::TestWithParam<AttnCase> {};

// Runs the same random q, k, v and mask through the graph function and through naive_attention,
// then compares shape and values. The reference takes the unsplit layout in every case, including
// those where the graph gets heads already split.
TEST_P(ScaledDotAttention, MatchesNaiveReference) {
    const AttnCase& tc = GetParam();
    // C is derived from the head count, so the heads divide it evenly: 3 heads give 12 channels.
    const int64_t d = 4, N = 2, C = tc.heads * d;
    HostCtx host;
    std::vector<float> q = random_values(C * tc.Lq * N, 1, -2, 2);
    std::vector<float> k = random_values(C * tc.Lk * N, 2, -2, 2);
    std::vector<float> v = random_values(C * tc.Lk * N, 3);

    // Yields [Lk, Lq, heads * N] for kind 1, [Lk, Lq, 1] for kind 2 and [Lk, 1, 1] for kind 3; a
    // size of 1 is what naive_attention broadcasts.
    int64_t mask_lq = tc.mask_kind == 3 ? 1 : tc.Lq;
    int64_t mask_hn = tc.mask_kind == 1 ? tc.heads * N : 1;
    std::vector<float> mask;
    if (tc.mask_kind != 0) {
        // Mild penalties, with key 0 then pushed to a huge but finite one. In the causal cases
        // query 0 has no other key, and the reference still gives it weight 1; -infinity there
        // would turn the softmax into NaN.
        mask = random_values(tc.Lk * mask_lq * mask_hn, 4, -3, 0);
        // a key hidden from everyone except through the other keys
        mask[0] = -1e30f;
    }

    std::vector<ggml_tensor*> inputs;
    if (!tc.skip_reshape) {
        inputs.push_back(host_tensor(host.ctx, {C, tc.Lq, N}, q));
        inputs.push_back(host_tensor(host.ctx, {C, tc.Lk, N}, k));
        inputs.push_back(host_tensor(host.ctx, {C, tc.Lk, N}, v));
    } else {
        // The caller's own head split: q/k [d, L, heads * N], v [d, heads, Lk, N].
        auto split = [&](const std::vector<float>& x, int64_t L) {
            // Moves the heads outside the tokens. With 3 heads of 4 and L = 4, head 1, token 2,
            // channel 3 of batch 0 moves from 2 * 12 + 4 + 3 = 31 to (4 + 2) * 4 + 3 = 27.
            std::vector<float> r(x.size());
            for (int64_t n = 0; n < N; n++)
                for (int64_t h = 0; h < tc.heads; h++)
                    for (int64_t i = 0; i < L; i++)
                        for (int64_t e = 0; e < d; e++)
                            r[((n * tc.heads + h) * L + i) * d + e] = x[(n * L + i) * C + h * d + e];
            return r;
        };
        inputs.push_back(host_tensor(host.ctx, {d, tc.Lq, tc.heads * N}, split(q, tc.Lq)));
        inputs.push_back(host_tensor(host.ctx, {d, tc.Lk, tc.heads * N}, split(k, tc.Lk)));
        // The values need no reordering: [d, heads, Lk, N] is the memory order of [C, Lk, N] with
        // C cut in two.
        inputs.push_back(host_tensor(host.ctx, {d, tc.heads, tc.Lk, N}, v));
    }
    // Must be pushed last, since the lambda below takes a fourth input to be the mask.
    if (tc.mask_kind != 0) {
        inputs.push_back(host_tensor(host.ctx, {tc.Lk, mask_lq, mask_hn}, mask));
    }

    // The function under test gets all its tensors as inputs, so a plain block without parameters
    // serves run_block.
    GGMLBlock empty;
    int64_t heads = tc.heads;
    bool causal = tc.causal, skip = tc.skip_reshape;
    BlockRun run = run_block(empty, GGML_TYPE_F32, inputs, [&](ggml_context* ctx, const std::vector<ggml_tensor*>& x) {
        return scaled_dot_attention(ctx, x[0], x[1], x[2], heads, x.size() > 3 ? x[3] : nullptr, causal, skip);
    });
    EXPECT_EQ(run.out_ne, (std::vector<int64_t>{C, tc.Lq, N, 1}));
    std::vector<float> want = naive_attention(q, k, v, C, tc.Lq, tc.Lk, N, tc.heads,
                                              tc.mask_kind ? &mask : nullptr, mask_lq, mask_hn, tc.causal);
    expect_near_all(run.out, want, 1e-4f);
}

// Most unmasked and masked layouts use different numbers of queries and keys, so that swapped axes
// show up as a wrong shape or wrong values.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ScaledDotAttention,
    ::testing::Values(AttnCase{"one_head", 1, 3, 5, 0, false, false},
                      AttnCase{"heads", 3, 4, 6, 0, false, false},
                      AttnCase{"causal", 2, 5, 5, 0, true, false},
                      AttnCase{"full_mask", 2, 4, 6, 1, false, false},
                      AttnCase{"shared_mask_causal", 2, 5, 5, 2, true, false},
                      AttnCase{"key_mask_broadcast", 2, 4, 6, 3, false, false},
                      AttnCase{"key_mask_causal", 2, 5, 5, 3, true, false},
                      AttnCase{"skip_reshape", 3, 4, 6, 0, false, true},
                      AttnCase{"skip_reshape_mask_causal", 2, 5, 5, 2, true, true}),
    [](const ::testing::TestParamInfo<AttnCase>& info) { return std::string(info.param.name); });

TEST(ScaledDotAttention, CausalFirstQueryCopiesFirstValue) {
    // With the causal flag query 0 sees key 0 only, whatever the scores.
    const int64_t C = 2, L = 3;
    HostCtx host;
    std::vector<float> q = {1, 2, 3, 4, 5, 6}, k = {9, 9, -9, 9, 1, 1}, v = {10, 20, 30, 40, 50, 60};
    std::vector<ggml_tensor*> in = {host_tensor(host.ctx, {C, L, 1}, q), host_tensor(host.ctx, {C, L, 1}, k),
                                    host_tensor(host.ctx, {C, L, 1}, v)};
    GGMLBlock empty;
    BlockRun run = run_block(empty, GGML_TYPE_F32, in, [](ggml_context* ctx, const std::vector<ggml_tensor*>& x) {
        return scaled_dot_attention(ctx, x[0], x[1], x[2], 1, nullptr, true, false);
    });
    // Guards the indexing below; C * L = 6 values are expected.
    ASSERT_EQ(run.out.size(), 6u);
    // Key 0 also scores best for query 0 (27 against 9 and 3 before scaling), yet the check still
    // notices a lost mask: key 1 would get a weight near 3e-6 and move 10 by about 6e-5, far more
    // than the 4 ULPs allowed.
    EXPECT_FLOAT_EQ(run.out[0], 10.0f);
    EXPECT_FLOAT_EQ(run.out[1], 20.0f);
}

// Rebuilds the layer by hand from the weights that run_block reports: project the input three
// times, attend with naive_attention, project the result once more.
TEST(MultiheadAttention, ProjectsAttendsAndProjectsBack) {
    const int64_t E = 8, H = 2, L = 4, N = 2;
    for (bool causal : {false, true}) {
        SCOPED_TRACE(causal ? "causal" : "full");
        MultiheadAttention mha(E, H, true, false, "q", "k", "v", "o");
        HostCtx host;
        std::vector<float> x = random_values(E * L * N, 11);
        BlockRun run = run_block(mha, GGML_TYPE_F32, {host_tensor(host.ctx, {E, L, N}, x)},
                                 [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
                                     return mha.forward(ctx, in[0], causal);
                                 });
        ASSERT_EQ(run.params.count("o.bias"), 0u);  // out_bias off
        // Checked up front because proj reads the biases with at(), which throws on a missing
        // name.
        ASSERT_EQ(run.params.count("q.bias"), 1u);
        // A plain matrix product in which output o uses row o of the weight, w[o * E + i]. Tokens
        // of all batches are handled as one run of L * N vectors.
        auto proj = [&](const std::string& name, const std::vector<float>& in, bool bias) {
            const std::vector<float>& w = run.params.at(name + ".weight");
            std::vector<float> y(E * L * N);
            for (int64_t t = 0; t < L * N; t++)
                for (int64_t o = 0; o < E; o++) {
                    double acc = bias ? run.params.at(name + ".bias")[o] : 0.0;
                    for (int64_t i = 0; i < E; i++) acc += (double)w[o * E + i] * in[t * E + i];
                    y[t * E + o] = (float)acc;
                }
            return y;
        };
        std::vector<float> att = naive_attention(proj("q", x, true), proj("k", x, true), proj("v", x, true), E, L, L,
                                                 N, H, nullptr, 1, 1, causal);
        expect_near_all(run.out, proj("o", att, false), 1e-4f);
    }
}

// [C, L, N] read as [d, heads, L, N].
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t heads) {
    return ggml_reshape_4d(ctx, x, x->ne[0] / heads, heads, x->ne[1], x->ne[2]);
}

// The CPU attention kernel: tiles of 64 queries and 64 keys, heads of any width, an additive bias
// per head, the causal mask and another scale. Peaked scores (wide value ranges) check the
// running maximum of the online softmax across key tiles.
TEST(CpuAttention, MatchesNaiveReferenceAcrossTiles) {
    struct Case {
        int64_t heads, d, Lq, Lk, N;
        float range;
        bool bias, causal, unscaled;
    };
    for (const Case& c : {Case{2, 40, 130, 77, 2, 2.0f, false, false, false},
                          Case{1, 16, 64, 64, 1, 2.0f, false, false, false},
                          Case{3, 8, 5, 200, 1, 2.0f, false, false, false},
                          Case{2, 40, 70, 150, 1, 6.0f, false, false, false},
                          Case{1, 100, 3, 1, 2, 2.0f, false, false, false},
                          Case{2, 64, 140, 140, 2, 2.0f, true, false, true},
                          Case{3, 64, 150, 150, 1, 3.0f, false, true, false},
                          Case{2, 32, 77, 77, 2, 2.0f, true, true, false}}) {
        const int64_t C = c.heads * c.d;
        SCOPED_TRACE("heads " + std::to_string(c.heads) + " x " + std::to_string(c.d) + ", " +
                     std::to_string(c.Lq) + " queries, " + std::to_string(c.Lk) + " keys" +
                     (c.bias ? ", bias" : "") + (c.causal ? ", causal" : "") + (c.unscaled ? ", unscaled" : ""));
        HostCtx host;
        std::vector<float> q = random_values(C * c.Lq * c.N, 5, -c.range, c.range);
        std::vector<float> k = random_values(C * c.Lk * c.N, 6, -c.range, c.range);
        std::vector<float> v = random_values(C * c.Lk * c.N, 7);
        // One bias row per query, head and batch entry, with some keys hidden outright.
        std::vector<float> bias;
        if (c.bias) {
            bias = random_values(c.Lk * c.Lq * c.heads * c.N, 8, -4, 1);
            for (size_t i = 0; i < bias.size(); i += 7) bias[i] = -INFINITY;
            for (size_t i = 0; i < bias.size(); i += c.Lk) bias[i] = 0.0f;  // never all hidden
        }
        std::vector<ggml_tensor*> in = {host_tensor(host.ctx, {C, c.Lq, c.N}, q), host_tensor(host.ctx, {C, c.Lk, c.N}, k),
                                        host_tensor(host.ctx, {C, c.Lk, c.N}, v)};
        if (c.bias) in.push_back(host_tensor(host.ctx, {c.Lk, c.Lq, c.heads, c.N}, bias));
        bool applies = true;
        GGMLBlock empty;
        const int64_t heads = c.heads;
        const float scale   = c.unscaled ? 1.0f : 1.0f / std::sqrt((float)c.d);
        BlockRun run = run_block(empty, GGML_TYPE_F32, in, [&](ggml_context* ctx, const std::vector<ggml_tensor*>& x) {
            ggml_tensor* out = dn_cpu_attention(ctx, split_heads(ctx, x[0], heads), split_heads(ctx, x[1], heads),
                                                split_heads(ctx, x[2], heads), x.size() > 3 ? x[3] : nullptr, scale,
                                                c.causal);
            applies          = out != nullptr;
            return out != nullptr ? out : x[0];
        });
        if (!applies) GTEST_SKIP() << "this CPU takes ggml's attention";
        EXPECT_EQ(run.out_ne, (std::vector<int64_t>{C, c.Lq, c.N, 1}));
        // The reference scales by 1 / sqrt(d): unscaled attention is that of sqrt(d) q.
        std::vector<float> qr = q;
        if (c.unscaled) {
            for (float& x : qr) x *= std::sqrt((float)c.d);
        }
        std::vector<float> want = naive_attention(qr, k, v, C, c.Lq, c.Lk, c.N, c.heads, c.bias ? &bias : nullptr,
                                                  c.Lq, c.heads * c.N, c.causal);
        expect_near_all(run.out, want, c.unscaled ? 1e-4f : 2e-5f);
    }
}

TEST(CpuAttention, RefusesWhatItCannotTake) {
    // The caller then takes another route; nothing reaches the kernel unchecked.
    HostCtx host;
    ggml_context* ctx = host.ctx;
    auto t = [&](ggml_type type, int64_t d, int64_t h, int64_t l, int64_t n) {
        return ggml_new_tensor_4d(ctx, type, d, h, l, n);
    };
    ggml_tensor* q = t(GGML_TYPE_F32, 40, 2, 10, 2);
    ggml_tensor* k = t(GGML_TYPE_F32, 40, 2, 7, 2);
    ggml_tensor* v = t(GGML_TYPE_F32, 40, 2, 7, 2);
    struct Case {
        const char* what;
        ggml_tensor *q, *k, *v, *bias;
        float scale;
    };
    const Case cases[] = {
        {"F16 queries", t(GGML_TYPE_F16, 40, 2, 10, 2), k, v, nullptr, 1.0f},
        {"keys of another width", q, t(GGML_TYPE_F32, 32, 2, 7, 2), v, nullptr, 1.0f},
        {"another head count", q, t(GGML_TYPE_F32, 40, 1, 7, 2), v, nullptr, 1.0f},
        {"fewer values than keys", q, k, t(GGML_TYPE_F32, 40, 2, 6, 2), nullptr, 1.0f},
        {"another batch", q, t(GGML_TYPE_F32, 40, 2, 7, 1), t(GGML_TYPE_F32, 40, 2, 7, 1), nullptr, 1.0f},
        {"no keys", q, t(GGML_TYPE_F32, 40, 2, 0, 2), t(GGML_TYPE_F32, 40, 2, 0, 2), nullptr, 1.0f},
        {"queries with strided elements", ggml_permute(ctx, t(GGML_TYPE_F32, 2, 40, 10, 2), 1, 0, 2, 3), k, v,
         nullptr, 1.0f},
        {"a bias of another width", q, k, v, t(GGML_TYPE_F32, 8, 10, 2, 1), 1.0f},
        {"a bias of another head count", q, k, v, t(GGML_TYPE_F32, 7, 10, 3, 1), 1.0f},
        {"an F16 bias", q, k, v, t(GGML_TYPE_F16, 7, 10, 2, 1), 1.0f},
        {"an infinite scale", q, k, v, nullptr, INFINITY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dn_cpu_attention(ctx, c.q, c.k, c.v, c.bias, c.scale, false), nullptr) << c.what;
    }
}

}  // namespace
