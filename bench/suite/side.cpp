#include "measurements.h"

#include "machine.h"
#include "process_memory.h"
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace dn_bench {

namespace {

// Two contexts of one model file, each with `threads` threads: `reps` rounds
// of the two generations one after another and then at once, on two threads.
// The contexts decode in tiles so that two decodes at once stay small.
json child_side(const Kind& kind, const std::string& path, int threads, int steps, int reps, int size) {
    dn_ctx_t* ctx[2];
    for (dn_ctx_t*& c : ctx) {
        c = new_dn_ctx(path.c_str(), "", "", "", "", "", "", "", "", "", "", true, true, false, threads,
                       DN_TYPE_COUNT, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
        if (c == nullptr) {
            child_fail("the generation context could not be created");
        }
    }
    std::atomic<bool> failed{false};
    auto generate = [&](int which) {
        dn_image_t* img = txt2img(ctx[which], "a lovely cat sitting on a wooden table, highly detailed", "", -1, 7.0f,
                                  3.5f, size, size, SAMPLE_EULER_A, steps, 42 + which, 1, nullptr, 0.9f,
                                  20.0f, false, "");
        if (img == nullptr) {
            failed = true;
            return;
        }
        std::free(img->data);
        std::free(img);
    };
    generate(0);  // the first generation of a context reserves its buffers
    generate(1);
    json sequential = json::array(), together = json::array();
    for (int r = 0; r < reps && !failed; r++) {
        double t0 = now_s();
        generate(0);
        generate(1);
        sequential.push_back(now_s() - t0);
        t0 = now_s();
        std::thread a(generate, 0), b(generate, 1);
        a.join();
        b.join();
        together.push_back(now_s() - t0);
    }
    for (dn_ctx_t* c : ctx) {
        free_dn_ctx(c);
    }
    if (failed) {
        child_fail("txt2img failed");
    }
    auto median = [](json v) {
        std::vector<double> x = v.get<std::vector<double>>();
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    const double seq = median(sequential), par = median(together);
    (void)kind;
    return {{"steps", steps},           {"reps", reps},         {"size", size}, {"sequential_s", sequential},
            {"together_s", together},   {"sequential_median_s", seq}, {"together_median_s", par},
            {"together_over_sequential", par / seq}};
}

}  // namespace

json child_side_job(const ChildJob& j) {
    return child_side(*j.kind, j.model, j.threads, j.job.value("steps", 4), j.job.value("reps", 3),
                      j.job.value("size", 512));
}

// Two SD 1.x F16 contexts with all cores each: their generations at once
// against the same two one after another (target: at most 1.3 times).
void side_rows(Suite& suite) {
    const Kind& kind       = kKinds[0];
    const std::string type = "f16";
    const std::string path = suite.model_path(kind, type);
    if (file_size(path) == 0 && !suite.ensure_model(kind, type)) {
        return;
    }
    std::printf("\nSide by side: two sd1 f16 contexts, %d threads each, %dx%d, %d steps\n", suite.threads,
                suite.opt.side_size, suite.opt.side_size, suite.opt.side_steps);
    json j = {{"mode", "side"},           {"kind", kind.name},        {"type", type},
              {"model", path},            {"steps", suite.opt.side_steps},  {"reps", suite.opt.side_reps},
              {"size", suite.opt.side_size}};
    ChildResult cr = suite.measure("side", j, "two at once vs one after another");
    if (cr.ok) {
        const json& r = cr.result;
        std::printf("%7.2f s vs %7.2f s = %.2fx\n", r["together_median_s"].get<double>(),
                    r["sequential_median_s"].get<double>(), r["together_over_sequential"].get<double>());
    }
}

}  // namespace dn_bench
