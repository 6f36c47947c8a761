#include "measurements.h"

#include "machine.h"
#include "process_memory.h"

namespace dn_bench {

namespace {

json child_load(const std::string& path, int threads) {
    const double rss0 = proc_status_mib("VmRSS");
    reset_peak_rss();
    double t0    = now_s();
    dn_ctx_t* dn = open_context(path, threads);
    double s     = now_s() - t0;
    if (dn == nullptr) {
        child_fail("the generation context could not be created");
    }
    const double hwm = proc_status_mib("VmHWM");
    const double rss = proc_status_mib("VmRSS");
    free_dn_ctx(dn);
    const uint64_t bytes = file_size(path);
    return {{"load_s", s},
            {"file_gib", bytes / 1073741824.0},
            {"gb_per_s", bytes / s / 1e9},
            {"rss_before_mib", rss0},
            {"rss_loaded_mib", rss},
            {"load_hwm_mib", hwm},
            // what loading needed beyond what the loaded context keeps
            {"load_overhead_mib", hwm - rss}};
}

}  // namespace

json child_load_job(const ChildJob& j) {
    return child_load(j.model, j.threads);
}

void load_row(Suite& suite, const ModelFile& file) {
    const double cache_gbs = warm_page_cache(file.path);
    ChildResult cr = suite.measure("load", file.job("load"), file.tag + "load (page cache)");
    if (cr.ok) {
        const json& r = cr.result;
        std::printf("%6.2f s %6.2f GB/s  peak %6.0f MiB, kept %6.0f MiB (file %.2f GiB; "
                    "plain read %.2f GB/s)\n",
                    r["load_s"].get<double>(), r["gb_per_s"].get<double>(),
                    r["load_hwm_mib"].get<double>(), r["rss_loaded_mib"].get<double>(),
                    r["file_gib"].get<double>(), cache_gbs);
        suite.rows.back()["plain_read_gb_per_s"] = cache_gbs;
    }
}

}  // namespace dn_bench
