// Image objects {width, height, channel, data: Buffer} <-> dn_image_t records.
#pragma once

#include <napi.h>

#include <cstdlib>
#include <memory>

#include "denoro.h"

struct freeDnImage {
    void operator()(dn_image_t* image) const {
        if (image != nullptr) {
            free(image->data);
            free(image);
        }
    }
};

struct freeDnImageList {
    uint64_t count = 0;
    void operator()(dn_image_t* images) const {
        if (images != nullptr) {
            for (uint64_t i = 0; i < count; i++) {
                free(images[i].data);
            }
            free(images);
        }
    }
};

using DnImagePtr     = std::unique_ptr<dn_image_t, freeDnImage>;
using DnImageListPtr = std::unique_ptr<dn_image_t[], freeDnImageList>;

// Throws "Invalid size" for a size below 1 or a byte length that does not match.
DnImagePtr objectToImage(const Napi::Object& image);
Napi::Object imageToObject(napi_env env, const dn_image_t& image);
