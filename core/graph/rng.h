// The random generator the noise helpers draw from.
#pragma once

#include <cstdint>
#include <vector>

class RNG {
public:
    virtual ~RNG() = default;
    // Resets the generator to a state determined by the seed alone.
    virtual void manual_seed(uint64_t seed) = 0;
    // The next n standard-normal samples (exactly n, none for 0).
    virtual std::vector<float> randn(uint32_t n) = 0;
};
