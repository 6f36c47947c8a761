#include "options.h"

#include "model_kinds.h"

#include "ggml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace dn_bench {

namespace {

std::string default_models_dir() {
    const char* xdg  = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string base = xdg != nullptr && xdg[0] != 0 ? xdg : std::string(home != nullptr ? home : "/tmp") + "/.cache";
    return base + "/denoro/bench-models";
}

int usage() {
    std::fprintf(stderr,
                 "usage: denoro_bench [--models DIR] [--out-dir DIR] [--kinds sd1,sdxl] [--types f16,q8_0,q4_0]\n"
                 "                    [--only matmul,load,clip,unet,controlnet,vae,vae_tiled,taesd,txt2img,scaling,mmdit,dit,\n"
                 "                           sd3_txt2img,side,memory_growth]\n"
                 "                    [--threads N]\n"
                 "                    [--steps N] [--xl-steps N] [--side-steps N] [--side-reps N] [--side-size N]\n"
                 "                    [--rewrite] [--append FILE]\n"
                 "       denoro_bench --help\n");
    return 1;
}

int help() {
    std::printf(
        "usage: denoro_bench [options]\n"
        "Measures speed and peak memory of the networks and of whole generations on this machine (SD 1.x at\n"
        "512x512, SDXL at 1024x1024), each measurement in a process of its own. Prints a table and writes\n"
        "everything to <out-dir>/<date>-<host>.json. Random-weight model files of the real layouts are written\n"
        "once into the models folder (about 13 GB for both kinds and all three types).\n"
        "\n"
        "  --models DIR      folder of the random-weight model files\n"
        "                    (default $XDG_CACHE_HOME/denoro/bench-models, else ~/.cache/denoro/bench-models)\n"
        "  --out-dir DIR     folder of the JSON result (default bench/results)\n"
        "  --kinds LIST      model kinds, comma-separated: sd1,sdxl (default both)\n"
        "  --types LIST      weight types: f16,q8_0,q4_0 (default all three)\n"
        "  --only LIST       measurements to run (default all):\n"
        "                      matmul     ggml's matrix-product throughput for the UNet's shapes (the peak)\n"
        "                      load       loading each model file from the page cache\n"
        "                      clip       one text encoding\n"
        "                      unet       one UNet evaluation, its FLOP count and ratio to the peak\n"
        "                      controlnet one controlled UNet evaluation against an uncontrolled one (SD 1.x)\n"
        "                      vae        one VAE decode of the whole latent\n"
        "                      vae_tiled  one tiled VAE decode\n"
        "                      taesd      the tiny autoencoder's decode, whole and tiled, next to the VAE's\n"
        "                      txt2img    one full generation\n"
        "                      scaling    the UNet evaluation on 1, 2, 4, 8 and all cores\n"
        "                      mmdit      one SD3 2B MMDiT evaluation at 1024x1024 (random weights in memory)\n"
        "                      dit        bench_dit: Flux Dev 1024x1024 (1+1 blocks) per type, T5-XXL 256 tokens\n"
        "                      sd3_txt2img a whole SD3 2B txt2img at 1024x1024, 4 steps (test fixture files)\n"
        "                      side       two generations side by side against one after another (SD 1.x)\n"
        "  --threads N       threads (default: the physical core count)\n"
        "  --steps N         txt2img sampling steps (default 20)\n"
        "  --xl-steps N      SDXL txt2img steps (default: --steps)\n"
        "  --side-steps N    steps of each generation of the side-by-side row (default 4)\n"
        "  --side-reps N     rounds of the side-by-side row (default 3)\n"
        "  --side-size N     image side of the side-by-side row (default 512)\n"
        "  --rewrite         write the model files again even when they are current\n"
        "  --append FILE     add this run's measurements to an earlier result file of this machine\n"
        "  --help, -h        this text\n"
        "\n"
        "Numbers taken while other work runs are noisy: each row records the load average around it.\n");
    return 0;
}

}  // namespace

int parse_options(int argc, char** argv, Options& opt) {
    opt.models_dir = default_models_dir();
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next           = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::exit(usage());
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            return help();
        }
        if (a == "--models") {
            opt.models_dir = next();
        } else if (a == "--out-dir") {
            opt.out_dir = next();
        } else if (a == "--kinds") {
            opt.kinds = split_list(next());
        } else if (a == "--types") {
            opt.types = split_list(next());
            for (const std::string& t : opt.types) {
                ggml_type tt;
                if (!parse_type(t, &tt) || tt == GGML_TYPE_F32) {
                    std::fprintf(stderr, "unknown weight type %s\n", t.c_str());
                    return usage();
                }
            }
        } else if (a == "--only") {
            for (const std::string& m : split_list(next())) {
                opt.only.insert(m);
            }
        } else if (a == "--threads") {
            opt.threads = std::atoi(next().c_str());
        } else if (a == "--steps") {
            opt.steps = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--append") {
            opt.append = next();
        } else if (a == "--side-steps") {
            opt.side_steps = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--side-size") {
            opt.side_size = std::min(2048, std::max(64, std::atoi(next().c_str()) / 64 * 64));
        } else if (a == "--side-reps") {
            opt.side_reps = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--xl-steps") {
            opt.xl_steps = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--rewrite") {
            opt.rewrite = true;
        } else {
            return usage();
        }
    }
    return -1;
}

}  // namespace dn_bench
