#include "measurements.h"

#include "clip/clip_conditioner.h"
#include "machine.h"
#include "process_memory.h"
#include <algorithm>
#include <vector>

namespace dn_bench {

namespace {

json child_clip(const Kind& kind, const std::string& path, int threads, int reps) {
    ggml_backend_t be = ggml_backend_cpu_init();
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        child_fail("cannot read " + path);
    }
    const ggml_type wt = found_type(loader.get_conditioner_wtype());
    FrozenCLIPEmbedderWithCustomWords clip(be, wt, "", kind.version);
    if (!clip.alloc_params_buffer()) {
        child_fail("text encoder weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    clip.get_param_tensors(tensors);
    LoadStats ls;
    if (!load_part(loader, tensors, be, {kUnetPrefix, kVaePrefix}, &ls)) {
        child_fail("text encoder weights could not be loaded");
    }
    const double load_hwm = proc_status_mib("VmHWM");
    reset_peak_rss();
    const std::string prompt =
        "a lovely cat sitting on a wooden table by the window, (golden hour:1.2), highly detailed, 35mm photo";
    std::vector<double> times;
    for (int i = 0; i < reps + 1; i++) {
        HostCtx work(16 << 20);
        double t0       = now_s();
        DNCondition c   = clip.get_learned_condition(work.ctx, threads, prompt, -1, kind.width, kind.height,
                                                     kind.adm_channels > 0 ? kind.adm_channels : -1);
        double s        = now_s() - t0;
        if (c.cross_attention_context == nullptr) {
            child_fail("text encoding failed");
        }
        if (i > 0) {
            times.push_back(s);  // the first call reserves the compute buffers
        }
    }
    std::sort(times.begin(), times.end());
    return {{"weight_type", ggml_type_name(wt)},
            {"threads", threads},
            {"encode_s", times[times.size() / 2]},
            {"encode_s_all", times},
            {"params_mib", clip.get_params_buffer_size() / 1048576.0},
            {"load_s", ls.seconds},
            {"load_hwm_mib", load_hwm},
            {"compute_hwm_mib", proc_status_mib("VmHWM")}};
}

}  // namespace

json child_clip_job(const ChildJob& j) {
    return child_clip(*j.kind, j.model, j.threads, j.job.value("reps", 5));
}

void clip_row(Suite& suite, const ModelFile& file) {
    json j = file.job("clip");
    ChildResult cr = suite.measure("clip", j, file.tag + "text encoding");
    if (cr.ok) {
        std::printf("%8.3f s  peak %6.0f MiB\n", cr.result["encode_s"].get<double>(), cr.maxrss_mib);
    }
}

}  // namespace dn_bench
