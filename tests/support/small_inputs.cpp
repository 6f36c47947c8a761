#include "support/small_inputs.h"

#include <cstdio>

namespace dn_test {

std::vector<uint8_t> gradient_image(int w, int h) {
    std::vector<uint8_t> px((size_t)w * h * 3);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t* p = &px[((size_t)y * w + x) * 3];
            p[0]       = (uint8_t)(255 * x / (w - 1));
            p[1]       = (uint8_t)(255 * y / (h - 1));
            p[2]       = (uint8_t)((x * 7 + y * 3) & 255);
        }
    }
    return px;
}

bool write_safetensors(const std::string& path, const std::string& header, const std::vector<float>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const uint64_t len = header.size();
    const bool ok      = std::fwrite(&len, 8, 1, f) == 1 &&
                    std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
                    std::fwrite(data.data(), sizeof(float), data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace dn_test
