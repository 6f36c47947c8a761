/*
 * Exposes two blobs of read-only data as string views whose lengths come from the distance between
 * start and end symbols, without copying or relying on a terminating zero.
 */
#include "data/embedded_data.h"

extern "C" {
extern const char dn_data_clip_merges[];
extern const char dn_data_clip_merges_end[];
extern const char dn_data_t5_tokenizer[];
extern const char dn_data_t5_tokenizer_end[];
}

std::string_view dn_embedded_clip_merges() {
    return std::string_view(dn_data_clip_merges, (size_t)(dn_data_clip_merges_end - dn_data_clip_merges));
}

std::string_view dn_embedded_t5_tokenizer_json() {
    return std::string_view(dn_data_t5_tokenizer, (size_t)(dn_data_t5_tokenizer_end - dn_data_t5_tokenizer));
}
