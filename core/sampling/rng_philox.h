// Counter-based Philox4x32-10 stream with a Box-Muller transform. Element i of
// call c after a seeding depends only on (seed, c, i), never on how many values
// earlier calls drew.
#pragma once

#include "graph/rng.h"

#include <array>
#include <cstdint>
#include <vector>

class PhiloxRNG : public RNG {
public:
    explicit PhiloxRNG(uint64_t seed = 0) : seed_(seed) {}

    // Keeps all 64 bits of the seed and restarts the call counter.
    void manual_seed(uint64_t seed) override;
    // Advances the call counter by one whatever n is (also for n = 0).
    std::vector<float> randn(uint32_t n) override;

    uint64_t seed() const { return seed_; }
    uint32_t offset() const { return offset_; }

    // The ten Philox4x32 rounds on one counter and key.
    static std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> counter, std::array<uint32_t, 2> key);

private:
    uint64_t seed_   = 0;
    uint32_t offset_ = 0;
};
