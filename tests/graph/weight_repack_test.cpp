// Weights in the CPU's repacked layout: which matrices go there, reading them back in their plain
// layout, products that match the normal buffer, and graphs that would misread them refused.
#include "graph/q8_kernel_level.h"
#include "graph/weight_repack.h"
#include "graph_test_util.h"

using namespace graph_test;

namespace {

// Returns null when no repacked buffer type is available and does not skip by itself.
// SKIP_WITHOUT_REPACK makes the null check, so a test may use this result unchecked only after
// that macro.
ggml_backend_buffer_type_t repack_buft_or_skip() {
    return dn_repack_buffer_type(cpu_backend());
}

// Has to be a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave only the helper. The probe context has room for one tensor header and allocates no
// data, since only type and shape are asked about. It is freed before the skip so that the early
// return leaks nothing.
#define SKIP_WITHOUT_REPACK()                                                                 \
    do {                                                                                      \
        ggml_backend_buffer_type_t b_ = repack_buft_or_skip();                                \
        ggml_init_params p_           = {ggml_tensor_overhead(), nullptr, true};              \
        ggml_context* c_              = ggml_init(p_);                                        \
        const bool ok_ = b_ != nullptr && dn_repack_usable(b_, ggml_new_tensor_2d(c_, GGML_TYPE_Q4_0, 64, 16)); \
        ggml_free(c_);                                                                        \
        if (!ok_) GTEST_SKIP() << "this CPU keeps Q4_0 matrices in the plain layout";         \
    } while (0)

// ggml's repacked layout takes Q4_0 where the project's 8-row interleave does not: below the
// AVX-512 kernel, as this scope puts it while a test places its weights.
struct GgmlQ4Layout {
    int was = dn_q8_set_kernel_cap(std::min(dn_q8_kernel_level(), DN_Q8_LEVEL_AVX_VNNI));
    ~GgmlQ4Layout() { dn_q8_set_kernel_cap(was); }
};

std::vector<uint8_t> quantized(const std::vector<float>& v, ggml_type type, int64_t row) {
    // v.size() must be a multiple of row. Q4_0 stores 32 values in 18 bytes, so a row of 64 takes
    // 36 bytes and a 64 x 16 matrix 576.
    std::vector<uint8_t> out(ggml_row_size(type, row) * (v.size() / row));
    ggml_quantize_chunk(type, v.data(), out.data(), 0, (int64_t)v.size() / row, row, nullptr);
    return out;
}

// Two stacked dense layers (in -> mid -> out) whose matrices may be repacked.
class TwoLinearRunner : public TestRunner {
public:
    Linear a, b;
    // Only the first layer has a bias, which gives the tests a parameter that has to stay in the
    // normal buffer.
    TwoLinearRunner(int64_t in, int64_t mid, int64_t out, bool repack)
        : TestRunner(GGML_TYPE_Q4_0), a(in, mid, true, false), b(mid, out, false, false) {
        a.init(params_ctx, weight_type);
        b.init(params_ctx, weight_type);
        // The refusal test expects this name in the logged error.
        ggml_set_name(a.param("weight"), "a.weight");
        ggml_set_name(b.param("weight"), "b.weight");
        if (repack) {
            // Just the two matrices are offered. The list is filled in the constructor, so it is
            // in place before a test calls alloc_params_buffer.
            std::vector<ggml_tensor*> w = {a.param("weight"), b.param("weight")};
            repack_candidates          = w;
        }
    }
    // Needs allocated parameters. The seed goes up by one per tensor in a fixed order, so seed 11
    // gives 11, 12 and 13 to a.weight, b.weight and a.bias in either runner, and two runners can
    // be compared.
    void set_weights(uint32_t seed) {
        for (ggml_tensor* t : {a.param("weight"), b.param("weight"), a.param("bias")}) {
            std::vector<float> v = random_values((size_t)ggml_nelements(t), seed++, -0.5f, 0.5f);
            std::vector<uint8_t> raw =
                t->type == GGML_TYPE_F32 ? std::vector<uint8_t>((uint8_t*)v.data(), (uint8_t*)(v.data() + v.size()))
                                         : quantized(v, t->type, t->ne[0]);
            // Plain bytes go in whole, from offset 0. For a repacked tensor this write is where
            // the buffer rearranges them, so the caller needs no special case.
            ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
        }
    }
    // Returns an empty vector and sets *ok to false when the graph cannot be computed. The values
    // are copied out before host, whose context is handed to compute for the result, is destroyed.
    std::vector<float> run(ggml_tensor* x, bool* ok) {
        ggml_tensor* out = nullptr;
        HostCtx host(64 * 1024 * 1024);
        auto build = [&]() {
            ggml_cgraph* gf = ggml_new_graph(compute_ctx);
            ggml_build_forward_expand(gf, b.forward(compute_ctx, a.forward(compute_ctx, to_backend(x))));
            return gf;
        };
        *ok = compute(build, 2, false, &out, host.ctx);
        return *ok ? tensor_values(out) : std::vector<float>();
    }
};

}  // namespace

TEST(WeightRepack, OnlyWholeQ4MatricesOfFittingShapeQualify) {
    SKIP_WITHOUT_REPACK();
    ggml_backend_buffer_type_t buft = repack_buft_or_skip();
    struct Case {
        ggml_type type;
        std::vector<int64_t> ne;
        bool usable;
    } cases[] = {
        {GGML_TYPE_Q4_0, {64, 16}, true},     {GGML_TYPE_Q4_0, {320, 2560}, true},
        {GGML_TYPE_Q4_0, {64, 12}, false},    // rows not a multiple of the interleave
        {GGML_TYPE_Q4_0, {64, 8, 2}, false},  // not a matrix
        {GGML_TYPE_Q8_0, {64, 16}, false},    {GGML_TYPE_F16, {64, 16}, false},
        {GGML_TYPE_F32, {64, 16}, false},
    };
    ggml_init_params p = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    for (const Case& c : cases) {
        ggml_tensor* t = ggml_new_tensor(ctx, c.type, (int)c.ne.size(), c.ne.data());
        EXPECT_EQ(dn_repack_usable(buft, t), c.usable) << ggml_type_name(c.type) << " " << c.ne[0] << "x" << c.ne[1];
        // The same tensor must never qualify for the ordinary CPU buffer type, whatever its type
        // and shape.
        EXPECT_FALSE(dn_repack_usable(ggml_backend_cpu_buffer_type(), t));
    }
    ggml_free(ctx);
}

TEST(WeightRepack, PlainBytesComeBackExactly) {
    SKIP_WITHOUT_REPACK();
    // The smallest shape is a single Q4_0 block per row and 8 rows, 144 bytes in all.
    for (auto shape : {std::pair<int64_t, int64_t>{32, 8}, {320, 24}, {1280, 16}}) {
        ggml_init_params p = {ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx  = ggml_init(p);
        ggml_tensor* t     = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, shape.first, shape.second);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, repack_buft_or_skip());
        ASSERT_NE(buf, nullptr);
        EXPECT_TRUE(dn_tensor_is_repacked(t));
        std::vector<float> v     = random_values((size_t)ggml_nelements(t), 3, -2.0f, 2.0f);
        std::vector<uint8_t> raw = quantized(v, GGML_TYPE_Q4_0, shape.first);
        ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
        // Without this check the round trip below would also pass if the buffer merely stored the
        // plain bytes.
        EXPECT_NE(std::memcmp(t->data, raw.data(), raw.size()), 0) << "stored in another layout";
        std::vector<uint8_t> back(raw.size());
        ASSERT_TRUE(dn_tensor_get_plain(t, back.data(), back.size()));
        EXPECT_EQ(back, raw) << shape.first << "x" << shape.second;
        LogCapture log;
        // A destination one byte too small is refused with a logged error, not filled in part. The
        // capture starts just above, so the message can only come from this call.
        EXPECT_FALSE(dn_tensor_get_plain(t, back.data(), back.size() - 1));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "cannot read tensor"));
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
}

TEST(WeightRepack, RepackedProductsMatchTheNormalBuffer) {
    SKIP_WITHOUT_REPACK();
    LogCapture log;
    GgmlQ4Layout ggml_layout;
    TwoLinearRunner normal(320, 64, 32, false), packed(320, 64, 32, true);
    ASSERT_TRUE(normal.alloc_params_buffer());
    ASSERT_TRUE(packed.alloc_params_buffer());
    EXPECT_EQ(normal.params_repack_buffer, nullptr);
    ASSERT_NE(packed.params_repack_buffer, nullptr);
    EXPECT_TRUE(dn_tensor_is_repacked(packed.a.param("weight")));
    EXPECT_FALSE(dn_tensor_is_repacked(packed.a.param("bias")));
    EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "test repacked params buffer size = "));
    EXPECT_EQ(packed.get_params_buffer_size(), ggml_backend_buffer_get_size(packed.params_buffer) +
                                                   ggml_backend_buffer_get_size(packed.params_repack_buffer));
    normal.set_weights(11);
    packed.set_weights(11);
    // 2-D, 3-D and 4-D activations (the last go through the dense layer's reshape); fewer than
    // four columns take the kernels' vector path.
    for (std::vector<int64_t> ne : {std::vector<int64_t>{320, 77}, {320, 3}, {320, 9, 2}, {320, 4, 3, 2}}) {
        HostCtx host;
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        ggml_tensor* x = host_tensor(host.ctx, ne, random_values((size_t)n, 5));
        bool ok_a = false, ok_b = false;
        std::vector<float> ya = normal.run(x, &ok_a), yb = packed.run(x, &ok_b);
        ASSERT_TRUE(ok_a && ok_b);
        ASSERT_EQ(ya.size(), yb.size());
        float scale = 0;
        for (float v : ya) scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < ya.size(); i++) {
            ASSERT_NEAR(ya[i], yb[i], 1e-4f * scale) << "element " << i << " of " << ne.size() << "-D input";
        }
    }
    packed.free_params_buffer();
    EXPECT_EQ(packed.params_repack_buffer, nullptr);
    EXPECT_EQ(packed.a.param("weight")->data, nullptr);
    EXPECT_EQ(packed.a.param("weight")->extra, nullptr);
    EXPECT_EQ(packed.get_params_buffer_size(), 0u);
}

TEST(WeightRepack, GraphsThatWouldMisreadARepackedWeightAreRefused) {
    SKIP_WITHOUT_REPACK();
    GgmlQ4Layout ggml_layout;
    TwoLinearRunner r(64, 32, 16, true);
    ASSERT_TRUE(r.alloc_params_buffer());
    r.set_weights(1);
    HostCtx host;
    ggml_tensor* x = host_tensor(host.ctx, {64, 4}, random_values(256, 2));
    using Use      = std::function<ggml_tensor*(ggml_context*, ggml_tensor*, ggml_tensor*)>;
    const std::pair<const char*, Use> uses[] = {
        {"widened", [](ggml_context* c, ggml_tensor* w, ggml_tensor*) { return ggml_cast(c, w, GGML_TYPE_F32); }},
        {"second operand", [](ggml_context* c, ggml_tensor* w, ggml_tensor* x) { return ggml_mul_mat(c, x, w); }},
        {"viewed", [](ggml_context* c, ggml_tensor* w, ggml_tensor* x) {
             return ggml_mul_mat(c, ggml_view_2d(c, w, w->ne[0], 8, w->nb[1], 0), x);
         }},
        {"F16 activations", [](ggml_context* c, ggml_tensor* w, ggml_tensor* x) {
             return ggml_mul_mat(c, w, ggml_cast(c, x, GGML_TYPE_F16));
         }},
    };
    for (const auto& u : uses) {
        LogCapture log;
        auto build = [&]() {
            ggml_cgraph* gf = ggml_new_graph(r.compute_ctx);
            ggml_build_forward_expand(gf, u.second(r.compute_ctx, r.a.param("weight"), r.to_backend(x)));
            return gf;
        };
        EXPECT_FALSE(r.compute(build, 1, true)) << u.first;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "reads the repacked weight 'a.weight' in a way its layout does not allow"))
            << u.first;
    }
}
