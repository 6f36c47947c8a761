// The ControlNet runner at small widths against a plain-loop reference (hint block, time and
// label embeddings, input convolution, residual, transformer and downsampling levels, zero
// convolutions, middle block), and its kept state: the guided hint computed once per run,
// controls rebuilt for another size, inputs that do not fit refused before any graph.
#include "control/control_net.h"
#include "support/cpu_backend.h"
#include "support/log_recorder.h"
#include "support/reference_ops.h"
#include "unet/unet_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

using namespace unet_test;

namespace {

ControlNetConfig small_config(bool label_emb) {
    ControlNetConfig c;
    c.res_blocks_per_level = 1;
    c.attention_factors    = {2};
    c.channel_multipliers  = {1, 2};
    c.transformer_depths   = {1, 1};
    c.time_embed_width     = 64;
    c.head_count           = 2;
    c.head_width           = -1;
    c.context_width        = 24;
    c.model_channels       = 32;
    c.adm_in_channels      = 12;
    c.label_emb            = label_emb;
    c.hint_widths          = {8, 8, 16, 16, 16, 16, 32};
    return c;
}

struct Net {
    dn_test::CpuBackend cpu;  // freed after the network
    std::unique_ptr<ControlNet> net;
    std::map<std::string, ggml_tensor*> params;

    explicit Net(const ControlNetConfig& cfg, bool allocate = true) {
        net.reset(new ControlNet(cpu, GGML_TYPE_F32, MODEL_SD1X, cfg));
        net->get_param_tensors(params);
        if (allocate) {
            EXPECT_TRUE(net->alloc_params_buffer());
            fill_random_params(params, 11);
        }
    }
    Params P(const std::string& prefix = "") {
        return [this, prefix](const std::string& n) {
            ggml_tensor* t = params.at(prefix + n);
            Array a(t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
            a.v = tensor_values(t);
            return a;
        };
    }
};

// Host tensors for the inputs.
struct Host {
    ggml_context* ctx;
    std::mt19937 gen{5};
    Host() {
        ggml_init_params p = {64 * 1024 * 1024, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~Host() { ggml_free(ctx); }
    ggml_tensor* tensor(const Array& a) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a.ne[0], a.ne[1], a.ne[2], a.ne[3]);
        memcpy(t->data, a.v.data(), a.v.size() * sizeof(float));
        return t;
    }
    Array random(float lo, float hi, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        Array a(n0, n1, n2, n3);
        std::uniform_real_distribution<float> d(lo, hi);
        for (auto& v : a.v) v = d(gen);
        return a;
    }
};

Array values_of(const ggml_tensor* t) {
    Array a(t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
    a.v = tensor_values(t);
    return a;
}

Array sinusoidal(const Array& timesteps, int dim) {
    const int half = dim / 2;
    Array e(dim, timesteps.size());
    for (int64_t n = 0; n < timesteps.size(); n++) {
        for (int j = 0; j < half; j++) {
            const double freq = std::exp(-std::log(10000.0) * j / half);
            e.at(j, n)        = (float)std::cos(timesteps.v[n] * freq);
            e.at(j + half, n) = (float)std::sin(timesteps.v[n] * freq);
        }
    }
    return e;
}

// Repeats a batch of one to n along the given axis (2 for contexts, 1 for vectors).
Array repeat_batch(const Array& a, int axis, int64_t n) {
    if (a.ne[axis] == n) return a;
    Array r = a;
    r.ne[axis] = n;
    r.v.clear();
    for (int64_t i = 0; i < n; i++) r.v.insert(r.v.end(), a.v.begin(), a.v.end());
    return r;
}

Array linear_ref(const Params& P, const std::string& name, const Array& x) {
    Array b = P(name + ".bias");
    return linear(x, P(name + ".weight"), &b);
}

Array conv_ref(const Params& P, const std::string& name, const Array& x, int stride, int pad) {
    return conv2d(x, P(name + ".weight"), P(name + ".bias"), stride, stride, pad, pad);
}

Params under(const Params& P, const std::string& prefix) {
    return [P, prefix](const std::string& n) { return P(prefix + n); };
}

// The whole evaluation by plain loops: [guided hint, controls...].
std::vector<Array> reference(const Params& P, const ControlNetConfig& c, const Array& x, const Array& hint,
                             const Array& ts, const Array& context0, const Array* y0) {
    const int64_t N = x.ne[3];
    Array context   = repeat_batch(context0, 2, N);
    Array emb = linear_ref(P, "time_embed.2", map(linear_ref(P, "time_embed.0", sinusoidal(ts, c.model_channels)), silu));
    if (y0 != nullptr) {
        Array y = repeat_batch(*y0, 1, N);
        emb     = add(emb, linear_ref(P, "label_emb.0.2", map(linear_ref(P, "label_emb.0.0", y), silu)));
    }
    std::vector<Array> outs;
    Array g = hint;
    for (int i = 0; i < 8; i++) {
        const int stride = (i == 2 || i == 4 || i == 6) ? 2 : 1;
        g                = conv_ref(P, "input_hint_block." + std::to_string(2 * i), g, stride, 1);
        if (i < 7) g = map(g, silu);
    }
    outs.push_back(g);
    Array h = conv_ref(P, "input_blocks.0.0", x, 1, 1);
    for (int64_t n = 0; n < N; n++)
        for (int64_t ch = 0; ch < h.ne[2]; ch++)
            for (int64_t yy = 0; yy < h.ne[1]; yy++)
                for (int64_t xx = 0; xx < h.ne[0]; xx++) h.at(xx, yy, ch, n) += g.at(xx, yy, ch, 0);
    outs.push_back(conv_ref(P, "zero_convs.0.0", h, 1, 0));
    int k = 0, ds = 1;
    const int64_t heads = c.head_count;
    for (size_t i = 0; i < c.channel_multipliers.size(); i++) {
        const int width = c.channel_multipliers[i] * c.model_channels;
        for (int r = 0; r < c.res_blocks_per_level; r++) {
            k++;
            const std::string name = "input_blocks." + std::to_string(k);
            h = resblock_ref(under(P, name + ".0."), h, &emb, width, 2, false);
            for (int f : c.attention_factors) {
                if (f == ds) h = spatial_transformer_ref(under(P, name + ".1."), h, context, heads, c.transformer_depths[i]);
            }
            outs.push_back(conv_ref(P, "zero_convs." + std::to_string(k) + ".0", h, 1, 0));
        }
        if (i + 1 != c.channel_multipliers.size()) {
            k++;
            h = conv_ref(P, "input_blocks." + std::to_string(k) + ".0.op", h, 2, 1);
            outs.push_back(conv_ref(P, "zero_convs." + std::to_string(k) + ".0", h, 1, 0));
            ds *= 2;
        }
    }
    h = resblock_ref(under(P, "middle_block.0."), h, &emb, h.ne[2], 2, false);
    h = spatial_transformer_ref(under(P, "middle_block.1."), h, context, heads, c.transformer_depths.back());
    h = resblock_ref(under(P, "middle_block.2."), h, &emb, h.ne[2], 2, false);
    outs.push_back(conv_ref(P, "middle_block_out.0", h, 1, 0));
    return outs;
}

}  // namespace

// Every output against the reference: without and with the label embedding, a batch of two
// latents with a context (and vector) of batch one, which are repeated to the batch.
TEST(ControlNetEval, MatchesThePlainLoopReference) {
    for (bool label : {false, true}) {
        const ControlNetConfig cfg = small_config(label);
        Net n(cfg);
        Host h;
        const int64_t W = 4, H = 6, N = label ? 2 : 1;
        Array x    = h.random(-1, 1, W, H, 4, N);
        Array hint = h.random(0, 1, 8 * W, 8 * H, 3, 1);
        Array ts(N);
        for (int64_t i = 0; i < N; i++) ts.v[i] = 300.0f + 400.0f * i;
        Array ctx = h.random(-1, 1, cfg.context_width, 5, 1);
        Array y   = h.random(-1, 1, cfg.adm_in_channels, 1);

        ASSERT_TRUE(n.net->compute(2, h.tensor(x), h.tensor(hint), h.tensor(ts), h.tensor(ctx),
                                   label ? h.tensor(y) : nullptr));
        std::vector<Array> want = reference(n.P(), cfg, x, hint, ts, ctx, label ? &y : nullptr);
        ASSERT_EQ(n.net->controls.size() + 1, want.size());
        ASSERT_EQ(n.net->controls.size(), n.net->control_net.control_count());
        expect_close(values_of(n.net->guided_hint), want[0], 2e-2f, 2e-2f, "guided hint");
        for (size_t k = 0; k < n.net->controls.size(); k++) {
            expect_close(values_of(n.net->controls[k]), want[k + 1], 3e-2f, 3e-2f,
                         (label ? "label, control " : "control ") + std::to_string(k));
        }
        EXPECT_TRUE(n.net->guided_hint_cached);
    }
}

// Within a run the hint block runs once: later evaluations reuse the guided hint (even with no
// or another control image) and overwrite the controls in place. Released, or asked for a
// latent of another size, the runner starts afresh with fresh buffers of the new size.
TEST(ControlNetEval, GuidedHintKeptForTheRunAndRebuiltForAnotherSize) {
    const ControlNetConfig cfg = small_config(false);
    Net n(cfg);
    Host h;
    Array x     = h.random(-1, 1, 4, 4, 4, 1);
    Array hint  = h.random(0, 1, 32, 32, 3, 1);
    Array other = h.random(0, 1, 32, 32, 3, 1);
    Array ctx   = h.random(-1, 1, cfg.context_width, 3, 1);
    Array t1(1), t2(1);
    t1.v[0] = 900.0f;
    t2.v[0] = 100.0f;

    ASSERT_TRUE(n.net->compute(2, h.tensor(x), h.tensor(hint), h.tensor(t1), h.tensor(ctx), nullptr));
    const std::vector<float> guided = tensor_values(n.net->guided_hint);
    const std::vector<float> first  = tensor_values(n.net->controls.back());
    ggml_tensor* kept               = n.net->controls.back();
    const size_t small_size         = n.net->control_buffer_size();
    EXPECT_GT(small_size, 0u);

    // No control image: the cached guided hint serves, the same inputs give the same controls.
    ASSERT_TRUE(n.net->compute(2, h.tensor(x), nullptr, h.tensor(t1), h.tensor(ctx), nullptr));
    EXPECT_EQ(tensor_values(n.net->controls.back()), first);
    EXPECT_EQ(n.net->controls.back(), kept);
    // Another image within the run is not looked at; another timestep changes the controls.
    ASSERT_TRUE(n.net->compute(2, h.tensor(x), h.tensor(other), h.tensor(t2), h.tensor(ctx), nullptr));
    EXPECT_EQ(tensor_values(n.net->guided_hint), guided);
    EXPECT_NE(tensor_values(n.net->controls.back()), first);
    ASSERT_TRUE(n.net->compute(2, h.tensor(x), h.tensor(other), h.tensor(t1), h.tensor(ctx), nullptr));
    EXPECT_EQ(tensor_values(n.net->controls.back()), first);

    // Released: the next run reads its own control image.
    n.net->release_controls();
    EXPECT_FALSE(n.net->guided_hint_cached);
    EXPECT_TRUE(n.net->controls.empty());
    EXPECT_EQ(n.net->control_buffer_size(), 0u);
    dn_test::LogRecorder log;
    EXPECT_FALSE(n.net->compute(2, h.tensor(x), nullptr, h.tensor(t1), h.tensor(ctx), nullptr));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "a control image is required"));
    ASSERT_TRUE(n.net->compute(2, h.tensor(x), h.tensor(other), h.tensor(t1), h.tensor(ctx), nullptr));
    EXPECT_NE(tensor_values(n.net->guided_hint), guided);

    // A larger latent without releasing: the kept state of the smaller one cannot serve, so the
    // control image is needed again and the buffer grows to the new outputs.
    Array big      = h.random(-1, 1, 8, 6, 4, 1);
    Array big_hint = h.random(0, 1, 64, 48, 3, 1);
    EXPECT_FALSE(n.net->compute(2, h.tensor(big), nullptr, h.tensor(t1), h.tensor(ctx), nullptr));
    ASSERT_TRUE(n.net->compute(2, h.tensor(big), h.tensor(big_hint), h.tensor(t1), h.tensor(ctx), nullptr));
    EXPECT_GT(n.net->control_buffer_size(), small_size);
    EXPECT_EQ(n.net->controls.back()->ne[0], 4);
    EXPECT_EQ(n.net->controls.back()->ne[1], 3);
    std::vector<Array> want = reference(n.P(), cfg, big, big_hint, t1, ctx, nullptr);
    for (size_t k = 0; k < n.net->controls.size(); k++) {
        expect_close(values_of(n.net->controls[k]), want[k + 1], 3e-2f, 3e-2f, "large, control " + std::to_string(k));
    }
    // And back to the small size: right again, no stale values of the large run.
    ASSERT_TRUE(n.net->compute(2, h.tensor(x), h.tensor(hint), h.tensor(t1), h.tensor(ctx), nullptr));
    std::vector<float> again = tensor_values(n.net->controls.back());
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < again.size(); i++) {
        ASSERT_NEAR(again[i], first[i], 1e-4f * (1.0f + std::fabs(first[i]))) << i;
    }
}

// Inputs that do not fit are refused with an ERROR line before ggml sees them.
TEST(ControlNetEval, InputsThatDoNotFitAreRefused) {
    const ControlNetConfig cfg = small_config(false);
    Net n(cfg);
    Host h;
    ggml_tensor* x    = h.tensor(h.random(-1, 1, 4, 4, 4, 1));
    ggml_tensor* hint = h.tensor(h.random(0, 1, 32, 32, 3, 1));
    ggml_tensor* ts   = h.tensor(Array(1));
    ggml_tensor* ctx  = h.tensor(h.random(-1, 1, cfg.context_width, 3, 1));
    ggml_tensor* f16  = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F16, 32, 32, 3, 1);
    struct Case {
        const char* what;
        ggml_tensor *x, *hint, *ts, *ctx, *y;
        const char* message;
    };
    const Case cases[] = {
        {"no latent", nullptr, hint, ts, ctx, nullptr, "are required"},
        {"no context", x, hint, ts, nullptr, nullptr, "are required"},
        {"latent of 8 channels", h.tensor(Array(4, 4, 8, 1)), hint, ts, ctx, nullptr, "does not fit"},
        {"odd latent side", h.tensor(Array(3, 4, 4, 1)), h.tensor(Array(24, 32, 3, 1)), ts, ctx, nullptr,
         "does not fit"},
        {"no control image", x, nullptr, ts, ctx, nullptr, "a control image is required"},
        {"control image not 8x the latent", x, h.tensor(Array(16, 16, 3, 1)), ts, ctx, nullptr, "control image"},
        {"control image of 4 channels", x, h.tensor(Array(32, 32, 4, 1)), ts, ctx, nullptr, "control image"},
        {"F16 control image", x, f16, ts, ctx, nullptr, "is not F32"},
        {"two timesteps for one latent", x, hint, h.tensor(Array(2)), ctx, nullptr, "timesteps"},
        {"context of another width", x, hint, ts, h.tensor(Array(16, 3, 1)), nullptr, "context"},
        {"vector without label embedding", x, hint, ts, ctx, h.tensor(Array(12, 1)), "no vector condition"},
    };
    for (const Case& c : cases) {
        dn_test::LogRecorder log;
        EXPECT_FALSE(n.net->compute(2, c.x, c.hint, c.ts, c.ctx, c.y)) << c.what;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.what << ": " << log.errors();
        EXPECT_FALSE(n.net->guided_hint_cached) << c.what;
    }
    // A vector of the wrong width to a ControlNet with a label embedding.
    Net labelled(small_config(true));
    dn_test::LogRecorder log;
    EXPECT_FALSE(labelled.net->compute(2, x, hint, ts, ctx, h.tensor(Array(7, 1))));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "vector condition"));
    // Weights never allocated.
    Net bare(cfg, false);
    EXPECT_FALSE(bare.net->compute(2, x, hint, ts, ctx, nullptr));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "parameters are not allocated"));
}
