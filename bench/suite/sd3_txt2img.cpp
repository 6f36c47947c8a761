#include "measurements.h"

#include "machine.h"
#include "support/fixture_files.h"

#include <cstdio>
#include <string>

namespace dn_bench {

namespace {

constexpr int kSteps = 4;  // with guidance: two MMDiT evaluations a step

// The test suites' random-weight SD3 2B set (Q4_0 MMDiT) in `dir`.
struct Sd3Files {
    std::string mmdit, clip_l, clip_g, t5xxl, vae;
    explicit Sd3Files(const std::string& dir)
        : mmdit(dir + "/sd3-2b-mmdit-q4_0.gguf"),
          clip_l(dir + "/sd3-clip-l-q8_0.gguf"),
          clip_g(dir + "/sd3-clip-g-q4_0.gguf"),
          t5xxl(dir + "/t5xxl-q4_0.gguf"),
          vae(dir + "/sd3-vae-16ch.safetensors") {}
    std::string missing() const {
        for (const std::string* f : {&mmdit, &clip_l, &clip_g, &t5xxl, &vae}) {
            if (file_size(*f) == 0) {
                return *f;
            }
        }
        return "";
    }
    double gib() const {
        return (file_size(mmdit) + file_size(clip_l) + file_size(clip_g) + file_size(t5xxl) + file_size(vae)) /
               1073741824.0;
    }
};

}  // namespace

json child_sd3_txt2img_job(const ChildJob& j) {
    const Sd3Files f(j.job.at("dir").get<std::string>());
    const int threads = j.threads;
    return timed_txt2img(
        [&] {
            return new_dn_ctx("", f.clip_l.c_str(), f.clip_g.c_str(), f.t5xxl.c_str(), f.mmdit.c_str(), f.vae.c_str(),
                              "", "", "", "", "", true, false, false, threads, DN_TYPE_Q4_0, DN_RNG_STD,
                              SCHEDULE_DEFAULT, false, false, false);
        },
        1024, 1024, SAMPLE_EULER, j.job.value("steps", kSteps), f.gib());
}

// A whole SD3 2B txt2img at 1024x1024 on the test fixtures' files, cfg 7,
// weights held as Q4_0 like the test suites' context (with each file's own
// type the text encoders are held in one wider type, over 20 GB), and the 28-step time it points to (the
// measured run with its other steps at the median step time).
void sd3_txt2img_rows(Suite& suite) {
    std::printf("\nSD3 2B txt2img at 1024x1024 (test fixture files, Q4_0 MMDiT, cfg 7)\n");
    const std::string dir = dn_test::fixture_dir();
    const std::string missing = Sd3Files(dir).missing();
    if (!missing.empty()) {
        std::printf("  skipped: %s is absent (the test suites write the SD3 fixture files)\n", missing.c_str());
        return;
    }
    ChildResult cr = suite.measure("sd3_txt2img", {{"mode", "sd3_txt2img"}, {"dir", dir}, {"steps", kSteps}},
                                   "sd3 q4_0 txt2img " + std::to_string(kSteps) + " steps");
    if (!cr.ok) {
        return;
    }
    const json& r    = cr.result;
    const double gen = r["txt2img_s"];
    const double est = gen + (28 - kSteps) * r.value("step_s_median", 0.0);
    suite.rows.back()["txt2img_28_steps_estimate_s"] = est;
    std::printf("%8.2f s for %d steps (load %.2f s)  peak %6.0f MiB; 28 steps ~%.0f s\n", gen, kSteps,
                r["load_s"].get<double>(), cr.maxrss_mib, est);
    std::printf("      conditioning %.2f s, sampling %.2f s (%.2f s a step), decoding %.2f s\n",
                r.value("conditioning_s", 0.0), r.value("sampling_s", 0.0), r.value("step_s_median", 0.0),
                r.value("decoding_s", 0.0));
}

}  // namespace dn_bench
