// write_random_model: writes a model file with the real published tensor
// names and shapes and small random weights, for trying the library and for
// tests when no real weights are at hand. The names and shapes come from the
// library's own networks (their parameter tensors, created without data);
// the weights are streamed to disk one tensor at a time.
//
//   write_random_model <kind> <output path> [--type f16|f32|q8_0|q4_0] [--seed N]
//
// Kinds: sd1 (one SD 1.x checkpoint: UNet, CLIP ViT-L/14 text encoder and
// VAE), sdxl (one SDXL checkpoint: UNet, both text encoders under the names
// the loader gives them, and a decoder-only VAE), photomaker (a PhotoMaker
// file: the ID encoder in the Hugging Face layout and a small LoRA of a few
// SDXL attention projections), controlnet-sd1 (an SD 1.x ControlNet,
// "control_model." names), esrgan (the RRDBNet of a 4x ESRGAN upscaler),
// taesd (the tiny autoencoder that can stand in for the VAE, both halves).
// The output is GGUF when
// the path ends in ".gguf", safetensors otherwise (F16 and F32 only).
// Norm scales are 1, norm shifts 0, every other value about N(0, 0.02)
// (ESRGAN and TAESD, which have no norms: N(0, 1 / fan-in)).
// The writer itself is part of the fixture library the tests and benchmarks
// use too (tests/support/random_model.h).
#include "support/random_model.h"

#include "ggml.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: write_random_model <kind> <output path> [--type f16|f32|q8_0|q4_0] [--seed N]\n"
                 "  kinds: sd1     SD 1.x checkpoint (UNet, CLIP text encoder, VAE)\n"
                 "         sdxl    SDXL checkpoint (UNet, CLIP-L and CLIP-G text encoders, decoder-only VAE)\n"
                 "         photomaker  PhotoMaker file (ID encoder and its SDXL LoRA)\n"
                 "         controlnet-sd1  SD 1.x ControlNet\n"
                 "         esrgan  4x ESRGAN upscaler (RRDBNet, 6 blocks)\n"
                 "         taesd   TAESD tiny autoencoder (decoder and encoder)\n"
                 "  output: GGUF when the path ends in .gguf, else safetensors (f16 or f32 only)\n");
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        usage();
        return 2;
    }
    const std::string kind = argv[1];
    const std::string path = argv[2];
    std::string type_name  = "f16";
    uint64_t seed          = 42;
    for (int i = 3; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--type" && i + 1 < argc) {
            type_name = argv[++i];
        } else if (arg == "--seed" && i + 1 < argc) {
            char* end = NULL;
            seed      = std::strtoull(argv[++i], &end, 10);
            if (end == NULL || *end != '\0') {
                std::fprintf(stderr, "write_random_model: --seed needs a whole number\n");
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }
    ggml_type wtype;
    if (type_name == "f16") {
        wtype = GGML_TYPE_F16;
    } else if (type_name == "f32") {
        wtype = GGML_TYPE_F32;
    } else if (type_name == "q8_0") {
        wtype = GGML_TYPE_Q8_0;
    } else if (type_name == "q4_0") {
        wtype = GGML_TYPE_Q4_0;
    } else {
        std::fprintf(stderr, "write_random_model: unknown type '%s'\n", type_name.c_str());
        usage();
        return 2;
    }
    if (wtype != GGML_TYPE_F16 && wtype != GGML_TYPE_F32 && !ends_with(path, ".gguf")) {
        std::fprintf(stderr, "write_random_model: --type %s needs a .gguf output path\n", type_name.c_str());
        return 2;
    }

    const auto t0 = std::chrono::steady_clock::now();
    if (!dn_test::is_random_model_kind(kind)) {
        std::fprintf(stderr, "write_random_model: unknown kind '%s'\n", kind.c_str());
        usage();
        return 2;
    }
    dn_test::RandomModelInfo info;
    const bool ok = dn_test::write_random_model(kind, path, wtype, seed, &info);
    if (!ok) {
        std::remove(path.c_str());
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("wrote %s: %s, %zu tensors, %.1f MB, type %s, seed %llu (%.1fs)\n", path.c_str(), kind.c_str(),
                info.tensors, (double)info.bytes / (1024.0 * 1024.0), type_name.c_str(),
                (unsigned long long)seed, secs);
    return 0;
}
