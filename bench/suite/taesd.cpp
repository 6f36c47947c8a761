#include "measurements.h"

#include "decode_timing.h"
#include "machine.h"
#include "process_memory.h"
#include "tae/tae.h"
#include <algorithm>
#include <vector>

namespace dn_bench {

namespace {

// The tiny autoencoder's decode of the kind's image size, whole or in tiles of
// 64 latent pixels as generation runs it. Its weights do not change its
// speed: they are made here (F16 convolutions, as every TAESD file loads).
json child_taesd(const Kind& kind, int threads, bool tiled, int reps) {
    ggml_backend_t be = ggml_backend_cpu_init();
    TinyAutoEncoder tae(be, GGML_TYPE_F16, true);
    if (!tae.alloc_params_buffer()) {
        child_fail("TAESD weights could not be allocated");
    }
    for (ggml_tensor* t = ggml_get_first_tensor(tae.params_ctx); t != nullptr;
         t = ggml_get_next_tensor(tae.params_ctx, t)) {
        std::vector<float> v((size_t)ggml_nelements(t), 0.01f);
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)v.size());
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
    reset_peak_rss();
    const int64_t lw = kind.width / 8, lh = kind.height / 8;
    HostCtx host((size_t)(lw * lh * 4 + kind.width * kind.height * 3) * sizeof(float) + (1 << 20));
    ggml_tensor* z   = host.filled(1.0f, 11, lw, lh, 4, 1);
    ggml_tensor* img = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, kind.width, kind.height, 3, 1);
    const std::vector<double> times = time_decodes(tae, z, img, threads, tiled, 64, reps, "TAESD");
    const double best = *std::min_element(times.begin(), times.end());
    return {{"image", {kind.width, kind.height}},
            {"tiled", tiled},
            {"threads", threads},
            {"decode_s", best},
            {"decode_s_all", times},
            {"params_mib", tae.get_params_buffer_size() / 1048576.0},
            {"compute_hwm_mib", proc_status_mib("VmHWM")}};
}

}  // namespace

json child_taesd_job(const ChildJob& j) {
    return child_taesd(*j.kind, j.threads, j.job.value("tiled", false), j.job.value("reps", 2));
}

// The tiny autoencoder's decode next to the VAE's of the same kind (time
// and the child's peak memory); once per kind, as TAESD's weights are F16
// whatever the model's type.
void taesd_rows(Suite& suite, const Kind& kind) {
    for (int tiled = 0; tiled < 2; tiled++) {
        const char* what = tiled ? "vae_tiled" : "vae";
        json j           = {{"mode", "taesd"}, {"kind", kind.name}, {"tiled", tiled == 1},
                            {"reps", kind.version == MODEL_SDXL ? 1 : 2}};
        ChildResult cr   = suite.measure(tiled ? "taesd_tiled" : "taesd", j,
                                   std::string(kind.name) + (tiled ? " TAESD decode (tiled)" : " TAESD decode (whole)"));
        if (!cr.ok) {
            continue;
        }
        const double s = cr.result["decode_s"];
        std::printf("%8.3f s  peak %6.0f MiB", s, cr.maxrss_mib);
        // The VAE row of this kind measured in this run (F16 first).
        const json* vae = nullptr;
        for (const auto& row : suite.rows) {
            if (row["measurement"] == what && row["ok"].get<bool>() && row["job"].value("kind", "") == kind.name &&
                (vae == nullptr || row["job"].value("type", "") == "f16")) {
                vae = &row;
            }
        }
        if (vae != nullptr) {
            const double vs = (*vae)["result"]["decode_s"];
            std::printf("  (VAE %s %.3f s, peak %.0f MiB: %.1fx the time, %.2fx the memory)",
                        (*vae)["job"].value("type", "").c_str(), vs, (*vae)["peak_rss_mib"].get<double>(), vs / s,
                        cr.maxrss_mib / (*vae)["peak_rss_mib"].get<double>());
            suite.rows.back()["vae_over_taesd_time"] = vs / s;
        }
        std::printf("\n");
    }
}

}  // namespace dn_bench
