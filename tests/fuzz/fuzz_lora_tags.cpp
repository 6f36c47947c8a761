// Fuzz target: "<lora:NAME:MULTIPLIER>" tags taken out of a prompt.
#include "fuzz_common.h"
#include "pipeline/lora.h"

#include <stdexcept>

// Treats the input as a prompt and aborts if the text left after tag removal is longer than it.
// Names found go through the name check with its result ignored; the two caught exceptions are
// accepted outcomes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dn_fuzz::init_once();
    std::string prompt((const char*)data, size);
    try {
        auto result = extract_and_remove_lora(prompt);
        if (result.second.size() > prompt.size()) {
            abort();
        }
        for (const auto& kv : result.first) {
            is_safe_lora_name(kv.first);
        }
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
