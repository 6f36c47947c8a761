#include "measurements.h"

#include "suite.h"

#include <cstdio>
#include <string>

namespace dn_bench {

namespace {

// Runs bench_dit beside this program with `args`, echoes its output and
// returns its last line's JSON (null when it failed).
json run_bench_dit(const Suite& suite, const std::string& args) {
    const std::string cmd = suite.self.substr(0, suite.self.rfind('/') + 1) + "bench_dit " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string line, last;
    for (char buf[4096]; p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr;) {
        line += buf;
        if (line.back() == '\n') {
            std::fputs(("    " + line).c_str(), stdout);
            last = line, line.clear();
        }
    }
    if (p == nullptr || pclose(p) != 0 || last.compare(0, 6, "json: ") != 0) {
        return nullptr;
    }
    return json::parse(last.substr(6), nullptr, false);
}

// One row of the report from a bench_dit run; false when it failed.
bool dit_row(Suite& suite, const std::string& network, const std::string& type, const std::string& extra) {
    const std::string args = network + " --type " + type + " --threads " + std::to_string(suite.threads) +
                             " --reps 1" + extra;
    const json r = run_bench_dit(suite, args);
    const bool ok = r.is_object() && r.contains("project");
    json row = {{"measurement", "dit"}, {"job", {{"kind", network}, {"type", type}, {"args", args}}}, {"ok", ok}};
    if (ok) {
        row["result"] = r;
        row["peak_rss_mib"] = r["project"].value("peak_rss_mib", 0.0);
    } else {
        row["failure"] = "bench_dit " + args + " failed";
    }
    suite.rows.push_back(row);
    suite.write_report();
    if (!ok) {
        std::printf("  %-44s FAILED\n", (network + " " + type).c_str());
        return false;
    }
    const json& pr = r["project"];
    std::printf("  %-44s %7.3f s a block (%.1f s at the published depth), %3.0f%% of the peak, attention %3.0f%%, "
                "compute buffer %.0f MiB, peak RSS %.0f MiB\n",
                (network + " " + type).c_str(), pr["eval_s"].get<double>() / r["blocks"].get<double>(),
                pr["published_depth_eval_s"].get<double>(), 100.0 * pr["peak_ratio"].get<double>(),
                100.0 * pr["attention_share"].get<double>(), pr["compute_buffer_mib"].get<double>(),
                pr["peak_rss_mib"].get<double>());
    return true;
}

}  // namespace

// bench_dit beside this program: Flux Dev at 1024x1024 with one double- and
// one single-stream block (the published depth extrapolated per block) for
// F16, Q8_0 and Q4_0 among the suite's types, and T5-XXL on 256 tokens once
// (F16). Each run is a row of measurement "dit" with bench_dit's JSON.
void dit_rows(Suite& suite) {
    std::printf("\nFlux Dev at 1024x1024 (1+1 blocks) and T5-XXL on 256 tokens (bench_dit, project routes)\n");
    for (const std::string& type : suite.opt.types) {
        if (type == "f16" || type == "q8_0" || type == "q4_0") {
            dit_row(suite, "flux", type, " --blocks 1,1");
        }
    }
    dit_row(suite, "t5", "f16", "");
}

}  // namespace dn_bench
