// Q8_0 weights in the 8-row interleave and their int8 product: the layout reads back exactly,
// products match a plain-loop reference (and the vector kernel its plain form bit for bit), the
// runner places dense-layer matrices there, and graphs that would misread them are refused.
#include "graph/q8_interleave.h"
#include "graph/q8_matmul.h"
#include "graph/weight_repack.h"
#include "graph_test_util.h"

using namespace graph_test;

namespace {

// Checks a weight layout for Q8_0 matrices from stored bytes to finished graph results. Helpers
// quantize random floats, place them in a chosen buffer type while keeping plain and dequantized
// copies, and run one product through a temporary runner. The tests compare bytes read back,
// accepted shapes and products against those copies or fixed expectations, and end with a runner
// that sorts its parameters into two buffers. Each test calls the skip macro first, because
// without a kernel the interleaved buffer type is null and there is nothing to allocate from.
#define SKIP_WITHOUT_KERNEL()                                                   \
    do {                                                                        \
        if (dn_q8i_buffer_type() == nullptr)                                    \
            GTEST_SKIP() << "this CPU has no int8 dot-product kernel for Q8_0"; \
    } while (0)

std::vector<uint8_t> quantize(ggml_type type, const std::vector<float>& v, int64_t row) {
    std::vector<uint8_t> out(ggml_row_size(type, row) * (v.size() / row));
    ggml_quantize_chunk(type, v.data(), out.data(), 0, (int64_t)v.size() / row, row, nullptr);
    return out;
}

std::vector<float> dequantize(ggml_type type, const std::vector<uint8_t>& q, size_t n) {
    std::vector<float> v(n);
    ggml_get_type_traits(type)->to_float(q.data(), v.data(), (int64_t)n);
    return v;
}

// The weight types the interleave takes on this machine.
std::vector<ggml_type> interleaved_types() {
    std::vector<ggml_type> out;
    ggml_init_params p = {2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    for (ggml_type t : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        if (dn_q8i_usable(ggml_new_tensor_2d(ctx, t, 64, 16))) out.push_back(t);
    }
    ggml_free(ctx);
    return out;
}

// A Q8_0 matrix [k, m] in the interleave's buffer, or in a normal one.
struct Weight {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_tensor* t = nullptr;
    std::vector<uint8_t> plain;
    std::vector<float> values;  // as dequantized
    Weight(int64_t k, int64_t m, uint32_t seed, ggml_backend_buffer_type_t buft, ggml_type type = GGML_TYPE_Q8_0) {
        ggml_init_params p = {ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        t = ggml_new_tensor_2d(ctx, type, k, m);
        ggml_set_name(t, "w");
        buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        plain = quantize(type, random_values((size_t)(k * m), seed, -0.5f, 0.5f), k);
        values = dequantize(type, plain, (size_t)(k * m));
        if (buf != nullptr) {
            ggml_backend_tensor_set(t, plain.data(), 0, plain.size());
        }
    }
    ~Weight() {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
};

// y = w x through the graph, on the CPU backend.
std::vector<float> product(ggml_tensor* w, ggml_tensor* x, bool* ok, const InputShape& shape = nullptr) {
    return weight_product(w, x, 4, ok, shape);
}

}  // namespace

TEST(Q8Interleave, PlainBytesComeBackExactly) {
    SKIP_WITHOUT_KERNEL();
    for (ggml_type type : interleaved_types())
    for (auto shape : {std::pair<int64_t, int64_t>{32, 8}, {320, 24}, {1280, 16}}) {
        SCOPED_TRACE(ggml_type_name(type));
        Weight w(shape.first, shape.second, 3, dn_q8i_buffer_type(), type);
        ASSERT_NE(w.buf, nullptr);
        EXPECT_TRUE(dn_tensor_is_q8i(w.t));
        EXPECT_TRUE(dn_tensor_is_repacked(w.t));
        EXPECT_NE(std::memcmp(w.t->data, w.plain.data(), w.plain.size()), 0) << "stored in another layout";
        std::vector<uint8_t> back(w.plain.size());
        ASSERT_TRUE(dn_tensor_get_plain(w.t, back.data(), back.size()));
        EXPECT_EQ(back, w.plain) << shape.first << "x" << shape.second;
        // Partial reads and writes (ggml's interface allows them) see and change plain bytes.
        const size_t off = 37, len = 100;
        std::vector<uint8_t> part(len);
        ggml_backend_tensor_get(w.t, part.data(), off, len);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), w.plain.begin() + off));
        std::vector<uint8_t> patch(len, 0x5a);
        ggml_backend_tensor_set(w.t, patch.data(), off, len);
        ggml_backend_tensor_memset(w.t, 0x11, 0, 3);
        std::vector<uint8_t> want = w.plain;
        std::fill(want.begin() + off, want.begin() + off + len, 0x5a);
        std::fill(want.begin(), want.begin() + 3, 0x11);
        ASSERT_TRUE(dn_tensor_get_plain(w.t, back.data(), back.size()));
        EXPECT_EQ(back, want);
    }
    // The raw helpers alone, on more rows than one record.
    std::vector<uint8_t> plain(34 * 5 * 24), packed(plain.size()), back(plain.size());
    std::mt19937 rng(9);
    for (uint8_t& b : plain) b = (uint8_t)rng();
    dn_q8i_pack(plain.data(), packed.data(), 5, 24);
    dn_q8i_unpack(packed.data(), back.data(), 5, 24);
    EXPECT_EQ(back, plain);
    std::vector<uint8_t> plain4(18 * 5 * 24), packed4(plain4.size()), back4(plain4.size());
    for (uint8_t& b : plain4) b = (uint8_t)rng();
    dn_q4i_pack(plain4.data(), packed4.data(), 5, 24);
    dn_q4i_unpack(packed4.data(), back4.data(), 5, 24);
    EXPECT_EQ(back4, plain4);
}

TEST(Q8Interleave, OnlyWholeQ8MatricesOfFittingShapeQualify) {
    SKIP_WITHOUT_KERNEL();
    struct Case {
        ggml_type type;
        std::vector<int64_t> ne;
        bool usable;
    } cases[] = {
        {GGML_TYPE_Q8_0, {64, 16}, true},   {GGML_TYPE_Q8_0, {320, 2560}, true},
        {GGML_TYPE_Q8_0, {64, 12}, false},  // rows not a multiple of the interleave
        {GGML_TYPE_Q8_0, {64, 8, 2}, false},
        // Q4_0 where the AVX-512 kernel runs (elsewhere ggml's repacked layout takes it)
        {GGML_TYPE_Q4_0, {64, 16}, dn_q8_kernel_level() == DN_Q8_LEVEL_AVX512},
        {GGML_TYPE_Q4_0, {64, 12}, false},
        {GGML_TYPE_F16, {64, 16}, false},
    };
    ggml_init_params p = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    for (const Case& c : cases) {
        ggml_tensor* t = ggml_new_tensor(ctx, c.type, (int)c.ne.size(), c.ne.data());
        EXPECT_EQ(dn_q8i_usable(t), c.usable) << ggml_type_name(c.type) << " " << c.ne[0] << "x" << c.ne[1];
    }
    ggml_free(ctx);
}

TEST(Q8MatMul, ProductsMatchAPlainLoopReference) {
    SKIP_WITHOUT_KERNEL();
    struct Case {
        int64_t k, m;
        std::vector<int64_t> x_ne;
        bool transposed;  // x given as a permuted (non-contiguous) view
    } cases[] = {
        {32, 8, {32, 1}, false},          // one record, one column
        {320, 40, {320, 154}, false},     // column tiles of 16, 8, 4 and single columns
        {96, 16, {96, 130}, false},       // more than one piece of 64 columns
        {64, 24, {64, 5, 3, 2}, false},   // 4-D activations
        {128, 16, {7, 128}, true},        // strided rows
    };
    for (ggml_type type : interleaved_types())
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " " << c.k << "x" << c.m
                                        << (c.transposed ? " transposed" : ""));
        Weight w(c.k, c.m, 21, dn_q8i_buffer_type(), type);
        HostCtx host;
        int64_t n = 1;
        for (int64_t d : c.x_ne) n *= d;
        std::vector<float> xv = random_values((size_t)n, 5, -2.0f, 2.0f);
        xv[3] = 0.0f;
        ggml_tensor* x = host_tensor(host.ctx, c.x_ne, xv);
        auto shape = [&](ggml_context* ctx, ggml_tensor* in) {
            return c.transposed ? ggml_transpose(ctx, in) : in;
        };
        bool ok = false;
        std::vector<float> y = product(w.t, x, &ok, shape);
        ASSERT_TRUE(ok);
        const int64_t cols = n / c.k;
        ASSERT_EQ((int64_t)y.size(), c.m * cols);
        // Reference in double from the dequantized weights; the activations' 8-bit rounding is
        // the only approximation, about 1/254 of each block's largest value.
        double worst = 0.0, scale = 0.0;
        for (int64_t col = 0; col < cols; col++) {
            for (int64_t row = 0; row < c.m; row++) {
                double ref = 0.0, mag = 0.0;
                for (int64_t i = 0; i < c.k; i++) {
                    const float xi = c.transposed ? xv[(size_t)(i * cols + col)] : xv[(size_t)(col * c.k + i)];
                    ref += (double)w.values[(size_t)(row * c.k + i)] * xi;
                    mag += std::fabs((double)w.values[(size_t)(row * c.k + i)]) * 2.0;
                }
                worst = std::max(worst, std::fabs(ref - y[(size_t)(col * c.m + row)]) / mag);
                scale = std::max(scale, std::fabs(ref));
            }
        }
        EXPECT_LT(worst, 1.0 / 254 + 1e-6);
        EXPECT_GT(scale, 0.1);
        // Every lower kernel, down to the plain loops, gives the same bits.
        for (int cap = dn_q8_kernel_level() - 1; cap >= 0; cap--) {
            const int was = dn_q8_set_kernel_cap(cap);
            std::vector<float> yp = product(w.t, x, &ok, shape);
            dn_q8_set_kernel_cap(was);
            ASSERT_TRUE(ok);
            EXPECT_EQ(0, std::memcmp(y.data(), yp.data(), y.size() * sizeof(float))) << "kernel level " << cap;
        }
    }
}

TEST(Q8MatMul, NonFiniteActivationsStayInTheirColumns) {
    SKIP_WITHOUT_KERNEL();
    Weight w(64, 8, 4, dn_q8i_buffer_type());
    HostCtx host;
    std::vector<float> xv = random_values(64 * 3, 6);
    // The NaN falls in column 1 and the infinity in column 2. Column 0, output values 0 to 7, has
    // finite inputs and must stay finite even if columns are computed together; the other two are
    // not checked.
    xv[64 + 5] = NAN;
    xv[128 + 9] = INFINITY;
    bool ok = false;
    std::vector<float> y = product(w.t, host_tensor(host.ctx, {64, 3}, xv), &ok);
    ASSERT_TRUE(ok);
    for (int r = 0; r < 8; r++) EXPECT_TRUE(std::isfinite(y[r])) << r;
}

TEST(Q8MatMul, RunnerPlacesDenseMatricesAndRefusesMisreadingGraphs) {
    SKIP_WITHOUT_KERNEL();
    LogCapture log;
    TestRunner r(GGML_TYPE_Q8_0);
    Linear a(64, 32, true, false), odd(64, 12, false, false);
    a.init(r.params_ctx, GGML_TYPE_Q8_0);
    odd.init(r.params_ctx, GGML_TYPE_Q8_0);
    ggml_set_name(a.param("weight"), "a.weight");
    // Candidates must be listed before the allocation, which is when a tensor's buffer is chosen.
    r.repack_candidates = {a.param("weight"), odd.param("weight")};
    ASSERT_TRUE(r.alloc_params_buffer());
    ASSERT_NE(r.params_q8_buffer, nullptr);
    EXPECT_TRUE(dn_tensor_is_q8i(a.param("weight")));
    EXPECT_FALSE(dn_tensor_is_repacked(odd.param("weight")));  // 12 rows: stays plain
    // The 12-row weight stays in the ordinary buffer, so both buffers exist and the reported size
    // is their sum.
    EXPECT_EQ(r.get_params_buffer_size(),
              ggml_backend_buffer_get_size(r.params_buffer) + ggml_backend_buffer_get_size(r.params_q8_buffer));
    std::map<std::string, ggml_tensor*> tensors = {{"w", a.param("weight")}, {"b", a.param("bias")}};
    fill_params(tensors, 3);

    HostCtx host;
    ggml_tensor* x = host_tensor(host.ctx, {64, 4}, random_values(256, 2));
    {
        ggml_tensor* out = nullptr;
        auto build = [&]() {
            ggml_cgraph* gf = ggml_new_graph(r.compute_ctx);
            ggml_build_forward_expand(gf, a.forward(r.compute_ctx, r.to_backend(x)));
            return gf;
        };
        // The supported path runs first, so the refusals below come from how the weight is used
        // and not from its placement.
        ASSERT_TRUE(r.compute(build, 2, true, &out, host.ctx));
        EXPECT_EQ(out->ne[0], 32);
    }
    using Use = std::function<ggml_tensor*(ggml_context*, ggml_tensor*, ggml_tensor*)>;
    const std::pair<const char*, Use> uses[] = {
        {"ggml's product", [](ggml_context* c, ggml_tensor* w, ggml_tensor* x) { return ggml_mul_mat(c, w, x); }},
        {"widened", [](ggml_context* c, ggml_tensor* w, ggml_tensor*) { return ggml_cast(c, w, GGML_TYPE_F32); }},
        {"viewed", [](ggml_context* c, ggml_tensor* w, ggml_tensor* x) {
             // The view covers exactly one record of 8 rows with the row stride unchanged, and is
             // refused all the same.
             return ggml_mul_mat(c, ggml_view_2d(c, w, w->ne[0], 8, w->nb[1], 0), x);
         }},
    };
    for (const auto& u : uses) {
        // A new capture for each use keeps an earlier use's error from satisfying this check.
        LogCapture refused;
        auto build = [&]() {
            ggml_cgraph* gf = ggml_new_graph(r.compute_ctx);
            ggml_build_forward_expand(gf, u.second(r.compute_ctx, a.param("weight"), r.to_backend(x)));
            return gf;
        };
        EXPECT_FALSE(r.compute(build, 1, true)) << u.first;
        EXPECT_TRUE(refused.has(DN_LEVEL_ERROR, "the interleaved weight 'a.weight' in a way its layout does not allow"))
            << u.first;
    }
    r.free_params_buffer();
    EXPECT_EQ(r.params_q8_buffer, nullptr);
    EXPECT_EQ(r.get_params_buffer_size(), 0u);
}
