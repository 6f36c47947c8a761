// Depth of a network as a model file holds it: the count of numbered blocks.
#pragma once

#include "model/tensor_storage.h"

#include <cstdint>
#include <vector>

// One more than the largest block index that follows `marker` in the record
// names (0 when none does). False (ERROR line) when an index is not a plain
// decimal number of at most 6 digits.
bool dn_count_numbered_blocks(const std::vector<TensorStorage>& records, const char* marker, int64_t* count);
