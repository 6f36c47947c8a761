// The random streams of the fixture writers: splitmix64 steps and the FNV-1a
// hash of a tensor name that seeds a tensor's stream. Every written byte
// depends on these; they must not change (the fixture folders are cached per
// machine).
#pragma once

#include <cstdint>
#include <string>

namespace dn_test {

inline uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z          = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z          = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

inline uint64_t name_hash(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

}  // namespace dn_test
