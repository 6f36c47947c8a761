// The benchmark suite: speed and memory of the networks and of a whole
// generation on this machine, for SD 1.x at 512x512 and SDXL at 1024x1024 with
// F16, Q8_0 and Q4_0 weights.
//
//   denoro_bench [options]          run the suite, print a table, write a JSON file
//
// Options:
//   --models DIR      cache folder of the random-weight model files
//                     (default $XDG_CACHE_HOME/denoro/bench-models or ~/.cache/denoro/bench-models)
//   --out-dir DIR     folder of the JSON result (default bench/results)
//   --kinds LIST      sd1,sdxl (default both)
//   --types LIST      f16,q8_0,q4_0 (default all three)
//   --only LIST       measurements to run: matmul,load,clip,unet,controlnet,vae,vae_tiled,taesd,txt2img,scaling,
//                     side (default all; controlnet: SD 1.x only; taesd is the tiny autoencoder's decode, whole
//                     and tiled, next to the VAE's), mmdit (one SD3 2B MMDiT evaluation at 1024x1024 for the
//                     F16 and Q8_0 weight types among --types, with random weights made in memory),
//                     memory_growth (bench_memory_growth beside this program: RSS after request 30 minus
//                     after request 2 per family and add-on, on the test suites' model sets), dit
//                     (bench_dit: Flux Dev at 1024x1024 per weight type, T5-XXL on 256 tokens),
//                     sd3_txt2img (a whole SD3 2B txt2img at 1024x1024, 4 steps, on the test fixture files)
//   --threads N       threads (default: the physical core count)
//   --steps N         txt2img steps (default 20)
//   --side-steps N    steps of each generation of the side-by-side row (default 4)
//   --side-reps N     rounds of the side-by-side row (default 3)
//   --side-size N     image side of the side-by-side row (default 512)
//   --xl-steps N      SDXL txt2img steps (default: --steps)
//   --rewrite         write the model files again even when they are current
//   --append FILE     add this run's measurements to an earlier result file of this machine
//
// Every measurement runs in a child process of its own (this program started
// again with --child), so that its peak resident memory is its own: the child
// reports VmHWM and the parent reads the child's ru_maxrss. Children run one
// at a time, each with an address-space limit a little below the memory the
// machine has available, so a measurement that does not fit fails with an
// allocation error instead of waking the OOM killer.
//
// This file starts the program; the measurements are the other files of this
// folder, one each, listed in measurements.h.
#include "child.h"
#include "options.h"
#include "suite.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <unistd.h>

using namespace dn_bench;

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        try {
            return run_child(json::parse(argv[2]));
        } catch (const std::exception& e) {
            child_fail(std::string("bad child job: ") + e.what());
        }
    }
    Options opt;
    const int status = parse_options(argc, argv, opt);
    if (status >= 0) {
        return status;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        std::fprintf(stderr, "cannot find this program's path\n");
        return 1;
    }
    self[n] = 0;
    Suite suite(opt, self);
    return suite.run();
}
