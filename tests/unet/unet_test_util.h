// Helpers of the UNet suites: a runner around one block, host tensors, random weights and
// naive reference maths (plain loops over row-major host arrays, innermost index first).
#pragma once

#include "graph/ggml_extend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace unet_test {

// A host array with a ggml-style shape (ne[0] innermost).
struct Array {
    // Unused axes stay 1, so products over ne hold for lower ranks and trailing indices of at()
    // can be left out.
    int64_t ne[4] = {1, 1, 1, 1};
    std::vector<float> v;

    // A default array has shape 1x1x1x1 but no elements, so size() is 0. BlockRunner::run returns
    // it when a computation fails.
    Array() = default;
    Array(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) : ne{n0, n1, n2, n3}, v(n0 * n1 * n2 * n3, 0.0f) {}
    // No index is checked against ne. With ne = {4, 3, 2}, at(1, 2, 1) is element (1 * 3 + 2) * 4
    // + 1 = 21.
    float& at(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
        return v[((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0];
    }
    float at(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) const {
        return v[((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0];
    }
    int64_t size() const { return (int64_t)v.size(); }
};

// Values are drawn in storage order from the caller's generator, so the contents depend on the
// seed and on the order in which a test creates its arrays.
inline Array random_array(std::mt19937& gen, float scale, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
    Array a(n0, n1, n2, n3);
    std::uniform_real_distribution<float> dist(-scale, scale);
    for (auto& x : a.v) {
        x = dist(gen);
    }
    return a;
}

inline float round_f16(float x) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
}

// Runs graphs of one block on the CPU backend with weights set from the test.
class BlockRunner : public GGMLRunner {
public:
    std::shared_ptr<GGMLBlock> block;
    // Full parameter name to tensor. The tensors belong to the runner's params_ctx, so the
    // pointers are good only while the runner lives.
    std::map<std::string, ggml_tensor*> params;
    // Holds graph inputs and results with their data. Nothing is released between runs, so all the
    // runs of one runner share the 256 MB given in the constructor.
    ggml_context* host_ctx = nullptr;

    BlockRunner(std::shared_ptr<GGMLBlock> block, ggml_type wtype = GGML_TYPE_F32)
        : GGMLRunner(ggml_backend_cpu_init(), wtype), block(block) {
        // init creates the tensors that get_param_tensors then collects, so the order matters.
        // Their data has no memory until alloc_params_buffer, which randomize calls; a test that
        // does not use randomize must call it before set_param.
        block->init(params_ctx, wtype);
        block->get_param_tensors(params, "");
        ggml_init_params p = {256 * 1024 * 1024, nullptr, false};
        host_ctx           = ggml_init(p);
    }
    ~BlockRunner() override {
        // The buffers go while their backend still exists. The base destructor runs after this
        // body, so the backend pointer is cleared before the backend is freed and the base never
        // sees a dangling one.
        free_params_buffer();
        free_compute_buffer();
        ggml_free(host_ctx);
        ggml_backend_t b = backend;
        backend          = nullptr;
        ggml_backend_free(b);
    }
    std::string get_desc() override { return "test"; }

    // Allocates the parameters and fills every one with uniform values in +-scale (norm
    // weights around 1 so that the normalisations keep their meaning).
    void randomize(uint32_t seed, float scale = 0.3f) {
        ASSERT_TRUE(alloc_params_buffer());
        std::mt19937 gen(seed);
        // The map iterates in name order, so a seed gives the same weights whatever order the
        // block registers them in. Every parameter is overwritten, so a test sets its special
        // values after this call.
        for (auto& kv : params) {
            // The length test comes before the subtraction, which would wrap around for names
            // shorter than the suffix.
            const bool norm_weight = kv.first.find("norm") != std::string::npos &&
                                     kv.first.size() > 7 && kv.first.compare(kv.first.size() - 7, 7, ".weight") == 0;
            Array a = random_array(gen, scale, ggml_nelements(kv.second));
            // The residual blocks' norms carry no "norm" in their names and are matched as
            // in_layers.0 and out_layers.0. With the default scale of 0.3, these weights lie
            // between 0.7 and 1.3.
            if (norm_weight || (kv.first.find("layers.0.weight") != std::string::npos)) {
                for (auto& x : a.v) x += 1.0f;
            }
            set_param(kv.first, a.v);
        }
    }

    // Values are given as floats whatever the tensor's type, and are converted to that type here.
    // An unknown name throws from at(), and a wrong element count fails the test before anything
    // is written.
    void set_param(const std::string& name, const std::vector<float>& values) {
        ggml_tensor* t = params.at(name);
        ASSERT_EQ((int64_t)values.size(), ggml_nelements(t)) << name;
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        } else if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(values.size());
            ggml_fp32_to_fp16_row(values.data(), h.data(), (int64_t)values.size());
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            std::vector<uint8_t> q(ggml_nbytes(t));
            // Quantization works row by row, so ne[0] must be a multiple of the type's block size.
            // The null argument means that no importance matrix is used.
            ggml_quantize_chunk(t->type, values.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
            ggml_backend_tensor_set(t, q.data(), 0, q.size());
        }
    }

    // The parameter as the graph sees it (after F16 or quantized storage), shaped like the tensor.
    Array get_param(const std::string& name) {
        ggml_tensor* t = params.at(name);
        Array a(t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
        std::vector<uint8_t> raw(ggml_nbytes(t));
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
        if (t->type == GGML_TYPE_F32) {
            memcpy(a.v.data(), raw.data(), raw.size());
        } else {
            // Decoding the stored bytes gives the reference the same rounded weights as the graph,
            // so storage error does not count as a difference. F32 has no such conversion in
            // ggml's traits and is copied above.
            ggml_get_type_traits(t->type)->to_float(raw.data(), a.v.data(), ggml_nelements(t));
        }
        return a;
    }

    // A host F32 tensor holding `a`, usable as a graph input.
    ggml_tensor* input(const Array& a) {
        // Each call takes fresh memory from host_ctx, so the tensor stays readable until the
        // runner is destroyed.
        ggml_tensor* t = ggml_new_tensor_4d(host_ctx, GGML_TYPE_F32, a.ne[0], a.ne[1], a.ne[2], a.ne[3]);
        memcpy(t->data, a.v.data(), a.v.size() * sizeof(float));
        return t;
    }

    // Builds out = f(compute_ctx) and computes it; returns the result as an array.
    Array run(const std::function<ggml_tensor*(ggml_context*)>& f, int threads = 2) {
        ggml_tensor* out_shape = nullptr;
        auto builder           = [&]() -> ggml_cgraph* {
            ggml_cgraph* gf = new_graph();
            // The graph has to be built inside the callback, where compute_ctx is ready for it;
            // tensors made by input() live in host_ctx and may be created here as well.
            ggml_tensor* o  = f(compute_ctx);
            out_shape       = o;
            ggml_build_forward_expand(gf, o);
            return gf;
        };
        ggml_tensor* out = nullptr;
        bool ok          = compute(builder, threads, true, &out, host_ctx);
        // A function that returns a value cannot use ASSERT, so a failure is recorded and an empty
        // array returned, leaving the caller to go on.
        EXPECT_TRUE(ok);
        if (!ok || out == nullptr) {
            return Array();
        }
        Array a(out->ne[0], out->ne[1], out->ne[2], out->ne[3]);
        // The result is copied as floats, so f must end in an F32 tensor.
        memcpy(a.v.data(), out->data, a.v.size() * sizeof(float));
        return a;
    }
};

inline void expect_close(const Array& got, const Array& want, float atol, float rtol, const std::string& what) {
    // Shapes are compared first and a mismatch returns at once, which keeps the element loop
    // within both arrays.
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(got.ne[i], want.ne[i]) << what << ": dimension " << i;
    }
    int bad = 0;
    for (int64_t i = 0; i < want.size(); i++) {
        // The absolute part covers values near zero, the relative part large ones: with atol 0.03
        // and rtol 0.01, an expected 2.0 may be off by 0.05.
        const float tol = atol + rtol * std::fabs(want.v[i]);
        // Written as a negated <= so that a NaN, for which every comparison is false, counts as
        // bad. Only the first five are printed, but all are counted.
        if (!(std::fabs(got.v[i] - want.v[i]) <= tol)) {
            if (bad < 5) {
                ADD_FAILURE() << what << ": element " << i << " is " << got.v[i] << ", expected " << want.v[i];
            }
            bad++;
        }
    }
    EXPECT_EQ(bad, 0) << what << ": " << bad << " of " << want.size() << " elements differ";
}

// ------------------------------------------------------------------------------------------
// Naive reference maths.

inline float silu(float x) { return x / (1.0f + std::exp(-x)); }

// The tanh approximation of GELU, not the exact form with erf; the two differ slightly, so the
// reference has to use the same one as the graph.
inline float gelu(float x) {
    return 0.5f * x * (1.0f + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x)));
}

inline Array map(const Array& a, float (*f)(float)) {
    Array r = a;
    for (auto& x : r.v) x = f(x);
    return r;
}

// Adds by storage position without broadcasting or a shape check, so both arrays must have the
// same shape.
inline Array add(const Array& a, const Array& b) {
    Array r = a;
    for (int64_t i = 0; i < r.size(); i++) r.v[i] += b.v[i];
    return r;
}

// x [W, H, C, N]; 32 groups over C; eps 1e-6; per-channel affine.
inline Array group_norm(const Array& x, const Array& w, const Array& b, int groups = 32) {
    Array r          = x;
    const int64_t W = x.ne[0], H = x.ne[1], C = x.ne[2], N = x.ne[3];
    // C should be a multiple of groups: 64 channels in 32 groups give 2 per group, while channels
    // left over by the division would stay a plain copy of x.
    const int64_t cg = C / groups;
    for (int64_t n = 0; n < N; n++) {
        for (int64_t g = 0; g < groups; g++) {
            double sum = 0, sq = 0;
            const double cnt = (double)W * H * cg;
            for (int64_t c = g * cg; c < (g + 1) * cg; c++)
                for (int64_t y = 0; y < H; y++)
                    for (int64_t xx = 0; xx < W; xx++) sum += x.at(xx, y, c, n);
            const double mean = sum / cnt;
            for (int64_t c = g * cg; c < (g + 1) * cg; c++)
                for (int64_t y = 0; y < H; y++)
                    for (int64_t xx = 0; xx < W; xx++) {
                        double d = x.at(xx, y, c, n) - mean;
                        sq += d * d;
                    }
            // The variance divides by the full count, and eps sits inside the root, so a constant
            // group gives zeros before the affine step instead of a division by zero.
            const double inv = 1.0 / std::sqrt(sq / cnt + 1e-6);
            for (int64_t c = g * cg; c < (g + 1) * cg; c++)
                for (int64_t y = 0; y < H; y++)
                    for (int64_t xx = 0; xx < W; xx++)
                        r.at(xx, y, c, n) = (float)((x.at(xx, y, c, n) - mean) * inv) * w.v[c] + b.v[c];
        }
    }
    return r;
}

// x [W, H, Cin, N], w [KW, KH, Cin, Cout]; zero padding pw/ph on both sides of each axis.
// The input is rounded to half precision as the F16 convolution kernels see it.
inline Array conv2d(const Array& x, const Array& w, const Array& b, int sw, int sh, int pw, int ph) {
    const int64_t W = x.ne[0], H = x.ne[1], C = x.ne[2], N = x.ne[3];
    const int64_t KW = w.ne[0], KH = w.ne[1], CO = w.ne[3];
    // Usual output size: W = 3 with pw = 1, KW = 3 and stride 1 gives (3 + 2 - 3) / 1 + 1 = 3.
    const int64_t OW = (W + 2 * pw - KW) / sw + 1, OH = (H + 2 * ph - KH) / sh + 1;
    Array r(OW, OH, CO, N);
    for (int64_t n = 0; n < N; n++)
        for (int64_t o = 0; o < CO; o++)
            for (int64_t oy = 0; oy < OH; oy++)
                for (int64_t ox = 0; ox < OW; ox++) {
                    double s = b.v[o];
                    for (int64_t c = 0; c < C; c++)
                        for (int64_t ky = 0; ky < KH; ky++)
                            for (int64_t kx = 0; kx < KW; kx++) {
                                const int64_t ix = ox * sw - pw + kx, iy = oy * sh - ph + ky;
                                // Skipping positions outside the input is the same as padding with
                                // zeros. The kernel is applied unflipped, as convolution layers
                                // do.
                                if (ix < 0 || iy < 0 || ix >= W || iy >= H) continue;
                                s += (double)round_f16(x.at(ix, iy, c, n)) * w.at(kx, ky, c, o);
                            }
                    r.at(ox, oy, o, n) = (float)s;
                }
    return r;
}

// x [IN, T, N...] flattened over the outer axes, w [IN, OUT], b [OUT] or empty.
inline Array linear(const Array& x, const Array& w, const Array* b) {
    const int64_t IN = w.ne[0], OUT = w.ne[1];
    const int64_t rows = x.size() / IN;
    Array r(OUT, x.ne[1], x.ne[2], x.ne[3]);
    for (int64_t t = 0; t < rows; t++)
        for (int64_t o = 0; o < OUT; o++) {
            double s = b ? b->v[o] : 0.0;
            for (int64_t i = 0; i < IN; i++) s += (double)x.v[t * IN + i] * w.v[o * IN + i];
            r.v[t * OUT + o] = (float)s;
        }
    return r;
}

// Normalises each row by itself, with a default eps ten times that of group_norm; swapping the two
// would shift results for rows of small variance.
inline Array layer_norm(const Array& x, const Array& w, const Array& b, float eps = 1e-5f) {
    const int64_t D = x.ne[0], rows = x.size() / D;
    Array r = x;
    for (int64_t t = 0; t < rows; t++) {
        double mean = 0, var = 0;
        for (int64_t i = 0; i < D; i++) mean += x.v[t * D + i];
        mean /= D;
        for (int64_t i = 0; i < D; i++) var += (x.v[t * D + i] - mean) * (x.v[t * D + i] - mean);
        var /= D;
        for (int64_t i = 0; i < D; i++)
            r.v[t * D + i] = (float)((x.v[t * D + i] - mean) / std::sqrt(var + eps)) * w.v[i] + b.v[i];
    }
    return r;
}

// q [C, Lq, N], k/v [C, Lk, N], C = heads * d -> [C, Lq, N]
inline Array attention(const Array& q, const Array& k, const Array& v, int64_t heads) {
    const int64_t C = q.ne[0], Lq = q.ne[1], Lk = k.ne[1], N = q.ne[2];
    // Each head sees its own slice of d channels: with C = 32 and 2 heads, head 1 reads channels
    // 16 to 31. C must be divisible by heads.
    const int64_t d = C / heads;
    Array r(C, Lq, N);
    std::vector<double> s(Lk);
    for (int64_t n = 0; n < N; n++)
        for (int64_t h = 0; h < heads; h++)
            for (int64_t i = 0; i < Lq; i++) {
                double mx = -1e300;
                for (int64_t j = 0; j < Lk; j++) {
                    double dot = 0;
                    for (int64_t e = 0; e < d; e++) dot += (double)q.at(h * d + e, i, n) * k.at(h * d + e, j, n);
                    s[j] = dot / std::sqrt((double)d);
                    mx   = std::max(mx, s[j]);
                }
                double z = 0;
                for (int64_t j = 0; j < Lk; j++) {
                    // Subtracting the largest score leaves the softmax unchanged but keeps every
                    // exponential at or below 1. The largest becomes exactly 1, so nothing
                    // overflows and z is at least 1.
                    s[j] = std::exp(s[j] - mx);
                    z += s[j];
                }
                for (int64_t e = 0; e < d; e++) {
                    double acc = 0;
                    for (int64_t j = 0; j < Lk; j++) acc += s[j] / z * v.at(h * d + e, j, n);
                    r.at(h * d + e, i, n) = (float)acc;
                }
            }
    return r;
}

}  // namespace unet_test
