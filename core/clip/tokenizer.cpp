/*
 * Turns prompt text into CLIP vocabulary ids and back, and frames id lists into fixed-length
 * chunks. Loading a merge list fills the tables that encoding and decoding read, so it must
 * succeed first. Encoding normalizes the text, cuts it into words, offers the remaining text to an
 * optional hook, and merges each word's bytes by rank. Merging runs on integer ids when no
 * vocabulary entry repeats and on strings otherwise; both paths must give the same symbols.
 */
#include "clip/tokenizer.h"

#include "data/embedded_data.h"
#include "util/log.h"
#include "util/strings.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <queue>
#include <stdexcept>

// The 188 bytes in the three ranges keep their own code point; the other 68 get 256, 257 and so on
// in byte order, so a space (32) becomes 288. No byte maps to the space character, which leaves it
// free as a separator between symbols. The order of the pairs fixes ids 0-511.
std::vector<std::pair<int, std::u32string>> bytes_to_unicode() {
    std::vector<std::pair<int, std::u32string>> byte_unicode_pairs;
    bool taken[256] = {false};
    auto add_range  = [&](int from, int to) {
        for (int b = from; b <= to; b++) {
            byte_unicode_pairs.emplace_back(b, std::u32string(1, (char32_t)b));
            taken[b] = true;
        }
    };
    add_range(33, 126);
    add_range(161, 172);
    add_range(174, 255);
    int n = 0;
    for (int b = 0; b < 256; b++) {
        if (!taken[b]) {
            byte_unicode_pairs.emplace_back(b, std::u32string(1, (char32_t)(256 + n)));
            n++;
        }
    }
    return byte_unicode_pairs;
}

namespace {

// Marks the last symbol of a word, so the same letters inside a word and at its end are different
// entries.
const std::u32string kWordEnd = U"</w>";

bool ends_with_u32(const std::u32string& s, const std::u32string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Character classes of the classic "C" locale: only ASCII bytes belong to them.
inline bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
// Bytes from 128 up pass through unchanged, so folding case cannot break a UTF-8 sequence.
inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

// Case-insensitive match of the lower-case literal `lit` at `pos`.
bool literal_at(const std::string& s, size_t pos, const char* lit) {
    for (size_t k = 0; lit[k] != '\0'; k++) {
        if (pos + k >= s.size() || ascii_lower((unsigned char)s[pos + k]) != (unsigned char)lit[k]) {
            return false;
        }
    }
    return true;
}

// The next word of `s` at or after `from`, found as the CLIP word pattern
//   <|startoftext|> | <|endoftext|> | 's | 't | 're | 've | 'm | 'll | 'd |
//   letters+ | one digit | run of bytes that are neither space, letter nor digit
// would find it: leftmost position first, then the first alternative that
// matches there. A linear scan, so prompts of any length are safe.
bool next_word(const std::string& s, size_t from, size_t& begin, size_t& length) {
    static const char* const kSpecials[]    = {"<|startoftext|>", "<|endoftext|>"};
    static const char* const kContractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
    const size_t n                          = s.size();
    // A literal is tried only where a word starts: "don't" gives "don" and "'t", but in "!'s" the
    // run takes "!'" and leaves "s". A '<' or apostrophe that opens no literal falls through to
    // the general rules.
    for (size_t p = from; p < n; p++) {
        unsigned char c = (unsigned char)s[p];
        if (c == '<') {
            for (const char* lit : kSpecials) {
                if (literal_at(s, p, lit)) {
                    begin  = p;
                    length = strlen(lit);
                    return true;
                }
            }
        } else if (c == '\'') {
            for (const char* lit : kContractions) {
                if (literal_at(s, p, lit)) {
                    begin  = p;
                    length = strlen(lit);
                    return true;
                }
            }
        }
        if (is_space(c)) {
            continue;
        }
        // Starting at p + 1 makes every word at least one byte long; encode relies on that when it
        // changes the last id.
        size_t q = p + 1;
        if (is_alpha(c)) {
            while (q < n && is_alpha((unsigned char)s[q])) {
                q++;
            }
        } else if (!is_digit(c)) {
            // Bytes of non-ASCII characters belong to this run too: "é!" is a single word.
            while (q < n) {
                unsigned char d = (unsigned char)s[q];
                if (is_space(d) || is_alpha(d) || is_digit(d)) {
                    break;
                }
                q++;
            }
        }
        begin  = p;
        length = q - p;
        return true;
    }
    return false;
}

// Runs of white space become one space, then the ends are trimmed.
std::string collapse_whitespace(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool in_space = false;
    for (char ch : text) {
        if (is_space((unsigned char)ch)) {
            if (!in_space) {
                out.push_back(' ');
            }
            in_space = true;
        } else {
            out.push_back(ch);
            in_space = false;
        }
    }
    size_t b = 0;
    while (b < out.size() && out[b] == ' ') {
        b++;
    }
    size_t e = out.size();
    while (e > b && out[e - 1] == ' ') {
        e--;
    }
    return out.substr(b, e - b);
}

}  // namespace

CLIPTokenizer::CLIPTokenizer(int pad_token_id, const std::string& merges)
    : pad_token_id(pad_token_id) {
    bool ok;
    if (merges.empty()) {
        std::string_view embedded = dn_embedded_clip_merges();
        ok                        = load_from_merges(std::string(embedded.data(), embedded.size()));
    } else {
        ok = load_from_merges(merges);
    }
    if (!ok) {
        throw std::invalid_argument("invalid CLIP merges text");
    }
}

bool CLIPTokenizer::load_from_merges(const std::string& merges_utf8) {
    std::u32string merges_utf32;
    try {
        merges_utf32 = utf8_to_utf32(merges_utf8);
    } catch (const std::exception&) {
        LOG_ERROR("CLIP merges text is not valid UTF-8");
        return false;
    }

    std::vector<std::u32string> lines;
    size_t start = 0;
    for (size_t i = 0; i < merges_utf32.size(); i++) {
        if (merges_utf32[i] == U'\n') {
            lines.push_back(merges_utf32.substr(start, i - start));
            start = i + 1;
        }
    }
    // The exact count keeps the vocabulary at 512 + 48894 + 2 = 49408 entries, which puts the two
    // special entries at start_token_id 49406 and end_token_id 49407.
    if (lines.size() != (size_t)MERGES_LINES) {
        LOG_ERROR("CLIP merges text has %zu lines, expected %d", lines.size(), MERGES_LINES);
        return false;
    }

    std::vector<std::pair<int, std::u32string>> alphabet = bytes_to_unicode();
    std::map<int, std::u32string> b2c;
    std::map<std::u32string, int> c2b;
    for (const auto& p : alphabet) {
        b2c[p.first]  = p.second;
        c2b[p.second] = p.first;
    }

    std::vector<std::pair<std::u32string, std::u32string>> merge_pairs;
    merge_pairs.reserve(lines.size() - 1);
    for (size_t i = 1; i < lines.size(); i++) {
        const std::u32string& line = lines[i];
        size_t space               = line.find(U' ');
        if (space == std::u32string::npos) {
            merge_pairs.emplace_back(line, line);
        } else {
            merge_pairs.emplace_back(line.substr(0, space), line.substr(space + 1));
        }
    }

    // The position in this list is the id, so the order of the pushes matters. Byte 'a' (97) is at
    // 97 - 33 = 64, and 'a' with the word end at 64 + 256 = 320.
    std::vector<std::u32string> vocab;
    vocab.reserve(alphabet.size() * 2 + merge_pairs.size() + 2);
    for (const auto& p : alphabet) {
        vocab.push_back(p.second);
    }
    for (const auto& p : alphabet) {
        vocab.push_back(p.second + kWordEnd);
    }
    for (const auto& m : merge_pairs) {
        vocab.push_back(m.first + m.second);
    }
    vocab.push_back(U"<|startoftext|>");
    vocab.push_back(U"<|endoftext|>");
    LOG_DEBUG("vocab size: %llu", (unsigned long long)vocab.size());

    // Members change only from here on, after both failing returns, so a rejected text leaves the
    // earlier tables as they were.
    byte_to_char = std::move(b2c);
    char_to_byte = std::move(c2b);
    token_to_id.clear();
    id_to_token.clear();
    merge_ranks.clear();
    for (size_t i = 0; i < vocab.size(); i++) {
        // For an entry that occurs twice this keeps the later id, while id_to_token holds both;
        // the uniqueness test below looks for that difference.
        token_to_id[vocab[i]] = (int)i;
        id_to_token[(int)i]   = vocab[i];
    }
    if (token_to_id.find(U"img</w>") != token_to_id.end()) {
        LOG_DEBUG(" trigger word img already in vocab");
    } else {
        LOG_DEBUG(" trigger word img not in vocab yet");
    }
    for (size_t r = 0; r < merge_pairs.size(); r++) {
        merge_ranks[merge_pairs[r]] = (int)r;
    }

    // The same merges over vocabulary ids. Every symbol BPE makes is an
    // entry: the alphabet characters (ids 0-255), each with the word end
    // (256-511), and merge r gives entry 512 + r. This holds when no entry
    // occurs twice; otherwise words are merged as strings.
    id_merge_rank.clear();
    ids_are_unique = true;
    for (size_t i = 0; i < vocab.size(); i++) {
        if (token_to_id[vocab[i]] != (int)i) {
            ids_are_unique = false;
        }
    }
    // byte_id is read only when ids_are_unique is set, since only then is the alphabet index sure
    // to be the id in token_to_id.
    for (size_t i = 0; i < alphabet.size(); i++) {
        byte_id[alphabet[i].first] = (int)i;
    }
    if (ids_are_unique) {
        id_merge_rank.reserve(merge_pairs.size());
        for (size_t r = 0; r < merge_pairs.size(); r++) {
            auto a = token_to_id.find(merge_pairs[r].first);
            auto b = token_to_id.find(merge_pairs[r].second);
            if (a == token_to_id.end() || b == token_to_id.end()) {
                continue;  // a pair of symbols BPE never makes
            }
            id_merge_rank[pair_key(a->second, b->second)] = (int)r;  // a repeated pair takes the later rank
        }
    }
    return true;
}

// Symbols keep their starting positions in a linked list held in next and prev. A merge writes the
// new id at the left position and unlinks the right one, so nothing is shifted. With rank 5 for
// (a, b) and 9 for (ab, c), the word a b c becomes 517 c, then 521. The caller must already have
// added 256 to the last id, and the vocabulary entries must be unique, or 512 + r would name the
// wrong symbol.
std::vector<int> CLIPTokenizer::bpe_ids(std::vector<int> sym) const {
    const size_t n = sym.size();
    if (n < 2) {
        return sym;
    }
    auto rank_of = [this](int a, int b) {
        auto it = id_merge_rank.find(pair_key(a, b));
        return it == id_merge_rank.end() ? INT_MAX : it->second;
    };
    const int END = (int)n;
    std::vector<int> next(n), prev(n);
    std::vector<char> alive(n, 1);
    for (size_t i = 0; i < n; i++) {
        next[i] = (int)i + 1;
        prev[i] = (int)i - 1;
    }
    // (rank, position) of adjacent pairs, lowest rank first and, within a
    // rank, leftmost first. Entries go stale when a neighbour merges.
    using Entry = std::pair<int, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    for (size_t i = 0; i + 1 < n; i++) {
        int r = rank_of(sym[i], sym[i + 1]);
        if (r != INT_MAX) {
            heap.emplace(r, (int)i);
        }
    }
    std::vector<int> round;
    while (!heap.empty()) {
        // One round: every occurrence of the lowest-ranked pair, left to
        // right and without overlap; pairs the round makes wait for the
        // next one (none of them can have this rank again).
        const int r = heap.top().first;
        round.clear();
        while (!heap.empty() && heap.top().first == r) {
            round.push_back(heap.top().second);
            heap.pop();
        }
        for (int p : round) {
            // In a a a with a rank for (a, a), positions 0 and 1 are both queued. The merge at 0
            // absorbs 1, so 1 is skipped here and the third a stays.
            if (!alive[(size_t)p]) {
                continue;
            }
            int q = next[(size_t)p];
            // The pair is ranked again because either symbol may have changed since the entry was
            // queued; stale entries are dropped here instead of being searched for in the heap.
            if (q == END || rank_of(sym[(size_t)p], sym[(size_t)q]) != r) {
                continue;
            }
            sym[(size_t)p]   = 512 + r;
            alive[(size_t)q] = 0;
            next[(size_t)p]  = next[(size_t)q];
            if (next[(size_t)p] != END) {
                prev[(size_t)next[(size_t)p]] = p;
            }
            // Both pairs around the new symbol are queued. If the right neighbour merges later in
            // this round, the pair queued with it goes stale, and that merge queues the
            // replacement through its own left side.
            if (prev[(size_t)p] >= 0) {
                int rl = rank_of(sym[(size_t)prev[(size_t)p]], sym[(size_t)p]);
                if (rl != INT_MAX) {
                    heap.emplace(rl, prev[(size_t)p]);
                }
            }
            if (next[(size_t)p] != END) {
                int rr = rank_of(sym[(size_t)p], sym[(size_t)next[(size_t)p]]);
                if (rr != INT_MAX) {
                    heap.emplace(rr, p);
                }
            }
        }
    }
    std::vector<int> out;
    // Position 0 can only be the left half of a merge, so it is never unlinked and the walk can
    // start there.
    for (int i = 0; i != END; i = next[(size_t)i]) {
        out.push_back(sym[(size_t)i]);
    }
    return out;
}

std::set<std::pair<std::u32string, std::u32string>> CLIPTokenizer::get_pairs(const std::vector<std::u32string>& subwords) {
    std::set<std::pair<std::u32string, std::u32string>> pairs;
    for (size_t i = 1; i < subwords.size(); i++) {
        pairs.emplace(subwords[i - 1], subwords[i]);
    }
    return pairs;
}

std::u32string CLIPTokenizer::bpe(const std::u32string& token) const {
    if (token.empty()) {
        return std::u32string();
    }
    // Characters are mapped back to bytes and then to ids. A single character outside the alphabet
    // empties ids, which sends the whole word to bpe_strings.
    if (ids_are_unique) {
        std::vector<int> ids;
        ids.reserve(token.size());
        for (char32_t ch : token) {
            auto it = char_to_byte.find(std::u32string(1, ch));
            if (it == char_to_byte.end()) {
                ids.clear();
                break;
            }
            ids.push_back(byte_id[it->second]);
        }
        if (!ids.empty()) {
            ids.back() += 256;  // the last character carries the word end
            std::u32string result;
            for (int id : bpe_ids(ids)) {
                if (!result.empty()) {
                    result.push_back(U' ');
                }
                result += id_to_token.at(id);
            }
            return result;
        }
    }
    return bpe_strings(token);
}

// Repeats rounds like those of bpe_ids until no adjacent pair has a rank, but rescans the whole
// word each time. The token must not be empty because of token.back(); both callers ensure that.
std::u32string CLIPTokenizer::bpe_strings(const std::u32string& token) const {
    std::vector<std::u32string> word;
    word.reserve(token.size());
    for (size_t i = 0; i + 1 < token.size(); i++) {
        word.emplace_back(1, token[i]);
    }
    word.push_back(std::u32string(1, token.back()) + kWordEnd);
    if (word.size() == 1) {
        return word[0];
    }

    auto rank_of = [this](const std::u32string& a, const std::u32string& b) {
        auto it = merge_ranks.find(std::make_pair(a, b));
        return it == merge_ranks.end() ? INT_MAX : it->second;
    };

    // ranks[i] is the merge rank of (word[i], word[i + 1]); every pair has at
    // most one rank, so the pair of the lowest rank is found by its rank alone.
    std::vector<int> ranks(word.size() - 1);
    for (size_t i = 0; i + 1 < word.size(); i++) {
        ranks[i] = rank_of(word[i], word[i + 1]);
    }

    std::vector<std::u32string> next_word;
    std::vector<int> next_ranks;
    std::vector<size_t> origin;  // old index of an unmerged symbol, SIZE_MAX for a merged one
    while (word.size() > 1) {
        int best = INT_MAX;
        for (int r : ranks) {
            best = r < best ? r : best;
        }
        if (best == INT_MAX) {
            break;
        }
        next_word.clear();
        origin.clear();
        size_t i = 0;
        while (i < word.size()) {
            if (i + 1 < word.size() && ranks[i] == best) {
                next_word.push_back(word[i] + word[i + 1]);
                origin.push_back(SIZE_MAX);
                i += 2;
            } else {
                // The string can be moved out because i only goes forward and the swap below
                // replaces the old word.
                next_word.push_back(std::move(word[i]));
                origin.push_back(i);
                i += 1;
            }
        }
        next_ranks.assign(next_word.size() > 0 ? next_word.size() - 1 : 0, INT_MAX);
        for (size_t j = 0; j + 1 < next_word.size(); j++) {
            // Only a pair that touches a merged symbol needs a map lookup. Two unmerged neighbours
            // had old indices i and i + 1, so ranks[i] is still their rank.
            if (origin[j] != SIZE_MAX && origin[j + 1] != SIZE_MAX) {
                next_ranks[j] = ranks[origin[j]];  // neighbours before as well
            } else {
                next_ranks[j] = rank_of(next_word[j], next_word[j + 1]);
            }
        }
        word.swap(next_word);
        ranks.swap(next_ranks);
    }

    std::u32string result;
    for (size_t i = 0; i < word.size(); i++) {
        if (i > 0) {
            result.push_back(U' ');
        }
        result += word[i];
    }
    return result;
}

// The hook and the word scan both see text with single spaces and lower-case ASCII letters, not
// the prompt as typed.
std::vector<int> CLIPTokenizer::encode(std::string text, const custom_word_cb_t& on_new_token_cb) const {
    std::string str = collapse_whitespace(text);
    for (char& ch : str) {
        ch = (char)ascii_lower((unsigned char)ch);
    }

    std::vector<int> bpe_tokens;
    // The remaining text is str[pos..]; words are never erased from the
    // front, so long prompts stay linear.
    size_t pos = 0, begin = 0, length = 0;
    std::string window;
    while (next_word(str, pos, begin, length)) {
        if (on_new_token_cb) {
            // The window starts at pos, not at begin, so for "a cat" the second call gets " cat"
            // with its leading space. It is a copy: edits by a hook that returns false are
            // dropped.
            size_t win = str.size() - pos < HOOK_WINDOW ? str.size() - pos : HOOK_WINDOW;
            window.assign(str, pos, win);
            if (on_new_token_cb(window, bpe_tokens)) {
                if (window.size() < win) {
                    // The new remaining text: what the hook left of the
                    // window, then the text after the window.
                    pos += win - window.size();
                    // Both sizes are equal, so str keeps its length. With pos 10, a window of 50
                    // and 42 bytes left, pos moves to 18 and bytes 18-59 are overwritten, right up
                    // to the text after the window.
                    str.replace(pos, window.size(), window);
                    continue;
                }
                // A claim that took nothing would never end: the word is
                // encoded as usual instead.
            }
        }
        if (ids_are_unique) {
            std::vector<int> ids(length);
            for (size_t k = 0; k < length; k++) {
                // Without the cast, a byte above 127 would be a negative index where char is
                // signed.
                ids[k] = byte_id[(unsigned char)str[begin + k]];
            }
            ids.back() += 256;  // the last byte carries the word end
            for (int id : bpe_ids(std::move(ids))) {
                bpe_tokens.push_back(id);
            }
            pos = begin + length;
            continue;
        }
        std::u32string word;
        word.reserve(length);
        for (size_t k = 0; k < length; k++) {
            word += byte_to_char.at((unsigned char)str[begin + k]);
        }
        std::u32string merged = bpe_strings(word);
        size_t start          = 0;
        // The symbols come back joined by spaces and are looked up one by one; a symbol with no
        // entry becomes id 0.
        while (start <= merged.size()) {
            size_t end = merged.find(U' ', start);
            if (end == std::u32string::npos) {
                end = merged.size();
            }
            if (end > start) {
                auto it = token_to_id.find(merged.substr(start, end - start));
                bpe_tokens.push_back(it == token_to_id.end() ? 0 : it->second);
            }
            start = end + 1;
        }
        pos = begin + length;
    }
    return bpe_tokens;
}

// Bytes are collected across tokens, so a UTF-8 character split between two of them is joined
// again. Every word end adds a space, so the ids of "a,cat" read back as "a , cat".
std::string CLIPTokenizer::decode(const std::vector<int>& tokens) const {
    std::string text;
    for (int id : tokens) {
        // Padding is skipped only when its id equals one of these two, as the default does; with
        // pad id 0, each pad would come out as "!".
        if (id == start_token_id || id == end_token_id) {
            continue;
        }
        auto it = id_to_token.find(id);
        if (it == id_to_token.end()) {
            continue;
        }
        std::u32string token = it->second;
        bool word_end        = false;
        if (ends_with_u32(token, kWordEnd)) {
            token.resize(token.size() - kWordEnd.size());
            word_end = true;
        }
        for (char32_t ch : token) {
            auto b = char_to_byte.find(std::u32string(1, ch));
            if (b != char_to_byte.end()) {
                text.push_back((char)(unsigned char)b->second);
            }
        }
        if (word_end) {
            text.push_back(' ');
        }
    }
    return trim(text);
}

void CLIPTokenizer::pad_tokens(std::vector<int>& tokens,
                               std::vector<float>& weights,
                               size_t max_length,
                               bool padding) const {
    // The divisor below is max_length - 2, which would be zero for 2 and wrap around for less.
    if (max_length < 3 || !padding) {
        return;
    }
    // Missing weights count as 1 and surplus ones are cut, so both lists can be indexed together.
    weights.resize(tokens.size(), 1.0f);
    const size_t n = tokens.size();
    // 76 ids with max_length 77 need 76 / 75, rounded up to 2 chunks or 154 positions: start, 75
    // ids, end, start, 1 id, end and 74 pads. An empty list still gets one chunk.
    size_t n_chunks = (size_t)std::ceil((double)n / (double)(max_length - 2));
    if (n_chunks == 0) {
        n_chunks = 1;
    }
    const size_t total = n_chunks * max_length;
    LOG_DEBUG("token length: %llu", (unsigned long long)total);

    std::vector<int> new_tokens;
    std::vector<float> new_weights;
    new_tokens.reserve(total);
    new_weights.reserve(total);
    new_tokens.push_back(start_token_id);
    new_weights.push_back(1.0f);
    size_t next = 0;
    // p is the index of the entry about to be pushed, so its remainder tells a chunk's first and
    // last slot from the id slots; next moves only when an id is placed.
    for (size_t p = 1; p < total && next < n; p++) {
        if (p % max_length == 0) {
            new_tokens.push_back(start_token_id);
            new_weights.push_back(1.0f);
        } else if (p % max_length == max_length - 1) {
            new_tokens.push_back(end_token_id);
            new_weights.push_back(1.0f);
        } else {
            new_tokens.push_back(tokens[next]);
            new_weights.push_back(weights[next]);
            next++;
        }
    }
    // The loop stops right after the last id, so this closes the last chunk, even a full one: with
    // max_length 77, 75 ids fill positions 1-75 and the end goes to 76. The resizes below then
    // only add entries.
    new_tokens.push_back(end_token_id);
    new_weights.push_back(1.0f);
    new_tokens.resize(total, pad_token_id);
    new_weights.resize(total, 1.0f);
    tokens.swap(new_tokens);
    weights.swap(new_weights);
}
