/*
 * Generates normal noise by hashing: each element encrypts its own counter block with the seed as
 * key, and Box-Muller turns two of the four result words into one value. Between draws only the
 * call number changes.
 */
#include "sampling/rng_philox.h"

#include <cmath>

namespace {
constexpr uint32_t kM0 = 0xD2511F53u;
constexpr uint32_t kM1 = 0xCD9E8D57u;
constexpr uint32_t kW0 = 0x9E3779B9u;
constexpr uint32_t kW1 = 0xBB67AE85u;
// 2^-32, and the single-precision product of 2^-32 and the single-precision 2*pi.
constexpr float kK1 = 2.3283064365386963e-10f;
constexpr float kK2 = kK1 * 6.2831855f;
}  // namespace

std::array<uint32_t, 4> PhiloxRNG::philox4x32_10(std::array<uint32_t, 4> c, std::array<uint32_t, 2> key) {
    uint32_t k0 = key[0];
    uint32_t k1 = key[1];
    for (int round = 0; round < 10; round++) {
        // The first round uses the key as given; the bump comes before each later round.
        if (round > 0) {
            k0 += kW0;
            k1 += kW1;
        }
        const uint64_t p0 = static_cast<uint64_t>(kM0) * c[0];
        const uint64_t p1 = static_cast<uint64_t>(kM1) * c[2];
        const uint32_t hi0 = static_cast<uint32_t>(p0 >> 32), lo0 = static_cast<uint32_t>(p0);
        const uint32_t hi1 = static_cast<uint32_t>(p1 >> 32), lo1 = static_cast<uint32_t>(p1);
        c = {hi1 ^ c[1] ^ k0, lo1, hi0 ^ c[3] ^ k1, lo0};
    }
    return c;
}

void PhiloxRNG::manual_seed(uint64_t seed) {
    seed_   = seed;
    offset_ = 0;
}

std::vector<float> PhiloxRNG::randn(uint32_t n) {
    const uint32_t call = offset_;
    offset_++;
    const std::array<uint32_t, 2> key = {static_cast<uint32_t>(seed_), static_cast<uint32_t>(seed_ >> 32)};
    std::vector<float> out(n);
    for (uint32_t i = 0; i < n; i++) {
        const std::array<uint32_t, 4> w = philox4x32_10({call, 0u, i, 0u}, key);
        // The half step keeps u above zero: w[0] = 0 gives 2^-33, so the logarithm stays finite.
        const float u = static_cast<float>(w[0]) * kK1 + kK1 * 0.5f;
        const float a = static_cast<float>(w[1]) * kK2 + kK2 * 0.5f;
        const float s = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(u))));
        // Only the sine half is used, so one block yields one value and elements stay independent
        // of n.
        out[i] = static_cast<float>(static_cast<double>(s) * std::sin(static_cast<double>(a)));
    }
    return out;
}
