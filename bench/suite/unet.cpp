#include "measurements.h"

#include "graph_work.h"
#include "machine.h"
#include "process_memory.h"
#include "products.h"
#include "unet/unet.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace dn_bench {

std::unique_ptr<UNetModel> load_unet(const Kind& kind, const std::string& path, ggml_backend_t be, ggml_type held,
                                     ggml_type* wtype, LoadStats* ls) {
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        child_fail("cannot read " + path);
    }
    *wtype     = held != GGML_TYPE_COUNT ? held : found_type(loader.get_diffusion_model_wtype());
    auto model = std::make_unique<UNetModel>(be, *wtype, kind.version);
    if (!model->alloc_params_buffer()) {
        child_fail("UNet weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    model->get_param_tensors(tensors);
    if (!load_part(loader, tensors, be, {kClipPrefix, kVaePrefix}, ls)) {
        child_fail("UNet weights could not be loaded");
    }
    return model;
}

namespace {

json child_unet(const Kind& kind, const std::string& path, int threads, int reps, bool breakdown,
               ggml_type held) {
    ggml_backend_t be = ggml_backend_cpu_init();
    ggml_type wt;
    LoadStats ls;
    std::unique_ptr<UNetModel> loaded = load_unet(kind, path, be, held, &wt, &ls);
    UNetModel& model                  = *loaded;
    const double load_hwm = proc_status_mib("VmHWM");
    reset_peak_rss();

    UnetModelBlock& u  = model.runner.unet;
    const int64_t side = kind.width / 8, side_h = kind.height / 8;
    HostCtx host(64 << 20);
    ggml_tensor* x      = host.filled(1.0f, 1, side, side_h, 4, 1);
    ggml_tensor* ts     = host.filled(0.0f, 2, 1);
    ((float*)ts->data)[0] = 500.0f;
    ggml_tensor* c_cond   = host.filled(1.0f, 3, u.cfg.context_width, 77, 1);
    ggml_tensor* c_uncond = host.filled(0.5f, 4, u.cfg.context_width, 77, 1);
    ggml_tensor* vec_c    = u.has_label_emb() ? host.filled(1.0f, 5, u.cfg.adm_in_channels, 1) : nullptr;
    ggml_tensor* vec_u    = u.has_label_emb() ? host.filled(0.5f, 6, u.cfg.adm_in_channels, 1) : nullptr;
    ggml_tensor* out      = ggml_dup_tensor(host.ctx, x);

    auto eval = [&](ggml_tensor* c, ggml_tensor* v) {
        if (!model.compute(threads, DiffusionInputs{x, ts, c, nullptr, v, nullptr, 1, {}, 1.0f}, &out, nullptr)) {
            child_fail("UNet compute failed");
        }
    };
    double t0 = now_s();
    eval(c_cond, vec_c);  // reserves the compute buffer
    const double first = now_s() - t0;
    std::vector<double> times;
    for (int i = 0; i < reps; i++) {
        t0 = now_s();
        eval(c_cond, vec_c);
        eval(c_uncond, vec_u);
        times.push_back(now_s() - t0);
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const bool finite   = all_finite(out);
    const double compute_mib = ggml_gallocr_get_buffer_size(model.runner.compute_allocr, 0) / 1048576.0;
    const double compute_hwm = proc_status_mib("VmHWM");

    // The graph of one call, built again for counting only.
    GraphWork work;
    json products;
    {
        CountingGraph counting;
        ggml_context* gctx = counting.ctx;
        ggml_cgraph* gf    = counting.gf;
        ggml_build_forward_expand(gf, u.forward(gctx, x, ts, c_cond, nullptr, vec_c, 1, {}, 1.0f));
        work = graph_work(gf);
        if (breakdown) {
            model.free_compute_buffer();
            products = product_breakdown(be, gf, threads, 2);
        }
    }
    const double flop = 2 * work.total();  // conditional + unconditional
    json r = {{"weight_type", ggml_type_name(wt)},
              {"latent", {side, side_h}},
              {"threads", threads},
              {"first_call_s", first},
              {"eval_s", median},
              {"eval_s_all", times},
              {"gflop_per_eval", flop / 1e9},
              {"mul_mat_gflop_per_call", work.mul_mat_flop / 1e9},
              {"conv_gflop_per_call", work.conv_flop / 1e9},
              {"attn_gflop_per_call", work.attn_flop / 1e9},
              {"graph_nodes", work.nodes},
              {"mul_mat_nodes", work.mul_mats},
              {"achieved_gflops", flop / median / 1e9},
              {"params_mib", model.get_params_buffer_size() / 1048576.0},
              {"compute_buffer_mib", compute_mib},
              {"load_s", ls.seconds},
              {"load_hwm_mib", load_hwm},
              {"compute_hwm_mib", compute_hwm},
              {"output_finite", finite}};
    if (!products.is_null()) {
        r["product_breakdown"] = products;
    }
    return r;
}

}  // namespace

json child_unet_job(const ChildJob& j) {
    const bool f32 = j.job.value("held_as", "") == "f32";
    return child_unet(*j.kind, j.model, j.threads, j.job.value("reps", 3), j.job.value("breakdown", false),
                      f32 ? GGML_TYPE_F32 : GGML_TYPE_COUNT);
}

void unet_row(Suite& suite, const ModelFile& file) {
    json j    = file.job("unet");
    j["reps"]      = file.xl() ? 1 : 3;
    j["breakdown"] = true;
    ChildResult cr = suite.measure("unet", j, file.tag + "UNet eval (cond+uncond)");
    if (cr.ok) {
        const json& r     = cr.result;
        const double ach  = r["achieved_gflops"];
        const double peak = suite.matmul_peak.count("f16") ? suite.matmul_peak["f16"] : 0;
        const double own  = same_child_f16_peak(r);
        std::printf("%8.3f s  %6.0f GFLOP, %6.1f GFLOP/s%s  peak %6.0f MiB\n",
                    r["eval_s"].get<double>(), r["gflop_per_eval"].get<double>(), ach,
                    own > 0 ? (" = " + fmt("%.0f%%", 100 * ach / own) + " of its F16 product peak (" +
                               fmt("%.0f", own) + " GFLOP/s)")
                                  .c_str()
                            : "",
                    cr.maxrss_mib);
        if (own > 0) {
            suite.rows.back()["ratio_to_same_child_f16_peak"] = ach / own;
        }
        if (peak > 0) {
            suite.rows.back()["ratio_to_f16_matmul_peak"] = ach / peak;
        }
        if (suite.matmul_peak.count(file.type)) {
            suite.rows.back()["ratio_to_own_type_matmul_peak"] = ach / suite.matmul_peak[file.type];
        }
        if (r.contains("product_breakdown") && r["product_breakdown"].contains("products_alone_s_per_eval")) {
            const json& b = r["product_breakdown"];
            std::printf("      its matrix products alone, each timed in isolation: %.3f s (%.1f GFLOP/s)\n",
                        b["products_alone_s_per_eval"].get<double>(),
                        b["products_mean_gflops"].get<double>());
            int shown = 0;
            for (const auto& p : b["products"]) {
                if (shown++ == 6) {
                    break;
                }
                std::printf("      %-5s x %-5s k %6lld m %6lld n %6lld  x%-3d %5.1f%% of products %8.1f GFLOP/s\n",
                            p["a"].get<std::string>().c_str(), p["b"].get<std::string>().c_str(),
                            (long long)p["k"].get<int64_t>(), (long long)p["m"].get<int64_t>(),
                            (long long)p["n"].get<int64_t>(), p["count"].get<int>(),
                            100 * p["share"].get<double>(), p["gflops"].get<double>());
            }
        }
    }
}

void unet_f32_row(Suite& suite, const Kind& kind) {
    if (!wants_f32_rows(suite)) {
        return;
    }
    json j         = f32_job(suite, kind, "unet");
    j["reps"]      = kind.version == MODEL_SDXL ? 1 : 3;
    ChildResult cr = suite.measure("unet", j, f32_tag(kind) + "UNet eval (cond+uncond)");
    if (cr.ok) {
        std::printf("%8.3f s  peak %6.0f MiB\n", cr.result["eval_s"].get<double>(), cr.maxrss_mib);
    }
}

void scaling_rows(Suite& suite) {
    const Kind& kind = kKinds[0];
    const std::string type = "f16";
    const std::string path = suite.model_path(kind, type);
    if (file_size(path) == 0 && !suite.ensure_model(kind, type)) {
        return;
    }
    std::printf("\nThread scaling: sd1 f16 UNet evaluation (cond+uncond)\n");
    std::vector<int> counts = {1, 2, 4, 8};
    const int phys          = get_num_physical_cores();
    counts.push_back(phys);
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    double t1 = 0;
    for (int n : counts) {
        if (n > phys) {
            continue;
        }
        json j = {{"mode", "unet"}, {"kind", kind.name}, {"type", type}, {"model", path}, {"threads", n},
                  {"reps", 1}};
        ChildResult cr = suite.measure("scaling", j, "threads " + std::to_string(n));
        if (cr.ok) {
            const double s = cr.result["eval_s"];
            if (n == 1) {
                t1 = s;
            }
            std::printf("%8.3f s  %6.1f GFLOP/s%s\n", s, cr.result["achieved_gflops"].get<double>(),
                        t1 > 0 ? ("  speed-up " + fmt("%.2f", t1 / s)).c_str() : "");
        }
    }
}

}  // namespace dn_bench
