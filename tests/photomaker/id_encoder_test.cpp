/*
 * Checks the ID encoder's tensor names and shapes, its fused output, the inputs it refuses, and
 * the step at which merging starts. For the fused output, random weights are copied out of the
 * encoder and the fuse step is repeated in plain C++ loops: pooled image rows are projected,
 * joined to the prompt row, fused, and compared with the rows that compute returns. Only the
 * vision tower is not repeated; its rows come from running the encoder's own block. Weights must
 * be allocated before they are filled, and copied only after that.
 */
#include "photomaker/photomaker.h"

#include "graph/backend.h"
#include "support/log_recorder.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns the backend handle. Declare it before any encoder or runner that uses it: locals are
// destroyed in reverse order, so the backend is then freed last.
struct Backend {
    ggml_backend_t b = dn_init_backend(false);
    ~Backend() { ggml_backend_free(b); }
};

// The final false in the init parameters lets ggml give each tensor real memory from this pool,
// which is why tests can memcpy into px->data. The byte count must cover every tensor a test
// creates, since nothing is released before the destructor frees the whole pool.
struct HostCtx {
    ggml_context* ctx;
    explicit HostCtx(size_t bytes) {
        ggml_init_params ip = {bytes, nullptr, false};
        ctx                 = ggml_init(ip);
    }
    ~HostCtx() { ggml_free(ctx); }
};

// The sizes depend on each other: two heads split 32 into 16 each, and the projections give 12 +
// 20 = 32 values, the width of a prompt row. Fields not set here keep their defaults, so images
// are still 224 x 224.
PhotoMakerParams small_params() {
    PhotoMakerParams p;
    p.vision.hidden_size       = 32;
    p.vision.intermediate_size = 40;
    p.vision.n_head            = 2;
    p.vision.num_hidden_layers = 2;
    p.vision.projection_dim    = 12;
    p.projection_2_dim         = 20;  // fused width 32
    return p;
}

// A missing name gives an empty vector, so the comparison fails cleanly instead of reading through
// the end iterator. Found tensors always give four numbers, because ggml fills unused dimensions
// with 1.
std::vector<int64_t> shape(const std::map<std::string, ggml_tensor*>& t, const std::string& name) {
    auto it = t.find(name);
    if (it == t.end()) {
        return {};
    }
    return std::vector<int64_t>(it->second->ne, it->second->ne + 4);
}

// The pooled class-token rows of the encoder's own vision tower, computed on
// its weights: the tower itself is checked against a reference elsewhere.
class PooledRunner : public GGMLRunner {
public:
    // A reference, not a copy: the runner works on the encoder's own weights, so the encoder must
    // outlive it.
    PhotoMakerIDEncoderBlock& block;
    PooledRunner(ggml_backend_t b, PhotoMakerIDEncoderBlock& block) : GGMLRunner(b), block(block) {}
    std::string get_desc() override { return "pooled"; }
    bool run(ggml_tensor* px, ggml_tensor** out, ggml_context* octx) {
        auto g = [&]() {
            ggml_cgraph* gf = new_graph();
            ggml_build_forward_expand(gf, block.child<CLIPVisionModel>("vision_model")->forward(compute_ctx, px, true));
            return gf;
        };
        return compute(g, 1, true, out, octx);
    }
};

// The tanh approximation of GELU, where 0.79788 is the square root of 2/pi. For x = 1 the tanh is
// about 0.682, giving 0.841.
float gelu(float x) {
    return 0.5f * x * (1.0f + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x)));
}

using Rows = std::vector<std::vector<float>>;  // rows of features

// The variance is divided by n, not n - 1, and the epsilon sits inside the square root. For {1, 3}
// the mean is 2 and the variance 1, so the row becomes about {-1, 1} before scale and shift. A
// constant row comes out as just b.
std::vector<float> layer_norm(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b) {
    double mean = 0, var = 0;
    for (float v : x) {
        mean += v;
    }
    mean /= (double)x.size();
    for (float v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= (double)x.size();
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        out[i] = (float)((x[i] - mean) / std::sqrt(var + 1e-5)) * w[i] + b[i];
    }
    return out;
}

// y = W x (+ b), W stored [in, out] as ggml keeps a dense weight.
std::vector<float> dense(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>* b,
                         size_t out_n) {
    std::vector<float> y(out_n);
    for (size_t o = 0; o < out_n; o++) {
        double s = b ? (*b)[o] : 0.0;
        for (size_t i = 0; i < x.size(); i++) {
            // The weights for one output lie next to each other, so with 32 inputs output 1 reads
            // elements 32 to 63. Indexing by input first would apply the transposed matrix.
            s += (double)w[o * x.size() + i] * x[i];
        }
        y[o] = (float)s;
    }
    return y;
}

struct Weights {
    std::map<std::string, std::vector<float>> v;
    // Adds the "pmid." prefix so that callers can use short names. Using at() makes a misspelled
    // name throw, instead of yielding an empty vector.
    const std::vector<float>& operator[](const std::string& n) const { return v.at("pmid." + n); }
};

// Normalizes, widens or narrows to hidden, applies GELU and maps to out. The prefix p must end
// with a dot. The residual sum needs out to equal the size of x, so it suits the second block (32
// to 32) but not the first (64 to 32).
std::vector<float> fuse_block(const Weights& W, const std::string& p, const std::vector<float>& x, size_t hidden,
                              size_t out, bool residual) {
    std::vector<float> h = layer_norm(x, W[p + "layernorm.weight"], W[p + "layernorm.bias"]);
    h                    = dense(h, W[p + "fc1.weight"], &W[p + "fc1.bias"], hidden);
    for (float& e : h) {
        e = gelu(e);
    }
    h = dense(h, W[p + "fc2.weight"], &W[p + "fc2.bias"], out);
    if (residual) {
        for (size_t i = 0; i < h.size(); i++) {
            h[i] += x[i];
        }
    }
    return h;
}

}  // namespace

TEST(PhotoMakerIDEncoder, PublishedTreeNamesAndShapes) {
    Backend be;
    PhotoMakerIDEncoder enc(be.b, GGML_TYPE_F16, MODEL_SDXL);  // headers only, no data
    EXPECT_EQ(enc.get_desc(), "pmid");
    EXPECT_EQ(enc.style_strength, 20.0f);
    EXPECT_EQ(enc.embed_dim(), 2048);
    std::map<std::string, ggml_tensor*> t;
    enc.get_param_tensors(t);
    // vision tower 24 * 16 + 3 + 4, two projections, fuse module 6 + 6 + 2
    EXPECT_EQ(t.size(), 24u * 16 + 7 + 2 + 14);
    using V = std::vector<int64_t>;
    EXPECT_EQ(shape(t, "pmid.vision_model.embeddings.patch_embedding.weight"), (V{14, 14, 3, 1024}));
    // 224 / 14 gives 16 patches per side, so 256 patches plus one class token make 257 positions.
    EXPECT_EQ(shape(t, "pmid.vision_model.embeddings.position_embedding.weight"), (V{1024, 257, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.vision_model.pre_layernorm.weight"), (V{1024, 1, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.vision_model.encoder.layers.23.mlp.fc2.weight"), (V{4096, 1024, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.vision_model.post_layernorm.bias"), (V{1024, 1, 1, 1}));
    // The two projections give 768 + 1280 = 2048 values, equal to embed_dim. Joined to a prompt
    // row of 2048 they form the 4096 inputs of mlp1 checked below.
    EXPECT_EQ(shape(t, "pmid.visual_projection.weight"), (V{1024, 768, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.visual_projection_2.weight"), (V{1024, 1280, 1, 1}));
    EXPECT_EQ(t.count("pmid.visual_projection_2.bias"), 0u);
    EXPECT_EQ(shape(t, "pmid.fuse_module.mlp1.fc1.weight"), (V{4096, 2048, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.fuse_module.mlp1.fc2.bias"), (V{2048, 1, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.fuse_module.mlp1.layernorm.weight"), (V{4096, 1, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.fuse_module.mlp2.fc1.weight"), (V{2048, 2048, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.fuse_module.mlp2.layernorm.bias"), (V{2048, 1, 1, 1}));
    EXPECT_EQ(shape(t, "pmid.fuse_module.layer_norm.weight"), (V{2048, 1, 1, 1}));
    // The final norm is spelled "layer_norm" while the norms inside the blocks are "layernorm".
    // Weights are looked up by these names, so the spellings must not be unified.
    EXPECT_EQ(t.count("pmid.fuse_module.layernorm.weight"), 0u);

    // The published ViT-L/14 tower uses quick GELU; the fuse blocks GELU.
    auto vm  = enc.id_encoder.child<CLIPVisionModel>("vision_model");
    auto mlp = vm->child<CLIPEncoder>("encoder")->child<CLIPLayer>("layers.0")->child<CLIPMLP>("mlp");
    EXPECT_FALSE(mlp->use_gelu);
    auto fm = enc.id_encoder.child<FuseModule>("fuse_module");
    EXPECT_FALSE(fm->child<FuseBlock>("mlp1")->use_residual);
    EXPECT_TRUE(fm->child<FuseBlock>("mlp2")->use_residual);
}

// The marked run in the middle, at the very start, at the very end, and
// covering every position: the updated embeddings keep every other row
// bit for bit and hold the reference fused rows at the marks.
TEST(PhotoMakerIDEncoder, FusedRowsMatchReference) {
    Backend be;
    const PhotoMakerParams P = small_params();
    PhotoMakerIDEncoder enc(be.b, GGML_TYPE_F32, MODEL_SDXL, P);
    ASSERT_TRUE(enc.alloc_params_buffer());
    std::map<std::string, ggml_tensor*> t;
    enc.get_param_tensors(t);
    // Runs after alloc_params_buffer because the tensors need memory to write to. The copies taken
    // next are the reference's weights, so nothing may change the tensors after this.
    fill_random_params(t, 7);
    Weights W;
    for (const auto& kv : t) {
        W.v[kv.first] = tensor_values(kv.second);
    }
    // Equal here but different in role: E is the width of a prompt row, hidden the width of a
    // pooled image row.
    const size_t E = 32, hidden = 32;

    struct Case {
        int L;
        std::vector<int> marks;
    } cases[] = {{10, {2, 3}}, {10, {0}}, {10, {8, 9}}, {2, {0, 1}}, {7, {3}}};

    HostCtx hc(64u << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE("L " + std::to_string(c.L) + ", first mark " + std::to_string(c.marks[0]));
        // One image per marked position, so the marks decide how many images are made.
        const int64_t N   = (int64_t)c.marks.size();
        ggml_tensor* px   = ggml_new_tensor_4d(hc.ctx, GGML_TYPE_F32, 224, 224, 3, N);
        std::vector<float> pxv = random_values((size_t)ggml_nelements(px), 100 + N, -1.5f, 1.5f);
        memcpy(px->data, pxv.data(), pxv.size() * sizeof(float));
        ggml_tensor* pe  = ggml_new_tensor_2d(hc.ctx, GGML_TYPE_F32, (int64_t)E, c.L);
        std::vector<float> pev = random_values((size_t)ggml_nelements(pe), 200 + c.L);
        memcpy(pe->data, pev.data(), pev.size() * sizeof(float));
        std::vector<bool> mask((size_t)c.L, false);
        for (int m : c.marks) {
            mask[(size_t)m] = true;
        }

        ggml_tensor* out = nullptr;
        ASSERT_TRUE(enc.compute(2, px, pe, mask, &out, hc.ctx));
        ASSERT_EQ(out->ne[0], (int64_t)E);
        ASSERT_EQ(out->ne[1], c.L);
        std::vector<float> got = tensor_values(out);

        ggml_tensor* pooled = nullptr;
        PooledRunner pr(be.b, enc.id_encoder);
        ASSERT_TRUE(pr.run(px, &pooled, hc.ctx));
        std::vector<float> pv = tensor_values(pooled);

        for (int l = 0; l < c.L; l++) {
            std::vector<float> row(got.begin() + l * E, got.begin() + (l + 1) * E);
            std::vector<float> prompt_row(pev.begin() + l * E, pev.begin() + (l + 1) * E);
            // Exact comparison on purpose: unmarked rows must be carried over, and a tolerance
            // would hide small changes to them.
            if (!mask[(size_t)l]) {
                EXPECT_EQ(row, prompt_row) << "position " << l;
                continue;
            }
            // The marks form one unbroken run, so the distance from the first mark is the image
            // index. With marks {8, 9}, position 9 uses image 1.
            const size_t k = (size_t)(l - c.marks[0]);
            std::vector<float> pooled_k(pv.begin() + k * hidden, pv.begin() + (k + 1) * hidden);
            std::vector<float> id  = dense(pooled_k, W["visual_projection.weight"], nullptr, 12);
            std::vector<float> id2 = dense(pooled_k, W["visual_projection_2.weight"], nullptr, 20);
            id.insert(id.end(), id2.begin(), id2.end());
            // The prompt row comes first and the projected image row second, 64 values in all. The
            // order matters because each fc1 weight belongs to a fixed input position.
            std::vector<float> stacked = prompt_row;
            stacked.insert(stacked.end(), id.begin(), id.end());
            std::vector<float> h = fuse_block(W, "fuse_module.mlp1.", stacked, E, E, false);
            // The first block cannot add its own 64-wide input to a 32-wide result, so the prompt
            // row is added here. The second block adds its input itself.
            for (size_t i = 0; i < E; i++) {
                h[i] += prompt_row[i];
            }
            h = fuse_block(W, "fuse_module.mlp2.", h, E, E, true);
            h = layer_norm(h, W["fuse_module.layer_norm.weight"], W["fuse_module.layer_norm.bias"]);
            EXPECT_LT(ref::max_rel_diff(row, h), 1e-3) << "position " << l;
        }
    }
}

TEST(PhotoMakerIDEncoder, RefusesInputsItCannotFuse) {
    Backend be;
    PhotoMakerIDEncoder enc(be.b, GGML_TYPE_F32, MODEL_SDXL, small_params());
    HostCtx hc(32u << 20);
    ggml_tensor* px2 = ggml_new_tensor_4d(hc.ctx, GGML_TYPE_F32, 224, 224, 3, 2);
    ggml_tensor* pe  = ggml_new_tensor_2d(hc.ctx, GGML_TYPE_F32, 32, 6);
    std::vector<bool> two = {false, true, true, false, false, false};
    ggml_tensor* out      = nullptr;

    dn_test::LogRecorder log;
    // Must stay ahead of the allocation below: the inputs are valid, so missing weights are the
    // only cause for refusal.
    EXPECT_FALSE(enc.compute(1, px2, pe, two, &out, hc.ctx));  // no weights yet
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "not allocated"));
    ASSERT_TRUE(enc.alloc_params_buffer());

    // Each case breaks one rule while the others hold where possible. The split mask still marks
    // two positions for two images, so only the gap can refuse it, and the F16 prompt has the
    // right shape but the wrong type.
    struct Case {
        ggml_tensor* px;
        ggml_tensor* pe;
        std::vector<bool> mask;
        const char* message;
    } cases[] = {
        {px2, pe, {false, false, false, false, false, false}, "no class-word position is marked"},
        {px2, pe, {true, false, true, false, false, false}, "not one run"},
        {px2, pe, {false, true, true, true, false, false}, "marks 3 class-word positions for 2 ID images"},
        {px2, pe, {true, true}, "2 class-token flags for 6 prompt positions"},
        {px2, ggml_new_tensor_2d(hc.ctx, GGML_TYPE_F32, 2048, 6), two, "32 x L"},
        {px2, ggml_new_tensor_2d(hc.ctx, GGML_TYPE_F16, 32, 6), two, "32 x L"},
        {px2, nullptr, two, "32 x L"},
        {ggml_new_tensor_4d(hc.ctx, GGML_TYPE_F32, 256, 256, 3, 2), pe, two, "224 x 224 x 3 x N"},
        {ggml_new_tensor_4d(hc.ctx, GGML_TYPE_F32, 224, 224, 1, 2), pe, two, "224 x 224 x 3 x N"},
        {nullptr, pe, two, "224 x 224 x 3 x N"},
    };
    for (const auto& c : cases) {
        // Without clearing, a message left by an earlier case could satisfy the check. Resetting
        // out likewise shows that a refused call leaves it null.
        log.clear();
        out = nullptr;
        EXPECT_FALSE(enc.compute(1, c.px, c.pe, c.mask, &out, hc.ctx)) << c.message;
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << log.errors();
    }
}

// The style is a percentage of the steps, rounded down and kept between 0 and the step count: 20%
// of 30 is 6, 50% of 7 is 3.5 and becomes 3, and 250% of 30 stays at 30. NaN must give 0; it fails
// every ordered comparison, so a plain range check may let it through.
TEST(PhotoMakerIDEncoder, StartMergeStep) {
    struct Case {
        float style;
        int steps;
        int step;
    } cases[] = {{20.f, 30, 6}, {0.f, 30, 0}, {100.f, 30, 30}, {50.f, 7, 3}, {33.f, 10, 3},
                 {-5.f, 30, 0}, {250.f, 30, 30}, {NAN, 30, 0},   {20.f, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(photomaker_start_merge_step(c.style, c.steps), c.step) << c.style << " of " << c.steps;
    }
}
