// Fuzz target: image files decoded to 8-bit RGB.
#include "fuzz_common.h"
#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dn_fuzz::init_once();
    static const std::string path = dn_fuzz::scratch_path(".img");
    if (!dn_fuzz::write_file(path, data, size)) {
        return 0;
    }
    dn_image_t image;
    if (load_image_rgb(path, &image)) {
        if (image.width == 0 || image.height == 0 || image.channel != 3 || image.data == nullptr) {
            abort();
        }
        // Touch the last byte: the record must hold width * height * 3.
        volatile uint8_t last = image.data[(size_t)image.width * image.height * 3 - 1];
        (void)last;
        free(image.data);
    }
    return 0;
}
