#include "image/image.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "model/file_io.h"
#include "util/log.h"

// Private copies of stb_image and stb_image_resize, so that another part of
// the program may embed its own without clashing symbols.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

const float means[3] = {0.48145466f, 0.4578275f, 0.40821073f};
const float stds[3]  = {0.26862954f, 0.26130258f, 0.27577711f};

namespace {

const dn_image_f32_t kEmpty = {0, 0, 0, nullptr};

// width * height * channel as size_t; false when it does not fit.
bool sample_count(uint64_t width, uint64_t height, uint64_t channel, size_t* count) {
    const uint64_t limit = std::numeric_limits<size_t>::max() / sizeof(float);
    if (width != 0 && height > limit / width) {
        return false;
    }
    const uint64_t pixels = width * height;
    if (channel != 0 && pixels > limit / channel) {
        return false;
    }
    *count = (size_t)(pixels * channel);
    return true;
}

float* alloc_floats(size_t count) {
    return (float*)malloc(std::max<size_t>(count, 1) * sizeof(float));
}

// Bilinear sample of `img` at (ox, oy) in source pixels, neighbours past the
// last column / row repeating the edge.
inline float sample_bilinear(const dn_image_f32_t& img, float ox, float oy, uint32_t c) {
    const int64_t w = img.width;
    const int64_t h = img.height;
    int64_t x0      = (int64_t)ox;
    int64_t y0      = (int64_t)oy;
    const float fx  = ox - (float)x0;
    const float fy  = oy - (float)y0;
    x0              = std::min<int64_t>(std::max<int64_t>(x0, 0), w - 1);
    y0              = std::min<int64_t>(std::max<int64_t>(y0, 0), h - 1);
    const int64_t x1 = std::min<int64_t>(x0 + 1, w - 1);
    const int64_t y1 = std::min<int64_t>(y0 + 1, h - 1);
    const size_t ch  = img.channel;
    auto at          = [&](int64_t x, int64_t y) { return img.data[((size_t)y * (size_t)w + (size_t)x) * ch + c]; };
    return interpolate(at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y1), fx, fy);
}

bool check_source(const dn_image_f32_t& image, const char* who) {
    if (image.width == 0 || image.height == 0 || image.channel == 0 || image.data == nullptr) {
        LOG_ERROR("%s: empty source image (%ux%ux%u)", who, image.width, image.height, image.channel);
        return false;
    }
    size_t n;
    if (!sample_count(image.width, image.height, image.channel, &n)) {
        LOG_ERROR("%s: source image %ux%ux%u is too large", who, image.width, image.height, image.channel);
        return false;
    }
    return true;
}

}  // namespace

dn_image_f32_t dn_image_t_to_dn_image_f32_t(dn_image_t image) {
    size_t n;
    if (!sample_count(image.width, image.height, image.channel, &n)) {
        LOG_ERROR("image of %ux%ux%u is too large", image.width, image.height, image.channel);
        return kEmpty;
    }
    if (n > 0 && image.data == nullptr) {
        LOG_ERROR("image of %ux%ux%u has no samples", image.width, image.height, image.channel);
        return kEmpty;
    }
    float* data = alloc_floats(n);
    if (data == nullptr) {
        LOG_ERROR("out of memory converting an image of %ux%ux%u", image.width, image.height, image.channel);
        return kEmpty;
    }
    for (size_t i = 0; i < n; i++) {
        data[i] = (float)image.data[i];
    }
    return {image.width, image.height, image.channel, data};
}

float interpolate(float v1, float v2, float v3, float v4, float x_ratio, float y_ratio) {
    return v1 * (1 - x_ratio) * (1 - y_ratio) + v2 * x_ratio * (1 - y_ratio) + v3 * (1 - x_ratio) * y_ratio +
           v4 * x_ratio * y_ratio;
}

dn_image_f32_t resize_dn_image_f32_t(dn_image_f32_t image, int width, int height) {
    if (width <= 0 || height <= 0) {
        LOG_ERROR("resize: invalid target size %dx%d", width, height);
        return kEmpty;
    }
    if (!check_source(image, "resize")) {
        return kEmpty;
    }
    size_t n;
    if (!sample_count((uint64_t)width, (uint64_t)height, image.channel, &n)) {
        LOG_ERROR("resize: target image %dx%dx%u is too large", width, height, image.channel);
        return kEmpty;
    }
    float* data = alloc_floats(n);
    if (data == nullptr) {
        LOG_ERROR("resize: out of memory for %dx%dx%u", width, height, image.channel);
        return kEmpty;
    }
    const size_t ch = image.channel;
    for (int y = 0; y < height; y++) {
        const float oy = (float)image.height * (float)y / (float)height;
        for (int x = 0; x < width; x++) {
            const float ox = (float)x * (float)image.width / (float)width;
            float* dst     = data + ((size_t)y * (size_t)width + (size_t)x) * ch;
            for (uint32_t c = 0; c < image.channel; c++) {
                dst[c] = sample_bilinear(image, ox, oy, c);
            }
        }
    }
    return {(uint32_t)width, (uint32_t)height, image.channel, data};
}

void normalize_dn_image_f32_t(dn_image_f32_t image, const float* means, const float* stds) {
    if (image.width == 0 || image.height == 0 || image.channel == 0 || image.data == nullptr) {
        return;
    }
    const size_t pixels = (size_t)image.width * image.height;
    for (size_t i = 0; i < pixels; i++) {
        for (uint32_t c = 0; c < image.channel; c++) {
            float& v = image.data[i * image.channel + c];
            v        = (v - means[c]) / stds[c];
        }
    }
}

dn_image_f32_t clip_preprocess(dn_image_f32_t image, int size) {
    if (size <= 0) {
        LOG_ERROR("clip_preprocess: invalid size %d", size);
        return kEmpty;
    }
    if (!check_source(image, "clip_preprocess")) {
        return kEmpty;
    }
    if (image.channel != 3) {
        LOG_ERROR("clip_preprocess: expected an RGB image, got %u channels", image.channel);
        return kEmpty;
    }
    const float scale = (float)((double)size / (double)std::min(image.width, image.height));
    // The scaled size, truncated; rounding can leave the shorter side one short
    // of `size`, so it never goes below it (the crop then stays inside).
    int64_t nw = (int64_t)((float)image.width * scale);
    int64_t nh = (int64_t)(scale * (float)image.height);
    nw         = std::max<int64_t>(nw, size);
    nh         = std::max<int64_t>(nh, size);
    const int64_t x_off = (nw - size) / 2;
    const int64_t y_off = (nh - size) / 2;

    size_t n;
    if (!sample_count((uint64_t)size, (uint64_t)size, 3, &n)) {
        LOG_ERROR("clip_preprocess: size %d is too large", size);
        return kEmpty;
    }
    float* data = alloc_floats(n);
    if (data == nullptr) {
        LOG_ERROR("clip_preprocess: out of memory for %dx%d", size, size);
        return kEmpty;
    }
    // Only the cropped window of the scaled image is ever computed, so a very
    // long image never needs its whole scaled copy.
    for (int y = 0; y < size; y++) {
        const float oy = (float)image.height * (float)(y + y_off) / (float)nh;
        for (int x = 0; x < size; x++) {
            const float ox = (float)(x + x_off) * (float)image.width / (float)nw;
            float* dst     = data + ((size_t)y * (size_t)size + (size_t)x) * 3;
            for (uint32_t c = 0; c < 3; c++) {
                float v = sample_bilinear(image, ox, oy, c);
                v       = std::min(std::max(v, 0.0f), 255.0f) / 255.0f;
                dst[c]  = (v - means[c]) / stds[c];
            }
        }
    }
    return {(uint32_t)size, (uint32_t)size, 3, data};
}

dn_image_t* preprocess_id_image(dn_image_t* img) {
    const int size = 224;
    if (img == nullptr || img->data == nullptr || img->width == 0 || img->height == 0) {
        LOG_ERROR("preprocess_id_image: empty image");
        return nullptr;
    }
    if (img->channel != 3) {
        LOG_ERROR("preprocess_id_image: expected an RGB image, got %u channels", img->channel);
        return nullptr;
    }
    if (img->width > (uint32_t)(INT32_MAX / 3) || img->height > (uint32_t)INT32_MAX) {
        LOG_ERROR("preprocess_id_image: image of %ux%u is too large", img->width, img->height);
        return nullptr;
    }
    uint8_t* buf = (uint8_t*)malloc((size_t)size * size * 3);
    if (buf == nullptr) {
        LOG_ERROR("preprocess_id_image: out of memory");
        return nullptr;
    }
    int ok = stbir_resize_uint8(img->data, (int)img->width, (int)img->height, 0, buf, size, size, 0, 3);
    if (!ok) {
        fprintf(stderr, "%s: resize operation failed \n ", __func__);
        LOG_ERROR("%s: resize operation failed", __func__);
        free(buf);
        return nullptr;
    }
    dn_image_t* out = (dn_image_t*)malloc(sizeof(dn_image_t));
    if (out == nullptr) {
        LOG_ERROR("preprocess_id_image: out of memory");
        free(buf);
        return nullptr;
    }
    *out = {(uint32_t)size, (uint32_t)size, 3, buf};
    return out;
}

namespace {

// The bundled stb_image (2.27) builds a JPEG Huffman table from counts whose
// sum it never bounds: counts above 256 symbols write past the table, into
// the decoder's other fields. Walks the marker segments (and, after a scan,
// its entropy-coded bytes) and refuses any DHT table of more than 256 codes.
bool jpeg_huffman_tables_ok(FILE* f) {
    // stb_image takes fill bytes (0xFF) before the start marker as well.
    int c = fgetc(f);
    bool is_jpeg = c == 0xFF;
    while (c == 0xFF) {
        c = fgetc(f);
    }
    is_jpeg = is_jpeg && c == 0xD8;
    bool ok = true;
    if (is_jpeg) {
        std::vector<unsigned char> b;
        unsigned char chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) {
            b.insert(b.end(), chunk, chunk + got);
        }
        size_t i = 0;
        while (ok && i + 4 <= b.size()) {
            const unsigned char m = b[i + 1];
            if (b[i] != 0xFF || m == 0xFF) {
                i++;  // entropy-coded data or fill bytes
                continue;
            }
            if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
                i += 2;  // stuffed byte, TEM, RSTn, SOI: no length
                continue;
            }
            if (m == 0xD9) {
                break;
            }
            const size_t len = ((size_t)b[i + 2] << 8) | b[i + 3];
            if (len < 2) {
                break;  // stb_image refuses it on its own
            }
            if (m == 0xC4) {
                size_t p = i + 4;
                const size_t end = i + 2 + len;
                // As stb reads them: table after table while the segment
                // has bytes left, missing bytes reading as 0.
                while (ok && p < end) {
                    size_t n = 0;
                    for (size_t k = 1; k <= 16; k++) {
                        n += p + k < b.size() ? b[p + k] : 0;
                    }
                    ok = n <= 256;
                    p += 17 + n;
                }
            }
            if (i + 2 + len > b.size()) {
                break;
            }
            i += 2 + len;
        }
    }
    return fseek(f, 0, SEEK_SET) == 0 && ok;
}

// The same stb_image reads the width, height and maximum of a binary PNM
// header into an int without bounding it: a long digit run overflows. Reads
// them as stb does (whitespace and '#' comments between) and refuses values
// past the int range.
bool pnm_header_ok(FILE* f) {
    const int p = fgetc(f);
    const int kind = fgetc(f);
    bool ok = true;
    if (p == 'P' && (kind == '5' || kind == '6')) {
        auto is_space = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        int c = fgetc(f);
        for (int field = 0; ok && field < 3 && c != EOF; field++) {
            for (;;) {
                while (c != EOF && is_space(c)) {
                    c = fgetc(f);
                }
                if (c != '#') {
                    break;
                }
                while (c != EOF && c != '\n' && c != '\r') {
                    c = fgetc(f);
                }
            }
            int64_t value = 0;
            while (ok && c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
                ok = value <= INT32_MAX;
                c = fgetc(f);
            }
        }
    }
    return fseek(f, 0, SEEK_SET) == 0 && ok;
}

}  // namespace

bool load_image_rgb(const std::string& path, dn_image_t* out) {
    if (out == nullptr) {
        return false;
    }
    *out    = {0, 0, 0, nullptr};
    std::string why;
    FILE* f = dn_open_regular_file(path, why);
    if (f == nullptr) {
        LOG_ERROR("cannot open image file '%s': %s", path.c_str(), why.c_str());
        return false;
    }
    return load_image_rgb_from(f, path, out, 0, nullptr);
}

bool load_image_rgb_from(FILE* f, const std::string& path, dn_image_t* out, uint64_t max_pixels,
                         std::string* reason) {
    // With `reason` the caller reports the failure; else it is an ERROR line.
    auto fail = [&](const std::string& why) {
        if (reason != nullptr) {
            *reason = why;
        } else {
            LOG_ERROR("%s", why.c_str());
        }
        return false;
    };
    if (out == nullptr || f == nullptr) {
        if (f != nullptr) {
            fclose(f);
        }
        return false;
    }
    *out = {0, 0, 0, nullptr};
    if (!jpeg_huffman_tables_ok(f)) {
        fclose(f);
        return fail("cannot decode image file '" + path + "': JPEG Huffman table of more than 256 codes");
    }
    if (!pnm_header_ok(f)) {
        fclose(f);
        return fail("cannot decode image file '" + path + "': PNM header value out of range");
    }
    int w = 0, h = 0, c = 0;
    if (max_pixels > 0) {
        // The size from the header, before anything is decoded.
        if (stbi_info_from_file(f, &w, &h, &c) && w > 0 && h > 0 && (uint64_t)w * (uint64_t)h > max_pixels) {
            fclose(f);
            return fail("image file '" + path + "' is " + std::to_string(w) + "x" + std::to_string(h) +
                        ": more than " + std::to_string(max_pixels) + " pixels");
        }
        if (fseek(f, 0, SEEK_SET) != 0) {
            fclose(f);
            return fail("cannot read image file '" + path + "'");
        }
        w = h = c = 0;
    }
    stbi_uc* pixels = nullptr;
    if (stbi_is_16_bit_from_file(f)) {
        // Decoded at its own channel count and reduced here: stb_image's own
        // 16-bit channel conversion is not reliable for every format.
        stbi_us* wide = stbi_load_from_file_16(f, &w, &h, &c, 0);
        if (wide != nullptr && w > 0 && h > 0 && c >= 1 && c <= 4) {
            const size_t n = (size_t)w * (size_t)h;
            pixels         = (stbi_uc*)malloc(n * 3);
            if (pixels != nullptr) {
                for (size_t i = 0; i < n; i++) {
                    const stbi_us* src = wide + i * (size_t)c;
                    for (int k = 0; k < 3; k++) {
                        // gray (and gray + alpha) fills all three channels
                        pixels[i * 3 + k] = (stbi_uc)(src[c >= 3 ? k : 0] >> 8);
                    }
                }
            }
        }
        stbi_image_free(wide);
    } else {
        pixels = stbi_load_from_file(f, &w, &h, &c, 3);
    }
    fclose(f);
    if (pixels == nullptr || w <= 0 || h <= 0) {
        const char* stb_reason = stbi_failure_reason();
        stbi_image_free(pixels);
        return fail("cannot decode image file '" + path + "': " + (stb_reason ? stb_reason : "unknown error"));
    }
    // stb_image allocates with malloc, so the caller's free() releases it.
    *out = {(uint32_t)w, (uint32_t)h, 3, pixels};
    return true;
}
