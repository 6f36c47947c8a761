// The ID images of a PhotoMaker request: the photos in one folder, decoded,
// resized to 224 x 224 and packed into the encoder's input tensor.
#pragma once

#include "denoro.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// At most this many ID images are read from a folder (the rest are left out
// with a WARN line), and an image of more pixels is skipped.
constexpr size_t DN_PHOTOMAKER_MAX_ID_IMAGES = 16;
constexpr uint64_t DN_PHOTOMAKER_MAX_ID_PIXELS = 40000000;

// 224 x 224 RGB images, freed with the list.
class IdImages {
public:
    std::vector<dn_image_t> images;

    IdImages() = default;
    ~IdImages();
    IdImages(const IdImages&)            = delete;
    IdImages& operator=(const IdImages&) = delete;

    size_t size() const { return images.size(); }
};

// Reads the image files of `dir` in name order: only regular files are
// opened (a FIFO or device is never waited on); a file that cannot be
// opened, decoded or resized, or whose header gives more than max_pixels,
// is skipped with a WARN line; after max_images images the rest are left
// out (WARN). False, with an ERROR line, when `dir` is not a readable
// folder or no usable image is found in it.
bool load_id_images(const std::string& dir,
                    IdImages& out,
                    size_t max_images   = DN_PHOTOMAKER_MAX_ID_IMAGES,
                    uint64_t max_pixels = DN_PHOTOMAKER_MAX_ID_PIXELS);

// The encoder input F32 [224, 224, 3, N] in `ctx`: samples / 255, and with
// `normalize` the CLIP normalisation ((v - mean[c]) / std[c]). NULL (ERROR
// line) for an empty list or when `ctx` has no room.
ggml_tensor* id_images_to_tensor(ggml_context* ctx, const IdImages& images, bool normalize);
