// The CLIP byte-level BPE tokenizer: prompt text to the token ids the CLIP
// text encoders read, framed into chunks of 77 positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Offered the remaining text before every word. Returns true when it has
// claimed the text at its front: it has then appended ids and removed at
// least the claimed text from the front of `text`. A claim that removes
// nothing is ignored (the word is encoded as usual). For very long texts the
// hook sees only the first CLIPTokenizer::HOOK_WINDOW bytes of the remaining
// text; what it leaves of them is followed by the rest.
using custom_word_cb_t = std::function<bool(std::string& text, std::vector<int>& ids)>;

// The byte alphabet: 256 (byte, one-character string) pairs in vocabulary order.
std::vector<std::pair<int, std::u32string>> bytes_to_unicode();

class CLIPTokenizer {
public:
    static constexpr int VOCAB_SIZE   = 49408;
    static constexpr int MERGES_LINES = 48895;  // header line + 48894 merges
    static constexpr size_t HOOK_WINDOW = 8192;

private:
    std::map<int, std::u32string> byte_to_char;
    std::map<std::u32string, int> char_to_byte;
    std::map<std::u32string, int> token_to_id;
    std::map<int, std::u32string> id_to_token;
    std::map<std::pair<std::u32string, std::u32string>, int> merge_ranks;

    // The merges over vocabulary ids, for merging words in O(n log n).
    std::unordered_map<uint64_t, int> id_merge_rank;
    int byte_id[256] = {0};  // id of each byte's alphabet character
    bool ids_are_unique = false;

    static uint64_t pair_key(int a, int b) { return ((uint64_t)(uint32_t)a << 32) | (uint32_t)b; }
    // Merges a word given as the ids of its symbols; returns the final ids.
    std::vector<int> bpe_ids(std::vector<int> symbols) const;
    // The same on strings, for words with characters outside the alphabet.
    std::u32string bpe_strings(const std::u32string& token) const;

public:
    int start_token_id = 49406;
    int end_token_id   = 49407;
    int pad_token_id   = 49407;

    // `merges` empty: the merges text carried in the library. A text that is
    // not a complete merge list throws std::invalid_argument (after an ERROR
    // log line).
    explicit CLIPTokenizer(int pad_token_id = 49407, const std::string& merges = "");
    ~CLIPTokenizer() = default;

    // Fills the tables; false (with an ERROR line) when the text does not
    // hold exactly 48895 complete lines.
    bool load_from_merges(const std::string& merges_utf8);

    static std::set<std::pair<std::u32string, std::u32string>> get_pairs(const std::vector<std::u32string>& subwords);

    // `token` must not be empty. Returns the final symbols joined by spaces.
    std::u32string bpe(const std::u32string& token) const;

    // Ids of `text`, without start, end or pad ids.
    std::vector<int> encode(std::string text, const custom_word_cb_t& on_new_token_cb) const;

    std::string decode(const std::vector<int>& tokens) const;

    // Frames the lists into chunks of `max_length` (start, up to
    // max_length - 2 ids, end) and pads the last chunk. Lists are left as
    // they are when `padding` is off or max_length < 3.
    void pad_tokens(std::vector<int>& tokens,
                    std::vector<float>& weights,
                    size_t max_length = 0,
                    bool padding      = false) const;

    size_t vocab_size() const { return token_to_id.size(); }
};
