// The benchmark's command line.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace dn_bench {

struct Options {
    std::string models_dir;
    std::string out_dir = "bench/results";
    std::vector<std::string> kinds = {"sd1", "sdxl"};
    std::vector<std::string> types = {"f16", "q8_0", "q4_0"};
    std::set<std::string> only;
    int threads = 0;
    int steps   = 20;
    int xl_steps = 0;  // SDXL txt2img steps; 0: the same as steps
    int side_steps = 4;
    int side_reps  = 3;
    int side_size  = 512;
    std::string append;  // an earlier result file to continue
    bool rewrite = false;
    bool wants(const std::string& m) const { return only.empty() || only.count(m) > 0; }
};

// Reads the command line into `opt`: -1 to go on, else the program's exit
// status (after --help, or the usage after a wrong option).
int parse_options(int argc, char** argv, Options& opt);

}  // namespace dn_bench
