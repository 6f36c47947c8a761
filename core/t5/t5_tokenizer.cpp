#include "t5/t5_tokenizer.h"

#include "data/embedded_data.h"
#include "util/log.h"
#include "util/prompt_attention.h"

#include <nlohmann/json.hpp>

// The Debian darts header still uses the `register` storage class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wregister"
#include <darts.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

struct T5UniGramTokenizer::Trie {
    Darts::DoubleArray array;
};

// An empty description selects the embedded one. JSON errors, an empty piece and a failed trie
// build leave as exceptions; other unusable descriptions are only recorded in status_.
T5UniGramTokenizer::T5UniGramTokenizer(const std::string& description) {
    if (description.empty()) {
        std::string_view builtin = dn_embedded_t5_tokenizer_json();
        InitializePieces(builtin.data(), builtin.data() + builtin.size());
    } else {
        InitializePieces(description);
    }

    min_score_ = std::numeric_limits<float>::max();
    for (const auto& p : pieces_) {
        min_score_ = std::min(min_score_, p.second);
    }
    if (pieces_.empty()) {
        min_score_ = 0.0f;
    }

    // The position in pieces_ is the token id. BuildTrie sorts its list, so each id travels with
    // its text and pieces_ itself keeps its order.
    std::vector<std::pair<std::string, int>> list;
    list.reserve(pieces_.size());
    for (size_t i = 0; i < pieces_.size(); i++) {
        list.emplace_back(pieces_[i].first, (int)i);
    }
    BuildTrie(&list);
}

// Defaulted here, where Trie is a complete type, because an owning pointer must see the whole type
// to delete it.
T5UniGramTokenizer::~T5UniGramTokenizer() = default;

void T5UniGramTokenizer::InitializePieces(const std::string& description) {
    InitializePieces(description.data(), description.data() + description.size());
}

// On a bad description this returns midway and keeps what was read so far, so the members mean
// something only while status_ is STATUS_OK.
void T5UniGramTokenizer::InitializePieces(const char* begin, const char* end) {
    // Parse errors leave as nlohmann::json::parse_error; no comments, nothing
    // but white space after the value.
    nlohmann::json data = nlohmann::json::parse(begin, end, nullptr, true, false);
    if (!data.is_object() || !data.contains("model")) {
        status_ = STATUS_BAD_DESCRIPTION;
        return;
    }
    nlohmann::json& model = data["model"];
    if (!model.is_object() || !model.contains("vocab")) {
        status_ = STATUS_BAD_DESCRIPTION;
        return;
    }
    if (model.contains("unk_id")) {
        const nlohmann::json& unk = model["unk_id"];
        if (unk.is_number_float()) {
            // A value outside the int range cannot be converted; such a
            // description is not usable.
            double v = unk.get<double>();
            // Written as a negated range test so that a NaN would be refused too. The conversion
            // below drops the fraction: 2.0 and 2.7 both give 2.
            if (!(v >= (double)std::numeric_limits<int>::min() && v <= (double)std::numeric_limits<int>::max())) {
                status_ = STATUS_BAD_DESCRIPTION;
                return;
            }
            unk_id_ = (int)v;
        } else if (unk.is_number_unsigned()) {
            // This case must come before the signed one, since is_number_integer is also true for
            // unsigned values. Read as int64_t, 18446744073709551615 would turn into -1 and pass
            // the range test.
            uint64_t v = unk.get<uint64_t>();
            if (v > (uint64_t)std::numeric_limits<int>::max()) {
                status_ = STATUS_BAD_DESCRIPTION;
                return;
            }
            unk_id_ = (int)v;
        } else if (unk.is_number_integer()) {
            int64_t v = unk.get<int64_t>();
            if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
                status_ = STATUS_BAD_DESCRIPTION;
                return;
            }
            unk_id_ = (int)v;
        } else {
            unk_id_ = unk.get<int>();  // throws the reader's type error
        }
    }
    // operator[] on the (non-const) document: a missing member reads as null,
    // which get<> then refuses with the reader's type error.
    std::string replacement   = data["pre_tokenizer"]["replacement"].get<std::string>();
    bool add_prefix_space     = data["pre_tokenizer"]["add_prefix_space"].get<bool>();
    replacement_              = replacement;
    add_prefix_space_         = add_prefix_space;

    const nlohmann::json& vocab = model["vocab"];
    // A null vocabulary is not refused here: pieces_ stays empty and BuildTrie then sets
    // STATUS_NO_PIECES. An empty array ends the same way.
    if (vocab.is_null()) {
        return;
    }
    if (!vocab.is_array()) {
        status_ = STATUS_BAD_DESCRIPTION;
        return;
    }
    pieces_.reserve(vocab.size());
    for (const auto& entry : vocab) {
        // Each entry is a [text, score] pair whose score is written as a floating-point number:
        // ["a", -1.5] is accepted, ["a", -1] is refused.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_float()) {
            status_ = STATUS_BAD_DESCRIPTION;
            return;
        }
        pieces_.emplace_back(entry[0].get<std::string>(), (float)entry[1].get<double>());
    }
}

void T5UniGramTokenizer::BuildTrie(std::vector<std::pair<std::string, int>>* pieces) {
    if (status_ != STATUS_OK) {
        return;
    }
    if (pieces == nullptr || pieces->empty()) {
        status_ = STATUS_NO_PIECES;
        return;
    }
    // Darts needs its keys in ascending order of unsigned bytes, which is how std::string
    // compares. Equal texts are ordered by id, so of ("a", 7) and ("a", 3) the erase below keeps
    // ("a", 3).
    std::sort(pieces->begin(), pieces->end());
    // One id per distinct text: the lowest id of equal pieces.
    pieces->erase(std::unique(pieces->begin(), pieces->end(),
                              [](const std::pair<std::string, int>& a, const std::pair<std::string, int>& b) {
                                  return a.first == b.first;
                              }),
                  pieces->end());

    // The keys point into the strings of *pieces, so that list must not change until the prefix
    // searches below are done.
    std::vector<const char*> keys(pieces->size());
    std::vector<size_t> lengths(pieces->size());
    std::vector<int> values(pieces->size());
    for (size_t i = 0; i < pieces->size(); i++) {
        const std::string& text = (*pieces)[i].first;
        if (text.empty()) {
            throw std::invalid_argument("T5 tokenizer: the vocabulary holds an empty piece");
        }
        keys[i]    = text.data();
        lengths[i] = text.size();
        values[i]  = (*pieces)[i].second;
    }

    auto trie = std::make_unique<Trie>();
    int rc    = trie->array.build(keys.size(), keys.data(), lengths.data(), values.data());
    if (rc != 0) {
        throw std::runtime_error("T5 tokenizer: the piece trie cannot be built (error " + std::to_string(rc) + ")");
    }
    trie_ = std::move(trie);

    constexpr size_t kMaxResults = 1024;
    std::vector<Darts::DoubleArray::result_pair_type> results(kMaxResults);
    max_prefix_matches_ = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        // commonPrefixSearch counts matches beyond kMaxResults as well, it just does not store
        // them. With the pieces "a", "ab" and "abc" the counts are 1, 2 and 3, so the maximum is
        // 3.
        size_t n = trie_->array.commonPrefixSearch(keys[i], results.data(), kMaxResults, lengths[i]);
        max_prefix_matches_ = std::max(max_prefix_matches_, (int)std::min<size_t>(n, (size_t)INT32_MAX));
    }
    if (max_prefix_matches_ == 0) {
        status_ = STATUS_NO_PREFIX_MATCH;
    }
}

// A Viterbi search over byte offsets: nodes[e] holds the best path that ends at offset e, as its
// score, its last piece and where that piece starts. From a base of 0, with "a" at -1, "b" at -2
// and "ab" at -2.5, the text "ab" stays one piece, because -2.5 beats -3.
std::vector<std::pair<std::string, int>> T5UniGramTokenizer::EncodeOptimized(const std::string& normalized) const {
    std::vector<std::pair<std::string, int>> result;
    if (status_ != STATUS_OK || normalized.empty() || !trie_) {
        return result;
    }
    const size_t n = normalized.size();
    // Offsets are stored as int in PathNode::start, which bounds the length of the text.
    if (n >= (size_t)std::numeric_limits<int>::max()) {
        LOG_ERROR("T5 tokenizer: a text of %zu bytes is too long", n);
        return result;
    }
    const char* text = normalized.data();
    std::vector<PathNode> nodes(n + 1);
    const float unk_score = min_score_ - unknown_penalty_;

    size_t s = 0;
    while (s < n) {
        // This score is final: every path into s comes from a smaller start, and those have all
        // been handled.
        const float base = nodes[s].score;
        const unsigned char lead = (unsigned char)text[s];
        // The UTF-8 length follows from the high four bits of the lead byte: 0xE2 gives 14, so 3
        // bytes. A stray continuation byte counts as one character. The clamp below keeps a
        // character cut off at the end of the text from indexing past nodes[n].
        size_t char_len = (lead >> 4) < 12 ? 1 : (lead >> 4) < 14 ? 2 : (lead >> 4) == 14 ? 3 : 4;
        char_len        = std::min(char_len, n - s);

        bool has_single_char_piece = false;
        size_t node_pos            = 0;
        size_t key_pos             = s;
        while (key_pos < n) {
            // Feeds one byte and moves node_pos and key_pos along, so every piece starting at s is
            // met in a single walk. A result of -1 means the bytes so far only begin a longer
            // piece.
            const int id = trie_->array.traverse(text, node_pos, key_pos, key_pos + 1);
            if (id == -2) {
                break;  // no piece continues with this byte
            }
            // traverse advanced key_pos by one byte
            if (id >= 0) {
                const size_t e          = key_pos;
                const double candidate = (double)pieces_[(size_t)id].second + (double)base;
                PathNode& node          = nodes[e];
                // A start of -1 marks an offset not reached yet. On an equal score the earlier
                // path stays, the one whose last piece starts further left.
                if (node.start == -1 || candidate > (double)node.score) {
                    node.piece_id = id;
                    node.score    = (float)candidate;
                    node.start    = (int)s;
                }
                if (e - s == char_len) {
                    has_single_char_piece = true;
                }
            }
        }
        // Without a piece for exactly this character the unknown id covers it. The next character
        // start is therefore always reachable and the search cannot get stuck.
        if (!has_single_char_piece) {
            const float candidate = base + unk_score;
            PathNode& node        = nodes[s + char_len];
            if (node.start == -1 || candidate > node.score) {
                node.piece_id = unk_id_;
                node.score    = candidate;
                node.start    = (int)s;
            }
        }
        s += char_len;
    }

    // Follows the start links back from the end of the text, which yields the pieces last to
    // first; hence the reverse below. Each unknown character keeps its own entry and its original
    // bytes.
    size_t e = n;
    while (e > 0) {
        const PathNode& node = nodes[e];
        // Every character start is reached by its unknown fallback at least,
        // and pieces are never empty, so start < e.
        const size_t start = (size_t)node.start;
        result.emplace_back(normalized.substr(start, e - start), node.piece_id);
        e = start;
    }
    std::reverse(result.begin(), result.end());
    return result;
}

// With "_" as replacement and the prefix on, "a  b " becomes "_a_b". A text that normalises to
// nothing gives no ids at all, not even the end token.
std::vector<int> T5UniGramTokenizer::Encode(const std::string& text, bool append_eos) const {
    std::vector<int> ids;
    if (status_ != STATUS_OK) {
        return ids;
    }
    // Runs of spaces count as one; each space becomes the replacement text,
    // except a space that ends the text.
    std::string normalized;
    // An upper bound, so the string never regrows: a run of spaces that is replaced takes at least
    // two bytes, the space and the character after it, and the extra one is for the prefix.
    normalized.reserve(text.size() + (text.size() / 2 + 1) * replacement_.size());
    if (add_prefix_space_) {
        normalized += replacement_;
    }
    const size_t n = text.size();
    size_t i       = 0;
    while (i < n) {
        if (text[i] != ' ') {
            normalized.push_back(text[i]);
            i++;
            continue;
        }
        size_t j = i;
        while (j < n && text[j] == ' ') {
            j++;
        }
        if (j < n) {
            normalized += replacement_;
        }
        i = j;
    }

    std::vector<std::pair<std::string, int>> pieces = EncodeOptimized(normalized);
    // Compares the text of the last piece, not its id, so a prompt that already ends in the end
    // token does not get a second one.
    if (append_eos && !pieces.empty() && pieces.back().first != eos_token_) {
        pieces.emplace_back(eos_token_, eos_id_);
    }
    ids.reserve(pieces.size());
    for (const auto& p : pieces) {
        ids.push_back(p.second);
    }
    return ids;
}

// Lays the tokens out in chunks of max_length, each with room for max_length - 1 tokens before its
// end token. The lists are replaced only on success; a failure leaves them as they were.
bool T5UniGramTokenizer::pad_tokens(std::vector<int>& tokens,
                                    std::vector<float>& weights,
                                    size_t max_length,
                                    bool padding) const {
    if (max_length == 0 || !padding) {
        return true;
    }
    if (tokens.empty()) {
        LOG_ERROR("T5 tokenizer: no tokens to lay out in chunks (the list must end with the end token)");
        return false;
    }
    if (max_length < 2) {
        LOG_ERROR("T5 tokenizer: a chunk length of %zu leaves no room for a token before the end token",
                  max_length);
        return false;
    }
    if (weights.size() != tokens.size()) {
        LOG_ERROR("T5 tokenizer: %zu weights for %zu tokens", weights.size(), tokens.size());
        return false;
    }

    // The last token is taken to be the end token and left out of the count; it is written anew
    // below. With max_length 4 and 7 tokens before it, ceil(7 / 3) = 3 chunks, so 12 slots.
    const size_t m = tokens.size() - 1;
    size_t chunks  = (size_t)std::ceil((double)m / (double)(max_length - 1));
    if (chunks == 0) {
        chunks = 1;
    }
    const size_t length = max_length * chunks;
    LOG_DEBUG("token length: %llu", (unsigned long long)length);

    std::vector<int> new_tokens;
    std::vector<float> new_weights;
    new_tokens.reserve(length);
    new_weights.reserve(length);
    size_t next = 0;
    // The example fills as t t t E, t t t E, t E P P, with E for end and P for padding. A token
    // never lands in the last slot of a chunk, so the end token after the loop always fits.
    for (size_t j = 0; j < length && next < m; j++) {
        if (j % max_length == max_length - 1) {
            new_tokens.push_back(eos_id_);
            new_weights.push_back(1.0f);
        } else {
            new_tokens.push_back(tokens[next]);
            new_weights.push_back(weights[next]);
            next++;
        }
    }
    new_tokens.push_back(eos_id_);
    new_weights.push_back(1.0f);
    while (new_tokens.size() < length) {
        new_tokens.push_back(pad_id_);
        new_weights.push_back(1.0f);
    }
    tokens  = std::move(new_tokens);
    weights = std::move(new_weights);
    return true;
}

bool T5UniGramTokenizer::tokenize(const std::string& prompt,
                                  size_t max_length,
                                  bool padding,
                                  std::vector<int>* tokens,
                                  std::vector<float>* weights) const {
    if (tokens == nullptr || weights == nullptr) {
        LOG_ERROR("T5 tokenizer: no lists to tokenize into");
        return false;
    }
    tokens->clear();
    weights->clear();
    if (status_ != STATUS_OK) {
        LOG_ERROR("T5 tokenizer: the tokenizer is not usable (status %d)", status_);
        return false;
    }
    // The pieces are joined without end tokens; one ends the whole list.
    for (const auto& piece : parse_prompt_attention(prompt)) {
        std::vector<int> ids = Encode(piece.first, false);
        tokens->insert(tokens->end(), ids.begin(), ids.end());
        weights->insert(weights->end(), ids.size(), piece.second);
    }
    if (tokens->empty() || tokens->back() != eos_id_) {
        tokens->push_back(eos_id_);
        weights->push_back(1.0f);
    }
    if (!pad_tokens(*tokens, *weights, max_length, padding)) {
        tokens->clear();
        weights->clear();
        return false;
    }
    return true;
}
