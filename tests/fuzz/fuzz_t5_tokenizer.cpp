// Fuzz target: the T5 unigram tokenizer on arbitrary bytes (the prompt is
// first split at its bracket weights, as the conditioners do), and the chunk
// layout of the ids.
#include "fuzz_common.h"
#include "t5/t5_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dn_fuzz::init_once();
    static T5UniGramTokenizer tokenizer;
    std::string text((const char*)data, size);
    std::vector<int> ids = tokenizer.Encode(text, true);
    if (ids.empty() || ids.back() != tokenizer.eos_id()) {
        abort();
    }
    for (int id : ids) {
        if (id < 0 || id >= T5UniGramTokenizer::T5_VOCAB_ROWS) {
            abort();
        }
    }
    std::vector<float> weights;
    if (!tokenizer.tokenize(text, 77, true, &ids, &weights) || ids.size() != weights.size() || ids.size() % 77 != 0) {
        abort();
    }
    return 0;
}
