#include "measurements.h"

#include "attention_time.h"
#include "graph_work.h"
#include "machine.h"
#include "mmdit/mmdit.h"
#include "process_memory.h"
#include "products.h"
#include "support/checkpoint_weights.h"
#include <algorithm>
#include <cmath>
#include <vector>

namespace dn_bench {

namespace {

// One SD3 2B MMDiT evaluation at 1024x1024 (128x128 latent, 4096 image
// tokens and 154 context tokens), weights random in memory.
json child_mmdit(ggml_type wt, int threads, int reps) {
    ggml_backend_t be = ggml_backend_cpu_init();
    MMDiTModel model(be, wt, MODEL_SD3_2B);
    if (!model.alloc_params_buffer()) {
        child_fail("MMDiT weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors);
    RandomPools pools;
    const double t_fill = now_s();
    for (auto& kv : tensors) {
        std::vector<uint8_t> bytes(ggml_nbytes(kv.second));
        fill_param(kv.first, kv.second->type, bytes.data(), bytes.size(), pools);
        ggml_backend_tensor_set(kv.second, bytes.data(), 0, bytes.size());
    }
    const double fill_s   = now_s() - t_fill;
    const double load_hwm = proc_status_mib("VmHWM");
    reset_peak_rss();

    const int64_t side = 128;
    HostCtx host(256 << 20);
    ggml_tensor* x       = host.filled(1.0f, 1, side, side, 16, 1);
    ggml_tensor* ts      = host.filled(0.0f, 2, 1);
    ((float*)ts->data)[0] = 500.0f;
    ggml_tensor* ctx_t   = host.filled(1.0f, 3, 4096, 154, 1);
    ggml_tensor* y       = host.filled(1.0f, 4, 2048, 1);
    ggml_tensor* out     = ggml_dup_tensor(host.ctx, x);
    auto eval = [&]() {
        if (!model.compute(threads, DiffusionInputs{x, ts, ctx_t, nullptr, y, nullptr, -1, {}, 0.0f}, &out, nullptr)) {
            child_fail("MMDiT compute failed");
        }
    };
    double t0 = now_s();
    eval();  // reserves the compute buffer
    const double first = now_s() - t0;
    std::vector<double> times;
    for (int i = 0; i < reps; i++) {
        t0 = now_s();
        eval();
        times.push_back(now_s() - t0);
    }
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? first : times[times.size() / 2];
    const bool finite   = all_finite(out);
    const double compute_mib = ggml_gallocr_get_buffer_size(model.runner.compute_allocr, 0) / 1048576.0;
    const double compute_hwm = proc_status_mib("VmHWM");
    GraphWork work;
    {
        CountingGraph counting;
        ggml_context* gctx = counting.ctx;
        ggml_cgraph* gf    = counting.gf;
        ggml_build_forward_expand(gf, model.runner.mmdit.forward(gctx, x, ts, y, ctx_t));
        work = graph_work(gf);
    }
    const double flop = work.total();
    // One joint attention of the 154 text and 4096 image tokens per block.
    const MMDiTConfig& cfg = model.runner.mmdit.cfg;
    const double attn_s = attention_seconds(cfg.num_heads, cfg.hidden_size / cfg.num_heads, 4096 + 154, 4096 + 154, 1,
                                            threads) * (double)cfg.depth;
    return {{"weight_type", ggml_type_name(wt)},
            {"latent", {side, side}},
            {"attention_gflop", work.attn_flop / 1e9},
            {"attention_s", attn_s},
            {"attention_share", attn_s / median},
            {"threads", threads},
            {"first_call_s", first},
            {"eval_s", median},
            {"eval_s_all", times},
            {"gflop_per_eval", flop / 1e9},
            {"mul_mat_gflop_per_call", work.mul_mat_flop / 1e9},
            {"graph_nodes", work.nodes},
            {"achieved_gflops", flop / median / 1e9},
            {"params_mib", model.get_params_buffer_size() / 1048576.0},
            {"compute_buffer_mib", compute_mib},
            {"fill_s", fill_s},
            {"load_hwm_mib", load_hwm},
            {"compute_hwm_mib", compute_hwm},
            {"output_finite", finite}};
}

}  // namespace

json child_mmdit_job(const ChildJob& j) {
    ggml_type t;
    parse_type(j.job.at("type"), &t);
    return child_mmdit(t, j.threads, j.job.value("reps", 1));
}

// SD3 2B: one MMDiT evaluation at 1024x1024, its share of the matmul peak of
// its weight type, and a 28-step generation estimate (guidance on: two
// evaluations per step; text encoding and decoding not included).
void mmdit_rows(Suite& suite) {
    std::printf("\nSD3 2B MMDiT at 1024x1024\n");
    for (const std::string& type : suite.opt.types) {
        if (type != "f16" && type != "q8_0" && type != "q4_0") {
            continue;
        }
        ChildResult cr = suite.measure("mmdit", {{"mode", "mmdit"}, {"type", type}, {"reps", 1}},
                                 "sd3 " + type + " MMDiT eval (one pass)");
        if (!cr.ok) {
            continue;
        }
        const json& r       = cr.result;
        const double eval_s = r["eval_s"];
        const double gflops = r["achieved_gflops"];
        std::printf("%7.2f s %8.0f GFLOP %7.1f GFLOP/s", eval_s, r["gflop_per_eval"].get<double>(), gflops);
        auto peak = suite.matmul_peak.find(type);
        if (peak != suite.matmul_peak.end() && peak->second > 0) {
            suite.rows.back()["peak_ratio"] = gflops / peak->second;
            std::printf("  %.0f%% of the %s matmul peak", 100.0 * gflops / peak->second, type.c_str());
        }
        const double estimate = 28 * 2 * eval_s;
        suite.rows.back()["txt2img_28_steps_estimate_s"] = estimate;
        std::printf("  attention %.0f%%, compute buffer %.0f MiB, peak %6.0f MiB; 28 steps (cond+uncond) ~%.0f s\n",
                    100.0 * r.value("attention_share", 0.0), r.value("compute_buffer_mib", 0.0), cr.maxrss_mib,
                    estimate);
    }
}

}  // namespace dn_bench
