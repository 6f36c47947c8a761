// Minimal-standard linear congruential generator with a polar-method normal
// distribution: the default noise source of a context.
#pragma once

#include "graph/rng.h"

#include <cstdint>
#include <vector>

class STDDefaultRNG : public RNG {
public:
    // Only the low 32 bits of the seed count; seeds 0 and 2147483647 behave like 1.
    void manual_seed(uint64_t seed) override;
    // n normal values from consecutive pairs; when n is odd the second value of
    // the last pair is dropped. The engine state carries over between calls.
    std::vector<float> randn(uint32_t n) override;

    uint64_t state() const { return state_; }

private:
    // Park-Miller step: state = state * 16807 mod 2147483647.
    uint64_t next();
    float uniform();

    uint64_t state_ = 1;
};
