#include "model_kinds.h"

#include <sstream>

namespace dn_bench {

const Kind kKinds[2] = {
    {"sd1", MODEL_SD1X, 512, 512, 768, 0},
    {"sdxl", MODEL_SDXL, 1024, 1024, 2048, 2816},
};

const Kind* find_kind(const std::string& name) {
    for (const Kind& k : kKinds) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

bool parse_type(const std::string& s, ggml_type* out) {
    if (s == "f16") {
        *out = GGML_TYPE_F16;
    } else if (s == "q8_0") {
        *out = GGML_TYPE_Q8_0;
    } else if (s == "q4_0") {
        *out = GGML_TYPE_Q4_0;
    } else if (s == "f32") {
        *out = GGML_TYPE_F32;
    } else {
        return false;
    }
    return true;
}

std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}
}  // namespace dn_bench
