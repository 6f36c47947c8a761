/*
 * Turns an integer engine into normal noise by rejection, so the number of engine steps a call
 * takes depends on the values drawn.
 */
#include "sampling/rng_std.h"

#include <cmath>

namespace {
constexpr uint64_t kModulus    = 2147483647ULL;
constexpr uint64_t kMultiplier = 16807ULL;
constexpr float kTwoPowMinus31 = 4.656612873077392578125e-10f;  // 2^-31, exact
}  // namespace

void STDDefaultRNG::manual_seed(uint64_t seed) {
    uint64_t s = (seed & 0xFFFFFFFFULL) % kModulus;
    // Zero would map to itself in next() for good, so it is replaced.
    state_     = s == 0 ? 1 : s;
}

uint64_t STDDefaultRNG::next() {
    state_ = (state_ * kMultiplier) % kModulus;
    return state_;
}

float STDDefaultRNG::uniform() {
    float u = static_cast<float>(next() - 1) * kTwoPowMinus31;
    // Converting to float can round the largest states up to exactly 1.0.
    if (u >= 1.0f) {
        u = std::nextafter(1.0f, 0.0f);
    }
    return u;
}

std::vector<float> STDDefaultRNG::randn(uint32_t n) {
    std::vector<float> out;
    out.reserve(n);
    while (out.size() < n) {
        float x, y, r2;
        do {
            x  = 2.0f * uniform() - 1.0f;
            y  = 2.0f * uniform() - 1.0f;
            // Zero is rejected too, because the logarithm and the division below need r2 > 0.
            r2 = x * x + y * y;
        } while (r2 > 1.0f || r2 == 0.0f);
        const float m = std::sqrt((std::log(r2) * -2.0f) / r2);
        out.push_back(y * m);
        if (out.size() < n) {
            out.push_back(x * m);
        }
    }
    return out;
}
