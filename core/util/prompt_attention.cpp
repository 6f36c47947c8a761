#include "util/prompt_attention.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace {

enum class TokKind {
    EscOpenRound,  // "\("
    Text,          // anything appended unchanged
    OpenRound,     // "("
    OpenSquare,    // "["
    Weight,        // ":" number ")"
    CloseRound,    // ")"
    CloseSquare,   // "]"
};

struct Token {
    TokKind kind;
    size_t len;
    float weight;       // for Weight
    bool weight_valid;  // for Weight: the text is a float number in range
};

bool is_run_char(char c) {
    return c != '\\' && c != '(' && c != ')' && c != '[' && c != ']' && c != ':';
}

bool is_weight_char(char c) {
    return c == '.' || (c >= '0' && c <= '9');
}

// Tries ":" [+-]? [.0-9]+ ")" at `p` (text[p] == ':'). The number is read
// like strtof from the start of the weight text; `weight_valid` is false when
// it holds no number (a lone point) or lies outside the float range.
bool scan_weight(const std::string& text, size_t p, Token& tok) {
    const size_t n = text.size();
    size_t q       = p + 1;
    if (q < n && (text[q] == '+' || text[q] == '-')) {
        q++;
    }
    size_t digits = q;
    while (q < n && is_weight_char(text[q])) {
        q++;
    }
    // Without a digit or point, or without ")" right after the number, this is no weight, so the
    // colon in "[a:1.2]" stays text.
    if (q == digits || q >= n || text[q] != ')') {
        return false;
    }
    const std::string number = text.substr(p + 1, q - (p + 1));
    char* end                = nullptr;
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a good number look invalid.
    errno                    = 0;
    float w                  = std::strtof(number.c_str(), &end);
    // Reading may stop early and still count as valid: "1.2.3" gives 1.2.
    const bool valid         = end != number.c_str() && errno != ERANGE;
    tok                      = {TokKind::Weight, q + 1 - p, valid ? w : 1.0f, valid};
    return true;
}

// The token starting at `p`, matching the alternatives in this order:
// \(  \)  \[  \]  \\  \  (  [  :weight)  )  ]  run-of-plain-text  :
Token next_token(const std::string& text, size_t p) {
    const size_t n = text.size();
    const char c   = text[p];
    // An escape is one token of two characters, so its bracket opens or closes nothing. A doubled
    // backslash must be a pair too: the "(" after it then still opens a bracket.
    if (c == '\\') {
        if (p + 1 < n) {
            const char d = text[p + 1];
            if (d == '(') {
                return {TokKind::EscOpenRound, 2, 0.f, false};
            }
            if (d == ')' || d == '[' || d == ']' || d == '\\') {
                return {TokKind::Text, 2, 0.f, false};
            }
        }
        return {TokKind::Text, 1, 0.f, false};
    }
    if (c == '(') {
        return {TokKind::OpenRound, 1, 0.f, false};
    }
    if (c == '[') {
        return {TokKind::OpenSquare, 1, 0.f, false};
    }
    if (c == ':') {
        Token tok;
        // tok is filled only when scan_weight succeeds; otherwise the colon alone becomes text.
        if (scan_weight(text, p, tok)) {
            return tok;
        }
        return {TokKind::Text, 1, 0.f, false};
    }
    if (c == ')') {
        return {TokKind::CloseRound, 1, 0.f, false};
    }
    if (c == ']') {
        return {TokKind::CloseSquare, 1, 0.f, false};
    }
    // The character at p is already known to be plain, so the token has at least length 1 and the
    // parser's loop moves forward.
    size_t q = p + 1;
    while (q < n && is_run_char(text[q])) {
        q++;
    }
    return {TokKind::Text, q - p, 0.f, false};
}

void multiply_range(std::vector<std::pair<std::string, float>>& res, size_t start, float multiplier) {
    for (size_t i = start; i < res.size(); i++) {
        res[i].second *= multiplier;
    }
}

}  // namespace

std::vector<std::pair<std::string, float>> parse_prompt_attention(const std::string& text) {
    std::vector<std::pair<std::string, float>> res;
    // Both stacks hold indices into res, the first piece inside each open bracket. They are
    // independent, so brackets may overlap: in "(a[b)c]" the piece b gets both factors and ends
    // near 1.
    std::vector<size_t> round_brackets;
    std::vector<size_t> square_brackets;

    const float round_bracket_multiplier  = 1.1f;
    const float square_bracket_multiplier = 1.0f / 1.1f;

    size_t p = 0;
    while (p < text.size()) {
        Token tok = next_token(text, p);
        // For "(a:.)" the colon and the point become text and the ")" closes normally, giving
        // "a:." at 1.1.
        if (tok.kind == TokKind::Weight && !tok.weight_valid && !round_brackets.empty()) {
            // A weight that is no usable number does not close the bracket:
            // the colon is text and the rest is read on from after it.
            tok = {TokKind::Text, 1, 0.f, false};
        }
        switch (tok.kind) {
            case TokKind::OpenRound:
                round_brackets.push_back(res.size());
                break;
            case TokKind::OpenSquare:
                square_brackets.push_back(res.size());
                break;
            case TokKind::Weight:
                if (!round_brackets.empty()) {
                    // The number takes the place of the 1.1 for this bracket, but outer brackets
                    // still apply: in "(a (b:1.5))" a ends at 1.1 and b at 1.65.
                    multiply_range(res, round_brackets.back(), tok.weight);
                    round_brackets.pop_back();
                }
                break;
            case TokKind::CloseRound:
                if (!round_brackets.empty()) {
                    multiply_range(res, round_brackets.back(), round_bracket_multiplier);
                    round_brackets.pop_back();
                } else {
                    // A closing bracket with no partner is ordinary text.
                    res.emplace_back(text.substr(p, tok.len), 1.0f);
                }
                break;
            case TokKind::CloseSquare:
                if (!square_brackets.empty()) {
                    multiply_range(res, square_brackets.back(), square_bracket_multiplier);
                    square_brackets.pop_back();
                } else {
                    res.emplace_back(text.substr(p, tok.len), 1.0f);
                }
                break;
            case TokKind::EscOpenRound:
                res.emplace_back("(", 1.0f);
                break;
            case TokKind::Text:
                res.emplace_back(text.substr(p, tok.len), 1.0f);
                break;
        }
        p += tok.len;
    }

    // An unclosed bracket reaches to the end of the prompt, so "(a" weighs the same as "(a)".
    for (size_t pos : round_brackets) {
        multiply_range(res, pos, round_bracket_multiplier);
    }
    for (size_t pos : square_brackets) {
        multiply_range(res, pos, square_bracket_multiplier);
    }

    // Input that leaves no piece, such as "()", still yields one entry.
    if (res.empty()) {
        res.emplace_back("", 1.0f);
    }

    // Merge neighbours of exactly equal weight, in one pass.
    std::vector<std::pair<std::string, float>> merged;
    merged.reserve(res.size());
    for (auto& piece : res) {
        // Plain text is often cut up by the tokenizer: "a:b" arrives as three pieces of weight 1
        // and leaves as one.
        if (!merged.empty() && merged.back().second == piece.second) {
            merged.back().first += piece.first;
        } else {
            merged.push_back(std::move(piece));
        }
    }
    return merged;
}

std::string render_prompt_attention(const std::vector<std::pair<std::string, float>>& pieces) {
    std::ostringstream ss;
    ss << "[";
    for (const auto& p : pieces) {
        ss << "['" << p.first << "', " << p.second << "], ";
    }
    ss << "]";
    return ss.str();
}
