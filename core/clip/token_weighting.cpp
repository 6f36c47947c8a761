/*
 * Works in place in three passes: sum the block's mean, multiply each row, then rescale all values
 * by the old mean over the new.
 */
#include "clip/token_weighting.h"

#include <cmath>

void weight_tokens_keep_mean(float* h, int64_t width, int64_t rows, const float* weights) {
    const int64_t n   = width * rows;
    const float count = (float)n;
    float original    = 0.0f;
    for (int64_t i = 0; i < n; i++) {
        original += h[i] / count;
    }
    for (int64_t t = 0; t < rows; t++) {
        for (int64_t c = 0; c < width; c++) {
            h[t * width + c] *= weights[t];
        }
    }
    float weighted = 0.0f;
    for (int64_t i = 0; i < n; i++) {
        weighted += h[i] / count;
    }
    // Means of 0.5 before and 0.25 after double every value; an empty block stops here.
    if (weighted != 0.0f && std::isfinite(original / weighted)) {
        const float scale = original / weighted;
        for (int64_t i = 0; i < n; i++) {
            h[i] *= scale;
        }
    }
}
