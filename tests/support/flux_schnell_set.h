// The full-size Flux Schnell model set with random weights that the Flux
// benchmark loads: a Q4_0 network and T5-XXL, CLIP-L and the VAE in F16
// (about 9.8 GB), each file one GGUF written in slabs by several threads.
// Fan-in scaled uniform matrices, norm weights near 1, small biases.
#pragma once

#include <string>

namespace dn_test {

struct SchnellSet {
    std::string flux, t5, clip_l, vae;
};

// The files of the set in `dir`.
SchnellSet schnell_set(const std::string& dir);

// Writes the files of the set that `dir` does not hold yet, printing each
// one's name and time.
bool write_flux_schnell_set(const std::string& dir);

}  // namespace dn_test
