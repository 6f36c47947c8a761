// Flux on the CPU backend: one evaluation of the network and a whole Flux
// Schnell text-to-image run.
//
//   bench_flux eval [--type q4_0|q8_0] [--side 1024] [--threads N] [--reps 1] [--blocks 19,38] [--schnell]
//       One Flux Dev (or Schnell) evaluation at side x side pixels with 256 text
//       tokens, weights of the given type (zeros: the time of a product does not
//       depend on the values). Reports the time, the matrix work of the graph and
//       its ratio to the product peak of that weight type on the same shapes, the
//       parameter and compute buffers and the peak resident memory.
//   bench_flux write [--models DIR]
//       Writes the random-weight full-size Schnell model set once (Q4_0 network
//       and T5-XXL, CLIP-L and VAE in F16; about 9.8 GB) into DIR, default
//       $XDG_CACHE_HOME/denoro/bench-models or ~/.cache/denoro/bench-models.
//   bench_flux txt2img [--models DIR] [--side 1024] [--steps 4] [--threads N]
//       Flux Schnell text-to-image from those files (written first when missing).
//
// Each run prints readable lines and one line "json: {...}". The machine's
// other work makes the times noisy; the load average is part of the record.
#include "denoro.h"
#include "support/flux_schnell_set.h"
#include "flux/flux.h"
#include "graph/backend.h"
#include "flux/flux_conditioner.h"
#include "t5/t5.h"
#include "vae/autoencoder.h"

#include "attention_time.h"
#include "bench_args.h"
#include "graph_work.h"
#include "product_peak.h"

#include "gguf.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// Seconds on a monotonic clock with an arbitrary origin: only differences between two calls mean
// something, and clock adjustments do not disturb them.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so a value printed
// late includes buffers that have been freed since.
double peak_rss_mib() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

// The one-minute average, or -1 when the system cannot supply it, so that a missing value differs
// from an idle machine's 0.
double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

int physical_cores() {
    return (int)get_num_physical_cores();
}

// Created on the first call and shared by all models and runners here until the process ends.
ggml_backend_t cpu() {
    static ggml_backend_t b = ggml_backend_cpu_init();
    return b;
}


// GFLOP/s of the network's largest product (an MLP projection, 3072 -> 12288 over `tokens`
// tokens) with weights of type `t`, repacked as the network's are.
double product_peak(ggml_type t, int64_t tokens, int threads) {
    ProductPeak peak(cpu(), t, 3072, 12288, tokens);
    return peak.gflops(threads);
}


int run_eval(const Args& a) {
    ggml_type type;
    if (!parse_type(a.get("type", "q4_0"), &type)) {
        fprintf(stderr, "unknown --type\n");
        return 2;
    }
    const int side    = a.num("side", 1024);
    const int threads = a.num("threads", physical_cores());
    const int reps    = a.num("reps", 1);
    const bool schnell = a.kv.count("schnell") != 0;
    Flux::FluxParams p = Flux::FluxParams::for_version(schnell ? MODEL_FLUX_SCHNELL : MODEL_FLUX_DEV);
    if (a.kv.count("blocks")) {
        long long d = p.double_block_count, s = p.single_block_count;
        if (sscanf(a.get("blocks", "").c_str(), "%lld,%lld", &d, &s) != 2 || d < 1 || s < 1 || d > 19 || s > 38) {
            fprintf(stderr, "--blocks takes D,S with 1 <= D <= 19 and 1 <= S <= 38\n");
            return 2;
        }
        p.double_block_count = d;
        p.single_block_count = s;
    }
    const double load0 = load_average();
    FluxModel model(cpu(), type, p);
    if (!model.alloc_params_buffer()) {
        return 1;
    }
    ggml_backend_buffer_clear(model.runner.params_buffer, 0);

    const int64_t L = side / 8, Lt = 256;
    ggml_init_params hp = {(size_t)(L * L * 16 * 4 * 2 + 4096 * Lt * 4 + 768 * 4) + 16 * ggml_tensor_overhead() + 4096,
                           NULL, false};
    ggml_context* host = ggml_init(hp);
    auto filled = [&](float v, int64_t a0, int64_t a1 = 1, int64_t a2 = 1) {
        ggml_tensor* t = ggml_new_tensor_3d(host, GGML_TYPE_F32, a0, a1, a2);
        std::fill((float*)t->data, (float*)t->data + ggml_nelements(t), v);
        return t;
    };
    ggml_tensor* x   = filled(0.1f, L, L, 16);
    ggml_tensor* ts  = filled(0.5f, 1);
    ggml_tensor* ctx = filled(0.1f, 4096, Lt);
    ggml_tensor* y   = filled(0.1f, 768);
    ggml_tensor* g   = filled(3.5f, 1);
    ggml_tensor* out = ggml_dup_tensor(host, x);

    const int64_t tokens = Lt + ((L + 1) / 2) * ((L + 1) / 2);
    // The peak is taken before and after the evaluation; the larger counts (other work on the
    // machine lowers either).
    const double peak_before = product_peak(type, tokens, threads);
    double t0 = now_s();
    if (!model.compute(threads, DiffusionInputs{x, ts, ctx, NULL, y, g, -1, {}, 0.0f}, &out, NULL)) {
        return 1;
    }
    const double first = now_s() - t0;
    t0                 = now_s();
    for (int i = 0; i < reps; i++) {
        model.compute(threads, DiffusionInputs{x, ts, ctx, NULL, y, g, -1, {}, 0.0f}, &out, NULL);
    }
    const double per = reps > 0 ? (now_s() - t0) / reps : first;
    const size_t compute_buffer = ggml_gallocr_get_buffer_size(model.runner.compute_allocr, 0);

    // The matrix work of the network's graph for these inputs.
    const int64_t Li = ((L + 1) / 2) * ((L + 1) / 2);
    ggml_init_params gp = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() +
                               ggml_graph_overhead_custom(DN_MAX_GRAPH_SIZE, false),
                           NULL, true};
    ggml_context* gctx = ggml_init(gp);
    ggml_cgraph* gf    = ggml_new_graph_custom(gctx, DN_MAX_GRAPH_SIZE, false);
    ggml_tensor* img   = ggml_new_tensor_3d(gctx, GGML_TYPE_F32, 64, Li, 1);
    ggml_tensor* pe    = ggml_new_tensor_4d(gctx, GGML_TYPE_F32, 2, 2, 64, Lt + Li);
    ggml_build_forward_expand(gf, model.runner.flux.forward_orig(gctx, img, ctx, ts, y, schnell ? NULL : g, pe));
    // Every product: the dense layers' and the attention's.
    const GraphWork work = graph_work(gf);
    const double gflop   = work.total() / 1e9;
    const int nodes      = ggml_graph_n_nodes(gf);
    ggml_free(gctx);
    model.free_compute_buffer();
    const double peak = std::max(peak_before, product_peak(type, tokens, threads));
    // One joint attention per block: 24 heads of 128 over the text and image tokens.
    const double attn_s = attention_seconds(p.head_count, p.head_width(), tokens, tokens, 1, threads) *
                          (double)(p.double_block_count + p.single_block_count);

    printf("Flux %s %lld+%lld blocks, %dx%d (%lld image + %lld text tokens), %s weights, %d threads\n",
           schnell ? "Schnell" : "Dev", (long long)p.double_block_count, (long long)p.single_block_count, side, side,
           (long long)Li, (long long)Lt, ggml_type_name(type), threads);
    printf("first evaluation %.2f s, then %.2f s per evaluation (%d nodes)\n", first, per, nodes);
    printf("matrix work %.0f GFLOP (attention %.0f): %.1f GFLOP/s; %s product peak %.1f GFLOP/s (%.0f%%)\n", gflop,
           work.attn_flop / 1e9, gflop / per, ggml_type_name(type), peak, 100.0 * gflop / per / peak);
    printf("attention alone %.2f s of the evaluation's %.2f s (%.0f%%)\n", attn_s, per, 100.0 * attn_s / per);
    printf("params %.1f MiB, compute buffer %.1f MiB, peak RSS %.1f MiB, load average %.1f -> %.1f\n",
           model.get_params_buffer_size() / 1048576.0, compute_buffer / 1048576.0, peak_rss_mib(), load0,
           load_average());
    json j = {{"mode", "flux_eval"},       {"type", ggml_type_name(type)},  {"side", side},
              {"threads", threads},        {"double_blocks", p.double_block_count},
              {"single_blocks", p.single_block_count},                      {"first_s", first},
              {"eval_s", per},             {"gflop", gflop},                {"gflops", gflop / per},
              {"peak_gflops", peak},       {"peak_ratio", gflop / per / peak},
              {"attention_gflop", work.attn_flop / 1e9}, {"attention_s", attn_s}, {"attention_share", attn_s / per},
              {"params_mib", model.get_params_buffer_size() / 1048576.0},
              {"compute_mib", compute_buffer / 1048576.0},                  {"peak_rss_mib", peak_rss_mib()},
              {"load_before", load0},      {"load_after", load_average()}};
    printf("json: %s\n", j.dump().c_str());
    ggml_free(host);
    return 0;
}

// ---------------------------------------------------------------------------
// The random-weight model set (support/flux_schnell_set.h), written once

std::string models_dir(const Args& a) {
    if (a.kv.count("models")) return a.get("models", "");
    const char* xdg  = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    std::string base = xdg != NULL && *xdg ? std::string(xdg) : std::string(home != NULL ? home : ".") + "/.cache";
    return base + "/denoro/bench-models";
}


// Filled by on_progress during the run and read afterwards for the median step time.
std::vector<double> g_step_s;

// A report for step 0 is left out, as no step has been completed by then.
void on_progress(int step, int steps, float seconds, void*) {
    if (step > 0) g_step_s.push_back(seconds);
}

void on_log(dn_log_level_t level, const char* text, void*) {
    if (level >= DN_LEVEL_WARN) fputs(text, stderr);
}

int run_txt2img(const Args& a) {
    const std::string dir = models_dir(a);
    if (!dn_test::write_flux_schnell_set(dir)) return 1;
    const int side    = a.num("side", 1024);
    const int steps   = a.num("steps", 4);
    const int threads = a.num("threads", physical_cores());
    dn_test::SchnellSet s = dn_test::schnell_set(dir);
    // The weights as stored (Q4_0 network and T5-XXL), about 3 GB of compute buffers and room
    // for the rest of the machine; refuse rather than wake the OOM killer.
    uint64_t files = 0;
    for (const std::string* f : {&s.flux, &s.t5, &s.clip_l, &s.vae}) {
        struct stat fs;
        files += stat(f->c_str(), &fs) == 0 ? (uint64_t)fs.st_size : 0;
    }
    const uint64_t need = files + (4ull << 30), available = dn_backend_available_memory(cpu());
    if (available != 0 && available < need) {
        fprintf(stderr, "txt2img needs about %.1f GiB, %.1f GiB are available: not run\n", need / 1073741824.0,
                available / 1073741824.0);
        return 1;
    }
    dn_set_log_callback(on_log, NULL);
    dn_set_progress_callback(on_progress, NULL);
    const double load0 = load_average();
    double t0          = now_s();
    // Q4_0 for every part: taken from the files, the CLIP-L file's F16 would make T5-XXL F16 too.
    dn_ctx_t* ctx = new_dn_ctx("", s.clip_l.c_str(), "", s.t5.c_str(), s.flux.c_str(), s.vae.c_str(), "", "", "", "",
                               "", true, false, false, threads, DN_TYPE_Q4_0, DN_RNG_STD, SCHEDULE_DEFAULT, false,
                               false, false);
    if (ctx == NULL) return 1;
    const double load_s = now_s() - t0;
    t0                  = now_s();
    dn_image_t* img = txt2img(ctx, "a lighthouse on a cliff at dusk", "", -1, NAN, NAN, side, side, SAMPLE_EULER, steps,
                              42, 1, NULL, 0.0f, 0.0f, false, "");
    const double gen_s = now_s() - t0;
    if (img == NULL) return 1;
    std::vector<double> st = g_step_s;
    std::sort(st.begin(), st.end());
    const double median = st.empty() ? 0.0 : st[st.size() / 2];
    printf("Flux Schnell txt2img %dx%d, %d steps, Q4_0 network and T5-XXL, %d threads\n", side, side, steps, threads);
    printf("load %.1f s, generation %.1f s (median step %.1f s), peak RSS %.1f MiB, load average %.1f -> %.1f\n",
           load_s, gen_s, median, peak_rss_mib(), load0, load_average());
    json j = {{"mode", "flux_txt2img"}, {"side", side},           {"steps", steps},         {"threads", threads},
              {"load_s", load_s},       {"txt2img_s", gen_s},     {"step_s_median", median}, {"peak_rss_mib", peak_rss_mib()},
              {"load_before", load0},   {"load_after", load_average()}};
    printf("json: %s\n", j.dump().c_str());
    free(img->data);
    free(img);
    free_dn_ctx(ctx);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_flux eval|write|txt2img [--key value ...]\n");
        return 2;
    }
    Args a;
    for (int i = 2; i < argc; i++) {
        std::string k = argv[i];
        if (k.compare(0, 2, "--") != 0) continue;
        k = k.substr(2);
        if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) {
            a.kv[k] = argv[++i];
        } else {
            a.kv[k] = "1";
        }
    }
    const std::string mode = argv[1];
    if (mode == "eval") return run_eval(a);
    if (mode == "write") return dn_test::write_flux_schnell_set(models_dir(a)) ? 0 : 1;
    if (mode == "txt2img") return run_txt2img(a);
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
