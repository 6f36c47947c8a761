// The parent: runs the measurements one by one, each in a child process,
// prints each result as it comes, and keeps every row in the JSON report.
#pragma once

#include "model_kinds.h"
#include "options.h"
#include "spawn.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace dn_bench {

using json = nlohmann::json;

struct Suite {
    Suite(const Options& o, const std::string& self) : opt(o), self(self) {}

    int run();

    // Runs one child and records its row; returns the child's result.
    ChildResult measure(const std::string& what, json job, const std::string& label);

    // The random-weight model file of `kind` and `type`, written when absent or stale.
    bool ensure_model(const Kind& kind, const std::string& type);
    std::string model_path(const Kind& kind, const std::string& type) const;

    bool write_report();

    // The random-weight model file of each weight type of `kind`, and the rows
    // measured on it.
    void run_model_files(const Kind& kind);

    // One line per model kind and weight type: the main figure of each measurement.
    void print_table();
    // The targets the rows meet or miss, into the report and printed.
    void summarize();

    const Options& opt;
    std::string self;
    int threads = 1;
    json report;
    std::string report_path;
    std::string log_path;  // the children's warnings and errors
    json rows = json::array();
    std::map<std::string, double> matmul_peak;  // weight type -> best GFLOP/s
};

// The fastest F16 product among a UNet's own products, timed in the same child
// right after the evaluation (so under the same machine load); 0 when absent.
double same_child_f16_peak(const json& unet_result);

// Achieved GFLOP/s of a UNet row over the F16 peak timed with it, else over
// the run's matrix-multiplication section; 0 when neither is known.
double unet_peak_ratio(const json& row);

}  // namespace dn_bench
