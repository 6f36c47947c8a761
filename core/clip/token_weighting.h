// Prompt weights applied to text-encoder hidden states, shared by every
// conditioner.
#pragma once

#include <cstdint>

// Scales row t of h [width, rows] by weights[t], then restores the mean the
// whole block had before the weighting. The mean is left as weighted when
// the weighted mean is zero or the ratio is not finite.
void weight_tokens_keep_mean(float* h, int64_t width, int64_t rows, const float* weights);
