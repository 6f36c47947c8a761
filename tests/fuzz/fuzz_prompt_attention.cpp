// Fuzz target: the bracket-weighting prompt parser.
#include "fuzz_common.h"
#include "util/prompt_attention.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dn_fuzz::init_once();
    std::string text((const char*)data, size);
    std::vector<std::pair<std::string, float>> pieces;
    try {
        pieces = parse_prompt_attention(text);
    } catch (const std::exception& e) {
        // "(x:w)" with a weight out of the float range is refused by std::stof.
        return 0;
    }
    if (pieces.empty()) {
        abort();
    }
    size_t total = 0;
    for (const auto& p : pieces) {
        total += p.first.size();
    }
    if (total > size) {
        abort();
    }
    return 0;
}
