// The model kinds the benchmark measures (SD 1.x at 512x512, SDXL at
// 1024x1024) and the names of its weight types and option lists.
#pragma once

#include "model/model_version.h"

#include "ggml.h"

#include <string>
#include <vector>

namespace dn_bench {

struct Kind {
    const char* name;
    DNVersion version;
    int width;
    int height;
    int context_width;
    int adm_channels;  // 0: no vector condition
};

extern const Kind kKinds[2];

const Kind* find_kind(const std::string& name);
bool parse_type(const std::string& s, ggml_type* out);
std::vector<std::string> split_list(const std::string& s);

}  // namespace dn_bench
