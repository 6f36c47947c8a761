// One UNet evaluation at a given latent size on the CPU backend: time per evaluation, the
// matrix-product work of the graph against the machine's F16 matmul peak, and memory (parameter
// buffer, compute buffer, peak resident set).
// Usage: bench_unet [version 0..3] [latent side, default 64] [threads] [repeats] [weight type] [ab|abh]
// With "ab" last, two copies of the network are timed in turns, one with its dense quantized
// weights in the CPU's repacked layout and one without, with the largest difference of their
// results; "abh" times a third copy with F16 weights in the same turns. With "fused" last, one
// network is timed in turns with the plain ggml graph and with the fused CPU operations, on a
// batch of two (the conditioned and unconditioned halves of a sampling step).
#include "graph/cpu_attention.h"
#include "graph/build_target.h"
#include "graph/weight_repack.h"
#include "unet/unet.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

double peak_rss_mb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

double graph_gflop(ggml_cgraph* gf) {
    double flop = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        ggml_tensor* t = ggml_graph_node(gf, i);
        if (t->op == GGML_OP_MUL_MAT || dn_weight_product_input(t) != nullptr) {
            const ggml_tensor* a = t->src[0];
            flop += 2.0 * a->ne[0] * t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3];
        } else if (t->op == GGML_OP_FLASH_ATTN_EXT) {
            const ggml_tensor* q = t->src[0];
            const ggml_tensor* k = t->src[1];
            flop += 4.0 * q->ne[0] * q->ne[1] * k->ne[1] * q->ne[2] * q->ne[3];
        } else if (t->op == GGML_OP_MAP_CUSTOM3) {
            flop += dn_cpu_attention_flop(t);
        } else if (t->op == GGML_OP_IM2COL) {
            // counted through the product that follows
        }
    }
    return flop / 1e9;
}

class MatmulRunner : public GGMLRunner {
public:
    explicit MatmulRunner(ggml_backend_t b) : GGMLRunner(b, GGML_TYPE_F16) {}
    std::string get_desc() override { return "matmul"; }
};

// GFLOP/s of one large F16 x F32 product, the shape of a 3x3 convolution at 64x64 and 640 channels.
double matmul_peak(ggml_backend_t backend, int threads) {
    MatmulRunner r(backend);
    const int64_t K = 5760, M = 640, N = 4096;
    ggml_tensor* w = ggml_new_tensor_2d(r.params_ctx, GGML_TYPE_F16, K, M);
    (void)w;
    r.alloc_params_buffer();
    ggml_backend_buffer_clear(r.params_buffer, 0);
    std::vector<float> x(K * N, 0.25f);
    ggml_init_params p = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* host = ggml_init(p);
    ggml_tensor* xt    = ggml_new_tensor_2d(host, GGML_TYPE_F16, K, N);
    std::vector<ggml_fp16_t> xh(K * N, ggml_fp32_to_fp16(0.25f));
    xt->data    = xh.data();
    auto build  = [&]() {
        ggml_cgraph* gf = r.new_graph();
        ggml_build_forward_expand(gf, ggml_mul_mat(r.compute_ctx, w, r.to_backend(xt)));
        return gf;
    };
    r.compute(build, threads, false);
    const int reps = 5;
    auto t0        = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) r.compute(build, threads, false);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
    ggml_free(host);
    return 2.0 * K * M * N / s / 1e9;
}

// The same evaluation with and without repacked weights (and with F16 weights when `with_f16`),
// alternating, each `repeats` times.
int run_ab(int version, int side, int threads, int repeats, ggml_type wt, bool with_f16, bool fused_ab) {
    ggml_backend_t be = ggml_backend_cpu_init();
    struct Variant {
        const char* name;
        std::unique_ptr<UNetModel> model;
        bool fused       = true;
        ggml_tensor* out = nullptr;
        double seconds   = 0;
    };
    std::vector<Variant> vs;
    if (fused_ab) {
        // Two copies of one network (each keeps the compute buffer of its own graph).
        vs.push_back({"plain", std::make_unique<UNetModel>(be, wt, (DNVersion)version), false});
        vs.push_back({"fused", std::make_unique<UNetModel>(be, wt, (DNVersion)version), true});
    } else {
        vs.push_back({"normal", std::make_unique<UNetModel>(be, wt, (DNVersion)version)});
        vs.push_back({"repacked", std::make_unique<UNetModel>(be, wt, (DNVersion)version)});
        if (with_f16) vs.push_back({"f16", std::make_unique<UNetModel>(be, GGML_TYPE_F16, (DNVersion)version)});
        vs[0].model->runner.repack_candidates.clear();
    }
    std::vector<float> f;
    std::vector<uint8_t> bytes;
    for (Variant& v : vs) {
        if (!v.model->alloc_params_buffer()) return 1;
        // Equal small weights in every variant: each matrix gets one pattern of values.
        std::map<std::string, ggml_tensor*> ts;
        v.model->runner.get_param_tensors(ts, "");
        for (auto& kv : ts) {
            ggml_tensor* a  = kv.second;
            const int64_t n = ggml_nelements(a);
            f.resize(n);
            for (int64_t i = 0; i < n; i++) f[i] = 0.02f * (float)((i * 7919 + 13) % 101 - 50) / 50.0f;
            bytes.resize(ggml_nbytes(a));
            ggml_quantize_chunk(a->type, f.data(), bytes.data(), 0, n / a->ne[0], a->ne[0], nullptr);
            ggml_backend_tensor_set(a, bytes.data(), 0, bytes.size());
        }
    }
    UnetModelBlock& u = vs[0].model->runner.unet;
    ggml_init_params p = {256 * 1024 * 1024, nullptr, false};
    ggml_context* host = ggml_init(p);
    auto filled        = [&](float v, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(host, GGML_TYPE_F32, a, b, c, d);
        for (int64_t i = 0; i < ggml_nelements(t); i++) ((float*)t->data)[i] = v * (float)((i % 17) - 8) / 8.0f;
        return t;
    };
    const int64_t frames = version == MODEL_SVD || fused_ab ? 2 : 1;
    ggml_tensor* x       = filled(0.5f, side, side, 4, frames);
    ggml_tensor* ts      = filled(500.0f, frames);
    ggml_tensor* ctx     = filled(0.5f, u.cfg.context_width, version == MODEL_SVD ? 1 : 77, frames);
    ggml_tensor* concat  = version == MODEL_SVD ? filled(0.1f, side, side, 4, 1) : nullptr;
    ggml_tensor* vec     = u.has_label_emb() ? filled(0.1f, u.cfg.adm_in_channels, frames) : nullptr;
    auto eval            = [&](Variant& v) {
        FusedCpuOpsScope fused(v.fused);
        auto t0 = std::chrono::steady_clock::now();
        if (!v.model->compute(threads, DiffusionInputs{x, ts, ctx, concat, vec, nullptr, -1, {}, 1.0f}, &v.out, nullptr)) {
            exit(1);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (Variant& v : vs) {
        v.out = ggml_dup_tensor(host, x);
        eval(v);
    }
    for (int i = 0; i < repeats; i++) {
        for (Variant& v : vs) v.seconds += eval(v);
    }
    double maxd = 0, maxv = 0;
    for (int64_t i = 0; i < ggml_nelements(x); i++) {
        maxd = std::max(maxd, (double)std::fabs(((float*)vs[0].out->data)[i] - ((float*)vs[1].out->data)[i]));
        maxv = std::max(maxv, (double)std::fabs(((float*)vs[0].out->data)[i]));
    }
    printf("version %d latent %dx%d, %d threads, weights %s, %d alternating repeats\n", version, side, side, threads,
           ggml_type_name(wt), repeats);
    for (Variant& v : vs) {
        printf("  %-9s %.3f s per evaluation (%.2f of %s), params %.1f MB\n", v.name, v.seconds / repeats,
               v.seconds / vs[0].seconds, vs[0].name, v.model->get_params_buffer_size() / 1048576.0);
    }
    if (fused_ab) {
        printf("plain and fused results differ by at most %.3g (largest value %.3g)\n", maxd, maxv);
    } else {
        UNetModelRunner& r = vs[1].model->runner;
        printf("repacked params %.1f MB; normal and repacked results differ by at most %.3g (largest value %.3g)\n",
               ((r.params_repack_buffer ? ggml_backend_buffer_get_size(r.params_repack_buffer) : 0) +
                (r.params_q8_buffer ? ggml_backend_buffer_get_size(r.params_q8_buffer) : 0)) / 1048576.0,
               maxd, maxv);
    }
    ggml_free(host);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int version   = argc > 1 ? atoi(argv[1]) : 0;
    const int side      = argc > 2 ? atoi(argv[2]) : 64;
    const int threads   = argc > 3 ? atoi(argv[3]) : 8;
    const int repeats   = argc > 4 ? atoi(argv[4]) : 3;
    const ggml_type wt  = argc > 5 ? (ggml_type)atoi(argv[5]) : GGML_TYPE_F16;
    if (argc > 6 && (strcmp(argv[6], "ab") == 0 || strcmp(argv[6], "abh") == 0 || strcmp(argv[6], "fused") == 0)) {
        return run_ab(version, side, threads, repeats, wt, strcmp(argv[6], "abh") == 0, strcmp(argv[6], "fused") == 0);
    }
    ggml_backend_t be   = ggml_backend_cpu_init();

    UNetModel model(be, wt, (DNVersion)version);
    if (!model.alloc_params_buffer()) return 1;
    ggml_backend_buffer_clear(model.runner.params_buffer, 0);
    for (ggml_backend_buffer_t b : {model.runner.params_repack_buffer, model.runner.params_q8_buffer}) {
        if (b != nullptr) {
            ggml_backend_buffer_clear(b, 0);  // zero scales: zero weights in either layout
        }
    }
    UnetModelBlock& u = model.runner.unet;
    const int64_t frames    = version == MODEL_SVD ? 2 : 1;

    ggml_init_params p = {512 * 1024 * 1024, nullptr, false};
    ggml_context* host = ggml_init(p);
    auto filled        = [&](float v, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(host, GGML_TYPE_F32, a, b, c, d);
        for (int64_t i = 0; i < ggml_nelements(t); i++) ((float*)t->data)[i] = v;
        return t;
    };
    ggml_tensor* x      = filled(0.1f, side, side, 4, frames);
    ggml_tensor* ts     = filled(500.0f, frames);
    ggml_tensor* ctx    = filled(0.1f, u.cfg.context_width, version == MODEL_SVD ? 1 : 77, frames);
    ggml_tensor* concat = version == MODEL_SVD ? filled(0.1f, side, side, 4, 1) : nullptr;
    ggml_tensor* vec    = u.has_label_emb() ? filled(0.1f, u.cfg.adm_in_channels, frames) : nullptr;
    ggml_tensor* out    = ggml_dup_tensor(host, x);

    auto t0 = std::chrono::steady_clock::now();
    if (!model.compute(threads, DiffusionInputs{x, ts, ctx, concat, vec, nullptr, -1, {}, 1.0f}, &out, nullptr)) return 1;
    double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0           = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; i++) {
        model.compute(threads, DiffusionInputs{x, ts, ctx, concat, vec, nullptr, -1, {}, 1.0f}, &out, nullptr);
    }
    double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / repeats;

    // The work of the graph as built for this call.
    ggml_cgraph* gf = nullptr;
    {
        ggml_init_params gp = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() +
                                   ggml_graph_overhead_custom(DN_MAX_GRAPH_SIZE, false),
                               nullptr, true};
        ggml_context* gctx  = ggml_init(gp);
        gf                  = ggml_new_graph_custom(gctx, DN_MAX_GRAPH_SIZE, false);
        ggml_build_forward_expand(gf, u.forward(gctx, x, ts, ctx, concat, vec, (int)frames, {}, 1.0f) );
        double gflop = graph_gflop(gf);
        double peak  = matmul_peak(be, threads);
        printf("version %d latent %dx%d x%lld, %d threads, weights %s\n", version, side, side, (long long)frames,
               threads, ggml_type_name(wt));
        printf("first call %.3f s, then %.3f s per evaluation (%d nodes)\n", first, per, ggml_graph_n_nodes(gf));
        printf("matrix work %.1f GFLOP: %.1f GFLOP/s, F16 matmul peak %.1f GFLOP/s (%.0f%%)\n", gflop, gflop / per,
               peak, 100.0 * gflop / per / peak);
        ggml_free(gctx);
    }
    printf("params %.1f MB, compute buffer %.1f MB, peak RSS %.1f MB\n", model.get_params_buffer_size() / 1048576.0,
           ggml_gallocr_get_buffer_size(model.runner.compute_allocr, 0) / 1048576.0, peak_rss_mb());
    ggml_free(host);
    return 0;
}
