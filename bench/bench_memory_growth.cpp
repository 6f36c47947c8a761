// Resident memory over many requests on one context: for each model family
// and add-on, 30 small requests (64x64, one step) and the RSS after request 30
// minus the RSS after request 2. Memory that grows with every request is a
// leak or memory the allocator keeps; the target is under 8 MB.
//
//   bench_memory_growth [fixture folder] [requests, default 30] [name ...]
//
// The folder holds the random-weight model sets the test suites write
// (default <temp>/denoro-pipeline-fixtures-v1); sets whose files are missing
// are skipped. The LoRA and the PhotoMaker ID image are written into a
// temporary folder of the run. Each set runs in a child process of its own. Prints one line per
// set and, last, a JSON array of {name, rss_after_2_mib, rss_after_n_mib, growth_mib}.
#include "denoro.h"
#include "process_memory.h"
#include "support/small_inputs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Set {
    const char* name;
    // model, clip_l, clip_g, t5xxl, diffusion model, vae, taesd, control net, lora dir, photomaker
    const char* files[10];
    bool video;
    const char* prompt;
    int wtype         = DN_TYPE_COUNT;  // the files' own types
    bool decode_only  = false;          // the SDXL file has a decoder-only VAE
};

const Set kSets[] = {
    {"SD 1.x", {"sd1.gguf"}, false, "a cat"},
    {"SD 1.x + TAESD", {"sd1.gguf", "", "", "", "", "", "taesd.safetensors"}, false, "a cat"},
    {"SD 1.x + ControlNet", {"sd1.gguf", "", "", "", "", "", "", "sd1_controlnet.safetensors"}, false, "a cat"},
    // Every other request merges the LoRA and the next takes it out again.
    {"SD 1.x + LoRA", {"sd1.gguf", "", "", "", "", "", "", "", "."}, false, "a cat <lora:bench_lora:0.5>"},
    {"SDXL", {"sdxl_q4_0.gguf"}, false, "a cat", DN_TYPE_COUNT, true},
    {"SDXL + PhotoMaker", {"sdxl_q4_0.gguf", "", "", "", "", "", "", "", "", "photomaker_q4_0.gguf"}, false,
     "a photo of a man img", DN_TYPE_COUNT, true},
    {"SD3 2B",
     {"", "sd3-clip-l-q8_0.gguf", "sd3-clip-g-q4_0.gguf", "t5xxl-q4_0.gguf", "sd3-2b-mmdit-q4_0.gguf",
      "sd3-vae-16ch.safetensors"},
     false, "a cat", DN_TYPE_Q4_0},
    {"Flux",
     {"", "flux-clip-l-q8_0.gguf", "", "flux-t5xxl-1block-q4_0.gguf", "flux-dev-d1s1-q4_0.gguf", "flux-vae-f16.gguf"},
     false, "a cat"},
    {"SVD", {"svd.gguf"}, true, ""},
};

// A rank-4 LoRA of two SD 1.x projections (one of the UNet, one of the text
// encoder), F32, as `dir`/bench_lora.safetensors.
bool write_lora(const std::string& dir) {
    const struct {
        const char* name;
        int64_t width;
    } targets[] = {{"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q", 320},
                   {"lora_te_text_model_encoder_layers_11_self_attn_out_proj", 768}};
    const int64_t rank = 4;
    nlohmann::json header;
    std::vector<float> data;
    for (const auto& t : targets) {
        for (const char* part : {".lora_up.weight", ".lora_down.weight"}) {
            const bool up         = part[6] == 'u';
            const size_t begin    = data.size() * sizeof(float);
            const int64_t n       = t.width * rank;
            for (int64_t i = 0; i < n; i++) {
                data.push_back(0.01f * (float)((i * 7919) % 13 - 6));
            }
            header[std::string(t.name) + part] = {
                {"dtype", "F32"},
                {"shape", up ? std::vector<int64_t>{t.width, rank} : std::vector<int64_t>{rank, t.width}},
                {"data_offsets", {begin, data.size() * sizeof(float)}}};
        }
    }
    return dn_test::write_safetensors(dir + "/bench_lora.safetensors", header.dump(), data);
}

// One ID image (a 64x64 gradient, binary PPM) in `dir`/id.
bool write_id_image(const std::string& dir) {
    const std::string id = dir + "/id";
    if (mkdir(id.c_str(), 0700) != 0) {
        return false;
    }
    FILE* f = std::fopen((id + "/face.ppm").c_str(), "wb");
    if (f == NULL) {
        return false;
    }
    const std::vector<uint8_t> px = dn_test::gradient_image(64, 64);
    bool ok = std::fprintf(f, "P6\n64 64\n255\n") > 0 && std::fwrite(px.data(), 1, px.size(), f) == px.size();
    return std::fclose(f) == 0 && ok;
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}


void free_images(dn_image_t* images, int n) {
    if (images != NULL) {
        for (int i = 0; i < n; i++) {
            free(images[i].data);
        }
        free(images);
    }
}

void no_progress(int, int, float, void*) {}

void quiet(dn_log_level_t level, const char* text, void*) {
    if (level >= DN_LEVEL_WARN) {
        fputs(text, stderr);
    }
}

// In the child: loads the set, runs the requests, writes "rss2 rssN" to `fd`.
int run_set(const Set& s, const std::string& dir, const std::string& lora_dir, int requests, int fd) {
    std::string paths[10];
    for (int i = 0; i < 10; i++) {
        const char* f = s.files[i];
        paths[i]      = f == NULL || f[0] == 0 ? "" : i == 8 ? lora_dir : dir + "/" + f;
    }
    const int threads = 4;
    dn_ctx_t* ctx = new_dn_ctx(paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), paths[3].c_str(), paths[4].c_str(),
                               paths[5].c_str(), paths[6].c_str(), paths[7].c_str(), paths[8].c_str(), "",
                               paths[9].c_str(), s.decode_only, false, false, threads, s.wtype, DN_RNG_STD,
                               SCHEDULE_DEFAULT, false, false, false);
    if (ctx == NULL) {
        return 2;
    }
    const int side = 64;
    std::vector<uint8_t> image = dn_test::gradient_image(side, side);
    const dn_image_t picture   = {(uint32_t)side, (uint32_t)side, 3, image.data()};
    const bool control         = paths[7].size() > 0;
    const std::string id_dir = paths[9].empty() ? "" : lora_dir + "/id";
    double rss2 = 0;
    for (int r = 1; r <= requests; r++) {
        dn_image_t* out = NULL;
        int n           = 1;
        if (s.video) {
            n   = 2;
            out = img2vid(ctx, picture, side, side, n, 127, 6, 0.0f, 1.0f, 2.5f, SAMPLE_EULER, 1, 1.0f, 42 + r);
        } else {
            const char* prompt = paths[8].empty() || r % 2 == 1 ? s.prompt : "a cat";
            out = txt2img(ctx, prompt, "", -1, 7.0f, 3.5f, side, side, SAMPLE_EULER, 1, 42 + r, 1,
                          control ? &picture : NULL, 0.9f, 20.0f, false, id_dir.c_str());
        }
        if (out == NULL) {
            return 3;
        }
        free_images(out, n);
        if (r == 2) {
            rss2 = proc_status_mib("VmRSS");
        }
    }
    const double rssn = proc_status_mib("VmRSS");
    free_dn_ctx(ctx);
    dprintf(fd, "%f %f\n", rss2, rssn);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp       = getenv("TMPDIR");
    std::string dir       = argc > 1 ? argv[1] : std::string(tmp ? tmp : "/tmp") + "/denoro-pipeline-fixtures-v1";
    const int requests    = argc > 2 ? atoi(argv[2]) : 30;
    std::vector<std::string> only(argv + (argc > 3 ? 3 : argc), argv + argc);
    dn_set_log_callback(quiet, NULL);
    dn_set_progress_callback(no_progress, NULL);
    char lora_dir[] = "/tmp/denoro-bench-lora-XXXXXX";
    if (mkdtemp(lora_dir) == NULL || !write_lora(lora_dir) || !write_id_image(lora_dir)) {
        std::fprintf(stderr, "cannot write the LoRA file and the ID image\n");
        return 1;
    }
    nlohmann::json rows = nlohmann::json::array();
    for (const Set& s : kSets) {
        if (!only.empty() && std::find(only.begin(), only.end(), std::string(s.name)) == only.end()) {
            continue;
        }
        bool present = true;
        for (int i = 0; i < 10; i++) {
            present = present && (s.files[i] == NULL || s.files[i][0] == 0 || i == 8 || exists(dir + "/" + s.files[i]));
        }
        if (!present) {
            std::printf("%-22s skipped (files missing)\n", s.name);
            continue;
        }
        int pipe_fd[2];
        if (pipe(pipe_fd) != 0) {
            return 1;
        }
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fd[0]);
            _exit(run_set(s, dir, lora_dir, requests, pipe_fd[1]));
        }
        close(pipe_fd[1]);
        char buf[128] = {0};
        ssize_t got   = read(pipe_fd[0], buf, sizeof(buf) - 1);
        close(pipe_fd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        double a = 0, b = 0;
        if (got <= 0 || sscanf(buf, "%lf %lf", &a, &b) != 2) {
            std::printf("%-22s failed (status %d)\n", s.name, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            continue;
        }
        std::printf("%-22s RSS after request 2: %8.1f MiB, after request %d: %8.1f MiB, growth %6.1f MiB\n", s.name, a,
                    requests, b, b - a);
        rows.push_back({{"name", s.name}, {"rss_after_2_mib", a}, {"rss_after_n_mib", b}, {"growth_mib", b - a},
                        {"requests", requests}});
    }
    for (const char* f : {"/bench_lora.safetensors", "/id/face.ppm", "/id", ""}) {
        remove((std::string(lora_dir) + f).c_str());
    }
    std::printf("%s\n", rows.dump().c_str());
    return 0;
}
