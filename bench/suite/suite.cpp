#include "suite.h"

#include "denoro.h"
#include "machine.h"
#include "measurements.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

namespace dn_bench {

int Suite::run() {
    const int phys = get_num_physical_cores();
    threads        = opt.threads > 0 ? opt.threads : std::max(1, phys);
    report         = {{"date_utc", utc_stamp("%Y-%m-%dT%H:%M:%SZ")},
              {"host", host_name()},
              {"cpu_model", cpu_model()},
              {"physical_cores", phys},
              {"logical_cpus", (int)std::thread::hardware_concurrency()},
              {"memory_gib", meminfo_mib("MemTotal") / 1024.0},
              {"threads", threads},
              {"system_info", dn_get_system_info()},
              {"load_average_start", load_average()},
              {"steps", opt.steps}};
    std::printf("denoro benchmark: %s, %d physical cores, %.1f GiB, %d threads, load average %s\n",
                report["cpu_model"].get<std::string>().c_str(), phys, meminfo_mib("MemTotal") / 1024.0,
                threads, load_average().c_str());
    if (!make_dirs(opt.models_dir) || !make_dirs(opt.out_dir)) {
        std::fprintf(stderr, "cannot create %s or %s\n", opt.models_dir.c_str(), opt.out_dir.c_str());
        return 1;
    }
    bool scaled = false;
    report_path = opt.out_dir + "/" + utc_stamp("%Y-%m-%dT%H%M%SZ") + "-" + report["host"].get<std::string>() +
                  ".json";
    if (!opt.append.empty()) {
        // Continue an earlier run of this machine: its rows first, the new ones after.
        try {
            std::ifstream f(opt.append);
            json old = json::parse(f);
            if (old.value("host", "") != report["host"] || old.value("cpu_model", "") != report["cpu_model"]) {
                std::fprintf(stderr, "%s is a run of another machine\n", opt.append.c_str());
                return 1;
            }
            rows = old.value("results", json::array());
            for (const auto& row : rows) {
                if (row["measurement"] == "matmul" && row["ok"].get<bool>()) {
                    matmul_peak[row["job"]["type"].get<std::string>()] = row["result"]["peak_gflops"];
                }
            }
            report["date_utc"]           = old.value("date_utc", report["date_utc"].get<std::string>());
            report["load_average_start"] = old.value("load_average_start", std::string());
            json continued = old.value("continued_utc", json::array());
            continued.push_back(utc_stamp("%Y-%m-%dT%H:%M:%SZ"));
            report["continued_utc"] = continued;
            report_path = opt.append;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot continue %s: %s\n", opt.append.c_str(), e.what());
            return 1;
        }
    }
    log_path = report_path.substr(0, report_path.size() - 5) + ".log";
    if (opt.wants("matmul")) {
        matmul_rows(*this);
    }
    for (const std::string& k : opt.kinds) {
        const Kind* kind = find_kind(k);
        if (kind == nullptr) {
            std::fprintf(stderr, "unknown kind %s\n", k.c_str());
            return 1;
        }
        run_model_files(*kind);
        for (const KindRow& row : kKindRows) {
            if (opt.wants(row.name)) {
                row.run(*this, *kind);
            }
        }
        if (kind == &kKinds[0] && opt.wants("scaling")) {
            scaling_rows(*this);
            scaled = true;
        }
    }
    if (!scaled && opt.wants("scaling")) {
        scaling_rows(*this);
    }
    if (opt.wants("mmdit")) {
        mmdit_rows(*this);
    }
    if (opt.wants("dit")) {
        dit_rows(*this);
    }
    if (opt.wants("sd3_txt2img")) {
        sd3_txt2img_rows(*this);
    }
    if (opt.wants("side")) {
        side_rows(*this);
    }
    if (opt.wants("memory_growth")) {
        memory_growth_rows(*this);
    }
    report["load_average_end"] = load_average();
    report["complete"]         = true;
    print_table();
    summarize();
    if (!write_report()) {
        return 1;
    }
    std::printf("\nresults: %s (children's log: %s)\n", report_path.c_str(), log_path.c_str());
    return 0;
}

void Suite::run_model_files(const Kind& kind) {
    std::printf("\n%s at %dx%d\n", kind.name, kind.width, kind.height);
    for (const std::string& type : opt.types) {
        if (!ensure_model(kind, type)) {
            continue;
        }
        const ModelFile file{kind, type, model_path(kind, type), std::string(kind.name) + " " + type + " "};
        for (const ModelFileRow& row : kModelFileRows) {
            if (opt.wants(row.name)) {
                row.run(*this, file);
            }
        }
    }
}

std::string Suite::model_path(const Kind& kind, const std::string& type) const {
    return opt.models_dir + "/" + kind.name + "-" + type + ".gguf";
}

ChildResult Suite::measure(const std::string& what, json job, const std::string& label) {
    if (!job.contains("threads")) {
        job["threads"] = threads;
    }
    const double load_before = load_average_1min();
    std::printf("  %-44s ", label.c_str());
    std::fflush(stdout);
    const uint64_t log_from = file_size(log_path);
    ChildResult cr          = spawn(self, job, log_path);
    json row = {{"measurement", what}, {"job", job},         {"ok", cr.ok},
                {"wall_s", cr.wall_s}, {"cpu_s", cr.cpu_s},   {"peak_rss_mib", cr.maxrss_mib},
                {"load_average_before", load_before}, {"load_average_after", load_average_1min()}};
    if (cr.ok) {
        row["result"] = cr.result;
    } else {
        row["failure"] = cr.failure;
        std::printf("FAILED: %s\n%s", cr.failure.c_str(), log_tail(log_path, log_from, 3).c_str());
    }
    rows.push_back(row);
    write_report();  // a run cut short keeps what it measured
    return cr;
}

bool Suite::write_report() {
    report["results"] = rows;
    const std::string part = report_path + ".part";
    {
        std::ofstream f(part);
        f << report.dump(2) << "\n";
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", part.c_str());
            return false;
        }
    }
    return std::rename(part.c_str(), report_path.c_str()) == 0;
}

}  // namespace dn_bench
