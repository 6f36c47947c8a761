/*
 * Cuts the input into square tiles, hands them one by one to a callback and blends the results
 * into the output. Tile origins and blend weights are worked out per axis beforehand, so a tile's
 * weight at a sample is its column factor times its row factor. Weighted results gather in a band
 * as high as one output tile; before a new row of tiles starts, the rows it can no longer reach
 * are divided by their weight sums, added to the output and dropped. A last flush after the loop
 * empties the band, and without it the bottom rows would be missing.
 */
#include "image/tiling.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ggml-backend.h"
#include "util/log.h"

namespace {

// 6t^5 - 15t^4 + 10t^3: 0 at 0, 1 at 1, flat at both ends.
inline float smootherstep(float t) {
    // The curve is symmetric: s(t) + s(1 - t) = 1. At t = 0.25 it gives 0.1035 and at 0.75 it
    // gives 0.8965, so two regularly spaced neighbours add up to 1 across their overlap.
    return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f);
}

// Tile origins along one axis: steps of `step`, the last one pulled back so
// that the tile ends on the border.
std::vector<int64_t> tile_origins(int64_t size, int64_t tile, int64_t step) {
    // Needs size >= tile, or the pulled-back origin would be negative, and step > 0, or the loop
    // would not end. With size 14, tile 8 and step 4 the origins are 0, 4 and 6: a third tile at 8
    // would end at 16, so it moves back to 6 and overlaps its neighbour by more than the others
    // do.
    std::vector<int64_t> origins;
    int64_t x = 0;
    while (true) {
        bool last = false;
        if (x + tile >= size) {
            x    = size - tile;
            last = true;
        }
        origins.push_back(x);
        if (last) {
            break;
        }
        x += step;
    }
    return origins;
}

// Blend weights along one axis for each tile origin, and their sum per output
// position (in output units).
struct AxisWeights {
    std::vector<std::vector<float>> weights;  // [tile][i], i < out_tile
    std::vector<double> sum;                  // [position]
};

// The sums are needed because a pulled-back tile breaks the sum of 1. For origins 0, 4 and 6, tile
// 8, overlap 4 and scale 1, position 8 gets 1 from the second tile and 0.5 from the third, so its
// sum is 1.5. With no overlap the weights are all 1, and the sums then average the samples a
// pulled-back tile shares with its neighbour.
AxisWeights axis_weights(const std::vector<int64_t>& origins, int64_t scale, int64_t out_size, int64_t out_tile,
                         int64_t out_overlap) {
    AxisWeights aw;
    aw.sum.assign((size_t)out_size, 0.0);
    for (int64_t origin : origins) {
        const int64_t start = origin * scale;
        std::vector<float> w((size_t)out_tile);
        for (int64_t i = 0; i < out_tile; i++) {
            float f = 1.0f;
            if (out_overlap > 0) {
                const float v  = (float)out_overlap;
                // An edge on the image border gets no ramp. A ramp starts at weight 0, so without
                // this exception the first output row and column, which no other tile covers with
                // a positive weight, would have a sum of 0.
                const float f0 = start > 0 ? (float)i / v : 1.0f;
                const float f1 = start < out_size - out_tile ? (float)(out_tile - i) / v : 1.0f;
                f              = smootherstep(std::min(std::min(f0, f1), 1.0f));
            }
            w[(size_t)i] = f;
            aw.sum[(size_t)(start + i)] += (double)f;
        }
        aw.weights.push_back(std::move(w));
    }
    return aw;
}

// Frees the context but not the block of memory it was given, which has its own owner.
struct ContextDeleter {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// A tensor without a backend buffer has its data in ordinary memory, so it counts as host memory
// as long as it has data.
bool is_host_tensor(const ggml_tensor* t) {
    return t->data != nullptr && (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer));
}

}  // namespace

// Each refusal comes before the first write to the output, so a false return leaves the output as
// it was.
bool process_tiled(ggml_tensor* input,
                   ggml_tensor* output,
                   int scale,
                   int tile_size,
                   float overlap_factor,
                   const tile_process_cb_t& on_processing) {
    if (input == nullptr || output == nullptr || !on_processing) {
        LOG_ERROR("process_tiled: missing input, output or tile callback");
        return false;
    }
    if (input->type != GGML_TYPE_F32 || output->type != GGML_TYPE_F32) {
        LOG_ERROR("process_tiled: input and output must be F32 (got %s and %s)", ggml_type_name(input->type),
                  ggml_type_name(output->type));
        return false;
    }
    // The copy and blend loops find samples by plain index arithmetic, (c * height + y) * width +
    // x, which holds only for contiguous data.
    if (!ggml_is_contiguous(input) || !ggml_is_contiguous(output) || input->ne[3] != 1 || output->ne[3] != 1) {
        LOG_ERROR("process_tiled: input and output must be contiguous single images");
        return false;
    }
    // Written as a negated range so that a NaN overlap, for which both comparisons are false, is
    // refused too. An overlap of 1 would make the step 0.
    if (scale < 1 || tile_size < 1 || !(overlap_factor >= 0.0f && overlap_factor < 1.0f)) {
        LOG_ERROR("process_tiled: invalid scale %d, tile size %d or overlap %.3f", scale, tile_size, overlap_factor);
        return false;
    }
    const int64_t in_w  = input->ne[0];
    const int64_t in_h  = input->ne[1];
    const int64_t in_c  = input->ne[2];
    const int64_t out_w = output->ne[0];
    const int64_t out_h = output->ne[1];
    const int64_t out_c = output->ne[2];
    if (!(in_w % 2 == 0 && in_h % 2 == 0 && out_w % 2 == 0 && out_h % 2 == 0)) {
        LOG_ERROR("process_tiled: sizes must be even (input %lldx%lld, output %lldx%lld)", (long long)in_w,
                  (long long)in_h, (long long)out_w, (long long)out_h);
        return false;
    }
    if (in_w < tile_size || in_h < tile_size) {
        LOG_ERROR("process_tiled: input %lldx%lld is smaller than one tile of %d", (long long)in_w, (long long)in_h,
                  tile_size);
        return false;
    }
    if (out_w != in_w * scale || out_h != in_h * scale) {
        LOG_ERROR("process_tiled: output %lldx%lld is not %d times the input %lldx%lld", (long long)out_w,
                  (long long)out_h, scale, (long long)in_w, (long long)in_h);
        return false;
    }
    // The output is written through its data pointer. An input elsewhere is accepted because it is
    // copied to host memory first.
    if (!is_host_tensor(output)) {
        LOG_ERROR("process_tiled: the output must be in host memory");
        return false;
    }
    if (input->data == nullptr) {
        LOG_ERROR("process_tiled: the input has no data");
        return false;
    }

    const int64_t tile        = tile_size;
    // The overlap is cut to whole input samples before it is scaled, so the output ramps match the
    // real overlap of the tiles. Tile 33 with factor 0.5 gives overlap 16 and step 17; at scale 8
    // the output overlap is 128.
    const int64_t overlap     = (int64_t)(tile * overlap_factor);
    const int64_t step        = tile - overlap;
    const int64_t out_tile    = tile * scale;
    const int64_t out_overlap = overlap * scale;

    // Room for the two tile tensors, their headers and one header's worth to spare. Tile 64, scale
    // 8, 4 channels in and 3 out need 16384 + 786432 floats, about 3.06 MB.
    const size_t work_size = (size_t)(tile * tile * in_c + out_tile * out_tile * out_c) * sizeof(float) +
                             3 * ggml_tensor_overhead();
    LOG_DEBUG("tile work buffer size: %.2f MB", work_size / 1024.f / 1024.f);

    std::unique_ptr<void, FreeDeleter> work_mem;
    {
        void* p = nullptr;
        // The pointer is adopted on success only, as its value after a failure is not defined.
        if (posix_memalign(&p, 64, work_size) == 0) {
            work_mem.reset(p);
        }
    }
    if (!work_mem) {
        LOG_ERROR("ggml_init() failed");
        return false;
    }
    // The tile tensors take their data from this block, so both start out as zeros.
    memset(work_mem.get(), 0, work_size);
    ggml_init_params params = {work_size, work_mem.get(), false};
    // Declared after work_mem and so destroyed before it: the context lives inside that block.
    std::unique_ptr<ggml_context, ContextDeleter> ctx(ggml_init(params));
    if (!ctx) {
        LOG_ERROR("ggml_init() failed");
        return false;
    }

    const std::vector<int64_t> xs = tile_origins(in_w, tile, step);
    const std::vector<int64_t> ys = tile_origins(in_h, tile, step);

    // Blend accumulators: the rows of the output that tiles still to come can
    // reach, in double precision, and the weight sums per column and row
    // (a tile's weight is the product of its column and row factors).
    std::vector<float> input_host;
    std::vector<double> band;
    AxisWeights wx, wy;
    try {
        wx = axis_weights(xs, scale, out_w, out_tile, out_overlap);
        wy = axis_weights(ys, scale, out_h, out_tile, out_overlap);
        band.assign((size_t)(out_c * out_tile * out_w), 0.0);
        if (!is_host_tensor(input)) {
            input_host.resize((size_t)ggml_nelements(input));
            ggml_backend_tensor_get(input, input_host.data(), 0, ggml_nbytes(input));
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("process_tiled: out of memory for the blend buffers");
        return false;
    }
    const float* in_data = input_host.empty() ? (const float*)input->data : input_host.data();
    float* out_data      = (float*)output->data;

    // These two tensors are reused for all tiles, so the callback sees the same pair throughout
    // the loop.
    ggml_tensor* input_tile  = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, tile, tile, in_c, 1);
    ggml_tensor* output_tile = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, out_tile, out_tile, out_c, 1);
    on_processing(input_tile, nullptr, true);

    // The tiles walked: the last row and column are pulled back inside the
    // image, so this is the count each report is "of", reported once each.
    const int num_tiles = (int)(xs.size() * ys.size());
    LOG_INFO("processing %i tiles", num_tiles);

    int64_t band_start = 0;  // first output row held in `band`
    // Adds rows [band_start, until) of the band, divided by their weight sums,
    // to the output, and drops them from the band.
    auto flush_rows = [&](int64_t until) {
        // The band holds out_tile rows from band_start on, so no more than that can leave at once.
        // For the first row of tiles `until` is 0 and nothing happens.
        until = std::min(until, band_start + out_tile);
        if (until <= band_start) {
            return;
        }
        const int64_t n_rows = until - band_start;
        for (int64_t c = 0; c < out_c; c++) {
            double* plane = band.data() + (size_t)(c * out_tile * out_w);
            for (int64_t r = 0; r < n_rows; r++) {
                const int64_t y  = band_start + r;
                const double wyv = wy.sum[(size_t)y];
                const double* src = plane + (size_t)(r * out_w);
                float* dst        = out_data + (size_t)((c * out_h + y) * out_w);
                for (int64_t x = 0; x < out_w; x++) {
                    const double wsum = wx.sum[(size_t)x] * wyv;
                    // Skips a sample without weight, which would otherwise turn into NaN or
                    // infinity.
                    if (wsum > 0.0) {
                        dst[x] += (float)(src[x] / wsum);
                    }
                }
            }
            // The kept rows move to the top of the plane, with memmove because the ranges can
            // overlap. The freed rows must be zeroed since the next tiles add to them. With
            // out_tile 512 and 256 rows flushed, rows 256 to 511 become rows 0 to 255.
            const int64_t keep = out_tile - n_rows;
            memmove(plane, plane + (size_t)(n_rows * out_w), (size_t)(keep * out_w) * sizeof(double));
            std::fill(plane + (size_t)(keep * out_w), plane + (size_t)(out_tile * out_w), 0.0);
        }
        band_start = until;
    };

    int tile_number      = 1;
    float last_time      = 0.0f;
    for (size_t row = 0; row < ys.size(); row++) {
        const int64_t y = ys[row];
        // Must run before the row's tiles are blended. As the step is no larger than a tile, it
        // brings band_start to y * scale, so `oy` below is 0 and the tile fits the band exactly.
        flush_rows(y * scale);
        const std::vector<float>& wyr = wy.weights[row];
        for (size_t col = 0; col < xs.size(); col++) {
            const int64_t x    = xs[col];
            const int64_t t0   = ggml_time_ms();
            float* tile_in_mut = (float*)input_tile->data;
            for (int64_t c = 0; c < in_c; c++) {
                for (int64_t iy = 0; iy < tile; iy++) {
                    const float* src = in_data + (size_t)((c * in_h + y + iy) * in_w + x);
                    memcpy(tile_in_mut + (size_t)((c * tile + iy) * tile), src, (size_t)tile * sizeof(float));
                }
            }

            // The output tile is not cleared between calls, so the callback has to write all of
            // it: samples left alone would carry over from the tile before.
            on_processing(input_tile, output_tile, false);

            const float* tile_out         = (const float*)output_tile->data;
            const std::vector<float>& wxr = wx.weights[col];
            const int64_t ox              = x * scale;
            const int64_t oy              = y * scale - band_start;
            for (int64_t c = 0; c < out_c; c++) {
                for (int64_t iy = 0; iy < out_tile; iy++) {
                    const double fy   = (double)wyr[(size_t)iy];
                    const float* src  = tile_out + (size_t)((c * out_tile + iy) * out_tile);
                    double* dst       = band.data() + (size_t)((c * out_tile + oy + iy) * out_w + ox);
                    for (int64_t ix = 0; ix < out_tile; ix++) {
                        dst[ix] += (double)src[ix] * ((double)wxr[(size_t)ix] * fy);
                    }
                }
            }

            last_time = (ggml_time_ms() - t0) / 1000.0f;
            pretty_progress(tile_number, num_tiles, last_time);
            tile_number++;
        }
    }
    // The last row of tiles ends on the border, so the rows still in the band are exactly those up
    // to out_h.
    flush_rows(out_h);
    return true;
}

// A tile size of 64 gives 512-sample output tiles and a step of 32 input samples.
bool process_tiled(ggml_tensor* input, ggml_tensor* output, int tile_size, const tile_process_cb_t& on_processing) {
    return process_tiled(input, output, 8, tile_size, 0.5f, on_processing);
}
