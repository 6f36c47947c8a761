#include "photomaker/id_images.h"

#include "image/image.h"
#include "model/file_io.h"
#include "util/log.h"
#include "util/strings.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The vector destroys only the structs, so the pixels must be released here; every entry's data
// must therefore come from malloc.
IdImages::~IdImages() {
    for (dn_image_t& img : images) {
        free(img.data);
    }
}

bool load_id_images(const std::string& dir, IdImages& out, size_t max_images, uint64_t max_pixels) {
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG_ERROR("PhotoMaker: the ID-images folder '%s' is not a readable folder", dir.c_str());
        return false;
    }
    std::vector<std::string> files = get_files_from_dir(dir);
    for (size_t i = 0; i < files.size(); i++) {
        const std::string& path = files[i];
        if (out.size() >= max_images) {
            LOG_WARN("PhotoMaker: more than %zu ID images in '%s': '%s' and the files after it are not read",
                     max_images, dir.c_str(), path.c_str());
            break;
        }
        std::string why;
        FILE* f = dn_open_regular_file(path, why);
        if (f == NULL) {
            LOG_WARN("PhotoMaker load image from '%s' failed: %s", path.c_str(), why.c_str());
            continue;
        }
        dn_image_t img = {0, 0, 0, NULL};
        if (!load_image_rgb_from(f, path, &img, max_pixels, &why)) {
            LOG_WARN("PhotoMaker load image from '%s' failed: %s", path.c_str(), why.c_str());
            continue;
        }
        LOG_INFO("PhotoMaker loaded image from '%s'", path.c_str());
        const std::string previous = dn_last_error();
        dn_image_t* resized        = preprocess_id_image(&img);
        free(img.data);
        if (resized == NULL) {
            dn_set_last_error(previous);  // skipped, not a failure of the request
            LOG_WARN("preprocess input id image from '%s' failed", path.c_str());
            continue;
        }
        out.images.push_back(*resized);
        free(resized);
    }
    if (out.size() == 0) {
        LOG_ERROR("PhotoMaker: no usable ID image in '%s'", dir.c_str());
        return false;
    }
    return true;
}

ggml_tensor* id_images_to_tensor(ggml_context* ctx, const IdImages& list, bool normalize) {
    const int64_t S = 224;
    if (list.size() == 0) {
        LOG_ERROR("PhotoMaker: no ID images");
        return NULL;
    }
    for (const dn_image_t& img : list.images) {
        // The copy loop reads 224 * 224 * 3 = 150528 bytes per image without further checks.
        if (img.width != S || img.height != S || img.channel != 3 || img.data == NULL) {
            LOG_ERROR("PhotoMaker: an ID image is not 224 x 224 RGB");
            return NULL;
        }
    }
    const int64_t n    = (int64_t)list.size();
    const size_t bytes = (size_t)(S * S * 3 * n) * sizeof(float);
    // Tested first so that a full context gives NULL here instead of failing inside ggml's
    // allocation.
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < bytes + ggml_tensor_overhead() + 2 * GGML_MEM_ALIGN) {
        LOG_ERROR("PhotoMaker: the work memory has no room for %lld ID images", (long long)n);
        return NULL;
    }
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, S, S, 3, n);
    float* dst     = (float*)t->data;
    for (int64_t i = 0; i < n; i++) {
        const uint8_t* src = list.images[(size_t)i].data;
        for (int64_t c = 0; c < 3; c++) {
            for (int64_t y = 0; y < S; y++) {
                for (int64_t x = 0; x < S; x++) {
                    float v = (float)src[(y * S + x) * 3 + c] / 255.0f;
                    if (normalize) {
                        v = (v - means[c]) / stds[c];
                    }
                    // Interleaved RGB becomes separate planes: for i=1, c=2, y=0, x=5, src[17]
                    // goes to dst[250885].
                    dst[((i * 3 + c) * S + y) * S + x] = v;
                }
            }
        }
    }
    return t;
}
