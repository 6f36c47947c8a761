// The T5 unigram tokenizer: prompt text to the token ids the T5-XXL text
// encoder reads, laid out in fixed-length chunks that each end with the end
// token.
//
// The vocabulary is a list of scored pieces read from a tokenizer
// description (JSON: "model"."vocab" of [piece, score] pairs, "model"."unk_id",
// "pre_tokenizer"."replacement" and "pre_tokenizer"."add_prefix_space"); a
// piece's position in the list is its token id. Text is split into the pieces
// whose scores add up highest, in one forward pass over the bytes and one
// backward pass; a character no piece covers becomes `unk_id`.
//
// Typical use (one prompt with weights, 77-token chunks):
//
//     T5UniGramTokenizer tok;                      // the description built into the library
//     std::vector<int> ids; std::vector<float> weights;
//     for (auto& piece : parse_prompt_attention(prompt)) {
//         std::vector<int> p = tok.Encode(piece.first, false);
//         ids.insert(ids.end(), p.begin(), p.end());
//         weights.insert(weights.end(), p.size(), piece.second);
//     }
//     if (ids.empty() || ids.back() != tok.eos_id()) {
//         ids.push_back(tok.eos_id());
//         weights.push_back(1.0f);
//     }
//     if (!tok.pad_tokens(ids, weights, 77, true)) { /* ERROR logged */ }
//
// or, the same in one call: tok.tokenize(prompt, 77, true, &ids, &weights).
//
// A built tokenizer is read-only: Encode, EncodeOptimized and tokenize keep
// their working state per call, so one tokenizer may serve several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class T5UniGramTokenizer {
public:
    // Values of status().
    static constexpr int STATUS_OK               = 0;  // usable
    static constexpr int STATUS_NO_PIECES        = 1;  // the description gave no pieces
    static constexpr int STATUS_NO_PREFIX_MATCH  = 2;  // no piece is found in the trie
    static constexpr int STATUS_BAD_DESCRIPTION  = 5;  // not an object, no "model" object, no "vocab",
                                                       // or an entry that is not [string, float]

    // Rows of the T5-XXL token table: every id this tokenizer gives lies below.
    static constexpr int T5_VOCAB_ROWS = 32128;

    // `description` empty: the description carried in the library. A text
    // that is not JSON, or whose "pre_tokenizer" settings or "unk_id" have
    // the wrong kind, throws the JSON reader's exception (nlohmann::json's
    // parse_error / type_error, both std::exception); a piece that is empty
    // throws std::invalid_argument. Other faults of the description leave
    // the tokenizer unusable with a status other than 0 (see status()); it
    // then gives empty lists.
    explicit T5UniGramTokenizer(const std::string& description = "");
    ~T5UniGramTokenizer();

    T5UniGramTokenizer(const T5UniGramTokenizer&)            = delete;
    T5UniGramTokenizer& operator=(const T5UniGramTokenizer&) = delete;

    int status() const { return status_; }

    // Token ids of `text`: runs of two or more spaces count as one, every
    // space becomes the replacement text ("▁"), one replacement is put in
    // front (add_prefix_space) and a space at the very end is dropped. With
    // `append_eos` the end token is appended unless the last piece already
    // is the end token. Empty when the tokenizer is unusable. Linear in the
    // length of the text (times the longest piece), memory linear too.
    std::vector<int> Encode(const std::string& text, bool append_eos = false) const;

    // The best segmentation of an already normalized text: (piece text,
    // token id) pairs in text order; unknown characters are single pieces
    // with `unk_id`. Empty for an empty text or an unusable tokenizer.
    std::vector<std::pair<std::string, int>> EncodeOptimized(const std::string& normalized) const;

    // Lays the ids and their weights (one weight per id) out in chunks of
    // `max_length` in place: every chunk ends with eos_id, the last chunk
    // has the end token right after the last real token and is filled with
    // pad_id (added tokens weigh 1.0). The last id of `tokens` is taken as
    // the list's end token and is not copied. With `padding` off or
    // `max_length` 0 nothing changes (true). Returns false with an ERROR
    // line, leaving both lists unchanged, when the list is empty, the
    // weights are not one per id, or `max_length` is 1.
    bool pad_tokens(std::vector<int>& tokens, std::vector<float>& weights, size_t max_length, bool padding) const;

    // A prompt in the bracket-weighting syntax ("(word:1.2)", "[word]"):
    // each weighted piece encoded without the end token, the ids joined with
    // their piece's weight each, one end token (weight 1) closing the list
    // unless it already ends with one, then pad_tokens(max_length, padding):
    // the T5 list of the SD3 and Flux conditioners.
    // False (ERROR line; lists cleared) when the tokenizer is unusable or
    // padding fails.
    bool tokenize(const std::string& prompt,
                  size_t max_length,
                  bool padding,
                  std::vector<int>* tokens,
                  std::vector<float>* weights) const;

    // Number of pieces of the vocabulary (32100 for the built-in description).
    size_t piece_count() const { return pieces_.size(); }
    // The largest number of pieces that are prefixes of one piece.
    int max_prefix_matches() const { return max_prefix_matches_; }
    float min_score() const { return min_score_; }
    const std::string& replacement() const { return replacement_; }
    bool add_prefix_space() const { return add_prefix_space_; }

    int unk_id() const { return unk_id_; }
    int eos_id() const { return eos_id_; }
    int pad_id() const { return pad_id_; }
    const std::string& eos_token() const { return eos_token_; }

private:
    struct Trie;
    struct PathNode {
        int piece_id = -1;
        float score  = 0.0f;  // best total score of a segmentation up to here
        int start    = -1;    // where its last piece starts; -1: not reached yet
    };

    std::string replacement_ = " ";
    bool add_prefix_space_   = true;
    std::vector<std::pair<std::string, float>> pieces_;
    float min_score_ = 0.0f;
    std::unique_ptr<Trie> trie_;
    int max_prefix_matches_ = 0;
    int unk_id_             = 2;
    std::string eos_token_  = "</s>";
    int eos_id_             = 1;
    int pad_id_             = 0;
    int status_             = STATUS_OK;
    float unknown_penalty_  = 10.0f;

    void InitializePieces(const std::string& description);
    void InitializePieces(const char* begin, const char* end);
    // Builds the trie from (piece text, token id) pairs; sorts the list.
    void BuildTrie(std::vector<std::pair<std::string, int>>* pieces);
};
