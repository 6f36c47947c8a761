// Random weights of the benchmark's full-size checkpoints and in-memory
// networks: norm scales 1, biases 0, everything else small random values from
// a pool of stored bytes (fast enough for files of several GB), so that a
// generation stays finite.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dn_test {

// Stored bytes of random values in one type, copied (at block boundaries)
// into tensors of any size.
class RandomPool {
public:
    explicit RandomPool(ggml_type type);

    // Fills `n` bytes starting from a block chosen by `seed`.
    void fill(uint8_t* dst, size_t n, uint64_t seed) const;

private:
    ggml_type type_;
    size_t block_bytes_ = 1;
    std::vector<uint8_t> bytes_;
};

using RandomPools = std::map<ggml_type, std::unique_ptr<RandomPool>>;

// Random bytes for the parameter `name` of type `type`.
void fill_param(const std::string& name, ggml_type type, uint8_t* dst, size_t nbytes, RandomPools& pools);

}  // namespace dn_test
