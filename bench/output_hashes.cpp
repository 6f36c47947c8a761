// Generates with fixed seeds on the random-weight model sets the test suites
// write (SD 1.x, SD 2.x, SDXL, SVD, SD3, Flux, ControlNet, TAESD, PhotoMaker,
// LoRA, img2img; 64x64, one or two steps) and prints one hash of the output
// bytes per case. Two builds that print the same lines give the same bytes
// for the same seed on every family: run it before and after a change that
// must not change behaviour and compare (scripts/output_hashes.sh).
//
//   output_hashes [fixture-folder] [case-filter]
//
// The folder defaults to <temp>/denoro-pipeline-fixtures-v1 (the pipeline,
// Flux, SD3, TAESD, ControlNet and PhotoMaker suites write it); a case whose
// files are missing is reported as "missing". Cases run one at a time: only one model set is in memory.
#include "denoro.h"
#include "support/small_inputs.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string g_pipe, g_tmp;

bool exists(const std::string& p) {
    struct stat st;
    return !p.empty() && stat(p.c_str(), &st) == 0;
}

uint64_t fnv1a(const uint8_t* data, size_t n, uint64_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; i++) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Hash of `count` images (sizes and pixels); frees them.
std::string hash_images(dn_image_t* images, int count) {
    if (images == NULL) {
        return std::string("FAILED: ") + dn_last_error();
    }
    uint64_t h = 1469598103934665603ull;
    size_t bytes = 0;
    for (int i = 0; i < count; i++) {
        const uint32_t dims[3] = {images[i].width, images[i].height, images[i].channel};
        h                      = fnv1a((const uint8_t*)dims, sizeof(dims), h);
        const size_t n         = (size_t)dims[0] * dims[1] * dims[2];
        if (images[i].data != NULL) {
            h = fnv1a(images[i].data, n, h);
            bytes += n;
        }
        free(images[i].data);
    }
    free(images);
    char buf[64];
    snprintf(buf, sizeof(buf), "%016llx (%zu bytes)", (unsigned long long)h, bytes);
    return buf;
}

struct Ctx {
    dn_ctx_t* ctx = NULL;
    ~Ctx() {
        if (ctx) {
            free_dn_ctx(ctx);
        }
    }
};

dn_ctx_t* make(const std::string& model, const std::string& clip_l, const std::string& clip_g,
               const std::string& t5, const std::string& dm, const std::string& vae, const std::string& taesd,
               const std::string& cn, const std::string& lora_dir, const std::string& id_embed, bool decode_only,
               int wtype) {
    return new_dn_ctx(model.c_str(), clip_l.c_str(), clip_g.c_str(), t5.c_str(), dm.c_str(), vae.c_str(),
                      taesd.c_str(), cn.c_str(), lora_dir.c_str(), "", id_embed.c_str(), decode_only, false, false, 4,
                      wtype, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
}

std::string t2i(dn_ctx_t* ctx, const char* prompt, float cfg, float guidance, int steps, int batch,
                sample_method_t method = SAMPLE_EULER_A, const dn_image_t* control = NULL,
                float control_strength = 0.9f, const char* id_images = "", float style_ratio = 20.0f) {
    return hash_images(txt2img(ctx, prompt, "blurry", -1, cfg, guidance, 64, 64, method, steps, 42, batch, control,
                               control_strength, style_ratio, false, id_images),
                       batch);
}

std::string i2i(dn_ctx_t* ctx, const char* prompt, float cfg, int steps, const dn_image_t* control = NULL) {
    static std::vector<uint8_t> px = dn_test::gradient_image(64, 64);
    dn_image_t init                = {64, 64, 3, px.data()};
    return hash_images(img2img(ctx, init, prompt, "", -1, cfg, NAN, 64, 64, SAMPLE_EULER, steps, 0.6f, 7, 1, control,
                               0.8f, 20.0f, false, ""),
                       1);
}

// A kohya-layout LoRA on two SD 1.x attention projections (F32 safetensors).
bool write_lora(const std::string& path) {
    const int64_t rank = 4, dim = 320;
    const char* names[] = {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q",
                           "lora_unet_up_blocks_3_attentions_2_transformer_blocks_0_attn2_to_v"};
    std::string header = "{";
    std::vector<float> data;
    for (const char* n : names) {
        for (int part = 0; part < 2; part++) {
            const bool up     = part == 0;
            const size_t from = data.size() * 4;
            for (int64_t i = 0; i < rank * dim; i++) {
                data.push_back((float)(((i * 2654435761u) >> 7) % 1000) / 1000.0f * 0.2f - 0.1f);
            }
            char buf[512];
            snprintf(buf, sizeof(buf), "%s\"%s.lora_%s.weight\":{\"dtype\":\"F32\",\"shape\":[%lld,%lld],"
                                       "\"data_offsets\":[%zu,%zu]}",
                     header.size() > 1 ? "," : "", n, up ? "up" : "down", (long long)(up ? dim : rank),
                     (long long)(up ? rank : dim), from, data.size() * 4);
            header += buf;
        }
        char alpha[256];
        snprintf(alpha, sizeof(alpha), ",\"%s.alpha\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[%zu,%zu]}", n,
                 data.size() * 4, data.size() * 4 + 4);
        data.push_back(2.0f);
        header += alpha;
    }
    header += "}";
    while (header.size() % 8) {
        header += ' ';
    }
    return dn_test::write_safetensors(path, header, data);
}

struct Case {
    const char* name;
    std::vector<std::string> files;  // must exist
    std::function<std::string()> run;
};

std::string P(const char* f) { return g_pipe + "/" + f; }

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    const std::string t = tmp && *tmp ? tmp : "/tmp";
    g_pipe              = argc > 1 ? argv[1] : t + "/denoro-pipeline-fixtures-v1";
    const std::string filter = argc > 2 ? argv[2] : "";
    g_tmp                    = t + "/denoro-output-hashes-" + std::to_string(getpid());
    mkdir(g_tmp.c_str(), 0755);
    dn_set_log_callback([](dn_log_level_t, const char*, void*) {}, NULL);
    dn_set_progress_callback([](int, int, float, void*) {}, NULL);

    const std::string lora_dir = g_tmp + "/lora";
    mkdir(lora_dir.c_str(), 0755);
    write_lora(lora_dir + "/detail.safetensors");
    const std::string photos = g_tmp + "/photos";
    mkdir(photos.c_str(), 0755);
    for (int k = 0; k < 2; k++) {
        const int w = k ? 256 : 160, h = k ? 256 : 200;
        std::vector<uint8_t> px = dn_test::gradient_image(w, h);
        stbi_write_png((photos + "/photo" + std::to_string(k) + ".png").c_str(), w, h, 3, px.data(), w * 3);
    }
    static std::vector<uint8_t> edges = dn_test::gradient_image(64, 64);
    static const dn_image_t control   = {64, 64, 3, edges.data()};

    const std::vector<Case> cases = {
        {"sd1 txt2img euler_a batch 2", {P("sd1.gguf")},
         [] {
             Ctx c;
             c.ctx = make(P("sd1.gguf"), "", "", "", "", "", "", "", "", "", true, DN_TYPE_COUNT);
             return c.ctx ? t2i(c.ctx, "a red bicycle", 7.0f, NAN, 2, 2) : "FAILED: context";
         }},
        {"sd1 img2img euler", {P("sd1.gguf")},
         [] {
             Ctx c;
             c.ctx = make(P("sd1.gguf"), "", "", "", "", "", "", "", "", "", false, DN_TYPE_COUNT);
             return c.ctx ? i2i(c.ctx, "a red bicycle", 5.0f, 2) : "FAILED: context";
         }},
        {"sd1 split files dpm++2m", {P("sd1_unet.safetensors"), P("sd1_clip_l.safetensors"), P("sd1_vae.safetensors")},
         [] {
             Ctx c;
             c.ctx = make("", P("sd1_clip_l.safetensors"), "", "", P("sd1_unet.safetensors"),
                          P("sd1_vae.safetensors"), "", "", "", "", true, DN_TYPE_COUNT);
             return c.ctx ? t2i(c.ctx, "a (red:1.3) bicycle", 6.0f, NAN, 2, 1, SAMPLE_DPMPP2M) : "FAILED: context";
         }},
        {"sd1 lora tag", {P("sd1.gguf")},
         [lora_dir] {
             Ctx c;
             c.ctx = make(P("sd1.gguf"), "", "", "", "", "", "", "", lora_dir, "", true, DN_TYPE_COUNT);
             return c.ctx ? t2i(c.ctx, "a red bicycle <lora:detail:0.8>", 7.0f, NAN, 2, 1) : "FAILED: context";
         }},
        {"sd1 taesd txt2img", {P("sd1.gguf"), P("taesd.safetensors")},
         [] {
             Ctx c;
             c.ctx = make(P("sd1.gguf"), "", "", "", "", "", P("taesd.safetensors"), "", "", "", false, DN_TYPE_COUNT);
             return c.ctx ? t2i(c.ctx, "a red bicycle", 7.0f, NAN, 1, 1, SAMPLE_EULER) : "FAILED: context";
         }},
        {"sd1 taesd img2img", {P("sd1.gguf"), P("taesd.safetensors")},
         [] {
             Ctx c;
             c.ctx = make(P("sd1.gguf"), "", "", "", "", "", P("taesd.safetensors"), "", "", "", false, DN_TYPE_COUNT);
             return c.ctx ? i2i(c.ctx, "a red bicycle", 7.0f, 2) : "FAILED: context";
         }},
        {"sd1 controlnet txt2img", {P("sd1.gguf"), P("sd1_controlnet.safetensors")},
         [] {
             Ctx c;
             c.ctx = make(P("sd1.gguf"), "", "", "", "", "", "", P("sd1_controlnet.safetensors"), "", "", false,
                          DN_TYPE_COUNT);
             return c.ctx ? t2i(c.ctx, "a house", 7.0f, NAN, 2, 1, SAMPLE_EULER_A, &control) : "FAILED: context";
         }},
        {"sd1 controlnet img2img", {P("sd1.gguf"), P("sd1_controlnet.safetensors")},
         [] {
             Ctx c;
             c.ctx = make(P("sd1.gguf"), "", "", "", "", "", "", P("sd1_controlnet.safetensors"), "", "", false,
                          DN_TYPE_COUNT);
             return c.ctx ? i2i(c.ctx, "a house", 7.0f, 2, &control) : "FAILED: context";
         }},
        {"sd2 txt2img", {P("sd2.gguf")},
         [] {
             Ctx c;
             c.ctx = make(P("sd2.gguf"), "", "", "", "", "", "", "", "", "", true, DN_TYPE_COUNT);
             return c.ctx ? t2i(c.ctx, "a red bicycle", 7.0f, NAN, 2, 1, SAMPLE_HEUN) : "FAILED: context";
         }},
        {"sdxl txt2img", {P("sdxl_q4_0.gguf")},
         [] {
             Ctx c;
             c.ctx = make(P("sdxl_q4_0.gguf"), "", "", "", "", "", "", "", "", "", true, DN_TYPE_COUNT);
             return c.ctx ? t2i(c.ctx, "a red bicycle", 7.0f, NAN, 1, 1, SAMPLE_EULER) : "FAILED: context";
         }},
        {"sdxl photomaker", {P("sdxl_q4_0.gguf"), P("photomaker_q4_0.gguf")},
         [photos] {
             Ctx c;
             c.ctx = make(P("sdxl_q4_0.gguf"), "", "", "", "", "", "", "", "", P("photomaker_q4_0.gguf"), true,
                          DN_TYPE_Q4_0);
             return c.ctx ? t2i(c.ctx, "a man img, at the sea", 1.0f, 0.0f, 2, 1, SAMPLE_EULER, NULL, 0.0f,
                                photos.c_str(), 50.0f)
                          : "FAILED: context";
         }},
        {"svd img2vid", {P("svd.gguf")},
         [] {
             Ctx c;
             c.ctx = make(P("svd.gguf"), "", "", "", "", "", "", "", "", "", false, DN_TYPE_COUNT);
             if (!c.ctx) {
                 return std::string("FAILED: context");
             }
             std::vector<uint8_t> px = dn_test::gradient_image(64, 64);
             dn_image_t init         = {64, 64, 3, px.data()};
             return hash_images(img2vid(c.ctx, init, 64, 64, 2, 127, 6, 0.02f, 1.0f, 2.0f, SAMPLE_EULER, 1, 0.5f, 9),
                                2);
         }},
        {"sd3 txt2img + img2img",
         {P("sd3-2b-mmdit-q4_0.gguf"), P("sd3-clip-l-q8_0.gguf"), P("sd3-clip-g-q4_0.gguf"), P("t5xxl-q4_0.gguf"),
          P("sd3-vae-16ch.safetensors")},
         [] {
             Ctx c;
             c.ctx = make("", P("sd3-clip-l-q8_0.gguf"), P("sd3-clip-g-q4_0.gguf"), P("t5xxl-q4_0.gguf"),
                          P("sd3-2b-mmdit-q4_0.gguf"), P("sd3-vae-16ch.safetensors"), "", "", "", "", false,
                          DN_TYPE_Q4_0);
             if (!c.ctx) {
                 return std::string("FAILED: context");
             }
             return t2i(c.ctx, "a red bicycle", 4.5f, NAN, 2, 1, SAMPLE_DPMPP2M) + " / " +
                    i2i(c.ctx, "a red bicycle", 1.0f, 2);
         }},
        {"flux dev txt2img + img2img",
         {P("flux-dev-d1s1-q4_0.gguf"), P("flux-clip-l-q8_0.gguf"), P("flux-t5xxl-1block-q4_0.gguf"),
          P("flux-vae-f16.gguf")},
         [] {
             Ctx c;
             c.ctx = make("", P("flux-clip-l-q8_0.gguf"), "", P("flux-t5xxl-1block-q4_0.gguf"),
                          P("flux-dev-d1s1-q4_0.gguf"), P("flux-vae-f16.gguf"), "", "", "", "", false, DN_TYPE_COUNT);
             if (!c.ctx) {
                 return std::string("FAILED: context");
             }
             return t2i(c.ctx, "a red bicycle", NAN, NAN, 2, 1, SAMPLE_EULER) + " / " +
                    i2i(c.ctx, "a red bicycle", NAN, 2);
         }},
        {"flux schnell txt2img",
         {P("flux-schnell-d1s1-q4_0.gguf"), P("flux-clip-l-q8_0.gguf"), P("flux-t5xxl-1block-q4_0.gguf"),
          P("flux-vae-f16.gguf")},
         [] {
             Ctx c;
             c.ctx = make("", P("flux-clip-l-q8_0.gguf"), "", P("flux-t5xxl-1block-q4_0.gguf"),
                          P("flux-schnell-d1s1-q4_0.gguf"), P("flux-vae-f16.gguf"), "", "", "", "", true,
                          DN_TYPE_COUNT);
             return c.ctx ? t2i(c.ctx, "a red bicycle", NAN, NAN, 1, 1, SAMPLE_EULER) : "FAILED: context";
         }},
    };

    int failed = 0;
    for (const Case& k : cases) {
        if (!filter.empty() && std::string(k.name).find(filter) == std::string::npos) {
            continue;
        }
        bool have = true;
        for (const std::string& f : k.files) {
            have = have && exists(f);
        }
        const std::string r = have ? k.run() : "missing";
        failed += r.rfind("FAILED", 0) == 0;
        printf("%-28s %s\n", k.name, r.c_str());
        fflush(stdout);
    }
    std::string rm = "rm -rf '" + g_tmp + "'";
    if (system(rm.c_str()) != 0) {
        fprintf(stderr, "cannot remove %s\n", g_tmp.c_str());
    }
    return failed ? 1 : 0;
}
