#include "measurements.h"

#include "ggml-cpu.h"
#include "machine.h"
#include "products.h"
#include "support/checkpoint_weights.h"
#include <algorithm>

namespace dn_bench {

namespace {

struct MatmulShape {
    const char* what;
    int64_t k, m, n;
    bool conv;  // convolution kernels are F16 whatever the weight type
};

// The products that carry most of the UNet's work at 512x512 (64x64 latent,
// 4096 positions) and of SDXL at 1024x1024.
const MatmulShape kMatmulShapes[] = {
    {"conv3x3 320ch 64x64", 2880, 320, 4096, true},
    {"conv3x3 640ch 32x32", 5760, 640, 1024, true},
    {"conv3x3 1280ch 16x16", 11520, 1280, 256, true},
    {"linear 320->320 x4096", 320, 320, 4096, false},
    {"linear 320->2560 x4096 (GEGLU)", 320, 2560, 4096, false},
    {"linear 1280->320 x4096", 1280, 320, 4096, false},
    {"linear 640->5120 x1024 (GEGLU)", 640, 5120, 1024, false},
    {"linear 1280->10240 x256 (GEGLU)", 1280, 10240, 256, false},
    {"linear 1280->1280 x1024", 1280, 1280, 1024, false},
};

json child_matmul(ggml_type type, int threads) {
    ggml_backend_t be = ggml_backend_cpu_init();
    RandomPools pools;
    json rows   = json::array();
    double best = 0;
    for (const MatmulShape& s : kMatmulShapes) {
        if (s.conv && type != GGML_TYPE_F16) {
            continue;  // the same F16 kernel at every weight type
        }
        const double gflops = time_matmul(be, type, GGML_TYPE_F32, s.k, s.m, s.n, threads, 0.5, pools);
        if (gflops < 0) {
            child_fail("matmul could not be computed");
        }
        best = std::max(best, gflops);
        rows.push_back({{"shape", s.what}, {"k", s.k}, {"m", s.m}, {"n", s.n}, {"weight", ggml_type_name(type)},
                        {"gflops", gflops}});
    }
    ggml_backend_free(be);
    return {{"shapes", rows}, {"peak_gflops", best}};
}

}  // namespace

json child_matmul_job(const ChildJob& j) {
    ggml_type t;
    parse_type(j.job.at("type"), &t);
    return child_matmul(t, j.threads);
}

void matmul_rows(Suite& suite) {
    std::printf("\nMatrix multiplication (the dense layers' route, %d threads)\n", suite.threads);
    for (const std::string& t : suite.opt.types) {
        ChildResult cr = suite.measure("matmul", {{"mode", "matmul"}, {"type", t}}, "matmul " + t);
        if (!cr.ok) {
            continue;
        }
        suite.matmul_peak[t] = cr.result["peak_gflops"];
        std::printf("peak %7.1f GFLOP/s\n", suite.matmul_peak[t]);
        for (const auto& s : cr.result["shapes"]) {
            std::printf("      %-38s %-5s %8.1f GFLOP/s\n", s["shape"].get<std::string>().c_str(),
                        s["weight"].get<std::string>().c_str(), s["gflops"].get<double>());
        }
    }
}

}  // namespace dn_bench
