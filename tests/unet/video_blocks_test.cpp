// Video blocks of the image-to-video UNet at small widths against naive references.
#include "unet/video_blocks.h"
#include "unet_reference.h"

using namespace unet_test;

namespace {

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The frame-index embedding: cosines then sines of f * period^(-j / half).
std::vector<float> timestep_embedding_ref(float t, int64_t dim, float period) {
    std::vector<float> e(dim, 0.0f);
    // Position j holds a cosine and j + half its sine: for dim 32, e[0] and e[16] share frequency
    // 1. At t = 0 the cosines are 1 and the sines 0. An odd dim would leave its last element 0.
    const int64_t half = dim / 2;
    for (int64_t j = 0; j < half; j++) {
        const float freq = std::exp(-std::log(period) * (float)j / (float)half);
        e[j]             = std::cos(t * freq);
        e[j + half]      = std::sin(t * freq);
    }
    return e;
}

}  // namespace

TEST(AlphaBlender, BlendsSpatialAndTemporalBySigmoidOfMixFactor) {
    struct Case {
        float mix;
        float alpha;  // weight of the spatial input
    } cases[] = {{0.0f, 0.5f}, {20.0f, 1.0f}, {-20.0f, 0.0f}, {1.5f, sigmoid(1.5f)}};
    std::mt19937 gen(20);
    Array a = random_array(gen, 1.0f, 4, 3, 2);
    Array b = random_array(gen, 1.0f, 4, 3, 2);
    for (const Case& c : cases) {
        auto block = std::make_shared<AlphaBlender>();
        // The runner asks for Q8_0 to show that the scalar mix_factor stays F32 whatever weight
        // type is requested.
        BlockRunner r(block, GGML_TYPE_Q8_0);
        ASSERT_TRUE(r.alloc_params_buffer());
        ASSERT_EQ(r.params.size(), 1u);
        EXPECT_EQ(r.params.at("mix_factor")->type, GGML_TYPE_F32);
        r.set_param("mix_factor", {c.mix});
        Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(a), r.input(b)); });
        Array want = a;
        for (int64_t i = 0; i < want.size(); i++) want.v[i] = c.alpha * a.v[i] + (1.0f - c.alpha) * b.v[i];
        expect_close(got, want, 1e-6f, 1e-5f, "mix " + std::to_string(c.mix));
    }
}

TEST(VideoResBlock, TwoClipsMatchReferenceAndDoNotMix) {
    // N = 4 frames as two clips of T = 2; channels 32 -> 64.
    const int64_t W = 3, H = 2, C = 32, OC = 64, E = 16, T = 2, B = 2, N = T * B;
    auto block = std::make_shared<VideoResBlock>(C, E, OC);
    BlockRunner r(block);
    r.randomize(21);
    // Set after randomize, which would overwrite it. sigmoid(0.4) is about 0.599, so both branches
    // carry real weight in the result and an error in either shows.
    r.set_param("time_mixer.mix_factor", {0.4f});
    std::mt19937 gen(22);
    Array x   = random_array(gen, 1.0f, W, H, C, N);
    Array emb = random_array(gen, 1.0f, E, N);
    Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x), r.input(emb), (int)T); });

    Params P    = params_of(r);
    Array space = resblock_ref(P, x, &emb, OC, 2, false);  // [W, H, OC, N]
    // The temporal branch takes the spatial output, not x, regrouped so that frames form an axis
    // and pixels are flattened. With W = 3, s = 4 is pixel x = 1, y = 1, and clip b = 1 at t = 0
    // is frame 2. Clips sit on the batch axis, so the reference never mixes them.
    Array xs(W * H, T, OC, B);
    for (int64_t b = 0; b < B; b++)
        for (int64_t t = 0; t < T; t++)
            for (int64_t c = 0; c < OC; c++)
                for (int64_t s = 0; s < W * H; s++) xs.at(s, t, c, b) = space.at(s % W, s / W, c, b * T + t);
    Array e3(E, T, B);
    // The frames are already stored clip by clip, so viewing [E, N] as [E, T, B] needs no
    // reordering.
    e3.v       = emb.v;
    Array time = resblock_ref(params_of(r, "time_stack."), xs, &e3, OC, 3, true);
    const float alpha = sigmoid(0.4f);
    Array want(W, H, OC, N);
    for (int64_t b = 0; b < B; b++)
        for (int64_t t = 0; t < T; t++)
            for (int64_t c = 0; c < OC; c++)
                for (int64_t s = 0; s < W * H; s++)
                    want.at(s % W, s / W, c, b * T + t) = alpha * xs.at(s, t, c, b) + (1 - alpha) * time.at(s, t, c, b);
    expect_close(got, want, 3e-2f, 1e-2f, "video resblock");

    auto names = names_of(block);
    // Weight and bias for six spatial layers make 12 and for five temporal layers 10, plus the mix
    // factor. The temporal stack goes from 64 to 64 channels and so has no skip convolution, as
    // checked below.
    EXPECT_EQ(names.size(), 12u + 10u + 1u);
    for (const char* n : {"time_stack.in_layers.2.weight", "time_stack.emb_layers.1.weight", "time_mixer.mix_factor",
                          "skip_connection.weight"}) {
        EXPECT_EQ(names.count(n), 1u) << n;
    }
    EXPECT_EQ(names.count("time_stack.skip_connection.weight"), 0u);
}

TEST(SpatialVideoTransformer, MatchesReferenceWithFrameEmbeddingAndFirstContext) {
    const int64_t W = 2, H = 3, C = 32, heads = 2, hw = 16, CW = 8, L = 2, T = 3, S = W * H;
    auto block = std::make_shared<SpatialVideoTransformer>(C, heads, hw, 1, CW);
    BlockRunner r(block);
    r.randomize(23, 0.3f);
    r.set_param("time_mixer.mix_factor", {-0.7f});
    std::mt19937 gen(24);
    Array x   = random_array(gen, 1.0f, W, H, C, T);
    // If the frames shared one context, the test could not tell whether the temporal block uses
    // the first frame's context or each frame's own.
    Array ctx = random_array(gen, 1.0f, CW, L, T);  // differs per frame
    Array got = r.run([&](ggml_context* c) { return block->forward(c, r.input(x), r.input(ctx), (int)T); });

    Params P = params_of(r);
    Array h  = group_norm(x, P("norm.weight"), P("norm.bias"));
    h        = conv2d(h, P("proj_in.weight"), P("proj_in.bias"), 1, 1, 0, 0);
    Array t  = to_tokens(h);  // [C, S, T]

    Array frames(C, T);
    for (int64_t f = 0; f < T; f++) {
        // Frames are numbered from 0 within the clip, and each index is embedded at the full
        // channel width C.
        std::vector<float> e = timestep_embedding_ref((float)f, C, 10000.0f);
        std::copy(e.begin(), e.end(), frames.v.begin() + f * C);
    }
    Array b0 = P("time_pos_embed.0.bias"), b2 = P("time_pos_embed.2.bias");
    Array fe = linear(map(linear(frames, P("time_pos_embed.0.weight"), &b0), silu), P("time_pos_embed.2.weight"), &b2);

    // The spatial pass treats frames as the batch, so each attends to its own context.
    Array hs = transformer_block_ref(P, "transformer_blocks.0.", t, ctx, heads, false);
    // For the temporal pass the axes swap: each of the S = 6 positions becomes a batch entry whose
    // tokens are the T frames. The frame embedding is added only to this input, and frame 0's
    // context is repeated for every position.
    Array seq(C, T, S), tctx(CW, L, S);
    for (int64_t s = 0; s < S; s++) {
        for (int64_t f = 0; f < T; f++)
            for (int64_t c = 0; c < C; c++) seq.at(c, f, s) = hs.at(c, s, f) + fe.at(c, f);
        for (int64_t j = 0; j < L; j++)
            for (int64_t c = 0; c < CW; c++) tctx.at(c, j, s) = ctx.at(c, j, 0);
    }
    Array hm          = transformer_block_ref(P, "time_stack.0.", seq, tctx, heads, true);
    const float alpha = sigmoid(-0.7f);
    Array mixed       = hs;
    for (int64_t s = 0; s < S; s++)
        for (int64_t f = 0; f < T; f++)
            for (int64_t c = 0; c < C; c++) mixed.at(c, s, f) = alpha * hs.at(c, s, f) + (1 - alpha) * hm.at(c, f, s);
    Array want = add(conv2d(from_tokens(mixed, W, H), P("proj_out.weight"), P("proj_out.bias"), 1, 1, 0, 0), x);
    expect_close(got, want, 3e-2f, 1e-2f, "spatial video transformer");
}
