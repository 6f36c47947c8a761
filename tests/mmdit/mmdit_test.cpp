// The MMDiT: a reduced network of the published layout against a plain-loop
// reference, the full-size block trees of SD3 2B and SD3.5 8B, the patch grid
// and position crop, and the refusals of inputs that do not fit.
#include "mmdit/mmdit.h"
#include "support/cpu_backend.h"
#include "mmdit_reference.h"

#include "support/log_recorder.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Small enough for the plain-loop reference. The context is projected to the hidden width so both
// streams can be joined, each of the 2 heads gets 16 features, and the 6-wide grid covers latents
// up to 12 x 12. Fields not set here keep their defaults.
MMDiTConfig small_config(const std::string& qk_norm) {
    MMDiTConfig c;
    c.depth              = 2;
    c.num_heads          = 2;
    c.hidden_size        = 32;
    c.context_embed_dim  = 32;
    c.context_size       = 40;
    c.adm_in_channels    = 24;
    c.pos_embed_max_size = 6;
    c.qk_norm            = qk_norm;
    return c;
}

// Owns the memory of the tensors made through it, including results computed into ctx, so it must
// outlive their use.
struct Host {
    ggml_context* ctx;
    Host() {
        ggml_init_params p = {64u << 20, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~Host() { ggml_free(ctx); }
    ggml_tensor* tensor(const std::vector<float>& v, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
        if (!v.empty()) {
            // An empty vector leaves the data unset, and the caller fills it if it will be read.
            // Otherwise v must not hold more values than the extents provide room for.
            memcpy(t->data, v.data(), v.size() * sizeof(float));
        }
        return t;
    }
};

struct SmallNet {
    dn_test::CpuBackend backend;  // freed after the network
    std::unique_ptr<MMDiTModel> model;
    mmdit_ref::Net ref;

    explicit SmallNet(const MMDiTConfig& c, uint64_t seed = 11) {
        model = std::make_unique<MMDiTModel>(backend, GGML_TYPE_F32, c);
        EXPECT_TRUE(model->alloc_params_buffer());
        std::map<std::string, ggml_tensor*> params;
        model->runner.get_param_tensors(params, "");
        fill_random_params(params, seed);
        ref.cfg = c;
        for (auto& kv : params) {
            ref.p[kv.first] = tensor_values(kv.second);
        }
    }
};

size_t count_prefix(const std::map<std::string, ggml_tensor*>& t, const std::string& part) {
    size_t n = 0;
    for (auto& kv : t) {
        // Matches the text anywhere in the name, so one part such as "attn.ln_q.weight" counts
        // over all blocks and both streams.
        n += kv.first.find(part) != std::string::npos;
    }
    return n;
}

}  // namespace

TEST(MMDiT, ReducedNetworkMatchesReference) {
    // Odd latent width (padded patch), batch 2 with different timesteps, with and without
    // the vector condition, for each q/k normalisation kind.
    struct Case {
        std::string qk_norm;
        bool with_y;
        int64_t W, Hl;
    } cases[] = {{"", true, 5, 4}, {"rms", true, 6, 3}, {"ln", false, 4, 4}};
    for (const Case& k : cases) {
        const MMDiTConfig cfg = small_config(k.qk_norm);
        SmallNet net(cfg);
        Host host;
        const int64_t N = 2, Lc = 3;
        auto xv = random_values((size_t)(k.W * k.Hl * 16 * N), 21, -1.0f, 1.0f);
        std::vector<float> tv = {500.0f, 913.0f};
        auto yv = random_values((size_t)(cfg.adm_in_channels * N), 22, -1.0f, 1.0f);
        auto cv = random_values((size_t)(cfg.context_size * Lc * N), 23, -1.0f, 1.0f);
        ggml_tensor* x = host.tensor(xv, k.W, k.Hl, 16, N);
        ggml_tensor* t = host.tensor(tv, N);
        ggml_tensor* y = k.with_y ? host.tensor(yv, cfg.adm_in_channels, N) : nullptr;
        ggml_tensor* c = host.tensor(cv, cfg.context_size, Lc, N);
        ggml_tensor* out = nullptr;
        ASSERT_TRUE(net.model->compute(2, DiffusionInputs{x, t, c, nullptr, y, nullptr, -1, {}, 0.0f}, &out, host.ctx)) << k.qk_norm;
        ASSERT_EQ(out->ne[0], k.W);
        ASSERT_EQ(out->ne[1], k.Hl);
        ASSERT_EQ(out->ne[2], 16);
        ASSERT_EQ(out->ne[3], N);

        std::vector<float> full = net.ref.forward(xv, k.W, k.Hl, N, tv, k.with_y ? yv : std::vector<float>(), cv, Lc);
        const int64_t PW = (k.W + 1) / 2 * 2, PH = (k.Hl + 1) / 2 * 2;
        std::vector<float> want;
        for (int64_t n = 0; n < N; n++)
            for (int64_t ch = 0; ch < 16; ch++)
                for (int64_t yy = 0; yy < k.Hl; yy++)
                    for (int64_t xx = 0; xx < k.W; xx++) want.push_back(full[(size_t)(((n * 16 + ch) * PH + yy) * PW + xx)]);
        std::vector<float> got = tensor_values(out);
        EXPECT_LT(ref::max_rel_diff(got, want), 1e-4f) << "qk_norm '" << k.qk_norm << "' y " << k.with_y;

        // The two samples differ (own timestep, own modulation).
        const size_t half = got.size() / 2;
        EXPECT_NE(std::vector<float>(got.begin(), got.begin() + half), std::vector<float>(got.begin() + half, got.end()));
    }
}

TEST(MMDiT, ForwardKeepsThePaddedExtentsAndTheRunnerCropsThem) {
    // Shapes only: the network's own result covers whole patches.
    MMDiT net(small_config(""));
    // The last field disables data allocation: tensors have extents but no values, which is enough
    // because nothing is computed.
    ggml_init_params p = {256u << 20, nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    {
        ggml_context* params = ggml_init(p);
        net.init(params, GGML_TYPE_F32);
        // 7 x 5 is odd both ways and must come out as 8 x 6, that is 4 x 3 patches of size 2.
        ggml_tensor* x   = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 7, 5, 16, 1);
        ggml_tensor* t   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ggml_tensor* c   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 40, 3, 1);
        ggml_tensor* out = net.forward(ctx, x, t, nullptr, c);
        EXPECT_EQ(out->ne[0], 8);
        EXPECT_EQ(out->ne[1], 6);
        EXPECT_EQ(out->ne[2], 16);
        // The result refers to the parameters, so they are released after its extents have been
        // read.
        ggml_free(params);
    }
    ggml_free(ctx);
}

TEST(MMDiT, PatchGridAndPositionCrop) {
    // This version has a position grid of 192 x 192, so the largest latent is 384 on a side.
    MMDiT net(MMDiTConfig::for_version(MODEL_SD3_2B));
    struct Case {
        int64_t W, Hl;
        bool fits;
        int64_t w, h, left, top;
    } cases[] = {
        {128, 128, true, 64, 64, 64, 64},  // 1024 x 1024
        {96, 128, true, 48, 64, 72, 64},   // non-square
        {33, 8, true, 17, 4, 87, 94},      // odd width: padded to 34
        {384, 384, true, 192, 192, 0, 0},  // the whole grid
        {385, 8, false, 0, 0, 0, 0},
        {8, 385, false, 0, 0, 0, 0},
        {0, 8, false, 0, 0, 0, 0},
        {1, 1, true, 1, 1, 95, 95},
    };
    // The offsets are (192 - w) / 2 rounded down: width 33 gives w = 17 and left = 175 / 2 = 87.
    // Width 385 would need 193 patches and is refused, as is an empty latent.
    for (const Case& c : cases) {
        int64_t w = 0, h = 0, left = 0, top = 0;
        EXPECT_EQ(net.patch_grid(c.W, c.Hl, &w, &h, &left, &top), c.fits) << c.W << "x" << c.Hl;
        // The outputs of a refused size are not compared, so callers should not rely on them.
        if (c.fits) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(left, c.left) << c.W << "x" << c.Hl;
            EXPECT_EQ(top, c.top) << c.W << "x" << c.Hl;
        }
    }
}

TEST(MMDiT, PositionCropTakesTheCentredGridRows) {
    // A change of the position table inside the centred crop changes the prediction, one
    // next to it does not.
    const MMDiTConfig cfg = small_config("");
    SmallNet net(cfg);
    Host host;
    const int64_t W = 4, Hl = 2, N = 1, Lc = 2;  // w = 2, h = 1: left 2, top 2 in a 6 x 6 grid
    auto xv = random_values((size_t)(W * Hl * 16), 31);
    auto cv = random_values((size_t)(cfg.context_size * Lc), 32);
    std::vector<float> tv = {250.0f};
    auto run = [&]() {
        ggml_tensor* out = nullptr;
        EXPECT_TRUE(net.model->compute(1, DiffusionInputs{host.tensor(xv, W, Hl, 16, N), host.tensor(tv, 1), host.tensor(cv, cfg.context_size, Lc, 1), nullptr, nullptr, nullptr, -1, {}, 0.0f}, &out, host.ctx));
        return tensor_values(out);
    };
    std::map<std::string, ggml_tensor*> params;
    net.model->runner.get_param_tensors(params, "");
    ggml_tensor* pos         = params.at("pos_embed");
    std::vector<float> table = tensor_values(pos);
    const std::vector<float> base = run();
    const int64_t H = cfg.hidden_size, side = 6;
    auto poke = [&](int64_t row, int64_t col) {
        std::vector<float> t = table;
        t[(size_t)((row * side + col) * H + 3)] += 1.0f;
        set_tensor_values(pos, t);
        std::vector<float> r = run();
        set_tensor_values(pos, table);
        return r;
    };
    EXPECT_NE(poke(2, 2), base);  // first token
    EXPECT_NE(poke(2, 3), base);  // second token
    EXPECT_EQ(poke(2, 1), base);  // left of the crop
    EXPECT_EQ(poke(1, 2), base);  // above the crop
    EXPECT_EQ(poke(3, 2), base);  // below the crop
}

TEST(MMDiT, FullSizeTreesRegisterThePublishedTensors) {
    struct Case {
        DNVersion version;
        int64_t depth, H;
        bool qk_norm;
    } cases[] = {{MODEL_SD3_2B, 24, 1536, false}, {MODEL_SD35_8B, 38, 2432, true}};
    ggml_backend_t backend = ggml_backend_cpu_init();
    for (const Case& c : cases) {
        // Names, types and extents are known once the model is constructed, so the full-size trees
        // can be checked without memory for the weights.
        MMDiTModel model(backend, GGML_TYPE_Q8_0, c.version);  // no data allocated
        std::map<std::string, ggml_tensor*> t;
        model.get_param_tensors(t);
        const std::string p   = "model.diffusion_model.";
        const int64_t F       = 4 * c.H;
        // A failed ASSERT leaves just this lambda, so a missing tensor is reported and the
        // remaining names are still checked. Extents beyond those listed are not compared.
        auto shape = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne) {
            auto it = t.find(p + name);
            ASSERT_NE(it, t.end()) << name;
            EXPECT_EQ(it->second->type, type) << name;
            for (size_t i = 0; i < ne.size(); i++) {
                EXPECT_EQ(it->second->ne[i], ne[i]) << name << " dim " << i;
            }
        };
        // 36864 = 192 * 192, one row of H values for each grid position.
        shape("pos_embed", GGML_TYPE_F32, {c.H, 36864, 1});
        // Although Q8_0 was requested, the patch convolution is F16 and the embedders below are
        // F32; the attention, MLP and modulation weights take the requested type.
        shape("x_embedder.proj.weight", GGML_TYPE_F16, {2, 2, 16, c.H});
        shape("x_embedder.proj.bias", GGML_TYPE_F32, {c.H});
        shape("t_embedder.mlp.0.weight", GGML_TYPE_F32, {256, c.H});
        shape("t_embedder.mlp.2.weight", GGML_TYPE_F32, {c.H, c.H});
        shape("y_embedder.mlp.0.weight", GGML_TYPE_F32, {2048, c.H});
        shape("y_embedder.mlp.2.bias", GGML_TYPE_F32, {c.H});
        shape("context_embedder.weight", GGML_TYPE_F32, {4096, c.H});
        // 64 = 2 * 2 * 16, the values of one patch over 16 channels.
        shape("final_layer.linear.weight", GGML_TYPE_F32, {c.H, 64});
        shape("final_layer.adaLN_modulation.1.weight", GGML_TYPE_Q8_0, {c.H, 2 * c.H});
        const std::string last = "joint_blocks." + std::to_string(c.depth - 1) + ".";
        // The last context stream is left out because it has fewer tensors, and is checked
        // separately below.
        for (const std::string& stream : std::vector<std::string>{"joint_blocks.0.context_block.", "joint_blocks.0.x_block.", last + "x_block."}) {
            shape(stream + "attn.qkv.weight", GGML_TYPE_Q8_0, {c.H, 3 * c.H});
            shape(stream + "attn.qkv.bias", GGML_TYPE_F32, {3 * c.H});
            shape(stream + "attn.proj.weight", GGML_TYPE_Q8_0, {c.H, c.H});
            shape(stream + "mlp.fc1.weight", GGML_TYPE_Q8_0, {c.H, F});
            shape(stream + "mlp.fc2.weight", GGML_TYPE_Q8_0, {F, c.H});
            shape(stream + "adaLN_modulation.1.weight", GGML_TYPE_Q8_0, {c.H, 6 * c.H});
        }
        // The pre-only context stream of the last block.
        shape(last + "context_block.attn.qkv.weight", GGML_TYPE_Q8_0, {c.H, 3 * c.H});
        // Two chunks, shift and scale, against six in a full stream: nothing follows the attention
        // that would need a gate or MLP modulation.
        shape(last + "context_block.adaLN_modulation.1.weight", GGML_TYPE_Q8_0, {c.H, 2 * c.H});
        shape(last + "context_block.adaLN_modulation.1.bias", GGML_TYPE_F32, {2 * c.H});
        for (const char* absent : {"attn.proj.weight", "mlp.fc1.weight", "mlp.fc2.bias"}) {
            EXPECT_EQ(t.count(p + last + "context_block." + absent), 0u) << absent;
        }
        // Blocks count from 0, so index depth must not exist.
        EXPECT_EQ(t.count(p + "joint_blocks." + std::to_string(c.depth) + ".x_block.attn.qkv.weight"), 0u);
        // q/k norms: in all 2 * depth attentions of SD3.5, in none of SD3.
        EXPECT_EQ(count_prefix(t, "attn.ln_q.weight"), c.qk_norm ? (size_t)(2 * c.depth) : 0u);
        EXPECT_EQ(count_prefix(t, "attn.ln_k.weight"), c.qk_norm ? (size_t)(2 * c.depth) : 0u);
        if (c.qk_norm) {
            // Head width: 2432 / 38 = 64.
            shape("joint_blocks.5.x_block.attn.ln_q.weight", GGML_TYPE_F32, {64});
        }
        // Per stream: qkv (2), adaLN (2), proj (2), fc1 (2), fc2 (2) and the norms; 11 more.
        const size_t per_full  = 10 + (c.qk_norm ? 2 : 0);
        const size_t per_pre   = 4 + (c.qk_norm ? 2 : 0);
        // The terms are the position table, patch, timestep, vector and context embedders and
        // final layer, 17 in total, then the block streams. SD3 gives 17 + 47 * 10 + 4 = 491 and
        // SD3.5 gives 17 + 75 * 12 + 6 = 923.
        const size_t expected  = 1 + 2 + 4 + 4 + 2 + 4 + (size_t)(2 * c.depth - 1) * per_full + per_pre;
        EXPECT_EQ(t.size(), expected);
        EXPECT_EQ(model.get_adm_in_channels(), 2048);
        // Stays zero because alloc_params_buffer was never called on this model.
        EXPECT_EQ(model.get_params_buffer_size(), 0u);
    }
    ggml_backend_free(backend);
}

TEST(MMDiT, RefusesInputsThatDoNotFit) {
    const MMDiTConfig cfg = small_config("");
    SmallNet net(cfg);
    Host host;
    ggml_tensor* x  = host.tensor({}, 4, 4, 16, 1);
    ggml_tensor* t  = host.tensor({500.0f}, 1);
    ggml_tensor* c  = host.tensor({}, cfg.context_size, 3, 1);
    ggml_tensor* y  = host.tensor({}, cfg.adm_in_channels, 1);
    ggml_set_f32(x, 0.1f);
    ggml_set_f32(c, 0.1f);
    ggml_set_f32(y, 0.1f);
    ggml_tensor* big   = host.tensor({}, 13, 4, 16, 1);  // 7 patches > the 6-wide grid
    ggml_tensor* chan4 = host.tensor({}, 4, 4, 4, 1);
    ggml_tensor* wide  = host.tensor({}, cfg.context_size + 1, 3, 1);
    ggml_tensor* y_bad = host.tensor({}, cfg.adm_in_channels + 1, 1);
    ggml_tensor* t2    = host.tensor({1.0f, 2.0f}, 2);
    ggml_tensor* out_bad = host.tensor({}, 6, 4, 16, 1);
    struct Case {
        const char* what;
        ggml_tensor *x, *t, *c, *y, *out;
        const char* message;
    } cases[] = {
        {"no context", x, t, nullptr, y, nullptr, "context is required"},
        {"latent channels", chan4, t, c, y, nullptr, "channels"},
        {"latent beyond the grid", big, t, c, y, nullptr, "position grid"},
        {"context width", x, t, wide, y, nullptr, "the context"},
        {"vector width", x, t, c, y_bad, nullptr, "vector condition"},
        {"timestep count", x, t2, c, y, nullptr, "timesteps"},
        {"output shape", x, t, c, y, out_bad, "output tensor"},
    };
    for (const Case& k : cases) {
        dn_test::LogRecorder log;
        ggml_tensor* out = k.out;
        EXPECT_FALSE(net.model->compute(1, DiffusionInputs{k.x, k.t, k.c, nullptr, k.y, nullptr, -1, {}, 0.0f}, &out, host.ctx)) << k.what;
        EXPECT_NE(log.find(DN_LEVEL_ERROR, k.message), "") << k.what;
    }
    ggml_tensor* out = nullptr;
    EXPECT_TRUE(net.model->compute(1, DiffusionInputs{x, t, c, nullptr, y, nullptr, -1, {}, 0.0f}, &out, host.ctx));
}
