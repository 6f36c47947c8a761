#include "measurements.h"

#include "control/control_net.h"
#include "machine.h"
#include "process_memory.h"
#include "unet/unet.h"
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace dn_bench {

namespace {

// One UNet evaluation with and without the control residuals of a ControlNet of the same
// family and weight type (random weights: the time does not depend on them). The controlled
// evaluation is the ControlNet's (guided hint kept, as within a sampling run) plus the UNet's.
json child_controlnet(const Kind& kind, const std::string& path, int threads, int reps) {
    ggml_backend_t be = ggml_backend_cpu_init();
    ggml_type wt;
    LoadStats ls;
    std::unique_ptr<UNetModel> loaded = load_unet(kind, path, be, GGML_TYPE_COUNT, &wt, &ls);
    UNetModel& model                  = *loaded;
    ControlNet cn(be, wt, kind.version);
    if (!cn.alloc_params_buffer()) {
        child_fail("ControlNet weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> cn_tensors;
    cn.get_param_tensors(cn_tensors);
    uint32_t seed = 1;
    for (auto& kv : cn_tensors) {
        ggml_tensor* t = kv.second;
        std::vector<float> v((size_t)ggml_nelements(t));
        uint32_t st = ++seed * 2654435761u;
        for (float& f : v) {
            st = st * 1664525u + 1013904223u;
            f  = 0.04f * ((float)(st >> 8) / 16777216.0f - 0.5f);
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            memcpy(bytes.data(), v.data(), bytes.size());
        } else if (t->type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)bytes.data(), (int64_t)v.size());
        } else {
            ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    reset_peak_rss();

    UnetModelBlock& u  = model.runner.unet;
    const int64_t side = kind.width / 8, side_h = kind.height / 8;
    HostCtx host(64 << 20);
    ggml_tensor* x    = host.filled(1.0f, 1, side, side_h, 4, 1);
    ggml_tensor* hint = host.filled(0.5f, 7, kind.width, kind.height, 3, 1);
    ggml_tensor* ts   = host.filled(0.0f, 2, 1);
    ((float*)ts->data)[0] = 500.0f;
    ggml_tensor* c    = host.filled(1.0f, 3, u.cfg.context_width, 77, 1);
    ggml_tensor* vec  = u.has_label_emb() ? host.filled(1.0f, 5, u.cfg.adm_in_channels, 1) : nullptr;
    ggml_tensor* out  = ggml_dup_tensor(host.ctx, x);

    auto plain = [&]() {
        if (!model.compute(threads, DiffusionInputs{x, ts, c, nullptr, vec, nullptr, 1, {}, 1.0f}, &out, nullptr)) {
            child_fail("UNet compute failed");
        }
    };
    double cn_s = 0;
    auto controlled = [&]() {
        const double t0 = now_s();
        if (!cn.compute(threads, x, hint, ts, c, vec)) {
            child_fail("ControlNet compute failed");
        }
        cn_s = now_s() - t0;
        if (!model.compute(threads, DiffusionInputs{x, ts, c, nullptr, vec, nullptr, 1, cn.controls, 0.9f}, &out, nullptr)) {
            child_fail("controlled UNet compute failed");
        }
    };
    auto median_of = [&](const std::function<void()>& f, std::vector<double>* aside = nullptr) {
        f();  // reserves the compute buffers
        std::vector<double> times, other;
        for (int i = 0; i < reps; i++) {
            const double t0 = now_s();
            f();
            times.push_back(now_s() - t0);
            other.push_back(cn_s);
        }
        std::sort(times.begin(), times.end());
        std::sort(other.begin(), other.end());
        if (aside != nullptr) {
            *aside = other;
        }
        return times[times.size() / 2];
    };
    const double plain_s = median_of(plain);
    // The first evaluation of a run also computes the hint block.
    double t0 = now_s();
    controlled();
    const double first_s = now_s() - t0;
    std::vector<double> cn_times;
    const double controlled_s = median_of(controlled, &cn_times);
    json r = {{"weight_type", ggml_type_name(wt)},
              {"latent", {side, side_h}},
              {"threads", threads},
              {"unet_eval_s", plain_s},
              {"controlled_eval_s", controlled_s},
              {"controlnet_eval_s", cn_times[cn_times.size() / 2]},
              {"extra_s", controlled_s - plain_s},
              {"extra_ratio", plain_s > 0 ? (controlled_s - plain_s) / plain_s : 0},
              {"first_controlled_eval_s", first_s},
              {"controlnet_params_mib", cn.get_params_buffer_size() / 1048576.0},
              {"control_buffer_mib", cn.control_buffer_size() / 1048576.0},
              {"controlnet_compute_mib", ggml_gallocr_get_buffer_size(cn.compute_allocr, 0) / 1048576.0},
              {"compute_hwm_mib", proc_status_mib("VmHWM")}};
    cn.release_controls();
    ggml_backend_free(be);
    return r;
}

}  // namespace

json child_controlnet_job(const ChildJob& j) {
    return child_controlnet(*j.kind, j.model, j.threads, j.job.value("reps", 3));
}

// SD 1.x only.
void controlnet_row(Suite& suite, const ModelFile& file) {
    if (file.xl()) {
        return;
    }
    json j         = file.job("controlnet");
    j["reps"]      = 3;
    ChildResult cr = suite.measure("controlnet", j, file.tag + "UNet eval with ControlNet");
    if (cr.ok) {
        const json& r = cr.result;
        std::printf("%8.3f s extra (UNet %.3f s, controlled %.3f s: +%.0f%%; ControlNet %.3f s)  "
                    "peak %6.0f MiB\n",
                    r["extra_s"].get<double>(), r["unet_eval_s"].get<double>(),
                    r["controlled_eval_s"].get<double>(), 100 * r["extra_ratio"].get<double>(),
                    r["controlnet_eval_s"].get<double>(), cr.maxrss_mib);
    }
}

}  // namespace dn_bench
