#include "measurements.h"

#include "machine.h"
#include "process_memory.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

namespace dn_bench {

namespace {

// Phases of a generation, told by the library's log lines, with the peak
// resident memory of each (sampled every 5 ms by a thread).
enum Phase { PHASE_LOAD, PHASE_CONDITION, PHASE_SAMPLE, PHASE_DECODE, PHASE_END, PHASE_COUNT };
const char* const kPhaseNames[PHASE_COUNT] = {"load", "conditioning", "sampling", "decoding", "after"};
std::atomic<int> g_phase{PHASE_LOAD};
std::atomic<int64_t> g_phase_peak_kib[PHASE_COUNT];
std::map<std::string, double> g_phase_seconds;  // written by the log callback (the generating thread)

double taking_seconds(const char* text) {
    const char* p = std::strstr(text, "taking ");
    if (p == nullptr) {
        return -1;
    }
    double v = std::atof(p + 7);
    return std::strstr(p, "ms") != nullptr ? v / 1000 : v;
}

void phase_log(dn_log_level_t level, const char* text, void* data) {
    quiet_log(level, text, data);
    if (std::strstr(text, "get_learned_condition completed") != nullptr) {
        g_phase_seconds["conditioning_s"] = taking_seconds(text);
        g_phase = PHASE_SAMPLE;
    } else if (std::strstr(text, "sampling completed") != nullptr) {
        g_phase_seconds["sampling_s"] = taking_seconds(text);
        g_phase = PHASE_DECODE;
    } else if (std::strstr(text, "decode_first_stage completed") != nullptr) {
        g_phase_seconds["decoding_s"] = taking_seconds(text);
        g_phase = PHASE_END;
    }
}

int64_t rss_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return (int64_t)resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class RssSampler {
public:
    RssSampler() {
        for (auto& p : g_phase_peak_kib) {
            p = 0;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                const int64_t r = rss_kib();
                std::atomic<int64_t>& peak = g_phase_peak_kib[g_phase.load()];
                int64_t cur = peak.load();
                while (r > cur && !peak.compare_exchange_weak(cur, r)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~RssSampler() {
        stop_ = true;
        thread_.join();
    }
    json peaks() const {
        json j;
        for (int i = 0; i < PHASE_COUNT; i++) {
            j[kPhaseNames[i]] = g_phase_peak_kib[i].load() / 1024.0;
        }
        return j;
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

json timed_txt2img(const std::function<dn_ctx_t*()>& open, int width, int height, sample_method_t method,
                   int steps, double file_gib) {
    struct Progress {
        double last = 0;
        std::vector<double> step_s;
    } progress;
    progress.last = now_s();
    dn_set_progress_callback(
        [](int step, int, float, void* data) {
            Progress* p = (Progress*)data;
            double t    = now_s();
            if (step > 0) {
                p->step_s.push_back(t - p->last);
            }
            p->last = t;
        },
        &progress);
    dn_set_log_callback(phase_log, nullptr);
    RssSampler sampler;
    double t0    = now_s();
    dn_ctx_t* dn = open();
    const double load_s = now_s() - t0;
    if (dn == nullptr) {
        child_fail("the generation context could not be created");
    }
    const double load_hwm = proc_status_mib("VmHWM");
    const double loaded_rss = proc_status_mib("VmRSS");
    progress.step_s.clear();
    progress.last = now_s();
    g_phase       = PHASE_CONDITION;
    t0            = now_s();
    dn_image_t* img = txt2img(dn, "a lovely cat sitting on a wooden table, highly detailed", "", -1, 7.0f, 3.5f,
                              width, height, method, steps, 42, 1, nullptr, 0.9f, 20.0f, false, "");
    const double gen_s = now_s() - t0;
    if (img == nullptr) {
        child_fail("txt2img failed");
    }
    double mean = 0;
    const size_t n = (size_t)img->width * img->height * img->channel;
    for (size_t i = 0; i < n; i++) {
        mean += img->data[i];
    }
    mean /= std::max<size_t>(n, 1);
    json r = {{"load_s", load_s},
              {"txt2img_s", gen_s},
              {"steps", steps},
              {"image", {img->width, img->height}},
              {"mean_pixel", mean},
              {"load_hwm_mib", load_hwm},
              {"loaded_rss_mib", loaded_rss},
              {"file_gib", file_gib},
              {"phase_peak_rss_mib", sampler.peaks()}};
    for (const auto& kv : g_phase_seconds) {
        r[kv.first] = kv.second;
    }
    if (!progress.step_s.empty()) {
        std::vector<double> s = progress.step_s;
        std::sort(s.begin(), s.end());
        r["step_s_median"] = s[s.size() / 2];
    }
    std::free(img->data);
    std::free(img);
    free_dn_ctx(dn);
    return r;
}

json child_txt2img_job(const ChildJob& j) {
    const dn_type_t wtype = j.job.value("held_as", "") == "f32" ? DN_TYPE_F32 : DN_TYPE_COUNT;
    return timed_txt2img([&] { return open_context(j.model, j.threads, wtype); }, j.kind->width, j.kind->height,
                         SAMPLE_EULER_A, j.job.value("steps", 20), file_size(j.model) / 1073741824.0);
}

void txt2img_row(Suite& suite, const ModelFile& file) {
    const int steps = file.xl() && suite.opt.xl_steps > 0 ? suite.opt.xl_steps : suite.opt.steps;
    json j          = file.job("txt2img");
    j["steps"]      = steps;
    ChildResult cr  = suite.measure("txt2img", j, file.tag + "txt2img " + std::to_string(steps) + " steps");
    if (cr.ok) {
        // The weights: what the loaded context holds (the process's own few
        // MiB included, so the figure over it errs on the high side).
        const json& r             = cr.result;
        const double weights_mib  = r["loaded_rss_mib"];
        std::printf("%8.2f s (load %.2f s)  peak %6.0f MiB = loaded %.0f MiB + %.0f MiB\n",
                    r["txt2img_s"].get<double>(), r["load_s"].get<double>(), cr.maxrss_mib,
                    weights_mib, cr.maxrss_mib - weights_mib);
        suite.rows.back()["peak_over_weights_mib"] = cr.maxrss_mib - weights_mib;
        if (steps < suite.opt.steps && r.contains("step_s_median")) {
            // the measured run with its steps at the median step time
            const double est = r["txt2img_s"].get<double>() +
                               (suite.opt.steps - steps) * r["step_s_median"].get<double>();
            suite.rows.back()["txt2img_estimate_s_at_steps"] = {{"steps", suite.opt.steps}, {"seconds", est}};
            std::printf("      %d steps would take about %.0f s (measured %d at %.2f s a step)\n",
                        suite.opt.steps, est, steps, r["step_s_median"].get<double>());
        }
        if (r.contains("sampling_s")) {
            std::printf("      conditioning %.2f s, sampling %.2f s (%.2f s a step), decoding %.2f s; "
                        "peak while sampling %.0f MiB, decoding %.0f MiB\n",
                        r.value("conditioning_s", 0.0), r.value("sampling_s", 0.0),
                        r.value("step_s_median", 0.0), r.value("decoding_s", 0.0),
                        r["phase_peak_rss_mib"].value("sampling", 0.0),
                        r["phase_peak_rss_mib"].value("decoding", 0.0));
        }
    }
}

void txt2img_f32_row(Suite& suite, const Kind& kind) {
    if (!wants_f32_rows(suite)) {
        return;
    }
    const int steps = kind.version == MODEL_SDXL && suite.opt.xl_steps > 0 ? suite.opt.xl_steps : suite.opt.steps;
    json j          = f32_job(suite, kind, "txt2img");
    j["steps"]      = steps;
    ChildResult cr  = suite.measure("txt2img", j, f32_tag(kind) + "txt2img " + std::to_string(steps) + " steps");
    if (cr.ok) {
        const json& r = cr.result;
        std::printf("%8.2f s (load %.2f s)  peak %6.0f MiB; conditioning %.2f s, sampling %.2f s, "
                    "decoding %.2f s\n",
                    r["txt2img_s"].get<double>(), r["load_s"].get<double>(), cr.maxrss_mib,
                    r.value("conditioning_s", 0.0), r.value("sampling_s", 0.0), r.value("decoding_s", 0.0));
        suite.rows.back()["peak_over_weights_mib"] = cr.maxrss_mib - r["loaded_rss_mib"].get<double>();
    }
}

}  // namespace dn_bench
