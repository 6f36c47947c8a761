#include "measurements.h"

#include "decode_timing.h"
#include "graph/fast_conv.h"
#include "machine.h"
#include "process_memory.h"
#include "products.h"
#include "vae/autoencoder.h"
#include <algorithm>
#include <vector>

namespace dn_bench {

namespace {

// The matrix products of the VAE's whole decode of z, each shape timed alone (the F32 route's
// convolutions: their im2col is not counted), and the decode's time over them.
json vae_products(AutoEncoderKL& vae, ggml_backend_t be, ggml_tensor* z, int threads, double decode_s) {
    CountingGraph counting;
    ggml_context* gctx = counting.ctx;
    ggml_cgraph* gf    = counting.gf;
    ggml_build_forward_expand(gf, vae.ae.decode(gctx, z));
    vae.free_compute_buffer();
    json b = product_breakdown(be, gf, threads, 1);
    if (b.contains("products_alone_s_per_eval")) {
        b["decode_over_products"] = decode_s / b["products_alone_s_per_eval"].get<double>();
    }
    return b;
}

// `products` false leaves out the products timed alone (the decode's time only, as
// bench/pytorch/compare_vae.sh asks for it).
json child_vae(const Kind& kind, const std::string& path, int threads, bool tiled, int reps, bool products) {
    ggml_backend_t be = ggml_backend_cpu_init();
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        child_fail("cannot read " + path);
    }
    // As the generation context does: SDXL's VAE computes in F32.
    const ggml_type wt = kind.version == MODEL_SDXL ? GGML_TYPE_F32 : found_type(loader.get_vae_wtype());
    AutoEncoderKL vae(be, wt, true, false, kind.version);
    if (!vae.alloc_params_buffer()) {
        child_fail("VAE weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors, kVaePrefix);
    LoadStats ls;
    if (!load_part(loader, tensors, be, {kClipPrefix, kUnetPrefix, "first_stage_model.encoder",
                                         "first_stage_model.quant"},
                   &ls)) {
        child_fail("VAE weights could not be loaded");
    }
    const double load_hwm = proc_status_mib("VmHWM");
    reset_peak_rss();

    const int64_t lw = kind.width / 8, lh = kind.height / 8;
    HostCtx host((size_t)(lw * lh * 4 + kind.width * kind.height * 3) * sizeof(float) + (1 << 20));
    ggml_tensor* z   = host.filled(1.0f, 11, lw, lh, 4, 1);
    ggml_tensor* img = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, kind.width, kind.height, 3, 1);
    const std::vector<double> times = time_decodes(vae, z, img, threads, tiled, 32, reps, "VAE");
    const double best = *std::min_element(times.begin(), times.end());
    const double hwm  = proc_status_mib("VmHWM");
    json breakdown    = tiled || !products ? json() : vae_products(vae, be, z, threads, best);
    return {{"weight_type", ggml_type_name(wt)},
            {"image", {kind.width, kind.height}},
            {"product_breakdown", breakdown},
            {"tiled", tiled},
            {"threads", threads},
            {"decode_s", best},
            {"decode_s_all", times},
            {"params_mib", vae.get_params_buffer_size() / 1048576.0},
            {"load_s", ls.seconds},
            {"load_hwm_mib", load_hwm},
            {"compute_hwm_mib", hwm}};
}

// The whole decode against its convolutions' matrix products timed alone.
void print_vae_products(const json& r) {
    const json b = r.value("product_breakdown", json());
    if (b.is_object() && b.contains("decode_over_products")) {
        std::printf("      its convolution products alone: %.3f s (%.1f GFLOP/s): the decode takes %.2fx that\n",
                    b["products_alone_s_per_eval"].get<double>(), b["products_mean_gflops"].get<double>(),
                    b["decode_over_products"].get<double>());
    }
}

void vae_decode_row(Suite& suite, const ModelFile& file, bool tiled) {
    json j     = file.job("vae");
    j["tiled"] = tiled;
    j["reps"]  = file.xl() ? 1 : 2;
    ChildResult cr = suite.measure(tiled ? "vae_tiled" : "vae", j,
                             file.tag + (tiled ? "VAE decode (tiled)" : "VAE decode (whole)"));
    if (cr.ok) {
        std::printf("%8.3f s  peak %6.0f MiB\n", cr.result["decode_s"].get<double>(), cr.maxrss_mib);
        print_vae_products(cr.result);
    }
}

}  // namespace

json child_vae_job(const ChildJob& j) {
    return child_vae(*j.kind, j.model, j.threads, j.job.value("tiled", false), j.job.value("reps", 1),
                     j.job.value("products", true));
}

void vae_row(Suite& suite, const ModelFile& file) {
    vae_decode_row(suite, file, false);
}

void vae_tiled_row(Suite& suite, const ModelFile& file) {
    vae_decode_row(suite, file, true);
}

}  // namespace dn_bench
