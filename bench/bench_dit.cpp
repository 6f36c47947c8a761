// The transformer diffusion networks at 1024x1024 on the CPU, the project's CPU routes against
// ggml's plain graph (ggml's fused attention, its norm and modulation chains) evaluated in turns
// in one process, so that other work on the machine weighs on both alike:
//
//   bench_dit sd3  [--type f16|q8_0|q4_0] [--blocks 24] [--threads N] [--reps 2]
//       SD3 2B MMDiT (hidden 1536, 24 heads of 64), 4096 image and 154 text tokens.
//   bench_dit t5   [--type f16|q8_0|q4_0] [--threads N] [--reps 2]
//       T5-XXL encoding 256 tokens (24 layers, 64 heads of 64, the relative-position bias).
//   bench_dit flux [--type f16|q8_0|q4_0] [--blocks 2,4] [--threads N] [--reps 2]
//       Flux Dev at full width (hidden 3072, 24 heads of 128), 4096 image and 256 text tokens,
//       with D double- and S single-stream blocks; the published 19 + 38 are extrapolated from
//       the per-block time of the measured ones.
//
// Weights are zeros (the time of a product does not depend on the values). For each route:
// the fastest turn's time of an evaluation, its products (dense layers and attention) and their rate
// against the product peak of the weight type on the network's widest MLP shape, measured in
// the same turns, the compute buffer, and the attention alone at the network's shape times its
// call count, as a share of the evaluation. The last line is "json: {...}".
#include "attention_time.h"
#include "bench_args.h"
#include "graph_work.h"
#include "process_memory.h"
#include "product_peak.h"

#include "flux/flux.h"
#include "graph/build_target.h"
#include "mmdit/mmdit.h"
#include "t5/t5.h"

#include "ggml-cpu.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}



// The fastest turn: other work on the machine only ever adds time.
double fastest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// One network to time: an evaluation, the graph it builds (for its work) and its compute buffer.
struct Network {
    std::string name;
    std::function<bool()> eval;
    std::function<GraphWork()> work;
    std::function<size_t()> compute_buffer;
    std::function<void()> free_buffer;
    int64_t heads, head_width, tokens, blocks, published_blocks;
    bool bias = false;  // the attention takes a per-head bias (T5)
    int64_t mlp_in, mlp_out;
    double peak_target;      // share of the product peak the evaluation should reach
    int buffer_target_mib;   // largest compute buffer it should take
};

int run(const Network& net, ggml_type type, int threads, int reps) {
    ggml_backend_t be = ggml_backend_cpu_init();
    ProductPeak peak(be, type, net.mlp_in, net.mlp_out, net.tokens);
    const char* route_names[2] = {"ggml", "project"};
    std::vector<double> times[2], peaks;
    size_t buffers[2] = {0, 0};
    GraphWork work[2];
    double rss[2] = {0, 0};
    const double load0 = [] {
        double l[1] = {0};
        return getloadavg(l, 1) == 1 ? l[0] : -1.0;
    }();
    for (int rep = 0; rep <= reps; rep++) {  // turn 0 warms the weights' pages
        peaks.push_back(peak.gflops(threads));
        for (int route = 0; route < 2; route++) {
            FusedCpuOpsScope scope(route == 1);
            reset_peak_rss();
            // The first evaluation of a route reserves its buffer and touches its pages; the
            // second is timed.
            double s = 0.0;
            for (int k = 0; k < 2; k++) {
                const double t0 = now_s();
                if (!net.eval()) {
                    fprintf(stderr, "%s evaluation failed\n", net.name.c_str());
                    return 1;
                }
                s = now_s() - t0;
            }
            if (rep > 0) times[route].push_back(s);
            buffers[route] = net.compute_buffer();
            rss[route]     = std::max(rss[route], proc_status_mib("VmHWM"));
            work[route]    = net.work();
            net.free_buffer();
        }
    }
    const double peak_gflops = *std::max_element(peaks.begin(), peaks.end());
    json j        = {{"network", net.name}, {"type", ggml_type_name(type)}, {"threads", threads},
                     {"blocks", net.blocks}, {"tokens", net.tokens},      {"product_peak_gflops", peak_gflops}};
    printf("%s, %s weights, %lld blocks, %lld tokens, %d threads, %d turns; %s product peak %.0f GFLOP/s\n",
           net.name.c_str(), ggml_type_name(type), (long long)net.blocks, (long long)net.tokens, threads, reps,
           ggml_type_name(type), peak_gflops);
    double eval_s[2];
    for (int route = 0; route < 2; route++) {
        FusedCpuOpsScope scope(route == 1);
        eval_s[route]       = fastest(times[route]);
        const double gflop  = work[route].total() / 1e9;
        const double attn_s =
            attention_seconds(net.heads, net.head_width, net.tokens, net.tokens, 1, threads, net.bias) *
            (double)net.blocks;
        const double per_block = eval_s[route] / (double)net.blocks;
        printf("  %-8s %7.2f s (%.3f s per block, published depth ~%.1f s)  %6.0f GFLOP  %6.1f GFLOP/s  %3.0f%% of "
               "the peak  attention %3.0f%%  compute buffer %6.0f MiB  peak RSS %6.0f MiB\n",
               route_names[route], eval_s[route], per_block, per_block * (double)net.published_blocks, gflop,
               gflop / eval_s[route], 100.0 * gflop / eval_s[route] / peak_gflops, 100.0 * attn_s / eval_s[route],
               buffers[route] / 1048576.0, rss[route]);
        j[route_names[route]] = {{"eval_s", eval_s[route]},
                                 {"eval_s_all", times[route]},
                                 {"gflop", gflop},
                                 {"attention_gflop", work[route].attn_flop / 1e9},
                                 {"peak_ratio", gflop / eval_s[route] / peak_gflops},
                                 {"attention_s", attn_s},
                                 {"attention_share", attn_s / eval_s[route]},
                                 {"compute_buffer_mib", buffers[route] / 1048576.0},
                                 {"peak_rss_mib", rss[route]},
                                 {"published_depth_eval_s", per_block * (double)net.published_blocks}};
    }
    printf("  ggml / project: %.2fx; load average %.1f -> %.1f\n", eval_s[0] / eval_s[1], load0, [] {
        double l[1] = {0};
        return getloadavg(l, 1) == 1 ? l[0] : -1.0;
    }());
    j["ggml_over_project"] = eval_s[0] / eval_s[1];
    if (net.peak_target <= 0.0) {
        printf("json: %s\n", j.dump().c_str());
        ggml_backend_free(be);
        return 0;
    }
    // The targets, on the project's routes.
    const json& pr = j["project"];
    json targets   = json::array();
    auto target    = [&](const std::string& what, double value, bool met) {
        targets.push_back({{"target", what}, {"value", value}, {"met", met}});
        printf("  target %-52s %8.3f  %s\n", what.c_str(), value, met ? "met" : "MISSED");
    };
    target(net.name + " >= " + std::to_string((int)(100 * net.peak_target)) + "% of the product peak",
           pr["peak_ratio"].get<double>(), pr["peak_ratio"].get<double>() >= net.peak_target);
    target("attention <= 25% of the evaluation", pr["attention_share"].get<double>(),
           pr["attention_share"].get<double>() <= 0.25);
    target("compute buffer <= " + std::to_string(net.buffer_target_mib) + " MiB",
           pr["compute_buffer_mib"].get<double>(), pr["compute_buffer_mib"].get<double>() <= net.buffer_target_mib);
    j["targets"] = targets;
    printf("json: %s\n", j.dump().c_str());
    ggml_backend_free(be);
    return 0;
}

struct Host {
    ggml_context* ctx;
    explicit Host(size_t bytes) {
        ggml_init_params p = {bytes, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~Host() { ggml_free(ctx); }
    ggml_tensor* filled(float v, int64_t a0, int64_t a1 = 1, int64_t a2 = 1, int64_t a3 = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a0, a1, a2, a3);
        std::fill((float*)t->data, (float*)t->data + ggml_nelements(t), v);
        return t;
    }
};

GraphWork work_of(const std::function<ggml_tensor*(ggml_context*)>& forward) {
    ggml_init_params gp = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() +
                               ggml_graph_overhead_custom(DN_MAX_GRAPH_SIZE, false),
                           nullptr, true};
    ggml_context* gctx = ggml_init(gp);
    ggml_cgraph* gf    = ggml_new_graph_custom(gctx, DN_MAX_GRAPH_SIZE, false);
    ggml_build_forward_expand(gf, forward(gctx));
    GraphWork w = graph_work(gf);
    ggml_free(gctx);
    return w;
}

int run_sd3(const Args& a, ggml_type type, int threads, int reps) {
    MMDiTConfig cfg = MMDiTConfig::for_version(MODEL_SD3_2B);
    const int64_t published = cfg.depth;
    cfg.depth = std::max(1, atoi(a.get("blocks", std::to_string(cfg.depth)).c_str()));
    ggml_backend_t be = ggml_backend_cpu_init();
    MMDiTRunner runner(be, type, cfg);
    if (!runner.alloc_params_buffer()) return 1;
    ggml_backend_buffer_clear(runner.params_buffer, 0);
    if (runner.params_repack_buffer != nullptr) ggml_backend_buffer_clear(runner.params_repack_buffer, 0);
    if (runner.params_q8_buffer != nullptr) ggml_backend_buffer_clear(runner.params_q8_buffer, 0);
    Host host(256 << 20);
    ggml_tensor* x   = host.filled(0.1f, 128, 128, 16, 1);
    ggml_tensor* ts  = host.filled(500.0f, 1);
    ggml_tensor* ctx = host.filled(0.1f, 4096, 154, 1);
    ggml_tensor* y   = host.filled(0.1f, 2048, 1);
    ggml_tensor* out = ggml_dup_tensor(host.ctx, x);
    Network net;
    net.name  = "SD3 2B MMDiT 1024x1024";
    net.eval  = [&]() { return runner.compute(threads, x, ts, ctx, y, &out, nullptr); };
    net.work  = [&]() { return work_of([&](ggml_context* c) { return runner.mmdit.forward(c, x, ts, y, ctx); }); };
    net.compute_buffer = [&]() { return ggml_gallocr_get_buffer_size(runner.compute_allocr, 0); };
    net.free_buffer    = [&]() { runner.free_compute_buffer(); };
    net.heads = cfg.num_heads, net.head_width = cfg.hidden_size / cfg.num_heads, net.tokens = 4096 + 154;
    net.blocks = cfg.depth, net.published_blocks = published;
    net.mlp_in = cfg.hidden_size, net.mlp_out = cfg.mlp_hidden();
    net.peak_target = 0.65, net.buffer_target_mib = 819;
    const int rc = run(net, type, threads, reps);
    ggml_backend_free(be);
    return rc;
}

int run_t5(ggml_type type, int threads, int reps) {
    const T5Params p = T5Params::xxl();
    ggml_backend_t be = ggml_backend_cpu_init();
    T5Runner t5(be, type);
    if (!t5.alloc_params_buffer()) return 1;
    for (ggml_backend_buffer_t b : {t5.params_buffer, t5.params_repack_buffer, t5.params_q8_buffer}) {
        if (b != nullptr) ggml_backend_buffer_clear(b, 0);
    }
    const int64_t L = 256;
    Host host(64 << 20);
    ggml_tensor* ids = ggml_new_tensor_1d(host.ctx, GGML_TYPE_I32, L);
    for (int64_t i = 0; i < L; i++) ((int32_t*)ids->data)[i] = (int32_t)(i * 37 % 32000);
    ggml_tensor* out = nullptr;
    GraphWork work;
    size_t buffer = 0;
    Network net;
    net.name = "T5-XXL 256 tokens";
    // The runner's own compute releases its buffer; this one keeps it to read its size.
    net.eval = [&]() {
        auto build = [&]() {
            ggml_cgraph* gf = t5.build_graph(ids);
            work            = graph_work(gf);
            return gf;
        };
        const bool ok = t5.GGMLRunner::compute(build, threads, false, &out, host.ctx);
        buffer        = t5.compute_allocr != nullptr ? ggml_gallocr_get_buffer_size(t5.compute_allocr, 0) : 0;
        return ok;
    };
    net.work           = [&]() { return work; };
    net.compute_buffer = [&]() { return buffer; };
    net.free_buffer    = [&]() { t5.free_compute_buffer(); };
    net.heads = p.num_heads, net.head_width = p.inner_dim / p.num_heads, net.tokens = L, net.bias = true;
    net.blocks = p.num_layers, net.published_blocks = p.num_layers;
    net.mlp_in = p.model_dim, net.mlp_out = p.ff_dim;
    net.peak_target = 0.0, net.buffer_target_mib = 0;  // no targets of its own
    const int rc = run(net, type, threads, reps);
    ggml_backend_free(be);
    return rc;
}

int run_flux(const Args& a, ggml_type type, int threads, int reps) {
    Flux::FluxParams p = Flux::FluxParams::for_version(MODEL_FLUX_DEV);
    const int64_t published = p.double_block_count + p.single_block_count;
    long long d = 2, s = 4;
    if (sscanf(a.get("blocks", "2,4").c_str(), "%lld,%lld", &d, &s) != 2 || d < 1 || s < 1 || d > 19 || s > 38) {
        fprintf(stderr, "--blocks takes D,S with 1 <= D <= 19 and 1 <= S <= 38\n");
        return 2;
    }
    p.double_block_count = d;
    p.single_block_count = s;
    ggml_backend_t be = ggml_backend_cpu_init();
    Flux::FluxRunner runner(be, type, p);
    if (!runner.alloc_params_buffer()) return 1;
    ggml_backend_buffer_clear(runner.params_buffer, 0);
    if (runner.params_repack_buffer != nullptr) ggml_backend_buffer_clear(runner.params_repack_buffer, 0);
    if (runner.params_q8_buffer != nullptr) ggml_backend_buffer_clear(runner.params_q8_buffer, 0);
    const int64_t Lt = 256, Li = 64 * 64;
    Host host(256 << 20);
    ggml_tensor* x   = host.filled(0.1f, 128, 128, 16, 1);
    ggml_tensor* ts  = host.filled(0.5f, 1);
    ggml_tensor* ctx = host.filled(0.1f, 4096, Lt, 1);
    ggml_tensor* y   = host.filled(0.1f, 768, 1);
    ggml_tensor* g   = host.filled(3.5f, 1);
    ggml_tensor* out = ggml_dup_tensor(host.ctx, x);
    Network net;
    net.name = "Flux Dev 1024x1024 (" + std::to_string(d) + "+" + std::to_string(s) + " blocks)";
    net.eval = [&]() { return runner.compute(threads, x, ts, ctx, y, g, &out, nullptr); };
    net.work = [&]() {
        return work_of([&](ggml_context* c) {
            ggml_tensor* img = ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, Li, 1);
            ggml_tensor* pe  = ggml_new_tensor_4d(c, GGML_TYPE_F32, 2, 2, 64, Lt + Li);
            return runner.flux.forward_orig(c, img, ctx, ts, y, g, pe);
        });
    };
    net.compute_buffer = [&]() { return ggml_gallocr_get_buffer_size(runner.compute_allocr, 0); };
    net.free_buffer    = [&]() { runner.free_compute_buffer(); };
    net.heads = p.head_count, net.head_width = p.head_width(), net.tokens = Lt + Li;
    net.blocks = d + s, net.published_blocks = published;
    net.mlp_in = p.hidden_dim, net.mlp_out = p.mlp_width();
    net.peak_target = 0.60, net.buffer_target_mib = 1024;
    const int rc = run(net, type, threads, reps);
    ggml_backend_free(be);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    Args a;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) == 0) a.kv[argv[i] + 2] = argv[i + 1];
    }
    ggml_type type;
    if (!parse_type(a.get("type", "f16"), &type) || (what != "sd3" && what != "flux" && what != "t5")) {
        fprintf(stderr, "usage: bench_dit sd3|flux|t5 [--type f16|q8_0|q4_0] [--blocks N | D,S] [--threads N] "
                        "[--reps N]\n");
        return 2;
    }
    const int threads = std::max(1, atoi(a.get("threads", std::to_string(std::max(1u,
                                                           std::thread::hardware_concurrency()))).c_str()));
    const int reps    = std::max(1, atoi(a.get("reps", "2").c_str()));
    if (what == "t5") return run_t5(type, threads, reps);
    return what == "sd3" ? run_sd3(a, type, threads, reps) : run_flux(a, type, threads, reps);
}
