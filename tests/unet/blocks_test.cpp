// Residual, resampling and transformer blocks at small widths against naive references.
#include "graph/build_target.h"
#include "unet/common_blocks.h"
#include "unet_reference.h"

using namespace unet_test;

// Input and output widths differ (32 to 64), so the skip path cannot pass the input through and
// must project it; the 16-wide embedding is projected and added in the same run. The map is 5 wide
// and 4 high so that swapped axes would show.
TEST(ResBlock, MatchesReferenceWithSkipConnectionAndEmbedding) {
    auto block = std::make_shared<ResBlock>(32, 16, 64, std::make_pair(3, 3), 2, false, false);
    // The pattern of the tests below: the runner fills the block's weights from a fixed seed, runs
    // the block's own graph, and params_of hands the same weights to the plain reference. Weights
    // must therefore be set before either side is computed.
    BlockRunner r(block);
    r.randomize(1);
    std::mt19937 gen(2);
    Array x   = random_array(gen, 1.0f, 5, 4, 32, 2);
    Array emb = random_array(gen, 1.0f, 16, 2);
    Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x), r.input(emb)); });
    expect_close(got, resblock_ref(params_of(r), x, &emb, 64, 2, false), 2e-2f, 1e-2f, "resblock");
}

TEST(ResBlock, TemporalBlockConvolvesAlongFramesWithSwappedEmbedding) {
    // [S, T, C, B] = [3, 5, 32, 2]; the embedding [E, T, B, 1] is projected per frame.
    auto block = std::make_shared<ResBlock>(32, 8, 32, std::make_pair(3, 3), 3, true, false);
    BlockRunner r(block);
    r.randomize(3);
    std::mt19937 gen(4);
    Array x   = random_array(gen, 1.0f, 3, 5, 32, 2);
    // The frame axis sits second in both x and the embedding, but channels come third in x and
    // first in the embedding. After projection to 32 channels the embedding has to be permuted
    // before it can be added per frame; the sixth constructor argument turns this on.
    Array emb = random_array(gen, 1.0f, 8, 5, 2);
    Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x), r.input(emb)); });
    expect_close(got, resblock_ref(params_of(r), x, &emb, 32, 3, true), 2e-2f, 1e-2f, "temporal resblock");
    // The kernel is 1 along S and 3 along T although the pair passed in is (3, 3): a position only
    // mixes with its neighbours in time, never with other spatial positions.
    EXPECT_EQ(r.params.at("in_layers.2.weight")->ne[0], 1);
    EXPECT_EQ(r.params.at("in_layers.2.weight")->ne[1], 3);
}

// Two norms and two convolutions with weight and bias give 8 tensors in every case. The embedding
// projection adds 2 and the skip projection 2, so 32 to 64 with an embedding has 8 + 2 + 2 = 12,
// and equal widths without one have 8. Names matter because weights are looked up by them.
TEST(ResBlock, TensorNamesFollowTheConfiguration) {
    struct Case {
        int64_t ch, out;
        int dims;
        bool skip_t_emb;
        size_t count;
        bool has_skip, has_emb;
    } cases[] = {
        {32, 64, 2, false, 12, true, true},
        {32, 32, 2, false, 10, false, true},
        {32, 32, 2, true, 8, false, false},
        {32, 64, 3, true, 10, true, false},
    };
    for (const Case& c : cases) {
        auto names = names_of(std::make_shared<ResBlock>(c.ch, 16, c.out, std::make_pair(3, 3), c.dims, false, c.skip_t_emb));
        EXPECT_EQ(names.size(), c.count) << c.ch << "->" << c.out << " dims " << c.dims;
        EXPECT_EQ(names.count("skip_connection.weight"), c.has_skip ? 1u : 0u);
        EXPECT_EQ(names.count("emb_layers.1.weight"), c.has_emb ? 1u : 0u);
        // These four stand for the parts that must be present whatever the configuration, one
        // tensor from each norm and convolution.
        for (const char* n : {"in_layers.0.weight", "in_layers.2.bias", "out_layers.0.bias", "out_layers.3.weight"}) {
            EXPECT_EQ(names.count(n), 1u) << n;
        }
    }
}

TEST(ResBlock, EqualChannelsAddTheInputUnchangedAndNullEmbeddingWorksWithoutTimePath) {
    auto block = std::make_shared<ResBlock>(32, 0, 32, std::make_pair(3, 3), 2, false, true);
    BlockRunner r(block);
    r.randomize(5);
    // With the last convolution's weight and bias at zero the residual branch yields exactly zero,
    // so the output is 0 + x. This only holds since equal widths (32 and 32) leave the skip path
    // without a projection, and it permits a tolerance of zero below.
    r.set_param("out_layers.3.weight", std::vector<float>(3 * 3 * 32 * 32, 0.0f));
    r.set_param("out_layers.3.bias", std::vector<float>(32, 0.0f));
    std::mt19937 gen(6);
    Array x   = random_array(gen, 1.0f, 4, 4, 32, 1);
    // The block was built with the embedding path off and embedding width 0, so a null embedding
    // must never be touched.
    Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x), nullptr); });
    expect_close(got, x, 0.0f, 0.0f, "identity residual");
}

// Both variants use stride 2 and differ in padding: one on every side, or for the VAE one at the
// right and bottom only. With a kernel of 3, width 65 gives (65 + 2 - 3) / 2 + 1 = 33 against (65
// + 1 - 3) / 2 + 1 = 32. Even sizes agree, as 64 gives 32 both ways, so the odd cases tell them
// apart.
TEST(Resampling, OutputSizes) {
    struct Case {
        int64_t w, h;
        bool down, vae;
        int64_t ow, oh;
    } cases[] = {
        {65, 65, true, false, 33, 33}, {65, 65, true, true, 32, 32}, {64, 48, true, false, 32, 24},
        {64, 48, true, true, 32, 24},  {33, 33, false, false, 66, 66}, {7, 5, false, false, 14, 10},
    };
    // The last member is no_alloc: tensors get shapes but no data, so forward only builds the
    // graph and nothing is computed. The pool holds just headers, and each case opens a fresh one.
    ggml_init_params p = {64 * ggml_tensor_overhead(), nullptr, true};
    for (const Case& c : cases) {
        ggml_context* ctx = ggml_init(p);
        ggml_tensor* x    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.w, c.h, 4, 2);
        ggml_tensor* y;
        if (c.down) {
            DownSampleBlock b(4, 6, c.vae);
            b.init(ctx, GGML_TYPE_F32);
            y = b.forward(ctx, x);
        } else {
            UpSampleBlock b(4, 6);
            b.init(ctx, GGML_TYPE_F32);
            y = b.forward(ctx, x);
        }
        EXPECT_EQ(y->ne[0], c.ow) << c.w << "x" << c.h << (c.down ? (c.vae ? " vae" : " op") : " up");
        EXPECT_EQ(y->ne[1], c.oh);
        EXPECT_EQ(y->ne[2], 6);
        EXPECT_EQ(y->ne[3], 2);
        ggml_free(ctx);
    }
}

TEST(Resampling, MatchReferenceInBothLayouts) {
    std::mt19937 gen(7);
    // Width 7 is odd and height 6 even, so the two padding schemes give different widths (4 and 3)
    // but the same height of 3.
    Array x = random_array(gen, 1.0f, 7, 6, 3, 2);
    for (bool vae : {false, true}) {
        auto block = std::make_shared<DownSampleBlock>(3, 5, vae);
        BlockRunner r(block);
        r.randomize(8);
        // The convolution's name prefix depends on the layout, and a checkpoint tensor is found
        // only under the matching one.
        const std::string n = vae ? "conv." : "op.";
        EXPECT_EQ(r.params.count(n + "weight"), 1u);
        EXPECT_EQ(r.params.size(), 2u);
        Array want;
        if (vae) {
            Array padded(8, 7, 3, 2);  // one zero column right, one zero row at the bottom
            for (int64_t i3 = 0; i3 < 2; i3++)
                for (int64_t c = 0; c < 3; c++)
                    for (int64_t y = 0; y < 6; y++)
                        for (int64_t xx = 0; xx < 7; xx++) padded.at(xx, y, c, i3) = x.at(xx, y, c, i3);
            // The padding is already in the array, so the convolution itself must add none;
            // padding here again would shift the sampling grid.
            want = conv2d(padded, r.get_param("conv.weight"), r.get_param("conv.bias"), 2, 2, 0, 0);
        } else {
            want = conv2d(x, r.get_param("op.weight"), r.get_param("op.bias"), 2, 2, 1, 1);
        }
        Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x)); });
        expect_close(got, want, 1e-2f, 1e-2f, vae ? "down vae" : "down op");
    }

    auto up = std::make_shared<UpSampleBlock>(3, 5);
    BlockRunner r(up);
    r.randomize(9);
    // Nearest-neighbour doubling: integer division sends output columns 0 and 1 to input column 0,
    // and 12 and 13 to column 6. The convolution that follows has stride 1 and padding 1, so it
    // keeps the 14 x 12 size.
    Array doubled(14, 12, 3, 2);
    for (int64_t i3 = 0; i3 < 2; i3++)
        for (int64_t c = 0; c < 3; c++)
            for (int64_t y = 0; y < 12; y++)
                for (int64_t xx = 0; xx < 14; xx++) doubled.at(xx, y, c, i3) = x.at(xx / 2, y / 2, c, i3);
    Array want = conv2d(doubled, r.get_param("conv.weight"), r.get_param("conv.bias"), 1, 1, 1, 1);
    Array got  = r.run([&](ggml_context* ctx) { return up->forward(ctx, r.input(x)); });
    expect_close(got, want, 1e-2f, 1e-2f, "up");
}

TEST(GEGLU, ValueTimesGeluOfGate) {
    auto block = std::make_shared<GEGLU>(8, 6);
    BlockRunner r(block);
    r.randomize(10, 1.0f);
    EXPECT_EQ(r.params.at("proj.weight")->ne[0], 8);
    // The projection is twice the output width, 2 * 6 = 12: one half carries the values, the other
    // the gate.
    EXPECT_EQ(r.params.at("proj.weight")->ne[1], 12);
    EXPECT_EQ(r.params.at("proj.bias")->type, GGML_TYPE_F32);
    std::mt19937 gen(11);
    Array x   = random_array(gen, 1.0f, 8, 5, 2);
    Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x)); });
    expect_close(got, geglu_ref(params_of(r), x), 2e-3f, 2e-3f, "geglu");
}

// A quantized row must be a whole number of blocks, and the row length here is the input width.
// 320 is 10 blocks of 32 for Q8_0, but leaves 64 over with blocks of 256, so the weight becomes
// F32; 1280 is exactly 5 such blocks. The bias stays F32 throughout.
TEST(GEGLU, WeightTypeFallsBackToF32ForPartialBlocks) {
    const struct {
        int64_t in_width;
        ggml_type wtype, want;
    } cases[] = {
        {320, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0},
        {320, GGML_TYPE_Q4_K, GGML_TYPE_F32},  // 256-wide blocks
        {1280, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K},
        {320, GGML_TYPE_F16, GGML_TYPE_F16},
    };
    for (const auto& c : cases) {
        ggml_init_params p = {8 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx  = ggml_init(p);
        GEGLU g(c.in_width, 8);
        g.init(ctx, c.wtype);
        EXPECT_EQ(g.param("proj.weight")->type, c.want) << c.in_width << " " << ggml_type_name(c.wtype);
        EXPECT_EQ(g.param("proj.bias")->type, GGML_TYPE_F32);
        ggml_free(ctx);
    }
}

TEST(GEGLU, FeedForwardShapesAtWidth320) {
    auto names = std::make_shared<FeedForward>(320, 320, 4);
    ggml_init_params p = {64 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    names->init(ctx, GGML_TYPE_F16);
    std::map<std::string, ggml_tensor*> m;
    names->get_param_tensors(m, "ff");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m.at("ff.net.0.proj.weight")->ne[0], 320);
    // The inner width is 320 * 4 = 1280, doubled to 2560 because the first layer is a GEGLU. The
    // last layer therefore takes 1280 and returns to 320.
    EXPECT_EQ(m.at("ff.net.0.proj.weight")->ne[1], 2560);
    EXPECT_EQ(m.at("ff.net.0.proj.weight")->type, GGML_TYPE_F16);
    EXPECT_EQ(m.at("ff.net.2.weight")->ne[0], 1280);
    EXPECT_EQ(m.at("ff.net.2.weight")->ne[1], 320);
    ggml_free(ctx);
}

TEST(CrossAttention, MatchesReferenceWithSeparateContext) {
    // Query width 16, context width 12, 2 heads of 4. The inner width of 8 matches neither input,
    // so a mix-up of widths shows in the shapes; 5 query and 3 context tokens do the same for the
    // token axes.
    auto block = std::make_shared<CrossAttention>(16, 12, 2, 4);
    BlockRunner r(block);
    r.randomize(12, 0.5f);
    EXPECT_EQ(r.params.size(), 5u);
    EXPECT_EQ(r.params.at("to_k.weight")->ne[0], 12);
    EXPECT_EQ(r.params.at("to_k.weight")->ne[1], 8);
    std::mt19937 gen(13);
    Array x   = random_array(gen, 1.0f, 16, 5, 2);
    Array c   = random_array(gen, 1.0f, 12, 3, 2);
    Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x), r.input(c)); });
    expect_close(got, cross_attention_ref(params_of(r), "", x, c, 2), 1e-3f, 1e-3f, "cross attention");
}

TEST(CrossAttention, HeadWidthsAndTokenCountsOfTheTiledKernels) {
    // Both attention kernels (the project's CPU one and ggml's) work in tiles of 64 queries and
    // 64 keys with SIMD rows of 16: head widths that are not a multiple of 16 (40 in SD 1.x),
    // partial tiles and key counts that are not a multiple of the tile, against plain loops.
    struct Case {
        int64_t heads, head_width, tokens, context_tokens;
    };
    // Each case runs through both kernels. 80 tokens make one full tile and one of 16, 130 context
    // tokens two full tiles and one of 2, and a head width of 40 leaves 8 after two SIMD rows. The
    // case with 3 tokens and a single key never fills a tile.
    for (bool fused : {true, false})
    for (const Case& c : {Case{2, 40, 80, 77}, Case{3, 40, 64, 130}, Case{2, 64, 70, 5}, Case{1, 24, 65, 65},
                          Case{2, 40, 7, 9}, Case{1, 80, 129, 64}, Case{2, 8, 3, 1}}) {
        // Declared before the block and the run so that the setting holds while the graph is built
        // and computed, and ends with the iteration.
        FusedCpuOpsScope scope(fused);
        const int64_t width = c.heads * c.head_width;
        auto block          = std::make_shared<CrossAttention>(width, 24, c.heads, c.head_width);
        BlockRunner r(block);
        r.randomize(21, 0.2f);
        std::mt19937 gen(22);
        Array x   = random_array(gen, 1.0f, width, c.tokens, 2);
        Array ctx = random_array(gen, 1.0f, 24, c.context_tokens, 2);
        Array got = r.run([&](ggml_context* g) { return block->forward(g, r.input(x), r.input(ctx)); });
        expect_close(got, cross_attention_ref(params_of(r), "", x, ctx, c.heads), 1e-4f, 1e-4f,
                     std::string(fused ? "fused" : "ggml") + ", heads " + std::to_string(c.heads) + " x " + std::to_string(c.head_width) + ", " +
                         std::to_string(c.tokens) + " tokens, context " + std::to_string(c.context_tokens));
    }
}

TEST(BasicTransformerBlock, FeedForwardInputStageRunsFirst) {
    for (bool ff_in : {false, true}) {
        auto block = std::make_shared<BasicTransformerBlock>(16, 2, 8, 12, ff_in);
        BlockRunner r(block);
        r.randomize(14, 0.3f);
        // Two attentions of 5 tensors, a feed-forward of 4 and three norms of 2 make 20. The input
        // stage adds another feed-forward and its norm, 4 + 2 = 6, for 26.
        EXPECT_EQ(r.params.size(), ff_in ? 26u : 20u);
        EXPECT_EQ(r.params.count("ff_in.net.0.proj.weight"), ff_in ? 1u : 0u);
        EXPECT_EQ(r.params.count("norm_in.bias"), ff_in ? 1u : 0u);
        std::mt19937 gen(15);
        Array x   = random_array(gen, 1.0f, 16, 6, 2);
        Array c   = random_array(gen, 1.0f, 12, 4, 2);
        Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x), r.input(c)); });
        expect_close(got, transformer_block_ref(params_of(r), "", x, c, 2, ff_in), 2e-3f, 2e-3f,
                     ff_in ? "block with ff_in" : "block");
    }
}

TEST(SpatialTransformer, MatchesReferenceOnNonSquareMap) {
    // 3 x 2 map so that a wrong token order shows; two blocks applied in order.
    auto block = std::make_shared<SpatialTransformer>(32, 2, 8, 2, 12);
    BlockRunner r(block);
    r.randomize(16, 0.3f);
    std::mt19937 gen(17);
    Array x   = random_array(gen, 1.0f, 3, 2, 32, 2);
    Array c   = random_array(gen, 1.0f, 12, 4, 2);
    Array got = r.run([&](ggml_context* ctx) { return block->forward(ctx, r.input(x), r.input(c)); });
    expect_close(got, spatial_transformer_ref(params_of(r), x, c, 2, 2), 2e-2f, 1e-2f, "spatial transformer");

    auto names = names_of(block);
    // Six tensors belong to the transformer itself and 20 to each of its two blocks, the same
    // count as a block without the input stage, 46 in all.
    EXPECT_EQ(names.size(), 6u + 2 * 20u);
    EXPECT_EQ(names.count("transformer_blocks.1.attn2.to_k.weight"), 1u);
    // Blocks are numbered from 0, so a depth of 2 ends at index 1.
    EXPECT_EQ(names.count("transformer_blocks.2.attn2.to_k.weight"), 0u);
}
