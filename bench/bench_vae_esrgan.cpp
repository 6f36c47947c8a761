// Speed of the first-stage autoencoder and the ESRGAN upscaler network on the
// CPU backend, with weights set to small constants (speed does not depend on
// their values): a full SD VAE decode of a 64x64 latent (512x512 image), its
// encode, the same decode and encode through the TAESD tiny autoencoder, and
// one 128x128 ESRGAN tile. Also reports the peak resident memory (run one
// part alone, e.g. "taesd", for its own peak).
// With "turns" last, each network is timed in turns with the direct convolution kernel and with
// the route of tap rows and ggml's F32 product (the CPUs without the kernel take that one).
// Usage: bench_vae_esrgan [threads] [repeats] [what: all|vae|taesd|esrgan] [turns]
#include "esrgan/esrgan.h"
#include "graph/direct_conv.h"
#include "tae/tae.h"
#include "vae/autoencoder.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Times one call of f. A call that reports failure gives -1 rather than a duration, so callers
// must test the sign before they use the result as seconds.
double seconds_of(const std::function<bool()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f()) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Walks the tensors registered in the runner's params_ctx and uploads the value 0.01 to F16 and
// F32 ones. The parameter buffer has to be allocated first, because ggml_backend_tensor_set writes
// into that memory. Tensors of another type are left as they are.
void fill_params(GGMLRunner& runner) {
    for (ggml_tensor* t = ggml_get_first_tensor(runner.params_ctx); t != nullptr;
         t = ggml_get_next_tensor(runner.params_ctx, t)) {
        const size_t n = (size_t)ggml_nelements(t);
        std::vector<float> v(n, 0.01f);
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(n);
            ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)n);
            ggml_backend_tensor_set(t, h.data(), 0, n * sizeof(ggml_fp16_t));
        } else if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, v.data(), 0, n * sizeof(float));
        }
    }
}

bool g_turns = false;

void report(const char* what, int repeats, const std::function<bool()>& f) {
    if (g_turns) {
        // Best of each route, the two taken in turns; a first call of each reserves its buffer.
        const int direct = dn_direct_conv_level();
        double best[2]   = {1e30, 1e30};
        for (int i = 0; i <= repeats; i++) {
            for (int r = 0; r < 2; r++) {
                const int saved = dn_direct_conv_set_cap(r == 0 ? direct : 0);
                const double s  = seconds_of(f);
                dn_direct_conv_set_cap(saved);
                if (i > 0 && s >= 0 && s < best[r]) best[r] = s;
            }
        }
        std::printf("%-28s direct %7.3f s   tap rows %7.3f s   (%.2fx)\n", what, best[0], best[1], best[1] / best[0]);
        return;
    }
    double first = seconds_of(f);  // reserves the compute buffer
    double best  = first;
    for (int i = 1; i < repeats; i++) {
        double s = seconds_of(f);
        if (s >= 0 && s < best) best = s;
    }
    std::printf("%-28s first %7.3f s   best %7.3f s\n", what, first, best);
}

// Linux gives ru_maxrss in KiB, hence the division. The value belongs to the whole process and
// never falls, so with "all" the later parts print at least the peak of the earlier ones.
long peak_rss_mb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string what = argc > 3 ? argv[3] : "all";
    g_turns                = argc > 4 && std::string(argv[4]) == "turns";
    ggml_backend_t backend = ggml_backend_cpu_init();

    ggml_init_params ip = {(size_t)64 << 20, nullptr, false};
    ggml_context* host  = ggml_init(ip);

    if (what == "all" || what == "vae") {
        AutoEncoderKL vae(backend, GGML_TYPE_F16, false, false, MODEL_SD1X);
        if (!vae.alloc_params_buffer()) return 1;
        fill_params(vae);
        ggml_tensor* z   = ggml_new_tensor_4d(host, GGML_TYPE_F32, 64, 64, 4, 1);
        ggml_tensor* img = ggml_new_tensor_4d(host, GGML_TYPE_F32, 512, 512, 3, 1);
        ggml_tensor* mom = ggml_new_tensor_4d(host, GGML_TYPE_F32, 64, 64, 8, 1);
        std::memset(z->data, 0, ggml_nbytes(z));
        std::memset(img->data, 0, ggml_nbytes(img));
        report("vae decode 64x64 -> 512x512", repeats, [&] { return vae.compute(threads, z, true, &img); });
        report("vae encode 512x512 -> 64x64", repeats, [&] { return vae.compute(threads, img, false, &mom); });
        std::printf("peak RSS after vae: %ld MB\n", peak_rss_mb());
    }
    if (what == "all" || what == "taesd") {
        TinyAutoEncoder tae(backend, GGML_TYPE_F16, false);
        if (!tae.alloc_params_buffer()) return 1;
        fill_params(tae);
        ggml_tensor* z   = ggml_new_tensor_4d(host, GGML_TYPE_F32, 64, 64, 4, 1);
        ggml_tensor* img = ggml_new_tensor_4d(host, GGML_TYPE_F32, 512, 512, 3, 1);
        ggml_tensor* lat = ggml_new_tensor_4d(host, GGML_TYPE_F32, 64, 64, 4, 1);
        std::memset(z->data, 0, ggml_nbytes(z));
        std::memset(img->data, 0, ggml_nbytes(img));
        report("taesd decode 64x64 -> 512x512", repeats, [&] { return tae.compute(threads, z, true, &img); });
        report("taesd encode 512x512 -> 64x64", repeats, [&] { return tae.compute(threads, img, false, &lat); });
        std::printf("peak RSS after taesd: %ld MB\n", peak_rss_mb());
    }
    if (what == "all" || what == "esrgan") {
        ESRGAN net(backend, GGML_TYPE_F16);
        if (!net.alloc_params_buffer()) return 1;
        fill_params(net);
        ggml_tensor* x = ggml_new_tensor_4d(host, GGML_TYPE_F32, 128, 128, 3, 1);
        ggml_tensor* y = ggml_new_tensor_4d(host, GGML_TYPE_F32, 512, 512, 3, 1);
        std::memset(x->data, 0, ggml_nbytes(x));
        report("esrgan tile 128 -> 512", repeats, [&] { return net.compute(threads, x, &y); });
        std::printf("peak RSS after esrgan: %ld MB\n", peak_rss_mb());
    }
    ggml_free(host);
    ggml_backend_free(backend);
    return 0;
}
