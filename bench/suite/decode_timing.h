// Timing whole and tiled decodes of a first-stage runner.
#pragma once

#include "child.h"
#include "image/tiling.h"
#include "machine.h"

#include "ggml-cpu.h"
#include "ggml.h"

#include <string>
#include <vector>

namespace dn_bench {

// Decodes z into img `reps` times, whole or in tiles of `tile` latent pixels,
// and returns the seconds of each decode. `Decoder` is a first-stage runner
// (the VAE or the tiny autoencoder).
template <class Decoder>
std::vector<double> time_decodes(Decoder& decoder, ggml_tensor* z, ggml_tensor* img, int threads, bool tiled, int tile,
                                 int reps, const std::string& what) {
    std::vector<double> times;
    for (int i = 0; i < reps; i++) {
        double t0 = now_s();
        bool ok;
        if (tiled) {
            ggml_set_f32(img, 0.0f);
            bool tile_ok = true;
            auto on_tile = [&](ggml_tensor* in, ggml_tensor* o, bool init) {
                if (!init && tile_ok) {
                    tile_ok = decoder.compute(threads, in, true, &o, nullptr);
                }
            };
            ok = process_tiled(z, img, tile, on_tile) && tile_ok;
        } else {
            ggml_tensor* o = img;
            ok             = decoder.compute(threads, z, true, &o, nullptr);
        }
        decoder.free_compute_buffer();
        if (!ok) {
            child_fail((tiled ? "tiled " : "") + what + " decode failed");
        }
        times.push_back(now_s() - t0);
    }
    return times;
}

}  // namespace dn_bench
