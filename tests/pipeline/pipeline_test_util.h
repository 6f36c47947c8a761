// Helpers of the generation tests: log capture, context handles, result
// images and input images.
#pragma once

#include "pipeline/denoro_context.h"
#include "support/log_recorder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pipeline_test {

using LogCapture = dn_test::LogRecorder;

struct ContextDeleter {
    void operator()(dn_ctx_t* c) const { free_dn_ctx(c); }
};
using ContextPtr = std::unique_ptr<dn_ctx_t, ContextDeleter>;

constexpr int kThreads = 4;

// A context over a full checkpoint (or diffusers folder) with the given options.
inline dn_ctx_t* make_context(const std::string& model,
                              schedule_t schedule   = SCHEDULE_DEFAULT,
                              bool free_params      = false,
                              bool vae_decode_only  = false,
                              const std::string& diffusion_model = "",
                              const std::string& clip_l          = "",
                              const std::string& vae             = "",
                              int wtype                          = DN_TYPE_COUNT) {
    return new_dn_ctx(model.c_str(), clip_l.c_str(), "", "", diffusion_model.c_str(), vae.c_str(), "", "", "", "", "",
                      vae_decode_only, false, free_params, kThreads, wtype, DN_RNG_STD, schedule, false, false, false);
}

// The bytes of every image of a result (checked against the expected sizes),
// concatenated; the result is freed. Empty for a NULL result.
inline std::vector<uint8_t> take_images(dn_image_t* images, int count, int width, int height,
                                        std::vector<std::vector<uint8_t>>* each) {
    std::vector<uint8_t> all;
    if (images == nullptr) {
        return all;
    }
    for (int i = 0; i < count; i++) {
        const dn_image_t& im = images[i];
        std::vector<uint8_t> bytes;
        if (im.data != nullptr && im.width == (uint32_t)width && im.height == (uint32_t)height && im.channel == 3) {
            bytes.assign(im.data, im.data + (size_t)width * height * 3);
        }
        if (each != nullptr) {
            each->push_back(bytes);
        }
        all.insert(all.end(), bytes.begin(), bytes.end());
        free(im.data);
    }
    free(images);
    return all;
}

inline size_t distinct_bytes(const std::vector<uint8_t>& bytes) {
    return std::set<uint8_t>(bytes.begin(), bytes.end()).size();
}

// An RGB gradient (or its mirror image).
inline std::vector<uint8_t> gradient_image(int width, int height, bool mirrored = false) {
    std::vector<uint8_t> px((size_t)width * height * 3);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            int xx                           = mirrored ? width - 1 - x : x;
            px[((size_t)y * width + x) * 3 + 0] = (uint8_t)(255 * xx / (width - 1));
            px[((size_t)y * width + x) * 3 + 1] = (uint8_t)(255 * y / (height - 1));
            px[((size_t)y * width + x) * 3 + 2] = (uint8_t)((xx * 7 + y * 3) & 255);
        }
    }
    return px;
}

}  // namespace pipeline_test
