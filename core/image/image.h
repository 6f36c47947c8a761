// Image records and their preprocessing: float conversion, bilinear resize,
// per-channel normalisation, CLIP image preprocessing, the 224 x 224 resize of
// PhotoMaker ID images and decoding of image files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "denoro.h"

// Like dn_image_t, with float samples (interleaved, row by row, malloc'd).
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    float* data;
} dn_image_f32_t;

// CLIP image normalisation per RGB channel.
extern const float means[3];
extern const float stds[3];

// A new float image with every sample converted unchanged (0..255). A failure
// (no samples to read, out of memory) logs an ERROR and returns an empty
// record {0, 0, 0, NULL}. The input stays the caller's.
dn_image_f32_t dn_image_t_to_dn_image_f32_t(dn_image_t image);

// Bilinear mix of top left v1, top right v2, bottom left v3, bottom right v4.
float interpolate(float v1, float v2, float v3, float v4, float x_ratio, float y_ratio);

// A new image of width x height, bilinear on a grid aligned at the top-left
// corner; neighbours past the last column / row repeat the edge. Invalid
// sizes or an empty source log an ERROR and give an empty record.
dn_image_f32_t resize_dn_image_f32_t(dn_image_f32_t image, int width, int height);

// In place: sample = (sample - means[c]) / stds[c]; both arrays hold one value
// per channel. Nothing happens for an empty image.
void normalize_dn_image_f32_t(dn_image_f32_t image, const float* means, const float* stds);

// Scales the shorter side to `size`, crops the centre size x size, clamps to
// 0..255, divides by 255 and normalises with `means` / `stds`. The input must
// have 3 channels and samples 0..255; otherwise an ERROR and an empty record.
dn_image_f32_t clip_preprocess(dn_image_f32_t image, int size);

// A new 224 x 224 x 3 record (malloc'd record and data) resized with
// stb_image_resize, or NULL (with an ERROR) for a missing or non-RGB image or
// a failed resize.
dn_image_t* preprocess_id_image(dn_image_t* img);

// Decodes an image file (any format stb_image reads) to 8-bit RGB; 16-bit
// images keep the high byte of each sample. Returns false (with an ERROR) when
// the file cannot be opened or decoded; on success `out` receives a record
// whose data the caller frees with free().
bool load_image_rgb(const std::string& path, dn_image_t* out);
// The same for an open file, which it closes in every case; `path` names it
// in messages. With max_pixels > 0 an image whose header gives more pixels
// is refused before it is decoded. With `reason` a failure is described
// there instead of in an ERROR line.
bool load_image_rgb_from(FILE* f, const std::string& path, dn_image_t* out, uint64_t max_pixels,
                         std::string* reason = nullptr);
