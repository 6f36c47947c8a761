// Tokenizer data carried inside the library, embedded at build time.
#pragma once

#include <string_view>

// The CLIP BPE merges text (524,619 bytes).
std::string_view dn_embedded_clip_merges();
// The T5 tokenizer description, JSON (2,424,064 bytes).
std::string_view dn_embedded_t5_tokenizer_json();
