// The stride-1 convolutions of an SD VAE decode (512x512 image) alone, F16 weights: the direct
// convolution kernel and the route of tap rows with ggml's F32 product, timed in turns in one
// process, with their GFLOP/s and the largest difference of their results over the largest value.
// Usage: bench_conv [threads, default 8] [repeats, default 3]
#include "conv_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

struct DecodeConv {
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
    const DecodeConv convs[] = {
        {64, 4, 512, 3, 1},     {64, 512, 512, 3, 10},  {128, 512, 512, 3, 7},  {256, 512, 512, 3, 1},
        {256, 512, 256, 3, 1},  {256, 512, 256, 1, 1},  {256, 256, 256, 3, 5},  {512, 256, 256, 3, 1},
        {512, 256, 128, 3, 1},  {512, 256, 128, 1, 1},  {512, 128, 128, 3, 5},  {512, 128, 3, 3, 1},
    };
    std::printf("%d threads, best of %d in turns\n", threads, repeats);
    double total[2] = {0, 0}, flop_total = 0;
    for (const DecodeConv& c : convs) {
        const int pad = c.kernel / 2;
        ConvTiming timing({c.side, c.side, c.in, c.out, c.kernel, c.kernel, pad, pad, GGML_TYPE_F16}, true);
        ggml_tensor* out[2];
        ggml_cgraph* gf[2] = {timing.build(direct, &out[0]), timing.build(0, &out[1])};
        double best[2]     = {1e30, 1e30};
        for (int i = 0; i <= repeats; i++) {
            for (int r = 0; r < 2; r++) {
                const double s = timing.seconds(gf[r], threads);
                if (i > 0) best[r] = std::min(best[r], s);  // the first call of each warms up
            }
        }
        float diff = 0, scale = 0;
        for (int64_t i = 0; i < ggml_nelements(out[0]); i++) {
            const float a = ((float*)out[0]->data)[i], b = ((float*)out[1]->data)[i];
            diff          = std::max(diff, std::fabs(a - b));
            scale         = std::max(scale, std::fabs(b));
        }
        const double flop = 2.0 * c.side * c.side * c.in * c.out * c.kernel * c.kernel;
        std::printf("%4lldx%-4lld %3lld -> %3lld %dx%d  x%-2d  direct %7.2f ms %6.0f GFLOP/s   tap rows %7.2f ms %6.0f "
                    "GFLOP/s   %.2fx   max diff %.1e\n",
                    (long long)c.side, (long long)c.side, (long long)c.in, (long long)c.out, c.kernel, c.kernel,
                    c.count, best[0] * 1e3, flop / best[0] / 1e9, best[1] * 1e3, flop / best[1] / 1e9,
                    best[1] / best[0], diff / std::max(scale, 1e-30f));
        total[0] += c.count * best[0];
        total[1] += c.count * best[1];
        flop_total += c.count * flop;
    }
    std::printf("one decode's convolutions: direct %.3f s (%.0f GFLOP/s), tap rows %.3f s (%.0f GFLOP/s): %.2fx\n",
                total[0], flop_total / total[0] / 1e9, total[1], flop_total / total[1] / 1e9, total[1] / total[0]);
    return 0;
}
