// Speed of the CLIP parts at their published sizes with random F16 weights:
// tokenizing a long prompt, the conditioning of one and of three chunks
// (SD 1.x or SDXL) and the SVD image embedding.
// Usage: bench_clip [sd1|sdxl|vision|tokenizer] [threads]
#include "clip/clip_conditioner.h"
#include "clip/vision_model.h"
#include "graph/backend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Fills F16 and F32 tensors with small normal values; tensors of other types keep what they hold.
// The fixed seed and the map's sorted order give the same weights in each run. The buffers are
// declared outside the loop, so their memory is reused from tensor to tensor.
void fill_random(const std::map<std::string, ggml_tensor*>& tensors) {
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0.0f, 0.02f);
    std::vector<float> f;
    std::vector<ggml_fp16_t> h;
    for (const auto& kv : tensors) {
        ggml_tensor* t = kv.second;
        int64_t n      = ggml_nelements(t);
        f.resize((size_t)n);
        for (auto& x : f) {
            x = nd(rng);
        }
        // The values are always drawn as floats and converted here, because the backend copies raw
        // bytes and needs them in the tensor's own type.
        if (t->type == GGML_TYPE_F16) {
            h.resize((size_t)n);
            ggml_fp32_to_fp16_row(f.data(), h.data(), n);
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, f.data(), 0, ggml_nbytes(t));
        }
    }
}

// Cycles through ten entries, so 12 words give the whole list followed by "a photo ". The weighted
// and bracketed entries make the conditioner parse emphasis as well as plain text.
std::string long_prompt(int words) {
    std::string p;
    const char* vocab[] = {"a", "photo", "of", "(cat:1.2)", "in", "the", "[garden]", "highly", "detailed", "portrait,"};
    for (int i = 0; i < words; i++) {
        p += vocab[i % 10];
        p += ' ';
    }
    return p;
}

void bench_conditioner(ggml_backend_t backend, DNVersion version, int threads) {
    auto t0 = std::chrono::steady_clock::now();
    FrozenCLIPEmbedderWithCustomWords cond(backend, GGML_TYPE_F16, "", version);
    if (!cond.alloc_params_buffer()) {
        std::printf("no parameter memory\n");
        return;
    }
    std::map<std::string, ggml_tensor*> tensors;
    cond.get_param_tensors(tensors);
    fill_random(tensors);
    std::printf("%-34s %9.1f ms (%.0f MB)\n", "build and fill", ms_since(t0), cond.get_params_buffer_size() / 1048576.0);

    // Unlike a header-only context, this one also stores tensor data. It collects the results of
    // all three prompts and is freed once after the loop.
    ggml_init_params p = {64u * 1024 * 1024, nullptr, false};
    ggml_context* ctx  = ggml_init(p);
    const int adm      = version == MODEL_SDXL ? 2816 : -1;
    // The prompt of 10 words runs twice, so that one-time costs of the first call can be told from
    // the steady time. The one of 200 words needs several chunks.
    for (int words : {10, 10, 200}) {
        t0 = std::chrono::steady_clock::now();
        DNCondition c = cond.get_learned_condition(ctx, threads, long_prompt(words), -1, 1024, 1024, adm);
        char label[64];
        // An empty condition is tested before its tensor is read, and prints as 0 tokens with
        // FAILED behind the time.
        snprintf(label, sizeof(label), "condition, %d words (%lld tokens)", words,
                 c.empty() ? 0LL : (long long)c.cross_attention_context->ne[1]);
        std::printf("%-34s %9.1f ms%s\n", label, ms_since(t0), c.empty() ? " FAILED" : "");
    }
    ggml_free(ctx);
}

void bench_vision(ggml_backend_t backend, int threads) {
    auto t0 = std::chrono::steady_clock::now();
    FrozenCLIPVisionEmbedder e(backend, GGML_TYPE_F16);
    if (!e.alloc_params_buffer()) {
        std::printf("no parameter memory\n");
        return;
    }
    std::map<std::string, ggml_tensor*> tensors;
    e.get_param_tensors(tensors);
    fill_random(tensors);
    std::printf("%-34s %9.1f ms\n", "build and fill", ms_since(t0));
    ggml_init_params p = {16u * 1024 * 1024, nullptr, false};
    ggml_context* ctx  = ggml_init(p);
    ggml_tensor* img   = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 224, 224, 3, 1);
    // A repeating ramp over roughly the range of a normalized image: i % 255 = 0 gives -1 and 254
    // gives 0.984.
    for (int64_t i = 0; i < ggml_nelements(img); i++) {
        ((float*)img->data)[i] = (float)(i % 255) / 128.0f - 1.0f;
    }
    // As with the prompts, the second pass shows the time without first-call costs. Both passes
    // use the same context, which must have room for two results.
    for (int r = 0; r < 2; r++) {
        ggml_tensor* out = nullptr;
        t0               = std::chrono::steady_clock::now();
        bool ok          = e.compute(threads, img, &out, ctx);
        std::printf("%-34s %9.1f ms%s\n", "image embedding", ms_since(t0), ok ? "" : " FAILED");
    }
    ggml_free(ctx);
}

void bench_tokenizer() {
    auto t0 = std::chrono::steady_clock::now();
    CLIPTokenizer tok(49407);
    std::printf("%-34s %9.1f ms\n", "tokenizer construction", ms_since(t0));
    // Built before the clock is restarted, so that only the encoding is timed.
    std::string prompt = long_prompt(200000);
    t0                 = std::chrono::steady_clock::now();
    // The callback declines each word it is offered and adds no ids, which leaves all the text to
    // the tokenizer itself.
    std::vector<int> ids = tok.encode(prompt, [](std::string&, std::vector<int>&) { return false; });
    std::printf("%-34s %9.1f ms (%zu ids)\n", "encode 200000 words", ms_since(t0), ids.size());
}

}  // namespace

// Without arguments it runs sd1 on 4 threads. A first argument other than sd1, sdxl or vision,
// even a misspelled one, runs the tokenizer benchmark.
int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "sd1";
    int threads      = argc > 2 ? std::atoi(argv[2]) : 4;
    ggml_backend_t backend = dn_init_backend(false);
    if (what == "sd1") {
        bench_conditioner(backend, MODEL_SD1X, threads);
    } else if (what == "sdxl") {
        bench_conditioner(backend, MODEL_SDXL, threads);
    } else if (what == "vision") {
        bench_vision(backend, threads);
    } else {
        bench_tokenizer();
    }
    ggml_backend_free(backend);
    return 0;
}
