#include "flux_schnell_set.h"

#include "cpu_backend.h"
#include "random_stream.h"

#include "clip/text_model.h"
#include "flux/flux.h"
#include "t5/t5.h"
#include "vae/autoencoder.h"

#include "ggml-cpu.h"
#include "gguf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace dn_test {

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Spec {
    std::string name;
    ggml_type type;
    int n_dims;
    int64_t ne[4];
};

std::vector<Spec> specs_of(const std::map<std::string, ggml_tensor*>& params, const std::string& strip) {
    std::vector<Spec> out;
    for (const auto& kv : params) {
        Spec s;
        s.name = kv.first.compare(0, strip.size(), strip) == 0 ? kv.first.substr(strip.size()) : kv.first;
        s.type   = kv.second->type;
        s.n_dims = ggml_n_dims(kv.second);
        for (int i = 0; i < 4; i++) s.ne[i] = kv.second->ne[i];
        out.push_back(s);
    }
    return out;
}

// Fan-in scaled uniform matrices, norm weights near 1, small biases; rows
// filled and stored by several threads, one slab of rows in memory at a time.
bool write_gguf(const std::string& path, const std::vector<Spec>& specs) {
    ggml_init_params ip = {ggml_tensor_overhead() * (specs.size() + 1), NULL, true};
    ggml_context* ctx   = ggml_init(ip);
    gguf_context* g     = gguf_init_empty();
    std::vector<ggml_tensor*> ts;
    for (const Spec& s : specs) {
        ggml_tensor* t = ggml_new_tensor(ctx, s.type, s.n_dims, s.ne);
        ggml_set_name(t, s.name.c_str());
        gguf_add_tensor(g, t);
        ts.push_back(t);
    }
    const std::string tmp = path + ".tmp";
    FILE* f               = fopen(tmp.c_str(), "wb");
    bool ok               = f != NULL && gguf_write_to_file_ptr(g, f, true);
    const int threads     = std::max(1, std::min(8, (int)std::thread::hardware_concurrency()));
    std::vector<float> values;
    std::vector<uint8_t> bytes;
    const uint8_t zeros[64] = {0};
    for (size_t i = 0; ok && i < specs.size(); i++) {
        const Spec& s      = specs[i];
        const int64_t ne0  = s.ne[0];
        const int64_t rows = ggml_nelements(ts[i]) / ne0;
        const size_t rs    = ggml_row_size(s.type, ne0);
        const bool bias    = s.name.size() > 5 && s.name.compare(s.name.size() - 5, 5, ".bias") == 0;
        const float a = s.n_dims >= 2 ? std::sqrt(3.0f / (float)(ggml_nelements(ts[i]) / s.ne[s.n_dims - 1]))
                                      : (bias ? 0.05f : 0.1f);
        const float center = s.n_dims >= 2 || bias ? 0.0f : 1.0f;
        const int64_t slab = std::max<int64_t>(1, ((int64_t)1 << 24) / ne0);
        size_t written = 0;
        for (int64_t r0 = 0; ok && r0 < rows; r0 += slab) {
            const int64_t nr = std::min(slab, rows - r0);
            values.resize((size_t)(nr * ne0));
            bytes.resize(rs * (size_t)nr);
            std::vector<std::thread> pool;
            const int64_t per = (nr + threads - 1) / threads;
            for (int t = 0; t < threads; t++) {
                const int64_t b0 = t * per, b1 = std::min(nr, b0 + per);
                if (b0 >= b1) break;
                pool.emplace_back([&, b0, b1] {
                    for (int64_t r = b0; r < b1; r++) {
                        uint64_t st = std::hash<std::string>()(s.name) ^ ((uint64_t)(r0 + r) * 0xD1B54A32D192ED03ULL);
                        for (int64_t c = 0; c < ne0; c++) {
                            const float u = (float)(splitmix64(st) >> 40) * (1.0f / 16777216.0f);
                            values[(size_t)(r * ne0 + c)] = center + a * (2.0f * u - 1.0f);
                        }
                    }
                    float* v = values.data() + b0 * ne0;
                    uint8_t* o = bytes.data() + b0 * rs;
                    if (s.type == GGML_TYPE_F32) {
                        memcpy(o, v, (size_t)((b1 - b0) * ne0) * 4);
                    } else if (s.type == GGML_TYPE_F16) {
                        ggml_fp32_to_fp16_row(v, (ggml_fp16_t*)o, (b1 - b0) * ne0);
                    } else {
                        ggml_quantize_chunk(s.type, v, o, 0, b1 - b0, ne0, NULL);
                    }
                });
            }
            for (auto& th : pool) th.join();
            ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
            written += bytes.size();
        }
        const size_t pad = GGML_PAD(written, GGUF_DEFAULT_ALIGNMENT) - written;
        ok               = ok && written == ggml_nbytes(ts[i]) && fwrite(zeros, 1, pad, f) == pad;
    }
    if (f != NULL) ok = fclose(f) == 0 && ok;
    gguf_free(g);
    ggml_free(ctx);
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}


bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

SchnellSet schnell_set(const std::string& dir) {
    return {dir + "/flux-schnell-q4_0.gguf", dir + "/flux-t5xxl-q4_0.gguf", dir + "/flux-clip-l-f16.gguf",
            dir + "/flux-vae-f16.gguf"};
}

bool write_flux_schnell_set(const std::string& dir) {
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return false;
    SchnellSet s = schnell_set(dir);
    struct Part {
        std::string path;
        std::function<std::vector<Spec>()> specs;
    } parts[] = {
        {s.flux,
         [] {
             FluxModel m(cpu_backend(), GGML_TYPE_Q4_0, MODEL_FLUX_SCHNELL);
             std::map<std::string, ggml_tensor*> t;
             m.get_param_tensors(t);
             return specs_of(t, "model.diffusion_model.");
         }},
        {s.t5,
         [] {
             T5Runner t5(cpu_backend(), GGML_TYPE_Q4_0);
             std::map<std::string, ggml_tensor*> t;
             t5.get_param_tensors(t);
             return specs_of(t, "");
         }},
        {s.clip_l,
         [] {
             CLIPTextModelRunner c(cpu_backend(), GGML_TYPE_F16, CLIP_VERSION_VIT_L_14, -1, true);
             std::map<std::string, ggml_tensor*> t;
             c.get_param_tensors(t, "text_model");
             return specs_of(t, "");
         }},
        {s.vae,
         [] {
             AutoEncoderKL v(cpu_backend(), GGML_TYPE_F16, true, false, MODEL_FLUX_SCHNELL);
             std::map<std::string, ggml_tensor*> t;
             v.get_param_tensors(t, "first_stage_model");
             return specs_of(t, "first_stage_model.");
         }},
    };
    for (const Part& p : parts) {
        if (exists(p.path)) continue;
        double t0 = now_s();
        printf("writing %s ...\n", p.path.c_str());
        fflush(stdout);
        if (!write_gguf(p.path, p.specs())) {
            fprintf(stderr, "cannot write %s\n", p.path.c_str());
            return false;
        }
        printf("  %.1f s\n", now_s() - t0);
    }
    return true;
}

}  // namespace dn_test
