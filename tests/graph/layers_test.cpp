// The basic layers: parameter names, types and shapes, and each forward
// against a naive loop.
#include "graph/build_target.h"
#include "graph/row_norms.h"
#include "graph_test_util.h"

using namespace graph_test;

namespace {

// The shape is stored without trailing ones, but leading ones stay, as in a {1, 3, 4, 8} kernel.
struct ParamInfo {
    ggml_type type;
    std::vector<int64_t> ne;
};

// Creates the parameters as headers only, so even a 768 x 49408 embedding costs no data memory.
// The context has room for 64 tensors. Types and shapes are copied out because ggml_free ends the
// tensors.
std::map<std::string, ParamInfo> params_of(GGMLBlock& block, ggml_type wtype) {
    ggml_init_params p = {64 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    block.init(ctx, wtype);
    std::map<std::string, ggml_tensor*> tensors;
    block.get_param_tensors(tensors, "");
    std::map<std::string, ParamInfo> out;
    for (auto& kv : tensors) {
        std::vector<int64_t> ne;
        for (int i = 0; i < ggml_n_dims(kv.second); i++) ne.push_back(kv.second->ne[i]);
        out[kv.first] = {kv.second->type, ne};
    }
    ggml_free(ctx);
    return out;
}

// Holds a factory instead of a block, so each case initialises a fresh one; want lists the
// complete parameter set, not a selection.
struct TypeCase {
    const char* name;
    std::function<std::shared_ptr<GGMLBlock>()> make;
    ggml_type wtype;
    std::map<std::string, ParamInfo> want;
};

TEST(Layers, ParameterNamesTypesAndShapes) {
    const ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16, Q4_0 = GGML_TYPE_Q4_0;
    // A quantized type needs rows of whole blocks. Q4_0 blocks hold 32 values: 768 is 24 blocks
    // and stays Q4_0, while 1000 is 31.25 blocks and falls back to F32. Q4_K blocks hold 256, so
    // rows of 64 fall back too. Biases and norm parameters are F32 in each case, and convolution
    // kernels are F16 whatever type is asked for.
    std::vector<TypeCase> cases = {
        {"linear_q4_0_whole_blocks", [] { return std::make_shared<Linear>(768, 3072, true, false); }, Q4_0,
         {{"weight", {Q4_0, {768, 3072}}}, {"bias", {F32, {3072}}}}},
        {"linear_q4_0_partial_block", [] { return std::make_shared<Linear>(1000, 64, true, false); }, Q4_0,
         {{"weight", {F32, {1000, 64}}}, {"bias", {F32, {64}}}}},
        {"linear_f16_any_width", [] { return std::make_shared<Linear>(1000, 64, true, false); }, F16,
         {{"weight", {F16, {1000, 64}}}, {"bias", {F32, {64}}}}},
        {"linear_force_f32_no_bias", [] { return std::make_shared<Linear>(768, 64, false, true); }, Q4_0,
         {{"weight", {F32, {768, 64}}}}},
        {"embedding", [] { return std::make_shared<Embedding>(768, 49408); }, F16,
         {{"weight", {F16, {768, 49408}}}}},
        {"embedding_q4_k_narrow_rows", [] { return std::make_shared<Embedding>(64, 32); }, GGML_TYPE_Q4_K,
         {{"weight", {F32, {64, 32}}}}},
        {"conv2d_f16_whatever_wtype",
         [] { return std::make_shared<Conv2d>(4, 8, dn_pair{3, 1}, dn_pair{1, 1}, dn_pair{1, 0}); }, Q4_0,
         {{"weight", {F16, {1, 3, 4, 8}}}, {"bias", {F32, {8}}}}},
        {"conv2d_no_bias",
         [] { return std::make_shared<Conv2d>(4, 8, dn_pair{1, 2}, dn_pair{1, 1}, dn_pair{0, 0}, dn_pair{1, 1}, false); },
         F32, {{"weight", {F16, {2, 1, 4, 8}}}}},
        {"conv3dnx1x1", [] { return std::make_shared<Conv3dnx1x1>(4, 6, 3, 1, 1); }, F32,
         {{"weight", {F16, {1, 3, 4, 6}}}, {"bias", {F32, {6}}}}},
        {"layernorm_affine", [] { return std::make_shared<LayerNorm>(16, 1e-5f, true, true); }, F16,
         {{"weight", {F32, {16}}}, {"bias", {F32, {16}}}}},
        {"layernorm_scale_only", [] { return std::make_shared<LayerNorm>(16, 1e-5f, true, false); }, F16,
         {{"weight", {F32, {16}}}}},
        {"layernorm_plain", [] { return std::make_shared<LayerNorm>(16, 1e-6f, false, false); }, F16, {}},
        {"groupnorm32", [] { return std::make_shared<GroupNorm32>(512); }, F16,
         {{"weight", {F32, {512}}}, {"bias", {F32, {512}}}}},
        {"groupnorm_no_affine", [] { return std::make_shared<GroupNorm>(4, 8, 1e-6f, false); }, F16, {}},
        {"mha", [] { return std::make_shared<MultiheadAttention>(64, 4, true, true); }, F16,
         {{"q_proj.weight", {F16, {64, 64}}}, {"q_proj.bias", {F32, {64}}},
          {"k_proj.weight", {F16, {64, 64}}}, {"k_proj.bias", {F32, {64}}},
          {"v_proj.weight", {F16, {64, 64}}}, {"v_proj.bias", {F32, {64}}},
          {"out_proj.weight", {F16, {64, 64}}}, {"out_proj.bias", {F32, {64}}}}},
    };
    for (const TypeCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto block = tc.make();
        auto got = params_of(*block, tc.wtype);
        // Comparing the counts first catches an extra parameter, which the loop over the wanted
        // names would miss.
        ASSERT_EQ(got.size(), tc.want.size());
        for (auto& kv : tc.want) {
            // Has to come before got[kv.first], which would insert an empty entry for a missing
            // name.
            ASSERT_EQ(got.count(kv.first), 1u) << kv.first;
            EXPECT_EQ(got[kv.first].type, kv.second.type) << kv.first;
            EXPECT_EQ(got[kv.first].ne, kv.second.ne) << kv.first;
        }
    }
}

TEST(Layers, LinearMatchesNaive) {
    // F32 and F16 weights and a bias broadcast over two outer dimensions.
    for (ggml_type wtype : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(wtype));
        // A width of 32 is one whole Q8_0 block, so the weight really is stored quantized in the
        // third pass instead of falling back to F32.
        const int64_t I = 32, O = 5, T = 3, B = 2;
        Linear lin(I, O, true, false);
        HostCtx host;
        std::vector<float> x = random_values(I * T * B, 3);
        BlockRun run = run_block(lin, wtype, {host_tensor(host.ctx, {I, T, B}, x)},
                                 [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
                                     return lin.forward(ctx, in[0]);
                                 });
        EXPECT_EQ(run.out_ne, (std::vector<int64_t>{O, T, B, 1}));
        // These are the weights after rounding to their stored type, so the loop below need not
        // imitate the weight's own storage error.
        const auto& w = run.params.at("weight");
        const auto& b = run.params.at("bias");
        std::vector<float> want(O * T * B);
        // The two outer dimensions are walked as one run of T * B rows; the same weight and bias
        // apply to each.
        for (int64_t t = 0; t < T * B; t++)
            for (int64_t o = 0; o < O; o++) {
                double acc = b[o];
                for (int64_t i = 0; i < I; i++) acc += (double)w[o * I + i] * x[t * I + i];
                want[t * O + o] = (float)acc;
            }
        // the F16 and Q8_0 products round the activations as well
        expect_near_all(run.out, want, wtype == GGML_TYPE_F32 ? 1e-5f : 2e-2f);
    }
}

TEST(Layers, EmbeddingGathersRows) {
    const int64_t W = 6, V = 10, T = 4, B = 2;
    Embedding emb(W, V);
    HostCtx host;
    // Covers the first row, the last row (9 of 10) and repeated ids, both apart and next to each
    // other.
    std::vector<int32_t> ids = {3, 0, 9, 3, 1, 1, 8, 2};
    // Built by hand because host_tensor makes F32 tensors only, and row ids have to be integers.
    ggml_tensor* t = ggml_new_tensor_2d(host.ctx, GGML_TYPE_I32, T, B);
    memcpy(t->data, ids.data(), ids.size() * sizeof(int32_t));
    BlockRun run = run_block(emb, GGML_TYPE_F32, {t}, [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
        return emb.forward(ctx, in[0]);
    });
    EXPECT_EQ(run.out_ne, (std::vector<int64_t>{W, T, B, 1}));
    const auto& w = run.params.at("weight");
    std::vector<float> want;
    // Row id spans the values from id * W up to (id + 1) * W: id 9 with W = 6 takes 54 to 59.
    for (int32_t id : ids) want.insert(want.end(), w.begin() + id * W, w.begin() + (id + 1) * W);
    // Rows are copied, not computed, so the tolerance is zero.
    expect_near_all(run.out, want, 0.0f);
}

// Naive 2-D convolution of x [W, H, C, N] with w [KW, KH, C, O]; the
// activations go through F16 as in the im2col product.
std::vector<float> naive_conv(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>* bias,
                              int64_t W, int64_t H, int64_t C, int64_t N, int64_t KW, int64_t KH, int64_t O,
                              int sw, int sh, int pw, int ph, int dw, int dh, int64_t& OW, int64_t& OH) {
    // A dilated kernel spans dw * (KW - 1) + 1 inputs, and the integer division drops a last step
    // that does not fit. In the Conv2d test, W = 9, KW = 2, dw = 2, sw = 1 and no padding give (9
    // - 2 - 1) / 1 + 1 = 7; H = 7, KH = 3, sh = 2 and ph = 1 give (7 + 2 - 2 - 1) / 2 + 1 = 4.
    OW = (W + 2 * pw - dw * (KW - 1) - 1) / sw + 1;
    OH = (H + 2 * ph - dh * (KH - 1) - 1) / sh + 1;
    std::vector<float> out(OW * OH * O * N);
    for (int64_t n = 0; n < N; n++)
        for (int64_t o = 0; o < O; o++)
            for (int64_t oy = 0; oy < OH; oy++)
                for (int64_t ox = 0; ox < OW; ox++) {
                    double acc = bias ? (*bias)[o] : 0.0;
                    for (int64_t c = 0; c < C; c++)
                        for (int64_t ky = 0; ky < KH; ky++)
                            for (int64_t kx = 0; kx < KW; kx++) {
                                int64_t ix = ox * sw - pw + kx * dw, iy = oy * sh - ph + ky * dh;
                                // Padding counts as zeros, so a position outside the input adds
                                // nothing: with ph = 1, the kernel's top row at oy = 0 reads iy =
                                // -1 and is skipped.
                                if (ix < 0 || iy < 0 || ix >= W || iy >= H) continue;
                                // The kernel is not flipped. Only the activation is rounded here,
                                // since the weights passed in are already the stored values.
                                acc += (double)w[((o * C + c) * KH + ky) * KW + kx] *
                                       round_f16(x[((n * C + c) * H + iy) * W + ix]);
                            }
                    out[((n * O + o) * OH + oy) * OW + ox] = (float)acc;
                }
    return out;
}

TEST(Layers, Conv2dMatchesNaiveWithDistinctVerticalAndHorizontalSettings) {
    // Every pair differs between its two values, so a swapped order shows.
    const int64_t W = 9, H = 7, C = 3, N = 2, O = 4;
    // The pairs are {vertical, horizontal}, while ggml shapes put the width first: the kernel {3,
    // 2} becomes KW = 2 and KH = 3 in the call to naive_conv below, and stride, padding and
    // dilation swap in the same way.
    Conv2d conv(C, O, dn_pair{3, 2}, dn_pair{2, 1}, dn_pair{1, 0}, dn_pair{1, 2}, true);
    HostCtx host;
    std::vector<float> x = random_values(W * H * C * N, 5);
    BlockRun run = run_block(conv, GGML_TYPE_F32, {host_tensor(host.ctx, {W, H, C, N}, x)},
                             [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
                                 return conv.forward(ctx, in[0]);
                             });
    // Filled in by naive_conv, so the expected shape comes from the reference formula and not from
    // the layer.
    int64_t OW, OH;
    std::vector<float> want = naive_conv(x, run.params.at("weight"), &run.params.at("bias"), W, H, C, N, 2, 3, O,
                                         /*sw*/ 1, /*sh*/ 2, /*pw*/ 0, /*ph*/ 1, /*dw*/ 2, /*dh*/ 1, OW, OH);
    EXPECT_EQ(run.out_ne, (std::vector<int64_t>{OW, OH, O, N}));
    expect_near_all(run.out, want, 2e-3f);
}

TEST(Layers, Conv3dnx1x1ConvolvesAlongTheSecondDimensionOnly) {
    const int64_t WH = 5, T = 6, C = 3, O = 2;
    for (int64_t stride : {1, 2}) {
        SCOPED_TRACE(stride);
        // Kernel 3, padding 1 and dilation 1 act on the second dimension alone. T = 6 gives 6
        // outputs at stride 1 and (6 + 2 - 2 - 1) / 2 + 1 = 3 at stride 2.
        Conv3dnx1x1 conv(C, O, 3, stride, 1, 1, true);
        HostCtx host;
        std::vector<float> x = random_values(WH * T * C, 6);
        BlockRun run = run_block(conv, GGML_TYPE_F32, {host_tensor(host.ctx, {WH, T, C, 1}, x)},
                                 [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
                                     return conv.forward(ctx, in[0]);
                                 });
        int64_t OW, OH;
        std::vector<float> want = naive_conv(x, run.params.at("weight"), &run.params.at("bias"), WH, T, C, 1, 1, 3, O,
                                             1, (int)stride, 0, 1, 1, 1, OW, OH);
        // A kernel one wide, with stride 1 and no padding across the first dimension, has to leave
        // its size unchanged.
        EXPECT_EQ(OW, WH);
        EXPECT_EQ(run.out_ne, (std::vector<int64_t>{OW, OH, O, 1}));
        expect_near_all(run.out, want, 2e-3f);
    }
}

TEST(Layers, LayerNormMatchesNaive) {
    // The fused CPU operation (weight and bias together) and ggml's chain of three, on a short
    // row and on the width of the UNet's first transformer blocks; both agree with plain loops
    // and with each other to float rounding.
    struct Case {
        bool affine, bias;
        int64_t D, T;
    };
    for (Case c : {Case{true, true, 10, 3}, Case{true, false, 10, 3}, Case{false, false, 10, 3},
                   Case{true, true, 320, 37}}) {
        const int64_t D = c.D, T = c.T, B = 2;
        LayerNorm ln(D, 1e-5f, c.affine, c.bias);
        HostCtx host;
        std::vector<float> x = random_values(D * T * B, 8, -3, 5);
        // Indexed by the fused flag: out[0] comes from ggml's chain and out[1] from the fused
        // operation. Both passes use the same input and run_block's default seed, hence the same
        // weights, so the two can be compared directly.
        std::vector<float> out[2];
        for (bool fused : {false, true}) {
            SCOPED_TRACE(std::to_string(c.affine) + std::to_string(c.bias) + " width " + std::to_string(D) +
                         (fused ? " fused" : " ggml"));
            // Has to stay alive across run_block, because the layer chooses its operations while
            // the graph is built in there.
            FusedCpuOpsScope scope(fused);
            BlockRun run = run_block(ln, GGML_TYPE_F16, {host_tensor(host.ctx, {D, T, B}, x)},
                                     [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
                                         return ln.forward(ctx, in[0]);
                                     });
            std::vector<float> want(x.size());
            for (int64_t r = 0; r < T * B; r++) {
                double mean = 0, var = 0;
                for (int64_t i = 0; i < D; i++) mean += x[r * D + i];
                mean /= D;
                for (int64_t i = 0; i < D; i++) var += (x[r * D + i] - mean) * (x[r * D + i] - mean);
                // The variance divides by D, not D - 1, and epsilon is added under the square
                // root; the reference has to do both as the layer does.
                var /= D;
                for (int64_t i = 0; i < D; i++) {
                    double y = (x[r * D + i] - mean) / std::sqrt(var + 1e-5);
                    // Guarded because a layer without this parameter has no such entry in
                    // run.params, and at would throw.
                    if (c.affine) y *= run.params.at("weight")[i];
                    if (c.bias) y += run.params.at("bias")[i];
                    want[r * D + i] = (float)y;
                }
            }
            expect_near_all(run.out, want, 1e-4f);
            out[fused] = run.out;
        }
        // Much tighter than the check against the loops: switching the fused path on or off may
        // change a result only by float rounding.
        expect_near_all(out[1], out[0], 2e-6f);
    }
}

// Only graph nodes are built here and nothing is computed, so the tensors need no values. A null
// result tells the caller to use other operations.
TEST(Layers, FusedLayerNormRefusesWhatItCannotTake) {
    HostCtx host;
    ggml_context* ctx = host.ctx;
    const float eps = 1e-5f, bad_eps = -1.0f;
    ggml_tensor* x  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
    ggml_tensor* w  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* b  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    // The accepted call comes first; each call after it changes one thing, so a refusal can be
    // traced to that change.
    EXPECT_NE(dn_layer_norm_affine(ctx, x, w, b, &eps), nullptr);
    EXPECT_EQ(dn_layer_norm_affine(ctx, x, w, b, &bad_eps), nullptr);
    // Epsilon is passed by address, so a missing one has to be refused as well as a negative one.
    EXPECT_EQ(dn_layer_norm_affine(ctx, x, w, b, nullptr), nullptr);
    EXPECT_EQ(dn_layer_norm_affine(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 3), w, b, &eps), nullptr);
    // Nine weights for rows of eight: the lengths have to agree.
    EXPECT_EQ(dn_layer_norm_affine(ctx, x, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 9), b, &eps), nullptr);
    EXPECT_EQ(dn_layer_norm_affine(ctx, x, w, ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8), &eps), nullptr);
    // A weight without a bias is refused here, although LayerNorm supports that combination.
    EXPECT_EQ(dn_layer_norm_affine(ctx, x, w, nullptr, &eps), nullptr);
    // Transposing [3, 8] gives the accepted shape [8, 3], but neighbouring elements of a row are
    // no longer adjacent in memory, so it is the layout that is refused.
    EXPECT_EQ(dn_layer_norm_affine(ctx, ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 8)), w, b, &eps),
              nullptr);
}

TEST(Layers, GroupNormOverChannelGroupsAndOnTwoDimensionalInput) {
    // 4-D: 8 channels in 4 groups of 2, weight and bias per channel.
    {
        const int64_t W = 3, H = 2, C = 8, N = 2, G = 4;
        // The group count comes first and the channel count second; swapped, this would ask for 8
        // groups of 4 channels.
        GroupNorm gn(G, C);
        HostCtx host;
        std::vector<float> x = random_values(W * H * C * N, 9, -2, 3);
        BlockRun run = run_block(gn, GGML_TYPE_F32, {host_tensor(host.ctx, {W, H, C, N}, x)},
                                 [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
                                     return gn.forward(ctx, in[0]);
                                 });
        const auto& w = run.params.at("weight");
        const auto& b = run.params.at("bias");
        std::vector<float> want(x.size());
        // Mean and variance run over all pixels of a group's channels together: 3 * 2 * 2 = 12
        // values.
        const int64_t per = W * H * (C / G);
        for (int64_t n = 0; n < N; n++)
            for (int64_t g = 0; g < G; g++) {
                // Groups are counted inside each image: n = 1, g = 2 starts at channel 12 of the
                // whole batch, value 12 * 6 = 72.
                const float* px = &x[(n * C + g * (C / G)) * W * H];
                double mean = 0, var = 0;
                for (int64_t i = 0; i < per; i++) mean += px[i];
                mean /= per;
                for (int64_t i = 0; i < per; i++) var += (px[i] - mean) * (px[i] - mean);
                var /= per;
                for (int64_t i = 0; i < per; i++) {
                    // Statistics are shared by the group, but weight and bias belong to single
                    // channels: in group 2, i = 7 lies in the second plane (7 / 6 = 1), so c = 5.
                    int64_t c = g * (C / G) + i / (W * H);
                    want[(n * C + g * (C / G)) * W * H + i] =
                        (float)((px[i] - mean) / std::sqrt(var + 1e-6) * w[c] + b[c]);
                }
            }
        expect_near_all(run.out, want, 1e-4f);
    }
    // 2-D [C, N]: one channel plane for the library, weight and bias along the
    // first dimension without reshaping.
    {
        const int64_t C = 6, N = 3;
        GroupNorm32 gn(C);
        HostCtx host;
        std::vector<float> x = random_values(C * N, 10, -2, 3);
        BlockRun run = run_block(gn, GGML_TYPE_F32, {host_tensor(host.ctx, {C, N}, x)},
                                 [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
                                     return gn.forward(ctx, in[0]);
                                 });
        // One mean and one variance cover all 18 values, because the two dimensions are taken as
        // the width and height of a single channel.
        double mean = 0, var = 0;
        for (float v : x) mean += v;
        mean /= x.size();
        for (float v : x) var += (v - mean) * (v - mean);
        var /= x.size();
        std::vector<float> want(x.size());
        // The remainder i % C picks the parameter by position in the first dimension, so each of
        // the three rows reuses the same six weights and biases.
        for (int64_t i = 0; i < C * N; i++)
            want[i] = (float)((x[i] - mean) / std::sqrt(var + 1e-6) * run.params.at("weight")[i % C] +
                              run.params.at("bias")[i % C]);
        // The result keeps the [C, N] layout of the input.
        EXPECT_EQ(run.out_ne, (std::vector<int64_t>{C, N, 1, 1}));
        expect_near_all(run.out, want, 1e-4f);
    }
}

}  // namespace
