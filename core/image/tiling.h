// Runs a network tile by tile over an image too large for it, blending the
// overlapping tile results with smooth weights so that no seams show.
#pragma once

#include <functional>

#include "ggml.h"

// (input tile, output tile, init). Called once with init true, an unfilled
// input tile and a NULL output tile, then once per tile with the filled input
// tile and the output tile to fill.
typedef std::function<void(ggml_tensor* input, ggml_tensor* output, bool init)> tile_process_cb_t;

// Tiled processing with output tiles `scale` times as large as the input
// tiles and neighbouring tiles overlapping by tile_size * overlap_factor.
//
// input: F32 [W, H, C, 1], in host memory or a backend buffer; W and H at
// least tile_size. output: F32 [scale * W, scale * H, C_out, 1] in host
// memory; each output sample receives the blend of the tiles covering it
// added to what it held (so start from zeros). All four widths and heights
// must be even. The blend weights of every output sample are summed and
// divided out, so a pointwise tile callback gives the same result as running
// it on the whole image.
//
// Returns false, with an ERROR line and without calling the callback, for
// invalid arguments or when the work buffers cannot be allocated.
bool process_tiled(ggml_tensor* input,
                   ggml_tensor* output,
                   int scale,
                   int tile_size,
                   float overlap_factor,
                   const tile_process_cb_t& on_processing);

// The first-stage decoding form: scale 8, half-tile overlap.
bool process_tiled(ggml_tensor* input, ggml_tensor* output, int tile_size, const tile_process_cb_t& on_processing);
