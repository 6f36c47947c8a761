// Small inputs the benchmark programs write for their requests: an RGB
// gradient image and an F32 safetensors file (a LoRA) from its header and data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dn_test {

// w x h RGB pixels: red along x, green along y, blue a fixed stripe pattern.
std::vector<uint8_t> gradient_image(int w, int h);

// Writes `path` as a safetensors file: the header's length (8 bytes, little
// endian), `header` as given (any padding included) and `data`.
bool write_safetensors(const std::string& path, const std::string& header, const std::vector<float>& data);

}  // namespace dn_test
