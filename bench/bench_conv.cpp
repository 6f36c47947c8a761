// The stride-1 convolutions of an SD VAE decode (512x512 image) alone, F16 weights: the direct
// convolution kernel and the route of tap rows with ggml's F32 product, timed in turns in one
// process, with their GFLOP/s and the largest difference of their results over the largest value.
// Usage: bench_conv [threads, default 8] [repeats, default 3]
#include "graph/direct_conv.h"
#include "graph/fast_conv.h"
#include "graph/runner.h"

#include "ggml-cpu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

struct Shape {
    int64_t side, in, out;
    int kernel;
    int count;  // in one decode
};

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const int direct  = dn_direct_conv_level();
    if (direct == 0) {
        std::printf("this CPU has no direct convolution kernel\n");
    }
    const Shape shapes[] = {
        {64, 4, 512, 3, 1},     {64, 512, 512, 3, 10},  {128, 512, 512, 3, 7},  {256, 512, 512, 3, 1},
        {256, 512, 256, 3, 1},  {256, 512, 256, 1, 1},  {256, 256, 256, 3, 5},  {512, 256, 256, 3, 1},
        {512, 256, 128, 3, 1},  {512, 256, 128, 1, 1},  {512, 128, 128, 3, 5},  {512, 128, 3, 3, 1},
    };
    std::printf("%d threads, best of %d in turns\n", threads, repeats);
    double total[2] = {0, 0}, flop_total = 0;
    for (const Shape& s : shapes) {
        const int pad    = s.kernel / 2;
        const size_t mem = (size_t)(s.side * s.side * (s.in + s.out) * 4 * 3 + s.in * s.out * s.kernel * s.kernel * 8 +
                                    s.side * (s.side + 2) * s.in * 4 * 3 * 8) +
                           ((size_t)64 << 20);
        ggml_init_params ip = {mem, nullptr, false};
        ggml_context* ctx   = ggml_init(ip);
        ggml_tensor* x      = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.side, s.side, s.in, 1);
        ggml_tensor* w      = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, s.kernel, s.kernel, s.in, s.out);
        ggml_tensor* b      = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.out);
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (int64_t i = 0; i < ggml_nelements(x); i++) ((float*)x->data)[i] = dist(gen);
        for (int64_t i = 0; i < ggml_nelements(w); i++) ((ggml_fp16_t*)w->data)[i] = ggml_fp32_to_fp16(0.05f * dist(gen));
        for (int64_t i = 0; i < s.out; i++) ((float*)b->data)[i] = dist(gen);
        Conv2d conv(s.in, s.out, {s.kernel, s.kernel}, {1, 1}, {pad, pad});
        conv.param_tensors["weight"] = w;
        conv.param_tensors["bias"]   = b;
        ggml_tensor* out[2];
        ggml_cgraph* gf[2];
        for (int r = 0; r < 2; r++) {
            const int saved = dn_direct_conv_set_cap(r == 0 ? direct : 0);
            FastConvCpuScope cpu(true);
            gf[r]  = ggml_new_graph(ctx);
            out[r] = conv2d_fast(ctx, conv, x);
            ggml_build_forward_expand(gf[r], out[r]);
            dn_direct_conv_set_cap(saved);
        }
        double best[2] = {1e30, 1e30};
        for (int i = 0; i <= repeats; i++) {
            for (int r = 0; r < 2; r++) {
                const auto t0 = std::chrono::steady_clock::now();
                ggml_graph_compute_with_ctx(ctx, gf[r], threads);
                const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (i > 0) best[r] = std::min(best[r], sec);  // the first call of each warms up
            }
        }
        float diff = 0, scale = 0;
        for (int64_t i = 0; i < ggml_nelements(out[0]); i++) {
            const float a = ((float*)out[0]->data)[i], c = ((float*)out[1]->data)[i];
            diff          = std::max(diff, std::fabs(a - c));
            scale         = std::max(scale, std::fabs(c));
        }
        diff /= std::max(scale, 1e-30f);
        const double flop = 2.0 * s.side * s.side * s.in * s.out * s.kernel * s.kernel;
        std::printf("%4lldx%-4lld %3lld -> %3lld %dx%d  x%-2d  direct %7.2f ms %6.0f GFLOP/s   tap rows %7.2f ms %6.0f "
                    "GFLOP/s   %.2fx   max diff %.1e\n",
                    (long long)s.side, (long long)s.side, (long long)s.in, (long long)s.out, s.kernel, s.kernel,
                    s.count, best[0] * 1e3, flop / best[0] / 1e9, best[1] * 1e3, flop / best[1] / 1e9,
                    best[1] / best[0], diff);
        total[0] += s.count * best[0];
        total[1] += s.count * best[1];
        flop_total += s.count * flop;
        ggml_free(ctx);
    }
    std::printf("one decode's convolutions: direct %.3f s (%.0f GFLOP/s), tap rows %.3f s (%.0f GFLOP/s): %.2fx\n",
                total[0], flop_total / total[0] / 1e9, total[1], flop_total / total[1] / 1e9, total[1] / total[0]);
    return 0;
}
