// Published GITS noise levels for the coefficient 1.20, the only one the GITS
// schedule uses. Row k holds the k + 3 descending noise levels for k + 2
// sampling steps (2 ... 20 steps).
#pragma once

#include <vector>

constexpr float GITS_COEFFICIENT   = 1.20f;
constexpr int GITS_MIN_TABLE_STEPS = 2;
constexpr int GITS_MAX_TABLE_STEPS = 20;

const std::vector<std::vector<float>>& gits_noise_table();
