// The T5-XXL text encoder and its tokenizer: tokenizer set-up and long
// prompts, the compute buffer of one 77- and one 256-token chunk, and
// loading a Q8_0 file (peak resident memory against the parameter buffer:
// the weights must be read straight into it, with no second full copy).
// Usage: bench_t5 tokenizer
//        bench_t5 buffers [f16|q8_0|q4_0]
//        bench_t5 load [FILE.gguf] [threads]   (FILE: a Q8_0 T5-XXL file; written
//                                               with random weights when absent,
//                                               default ~/.cache/denoro/bench-models/t5xxl-q8_0.gguf)
#include "attention_time.h"
#include "process_memory.h"
#include "graph/backend.h"
#include "model/model_loader.h"
#include "t5/t5.h"
#include "t5/t5_tokenizer.h"
#include "support/t5_fixture.h"

#include "gguf.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A missing or unknown name falls back to Q8_0 rather than failing. f32 is accepted too.
ggml_type parse_type(const char* s) {
    std::string t = s == nullptr ? "q8_0" : s;
    if (t == "f16") return GGML_TYPE_F16;
    if (t == "q4_0") return GGML_TYPE_Q4_0;
    if (t == "f32") return GGML_TYPE_F32;
    return GGML_TYPE_Q8_0;
}

// Repeats the word list until the length is reached, then cuts to exactly chars characters, which
// may split the last word. For 10, the text grows to "a photo of " and is cut to "a photo of".
std::string long_prompt(size_t chars) {
    const char* words[] = {"a", "photo", "of", "(cat:1.2)", "in", "the", "[garden]", "highly", "detailed", "portrait,"};
    std::string p;
    for (size_t i = 0; p.size() < chars; i++) {
        p += words[i % 10];
        p += ' ';
    }
    p.resize(chars);
    return p;
}

void bench_tokenizer() {
    auto t0 = std::chrono::steady_clock::now();
    T5UniGramTokenizer tok;
    std::printf("tokenizer set-up (built-in description, %zu pieces): %.1f ms\n", tok.piece_count(), ms_since(t0));
    // The lengths rise tenfold, so a tokenizer that scales linearly should take about ten times
    // longer at each step, and anything steeper stands out.
    for (size_t chars : {1000, 10000, 100000}) {
        std::string text = long_prompt(chars);
        std::vector<int> ids;
        std::vector<float> w;
        t0 = std::chrono::steady_clock::now();
        tok.tokenize(text, 256, true, &ids, &w);
        std::printf("prompt of %6zu characters: %7.2f ms, %zu ids\n", chars, ms_since(t0), ids.size());
    }
    // One long run of spaces is a separate stress case, because the text offers no word boundary
    // until its last character. Encode is called directly, without the chunk length that tokenize
    // takes.
    for (size_t chars : {10000, 100000}) {
        std::string text(chars, ' ');
        text.back() = 'a';
        t0 = std::chrono::steady_clock::now();
        std::vector<int> ids = tok.Encode(text, true);
        std::printf("%6zu spaces then a word: %7.2f ms, %zu ids\n", chars, ms_since(t0), ids.size());
    }
}

void bench_buffers(ggml_type type) {
    ggml_backend_t be = dn_init_backend(false);
    {
        // The inner scope destroys the runner before the backend is freed, since its buffers
        // belong to that backend.
        T5Runner t5(be, type);
        if (!t5.alloc_params_buffer()) {
            std::printf("no memory for the parameters\n");
            return;
        }
        // The parameter pages are never touched here: only their size counts.
        std::printf("T5-XXL %s: params %.1f MB\n", ggml_type_name(type), t5.get_params_buffer_size() / 1048576.0);
        // 77 and 256 are the same chunk lengths that bench_load encodes, so the sizes here can be
        // set against its peak memory figures.
        for (int64_t n : {77, 256}) {
            size_t size = t5.compute_buffer_size(n);
            std::printf("compute buffer for %3lld tokens: %.1f MB\n", (long long)n, size / 1048576.0);
        }
    }
    ggml_backend_free(be);
}

// A random-weight Q8_0 T5-XXL file of the fixture library's layout and
// values, written under a temporary name and renamed when complete.
bool write_q8_file(const std::string& path) {
    const std::string tmp = path + ".tmp";
    bool ok               = t5_fixture::write_t5xxl_gguf(tmp, t5_fixture::t5xxl_specs(GGML_TYPE_Q8_0), 5);
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(tmp, path, ec);
        ok = !ec;
    } else {
        std::filesystem::remove(tmp, ec);
    }
    return ok;
}

// Prefers a non-empty XDG_CACHE_HOME, then HOME, then /tmp. An error creating the folder is not
// reported here; it shows up when the file is opened for writing.
std::string default_file() {
    const char* xdg  = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string dir  = xdg != nullptr && *xdg ? std::string(xdg) + "/denoro/bench-models"
                                              : std::string(home != nullptr ? home : "/tmp") + "/.cache/denoro/bench-models";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir + "/t5xxl-q8_0.gguf";
}

int bench_load(std::string path, int threads) {
    if (path.empty()) {
        path = default_file();
    }
    if (!std::filesystem::exists(path)) {
        std::printf("writing %s ...\n", path.c_str());
        auto t0 = std::chrono::steady_clock::now();
        if (!write_q8_file(path)) {
            std::printf("could not write %s\n", path.c_str());
            return 1;
        }
        std::printf("written in %.1f s\n", ms_since(t0) / 1000.0);
    }
    ggml_backend_t be = dn_init_backend(false);
    int rc            = 0;
    {
        ModelLoader loader;
        if (!loader.init_from_file(path, "text_encoders.t5xxl.transformer.")) {
            std::printf("cannot read %s\n", path.c_str());
            return 1;
        }
        ggml_type wtype = loader.get_conditioner_wtype();
        T5Runner t5(be, wtype);
        std::map<std::string, ggml_tensor*> tensors;
        t5.get_param_tensors(tensors, "text_encoders.t5xxl.transformer");
        if (!t5.alloc_params_buffer()) {
            std::printf("no memory for the parameters\n");
            return 1;
        }
        const double before = proc_status_mib("VmRSS");
        reset_peak_rss();
        auto t0 = std::chrono::steady_clock::now();
        bool ok = loader.load_tensors(tensors, be);
        double load_ms    = ms_since(t0);
        const double peak = proc_status_mib("VmHWM");
        const double params = t5.get_params_buffer_size() / 1048576.0;
        std::printf("load %s (%s): %s in %.0f ms\n", path.c_str(), ggml_type_name(wtype), ok ? "ok" : "FAILED",
                    load_ms);
        std::printf("params %.1f MB; resident before %.1f MB, peak while loading %.1f MB: %.1f MB above the "
                    "parameters (%s)\n",
                    params, before, peak, peak - before - params,
                    peak - before < params * 1.1 ? "no second copy" : "MORE THAN THE PARAMETERS");
        if (!ok) {
            rc = 1;
        } else {
            T5UniGramTokenizer tok;
            for (int64_t n : {77, 256}) {
                std::vector<int> ids;
                std::vector<float> w;
                tok.tokenize("a photo of a cat", (size_t)n, true, &ids, &w);
                ggml_init_params p = {64 * 1024 * 1024, nullptr, false};
                ggml_context* ctx  = ggml_init(p);
                ggml_tensor* input = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
                std::memcpy(input->data, ids.data(), (size_t)n * sizeof(int));
                ggml_tensor* out = nullptr;
                reset_peak_rss();
                t0 = std::chrono::steady_clock::now();
                bool cok        = t5.compute(threads, input, &out, ctx);
                const double ms = ms_since(t0);
                // Every layer attends once, with the relative-position bias.
                const T5Params tp   = T5Params::xxl();
                const double attn_s = attention_seconds(tp.num_heads, tp.inner_dim / tp.num_heads, n, n, 1, threads,
                                                        true) * (double)tp.num_layers;
                std::printf("encode %3lld tokens on %d threads: %s in %.0f ms (attention alone %.0f ms, %.0f%%), "
                            "peak RSS %.1f MB\n",
                            (long long)n, threads, cok ? "ok" : "FAILED", ms, 1e3 * attn_s, 100.0 * attn_s * 1e3 / ms,
                            proc_status_mib("VmHWM"));
                ggml_free(ctx);
            }
        }
    }
    ggml_backend_free(be);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "buffers";
    if (what == "tokenizer") {
        bench_tokenizer();
        return 0;
    }
    if (what == "buffers") {
        bench_buffers(parse_type(argc > 2 ? argv[2] : nullptr));
        return 0;
    }
    if (what == "load") {
        // Defaults to half the hardware threads: 16 gives 8, while 1 or an unknown count gives 0
        // and is raised to 1. The clamp in the next line does the same for a zero, negative or
        // non-numeric argument.
        int threads = argc > 3 ? std::atoi(argv[3]) : (int)std::max(1u, std::thread::hardware_concurrency() / 2);
        return bench_load(argc > 2 ? argv[2] : "", std::max(1, threads));
    }
    std::fprintf(stderr, "usage: bench_t5 tokenizer | buffers [f16|q8_0|q4_0] | load [FILE.gguf] [threads]\n");
    // Exit code 2 marks a wrong command, apart from the 1 that bench_load returns when the work
    // itself fails.
    return 2;
}
