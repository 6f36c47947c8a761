// Fuzz target: the CLIP tokenizer on arbitrary bytes, with and without a
// custom-word hook that claims some words, and decoding of the ids.
#include "clip/tokenizer.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dn_fuzz::init_once();
    static CLIPTokenizer tokenizer;
    std::string text((const char*)data, size);
    std::vector<int> ids = tokenizer.encode(text, nullptr);
    for (int id : ids) {
        if (id < 0 || id >= CLIPTokenizer::VOCAB_SIZE) {
            abort();
        }
    }
    tokenizer.decode(ids);
    // A hook that claims words starting with '#', removing up to 3 bytes.
    std::vector<int> hooked = tokenizer.encode(text, [](std::string& t, std::vector<int>& out) {
        if (!t.empty() && t[0] == '#') {
            t.erase(0, t.size() < 3 ? t.size() : 3);
            out.push_back(49400);
            return true;
        }
        return false;
    });
    std::vector<float> weights(hooked.size(), 1.0f);
    tokenizer.pad_tokens(hooked, weights, 77, true);
    if (hooked.size() != weights.size() || hooked.size() % 77 != 0) {
        abort();
    }
    return 0;
}
