// The F16 weights' product kernel: it matches a double-precision reference of the F16 weights
// times the unrounded F32 activations for every layout of activations the dense layers hand it,
// gives the same bits at every thread count, keeps non-finite values in their columns, and leaves
// to ggml the shapes it does not take.
#include "graph/build_target.h"
#include "graph/f16_matmul.h"
#include "graph/weight_repack.h"
#include "graph_test_util.h"

using namespace graph_test;

namespace {

#define SKIP_WITHOUT_KERNEL()                                                 \
    do {                                                                      \
        if (dn_f16_matmul_level() < 1)                                        \
            GTEST_SKIP() << "this CPU has no vector kernel for F16 products"; \
    } while (0)

// An F16 matrix [k, m] on the CPU backend, and its values as F32.
struct Weight {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_tensor* t = nullptr;
    std::vector<float> values;
    Weight(int64_t k, int64_t m, uint32_t seed) {
        ggml_init_params p = {ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, m);
        buf = ggml_backend_alloc_ctx_tensors(ctx, cpu_backend());
        values = random_values((size_t)(k * m), seed, -0.5f, 0.5f);
        std::vector<ggml_fp16_t> h(values.size());
        for (size_t i = 0; i < h.size(); i++) {
            h[i] = ggml_fp32_to_fp16(values[i]);
            values[i] = ggml_fp16_to_fp32(h[i]);
        }
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    }
    ~Weight() {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
};

using Shape = InputShape;

// y = w x through dn_weight_mul_mat on the CPU backend; *kernel says whether the graph took the
// kernel.
std::vector<float> product(ggml_tensor* w, ggml_tensor* x, int threads, bool* kernel, const Shape& shape = nullptr) {
    bool ok = false;
    *kernel = false;
    std::vector<float> y = weight_product(w, x, threads, &ok, shape, [&](const ggml_tensor* t) {
        *kernel = dn_f16_is_product(t);
    });
    EXPECT_TRUE(ok);
    return y;
}

}  // namespace

TEST(F16MatMul, ProductsMatchADoubleReferenceOnEveryLayout) {
    SKIP_WITHOUT_KERNEL();
    struct Case {
        int64_t k, m;
        std::vector<int64_t> x_ne;
        bool transposed;  // x given as a transposed (non-contiguous) view
    } cases[] = {
        {320, 320, {320, 64}, false},       // SD 1.x's projections, a partial last column tile
        {640, 64, {640, 12 * 17}, false},   // more k than one weight panel, whole tiles only
        {48, 96, {48, 37}, false},          // one short panel
        {1280, 32, {1280, 4, 9, 2}, false}, // 4-D activations (batch and heads)
        {64, 32, {40, 64}, true},           // strided columns
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << "x" << c.m << (c.transposed ? " transposed" : ""));
        Weight w(c.k, c.m, 17);
        HostCtx host;
        int64_t n = 1;
        for (int64_t d : c.x_ne) n *= d;
        std::vector<float> xv = random_values((size_t)n, 5, -2.0f, 2.0f);
        ggml_tensor* x = host_tensor(host.ctx, c.x_ne, xv);
        Shape shape = [&](ggml_context* ctx, ggml_tensor* in) { return c.transposed ? ggml_transpose(ctx, in) : in; };
        bool kernel = false;
        std::vector<float> y = product(w.t, x, 4, &kernel, shape);
        EXPECT_TRUE(kernel);
        const int64_t cols = n / c.k;
        ASSERT_EQ((int64_t)y.size(), c.m * cols);
        double worst = 0.0;
        std::vector<double> ref_of((size_t)(c.m * cols)), mag_of(ref_of.size());
        for (int64_t col = 0; col < cols; col++) {
            for (int64_t row = 0; row < c.m; row++) {
                double ref = 0.0, mag = 0.0;
                for (int64_t i = 0; i < c.k; i++) {
                    const double xi = c.transposed ? xv[(size_t)(i * cols + col)] : xv[(size_t)(col * c.k + i)];
                    ref += (double)w.values[(size_t)(row * c.k + i)] * xi;
                    mag += std::fabs((double)w.values[(size_t)(row * c.k + i)] * xi);
                }
                worst = std::max(worst, std::fabs(ref - y[(size_t)(col * c.m + row)]) / (mag + 1e-30));
                ref_of[(size_t)(col * c.m + row)] = ref;
                mag_of[(size_t)(col * c.m + row)] = mag;
            }
        }
        // F32 accumulation of exact products: far inside the 2^-11 an F16 rounding of the
        // activations (ggml's route) would cost.
        EXPECT_LT(worst, 2e-6);
        // ggml's route, which rounds the activations to F16, stays within that rounding.
        FusedCpuOpsScope plain(false);
        Shape dense = [&](ggml_context* ctx, ggml_tensor* in) {  // (ggml's product wants dense rows)
            return c.transposed ? ggml_cont(ctx, ggml_transpose(ctx, in)) : in;
        };
        std::vector<float> yg = product(w.t, x, 4, &kernel, dense);
        EXPECT_FALSE(kernel);
        ASSERT_EQ(yg.size(), y.size());
        for (size_t i = 0; i < y.size(); i++) ASSERT_NEAR(yg[i], ref_of[i], mag_of[i] / 1024) << i;
    }
}

TEST(F16MatMul, SameBitsAtEveryThreadCount) {
    SKIP_WITHOUT_KERNEL();
    Weight w(512, 640, 3);
    HostCtx host;
    ggml_tensor* x = host_tensor(host.ctx, {512, 301}, random_values(512 * 301, 8));
    bool kernel = false;
    const std::vector<float> one = product(w.t, x, 1, &kernel);
    ASSERT_TRUE(kernel);
    for (int threads : {3, 7, 16}) {
        const std::vector<float> y = product(w.t, x, threads, &kernel);
        ASSERT_EQ(y.size(), one.size());
        EXPECT_EQ(0, std::memcmp(y.data(), one.data(), y.size() * sizeof(float))) << threads << " threads";
    }
}

TEST(F16MatMul, NonFiniteActivationsStayInTheirColumns) {
    SKIP_WITHOUT_KERNEL();
    Weight w(64, 32, 4);
    HostCtx host;
    std::vector<float> xv = random_values(64 * 40, 6);
    xv[64 * 13 + 5] = NAN;
    xv[64 * 14 + 9] = INFINITY;
    bool kernel = false;
    const std::vector<float> y = product(w.t, host_tensor(host.ctx, {64, 40}, xv), 2, &kernel);
    ASSERT_TRUE(kernel);
    for (int64_t col = 0; col < 40; col++) {
        for (int64_t r = 0; r < 32; r++) {
            const float v = y[(size_t)(col * 32 + r)];
            if (col == 13 || col == 14) {
                EXPECT_FALSE(std::isfinite(v)) << col << " " << r;
            } else {
                EXPECT_TRUE(std::isfinite(v)) << col << " " << r;
            }
        }
    }
}

TEST(F16MatMul, OtherShapesAndRoutesGoToGgml) {
    SKIP_WITHOUT_KERNEL();
    struct Case {
        const char* what;
        int64_t k, m, n;
        bool kernel;
    } cases[] = {
        {"taken", 64, 64, 32, true},
        {"rows not a multiple of 32", 64, 48, 64, false},
        {"k not a multiple of 16", 72, 64, 64, false},
        {"too few columns for a tile of work", 64, 64, 31, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Weight w(c.k, c.m, 1);
        HostCtx host;
        std::vector<float> xv = random_values((size_t)(c.k * c.n), 2);
        bool kernel = false;
        const std::vector<float> y = product(w.t, host_tensor(host.ctx, {c.k, c.n}, xv), 3, &kernel);
        EXPECT_EQ(kernel, c.kernel);
        EXPECT_EQ((int64_t)y.size(), c.m * c.n);
    }
    // Not on a CPU graph, or with the project's operations off, or below the cap: ggml's product.
    Weight w(64, 64, 1);
    ggml_init_params p = {8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    {
        GraphBackendScope device(false);
        EXPECT_EQ(dn_f16_mul_mat(ctx, w.t, x), nullptr);
    }
    {
        FusedCpuOpsScope off(false);
        EXPECT_EQ(dn_f16_mul_mat(ctx, w.t, x), nullptr);
    }
    const int was = dn_f16_matmul_set_cap(0);
    EXPECT_EQ(dn_f16_mul_mat(ctx, w.t, x), nullptr);
    dn_f16_matmul_set_cap(was);
    EXPECT_NE(dn_f16_mul_mat(ctx, w.t, x), nullptr);
    ggml_free(ctx);
}
