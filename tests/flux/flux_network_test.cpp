// The Flux network and its runner: a small network against the plain-loop
// reference (odd latents, text lengths, with and without guidance), the
// rotary table's identities, the published trees built without data, the
// block counts read from a file's names, refused inputs and the memory check.
#include "flux/flux.h"
#include "flux_reference.h"
#include "model/tensor_storage.h"
#include "support/cpu_backend.h"
#include "support/log_recorder.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

using dn_test::cpu_backend;

// The sizes depend on each other. Each head has 16 / 2 = 8 values, which must equal rope_dim_total
// and the sum of the axes, 2 + 2 + 4. Each axis is even because rotation works on pairs.
// token_in_dim is 2 channels times the 4 cells of a 2 x 2 patch.
Flux::FluxParams small_params(bool guidance) {
    Flux::FluxParams p;
    p.token_in_dim           = 8;  // 2 latent channels
    p.vector_in_dim          = 6;
    p.text_in_dim            = 10;
    p.hidden_dim             = 16;
    p.mlp_factor             = 4.0f;
    p.head_count             = 2;
    p.double_block_count     = 2;
    p.single_block_count     = 2;
    p.rope_axis_dims         = {2, 2, 4};
    p.rope_dim_total         = 8;
    p.use_guidance_embedding = guidance;
    return p;
}

// Owns the input and output tensors of a run, with their data inside the context. The pointers
// from make are valid only while the Host lives.
struct Host {
    ggml_context* ctx;
    Host() {
        ggml_init_params ip = {64 * 1024 * 1024, NULL, false};
        ctx                 = ggml_init(ip);
    }
    ~Host() { ggml_free(ctx); }
    // ne lists the fastest-running dimension first, and v must hold exactly as many floats as the
    // product of ne, because its whole length is copied.
    ggml_tensor* make(std::vector<int64_t> ne, const std::vector<float>& v) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
        EXPECT_EQ((size_t)ggml_nelements(t), v.size());
        memcpy(t->data, v.data(), v.size() * sizeof(float));
        return t;
    }
};

struct SmallNet {
    std::unique_ptr<FluxModel> model;
    flux_ref::Params values;
    explicit SmallNet(bool guidance, uint64_t seed = 11) {
        model = std::make_unique<FluxModel>(cpu_backend(), GGML_TYPE_F32, small_params(guidance));
        EXPECT_TRUE(model->alloc_params_buffer());
        std::map<std::string, ggml_tensor*> t;
        model->get_param_tensors(t);
        fill_random_params(t, seed, 1.5f);
        for (auto& kv : t) values[kv.first] = tensor_values(kv.second);
    }
};

std::vector<float> run(FluxModel& m, Host& h, int64_t W, int64_t H, const std::vector<float>& lat, int64_t Lt,
                       const std::vector<float>& ctxv, const std::vector<float>& y, float t, float* g, bool* ok) {
    const Flux::FluxParams& p = m.runner.flux_params;
    ggml_tensor* x   = h.make({W, H, p.token_in_dim / 4, 1}, lat);
    ggml_tensor* ts  = h.make({1}, {t});
    ggml_tensor* c   = h.make({p.text_in_dim, Lt, 1}, ctxv);
    ggml_tensor* yv  = h.make({p.vector_in_dim, 1}, y);
    ggml_tensor* gd  = g != NULL ? h.make({1}, {*g}) : NULL;
    ggml_tensor* out = ggml_dup_tensor(h.ctx, x);
    *ok = m.compute(2, DiffusionInputs{x, ts, c, NULL, yv, gd, -1, {}, 0.0f}, &out, NULL);
    return tensor_values(out);
}

}  // namespace

TEST(FluxNetwork, SmallNetworkMatchesThePlainReference) {
    // Odd sides are rounded up to whole patches: 5 x 3 gives 3 columns and 2 rows, 2 x 7 gives 1
    // column and 4 rows.
    struct Case {
        int64_t W, H, Lt;
        bool guidance;
        float t, g;
    } cases[] = {
        {4, 4, 3, true, 0.7f, 3.5f},   // even latent, Dev
        {5, 3, 2, false, 0.25f, 0.f},  // odd width and height, Schnell
        {2, 7, 1, true, 1.0f, 1.0f},   // one patch column, odd height
        {6, 2, 4, false, 0.05f, 0.f},  // one patch row
    };
    // Both networks are reused over the cases, so a run with one size must leave nothing behind
    // that disturbs the next run with another.
    SmallNet dev(true), schnell(false);
    for (const Case& cs : cases) {
        SmallNet& net = cs.guidance ? dev : schnell;
        const Flux::FluxParams& p = net.model->runner.flux_params;
        Host h;
        // The seeds depend on the case's size, so the inputs differ between cases but repeat from
        // run to run.
        auto lat = random_values((size_t)(cs.W * cs.H * 2), 100 + cs.W);
        auto ctx = random_values((size_t)(p.text_in_dim * cs.Lt), 200 + cs.Lt);
        auto y   = random_values((size_t)p.vector_in_dim, 300);
        float g  = cs.g;
        bool ok  = false;
        auto got = run(*net.model, h, cs.W, cs.H, lat, cs.Lt, ctx, y, cs.t, cs.guidance ? &g : NULL, &ok);
        ASSERT_TRUE(ok) << cs.W << "x" << cs.H;
        auto want = flux_ref::forward(net.values, p, lat, cs.W, cs.H, ctx, cs.Lt, y, cs.t, cs.g);
        // The element-wise comparison below needs lists of equal length, so a mismatch ends the
        // test here.
        ASSERT_EQ(got.size(), want.size());
        // The model and the plain loops add in different orders, so they agree within rounding and
        // not bit for bit.
        EXPECT_LT(ref::max_rel_diff(got, want), 1e-4f) << cs.W << "x" << cs.H << " Lt " << cs.Lt;
    }
}

TEST(FluxNetwork, SchnellIgnoresTheGuidanceValueAndDevFollowsIt) {
    SmallNet dev(true), schnell(false);
    Host h;
    // The lengths follow small_params: 2 channels of 4 x 4, two text tokens of width 10 and a
    // vector of 6.
    auto lat = random_values(4 * 4 * 2, 1), ctx = random_values(10 * 2, 2), y = random_values(6, 3);
    float g1 = 1.0f, g2 = 4.0f;
    bool ok1 = false, ok2 = false, ok3 = false;
    auto a = run(*schnell.model, h, 4, 4, lat, 2, ctx, y, 0.5f, &g1, &ok1);
    auto b = run(*schnell.model, h, 4, 4, lat, 2, ctx, y, 0.5f, &g2, &ok2);
    auto c = run(*schnell.model, h, 4, 4, lat, 2, ctx, y, 0.5f, NULL, &ok3);
    // run returns a vector even after a failure, so comparing results means nothing until the
    // flags are checked.
    ASSERT_TRUE(ok1 && ok2 && ok3);
    EXPECT_EQ(a, b);
    // Passing no guidance tensor must give the same bits as passing one that is ignored.
    EXPECT_EQ(a, c);
    auto d = run(*dev.model, h, 4, 4, lat, 2, ctx, y, 0.5f, &g1, &ok1);
    auto e = run(*dev.model, h, 4, 4, lat, 2, ctx, y, 0.5f, &g2, &ok2);
    ASSERT_TRUE(ok1 && ok2);
    // One differing element is enough to pass. This shows that the value reaches the network,
    // while its correct effect is covered by the reference test.
    EXPECT_NE(d, e);
}

TEST(FluxNetwork, InputsThatDoNotFitAreRefusedWithoutAborting) {
    SmallNet dev(true);
    Host h;
    auto x_ok  = [&] { return h.make({4, 4, 2, 1}, std::vector<float>(32, 0.1f)); };
    auto ts_ok = [&] { return h.make({1}, {0.5f}); };
    auto c_ok  = [&] { return h.make({10, 3, 1}, std::vector<float>(30, 0.1f)); };
    auto y_ok  = [&] { return h.make({6, 1}, std::vector<float>(6, 0.1f)); };
    auto g_ok  = [&] { return h.make({1}, {3.5f}); };
    struct Case {
        const char* what;
        ggml_tensor *x, *ts, *c, *y, *g, *out;
        const char* message;
    } cases[] = {
        {"no guidance on Dev", x_ok(), ts_ok(), c_ok(), y_ok(), NULL, NULL, "guidance"},
        {"two samples", h.make({4, 4, 2, 2}, std::vector<float>(64)), ts_ok(), c_ok(), y_ok(), g_ok(), NULL,
         "one sample"},
        {"wrong channels", h.make({4, 4, 3, 1}, std::vector<float>(48)), ts_ok(), c_ok(), y_ok(), g_ok(), NULL,
         "latent"},
        {"wrong text width", x_ok(), ts_ok(), h.make({9, 3, 1}, std::vector<float>(27)), y_ok(), g_ok(), NULL,
         "text context"},
        {"wrong vector width", x_ok(), ts_ok(), c_ok(), h.make({5, 1}, std::vector<float>(5)), g_ok(), NULL,
         "vector condition"},
        {"no vector", x_ok(), ts_ok(), c_ok(), NULL, g_ok(), NULL, "required"},
        {"two timesteps", x_ok(), h.make({2}, {0.1f, 0.2f}), c_ok(), y_ok(), g_ok(), NULL, "timestep"},
        {"output of another size", x_ok(), ts_ok(), c_ok(), y_ok(), g_ok(), h.make({5, 4, 2, 1}, std::vector<float>(40)),
         "output"},
    };
    for (const Case& cs : cases) {
        dn_test::LogRecorder log;
        ggml_tensor* out = cs.out != NULL ? cs.out : ggml_dup_tensor(h.ctx, cs.x);
        EXPECT_FALSE(dev.model->compute(1, DiffusionInputs{cs.x, cs.ts, cs.c, NULL, cs.y, cs.g, -1, {}, 0.f}, &out, NULL)) << cs.what;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, cs.message)) << cs.what;
    }
    // An F16 latent is refused as well.
    ggml_tensor* x16 = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F16, 4, 4, 2, 1);
    ggml_tensor* out = NULL;
    dn_test::LogRecorder log;
    EXPECT_FALSE(dev.model->compute(1, DiffusionInputs{x16, ts_ok(), c_ok(), NULL, y_ok(), g_ok(), -1, {}, 0.f}, &out, h.ctx));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "F32"));
}

TEST(FluxRope, TableIdentitiesAndLayout) {
    // The axes sum to 128 values, or 64 rotated pairs per token: pairs 0 to 7 for axis 0, 8 to 35
    // for axis 1 and 36 to 63 for axis 2. Each pair stores a 2 x 2 matrix as cos, -sin, sin, cos,
    // which makes 256 floats per token.
    const std::vector<int> axes = {16, 56, 56};
    // No text and one patch: one row of 256 floats, every entry the identity.
    std::vector<float> one = Flux::compute_rope_pe(1, 1, 2, 1, 0, 10000, axes);
    ASSERT_EQ(one.size(), 256u);
    for (size_t i = 0; i < one.size(); i += 4) {
        EXPECT_EQ(one[i], 1.0f);
        EXPECT_EQ(one[i + 1], 0.0f);
        // The comparison above cannot tell -0 from 0, so the sign bit is tested separately.
        EXPECT_TRUE(std::signbit(one[i + 1])) << "-sin 0 is -0";
        EXPECT_EQ(one[i + 2], 0.0f);
        EXPECT_EQ(one[i + 3], 1.0f);
    }
    // An odd latent of 5 x 3 counts the padded grid of 2 rows and 3 columns.
    const int Lt = 2;
    // Height comes before width in this call: 3 gives the 2 rows and 5 gives the 3 columns.
    std::vector<float> t = Flux::compute_rope_pe(3, 5, 2, 1, Lt, 10000, axes);
    const int64_t rows = 2, cols = 3, T = Lt + rows * cols;
    ASSERT_EQ(t.size(), (size_t)(T * 64 * 4));
    // k picks the matrix element. Token 7, pair 9, element 0 is at (7 * 64 + 9) * 4 = 1828.
    auto entry = [&](int64_t token, int freq, int k) { return t[(size_t)((token * 64 + freq) * 4 + k)]; };
    // True only if each pair from f0 up to, but not including, f1 is unrotated. Element 1 is left
    // out because the loop below ties it to element 2.
    auto identity = [&](int64_t token, int f0, int f1) {
        for (int f = f0; f < f1; f++)
            if (entry(token, f, 0) != 1.0f || entry(token, f, 2) != 0.0f || entry(token, f, 3) != 1.0f) return false;
        return true;
    };
    for (int64_t tok = 0; tok < T; tok++) {
        EXPECT_TRUE(identity(tok, 0, 8)) << "axis 0 of token " << tok;
        const bool text = tok < Lt;
        // Text tokens come first and sit at position 0 on both axes; patches follow row by row.
        // Token 7 is patch 5, so i = 5 / 3 = 1 and j = 5 % 3 = 2.
        const int64_t i = text ? 0 : (tok - Lt) / cols, j = text ? 0 : (tok - Lt) % cols;
        // Checked in both directions: row 0 must be unrotated and any other row must be rotated.
        // The first patch therefore looks like a text token on both axes.
        EXPECT_EQ(identity(tok, 8, 36), i == 0) << "axis 1 of token " << tok;
        EXPECT_EQ(identity(tok, 36, 64), j == 0) << "axis 2 of token " << tok;
        for (int f = 0; f < 64; f++) {
            EXPECT_EQ(entry(tok, f, 1), -entry(tok, f, 2));
            EXPECT_EQ(entry(tok, f, 0), entry(tok, f, 3));
        }
    }
    // Angles: token of patch row 1, column 2; axis 1 frequency 0 turns by 1
    // radian (row id 1), axis 2 frequency 0 by 2; axis 1 frequency 1 by 10000^-(step).
    const int64_t tok = Lt + 1 * cols + 2;
    EXPECT_FLOAT_EQ(entry(tok, 8, 2), std::sin(1.0f));
    EXPECT_FLOAT_EQ(entry(tok, 36, 2), std::sin(2.0f));
    // A 56-wide axis has 28 frequencies whose exponents run from 0 to 54/56 in 27 equal steps. One
    // step is 1/28, so frequency 1 is about 0.72.
    const float step = (54.0f / 56.0f) / 27.0f;
    EXPECT_FLOAT_EQ(entry(tok, 9, 0), std::cos((float)(1.0 / std::pow(10000.0, (double)step))));
    // Axis 0's frequencies are 1, 10000^(-1/8), 10000^(-1/4) = 0.1: seen through a
    // table whose axis 0 has the positions of axis 1.
    std::vector<float> a0 = Flux::compute_rope_pe(4, 2, 2, 1, 0, 10000, {56, 16, 56});
    // token of row 1: axis 1 is now 16 wide (8 frequencies), after axis 0's 28.
    const size_t base = (size_t)((1 * 1 + 0) * 64 + 28) * 4;
    // A latent 4 high and 2 wide has 2 rows of one patch, so row 1 is token 1 and base is (64 +
    // 28) * 4 = 368. Adding 2 reaches the sine, and adding 4 moves to the next frequency.
    EXPECT_FLOAT_EQ(a0[base + 2], std::sin(1.0f));
    EXPECT_FLOAT_EQ(a0[base + 4 + 2], std::sin((float)std::pow(10000.0, -0.125)));
    EXPECT_FLOAT_EQ(a0[base + 8 + 2], std::sin(0.1f));
}

TEST(FluxLayout, PublishedTreesRegisterEveryTensorWithItsShape) {
    struct Want {
        const char* name;
        std::vector<int64_t> ne;
    };
    const std::vector<Want> shapes = {
        {"img_in.weight", {64, 3072}},
        {"time_in.in_layer.weight", {256, 3072}},
        {"vector_in.in_layer.weight", {768, 3072}},
        {"vector_in.out_layer.bias", {3072}},
        {"txt_in.weight", {4096, 3072}},
        {"double_blocks.0.img_mod.lin.weight", {3072, 18432}},
        {"double_blocks.18.txt_mod.lin.bias", {18432}},
        {"double_blocks.3.img_attn.qkv.weight", {3072, 9216}},
        {"double_blocks.3.txt_attn.qkv.bias", {9216}},
        {"double_blocks.7.img_attn.norm.query_norm.scale", {128}},
        {"double_blocks.7.txt_attn.norm.key_norm.scale", {128}},
        {"double_blocks.0.img_attn.proj.weight", {3072, 3072}},
        {"double_blocks.0.txt_mlp.0.weight", {3072, 12288}},
        {"double_blocks.0.img_mlp.2.weight", {12288, 3072}},
        {"single_blocks.0.linear1.weight", {3072, 21504}},
        {"single_blocks.37.linear2.weight", {15360, 3072}},
        {"single_blocks.37.norm.key_norm.scale", {128}},
        {"single_blocks.12.modulation.lin.weight", {3072, 9216}},
        {"final_layer.linear.weight", {3072, 64}},
        {"final_layer.adaLN_modulation.1.weight", {3072, 6144}},
    };
    for (DNVersion v : {MODEL_FLUX_DEV, MODEL_FLUX_SCHNELL}) {
        FluxModel m(cpu_backend(), GGML_TYPE_Q8_0, v);  // headers only: nothing is allocated
        std::map<std::string, ggml_tensor*> t;
        m.get_param_tensors(t);
        const bool dev = v == MODEL_FLUX_DEV;
        EXPECT_EQ(t.size(), dev ? 780u : 776u);
        EXPECT_EQ(t.count("model.diffusion_model.guidance_in.out_layer.weight"), dev ? 1u : 0u);
        EXPECT_EQ(t.count("model.diffusion_model.double_blocks.19.img_mod.lin.weight"), 0u);
        EXPECT_EQ(t.count("model.diffusion_model.single_blocks.38.linear1.weight"), 0u);
        for (const Want& w : shapes) {
            auto it = t.find(std::string("model.diffusion_model.") + w.name);
            ASSERT_NE(it, t.end()) << w.name;
            for (size_t d = 0; d < 4; d++)
                EXPECT_EQ(it->second->ne[d], d < w.ne.size() ? w.ne[d] : 1) << w.name << " dim " << d;
            EXPECT_EQ(it->second->data, nullptr);
        }
        EXPECT_EQ(t["model.diffusion_model.single_blocks.0.norm.query_norm.scale"]->type, GGML_TYPE_F32);
        EXPECT_EQ(t["model.diffusion_model.double_blocks.0.img_attn.qkv.bias"]->type, GGML_TYPE_F32);
        EXPECT_EQ(t["model.diffusion_model.double_blocks.0.img_attn.qkv.weight"]->type, GGML_TYPE_Q8_0);
        EXPECT_EQ(m.get_adm_in_channels(), 768);
        EXPECT_EQ(m.get_params_buffer_size(), 0u);
    }
}

TEST(FluxLayout, BlockCountsComeFromTheFileNames) {
    // The shape is a dummy, so the result can depend only on the names and the version passed in.
    auto rec = [](const std::string& n) {
        int64_t ne[1] = {4};
        return TensorStorage("model.diffusion_model." + n, GGML_TYPE_F32, ne, 1, 0);
    };
    // The count is the highest index plus one, and gaps are accepted: single blocks 0 and 2 give
    // 3. Double block 19 would make 20, over the limit of 19. An index too large for 32 bits, one
    // that is no number and one with a leading zero are refused alike. With neither kind present,
    // the double-stream message is expected.
    struct Case {
        std::vector<std::string> names;
        bool ok;
        int64_t doubles, singles;
        const char* message;
    } cases[] = {
        {{"double_blocks.0.img_mod.lin.weight", "double_blocks.1.x.weight", "single_blocks.0.linear1.weight",
          "single_blocks.2.linear1.weight", "img_in.weight"},
         true, 2, 3, ""},
        {{"double_blocks.18.a.weight", "single_blocks.37.b.weight"}, true, 19, 38, ""},
        {{"double_blocks.19.a.weight", "single_blocks.0.b.weight"}, false, 0, 0, "at most"},
        {{"double_blocks.0.a.weight", "single_blocks.99999999999.b.weight"}, false, 0, 0, "block index"},
        {{"double_blocks.0.a.weight", "single_blocks.x.b.weight"}, false, 0, 0, "block index"},
        {{"double_blocks.0.a.weight", "single_blocks.01.b.weight"}, false, 0, 0, "block index"},
        {{"double_blocks.0.a.weight"}, false, 0, 0, "single-stream"},
        {{"img_in.weight"}, false, 0, 0, "double-stream"},
    };
    for (const Case& cs : cases) {
        std::vector<TensorStorage> records;
        for (const std::string& n : cs.names) records.push_back(rec(n));
        Flux::FluxParams p;
        dn_test::LogRecorder log;
        ASSERT_EQ(Flux::flux_params_from_records(records, MODEL_FLUX_SCHNELL, &p), cs.ok) << cs.names[0];
        if (cs.ok) {
            EXPECT_EQ(p.double_block_count, cs.doubles);
            EXPECT_EQ(p.single_block_count, cs.singles);
            // Guidance follows from the version argument, since no record here mentions it.
            EXPECT_FALSE(p.use_guidance_embedding);
            EXPECT_EQ(p.hidden_dim, 3072);
        } else {
            EXPECT_TRUE(log.has(DN_LEVEL_ERROR, cs.message)) << cs.names.back();
        }
    }
}

