/*
 * Checks parse_prompt_attention, which turns a prompt with round and square brackets and ":number"
 * weights into an ordered list of text pieces, each with a float weight. A table pins the
 * grammar's edge cases, further tests feed it prompts of about 100000 characters and 20000 nested
 * brackets, and a random test compares it with a small regex-based reference. Table and random
 * results are compared as text made by show(), so a mismatch prints both lists in full.
 */
#include "util/prompt_attention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pieces = std::vector<std::pair<std::string, float>>;

// Factor of one plain round bracket; a square bracket applies the reciprocal. Both are single
// precision because the checks are exact, so expected products must round just as the parser's do.
const float kRound  = 1.1f;
const float kSquare = 1.0f / 1.1f;

struct Case {
    std::string prompt;
    Pieces expected;
};

std::string show(const Pieces& pieces) {
    std::string s;
    for (const auto& p : pieces) {
        char w[32];
        // Nine significant digits tell any two different floats apart, so comparing these strings
        // compares the weights exactly: 1.1f prints as 1.10000002, not as 1.1.
        snprintf(w, sizeof(w), "%.9g", p.second);
        s += "[" + p.first + "|" + w + "]";
    }
    return s;
}

}  // namespace

TEST(PromptAttention, TableOfPrompts) {
    // A bracket's factor covers every piece since it opened, nested ones included. In "(a (b)
    // c:2)" the inner bracket first gives "b" 1.1, then the closing ":2)" multiplies all three
    // pieces by 2, leaving 2, 2.2 and 2.
    const std::vector<Case> cases = {
        {"", {{"", 1.0f}}},
        {"a cat on a mat, best quality", {{"a cat on a mat, best quality", 1.0f}}},
        {"a (b) c", {{"a ", 1.0f}, {"b", kRound}, {" c", 1.0f}}},
        {"(b:1.5)", {{"b", 1.5f}}},
        {"((b))", {{"b", kRound * kRound}}},
        {"[b]", {{"b", 0.90909088f}}},
        {"[[b]]", {{"b", kSquare * kSquare}}},
        {"((b:1.5))", {{"b", 1.5f * kRound}}},
        {"((b):1.5)", {{"b", kRound * 1.5f}}},
        {"(b:1.2.3)", {{"b", 1.2f}}},
        {"(b:-1)", {{"b", -1.0f}}},
        {"(b:+2)", {{"b", 2.0f}}},
        {"(b:.5)", {{"b", 0.5f}}},
        {"a:1.5) b", {{"a b", 1.0f}}},
        {"a)", {{"a)", 1.0f}}},
        {"a]", {{"a]", 1.0f}}},
        {"(a", {{"a", kRound}}},
        {"[a", {{"a", kSquare}}},
        // Unclosed brackets: the round ones are applied before the square ones.
        {"[(a", {{"a", kRound * kSquare}}},
        {"([a", {{"a", kRound * kSquare}}},
        {"\\(word\\)", {{"(word\\)", 1.0f}}},
        {"\\[word\\]", {{"\\[word\\]", 1.0f}}},
        {"a\\\\(b)", {{"a\\\\", 1.0f}, {"b", kRound}}},
        {"a\\b\\", {{"a\\b\\", 1.0f}}},
        {"a BREAK b", {{"a BREAK b", 1.0f}}},
        {"a:b", {{"a:b", 1.0f}}},
        {"a::b:", {{"a::b:", 1.0f}}},
        // A colon not directly followed by the number and the bracket is text.
        {"(a: 1.5)", {{"a: 1.5", kRound}}},
        {"(a:1.5 )", {{"a:1.5 ", kRound}}},
        {"(a:1.5", {{"a:1.5", kRound}}},
        {"(a:+)", {{"a:+", kRound}}},
        // Weight texts that hold no float are no weight: the colon stays text
        // and the bracket closes as a plain one.
        {"(b:.)", {{"b:.", kRound}}},
        {"(b:..)", {{"b:..", kRound}}},
        {"a:.) b", {{"a b", 1.0f}}},
        {"x (b:.) y", {{"x ", 1.0f}, {"b:.", kRound}, {" y", 1.0f}}},
        {"(b:1" + std::string(60, '0') + ")", {{"b:1" + std::string(60, '0'), kRound}}},
        {"(b:0." + std::string(60, '0') + "1)", {{"b:0." + std::string(60, '0') + "1", kRound}}},
        {"(a (b) c:2)", {{"a ", 2.0f}, {"b", kRound * 2.0f}, {" c", 2.0f}}},
        {"(a [b] c)", {{"a ", kRound}, {"b", kSquare * kRound}, {" c", kRound}}},
        {"()", {{"", 1.0f}}},
        {"(:2)x", {{"x", 1.0f}}},
        {"\xe7\x8c\xab (\xe7\x8a\xac)", {{"\xe7\x8c\xab ", 1.0f}, {"\xe7\x8a\xac", kRound}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(parse_prompt_attention(c.prompt)), show(c.expected)) << "prompt: " << c.prompt;
    }
}

TEST(PromptAttention, EqualWeightsMergeOnlyWhenExactlyEqual) {
    // [a] then a round bracket around it: 1 * (1 / 1.1) * 1.1 in single precision.
    const float routed = kSquare * kRound;
    // Both outcomes are accepted: if rounding brings the weight of "a" back to exactly 1, it
    // merges with the following "b"; otherwise the two stay separate pieces.
    Pieces got         = parse_prompt_attention("([a])b");
    if (routed == 1.0f) {
        EXPECT_EQ(show(got), show({{"ab", 1.0f}}));
    } else {
        EXPECT_EQ(show(got), show({{"a", routed}, {"b", 1.0f}}));
    }
    // Two separate brackets of the same weight merge, text in order.
    EXPECT_EQ(show(parse_prompt_attention("(a)(b) (c:1.1)")), show({{"ab", kRound}, {" ", 1.0f}, {"c", kRound}}));
}

TEST(PromptAttention, LongPromptsAreParsedWithoutRecursion) {
    // A prompt of this length overflowed the stack of a regex-based parser.
    const std::string unit = "(a cat:1.2), [dog] ";
    std::string prompt;
    size_t repeats = 0;
    while (prompt.size() < 100000) {
        prompt += unit;
        repeats++;
    }
    Pieces got = parse_prompt_attention(prompt);
    // Each unit gives four pieces weighted 1.2, 1, 1/1.1 and 1. Neighbours differ even across two
    // units, so nothing merges: 19 characters per unit make 5264 repeats and 21056 pieces. The
    // assertion also keeps the indices below in range.
    ASSERT_EQ(got.size(), 4 * repeats);
    for (size_t i = 0; i < repeats; i++) {
        EXPECT_EQ(got[4 * i].first, "a cat");
        EXPECT_EQ(got[4 * i].second, 1.2f);
        EXPECT_EQ(got[4 * i + 1].first, ", ");
        EXPECT_EQ(got[4 * i + 2].first, "dog");
        EXPECT_EQ(got[4 * i + 2].second, kSquare);
        EXPECT_EQ(got[4 * i + 3].first, " ");
        // Stops at the first bad repeat, so that one fault does not print thousands of messages.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }

    const std::string plain(100000, 'x');
    got = parse_prompt_attention(plain);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, plain);

    // Many single unmatched brackets and colons: every one is its own token
    // and all merge back into one piece.
    std::string noisy;
    while (noisy.size() < 100000) {
        // No bracket is ever open here, so the closing ones stay text, and a backslash before ")"
        // is kept with it. The merged piece therefore equals the input.
        noisy += "):]\\";
    }
    got = parse_prompt_attention(noisy);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, noisy);
}

TEST(PromptAttention, DeepNestingStaysFast) {
    std::string prompt;
    for (int i = 0; i < 20000; i++) {
        // The n-th "a" ends up inside n brackets, and the closing brackets below come innermost
        // first.
        prompt += "(a";
    }
    for (int i = 0; i < 20000; i++) {
        prompt += ")";
    }
    auto t0    = std::chrono::steady_clock::now();
    Pieces got = parse_prompt_attention(prompt);
    auto ms    = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(got.empty());
    // The first "a" sits inside every bracket; weights only grow inwards.
    EXPECT_EQ(got[0].first, "a");
    // The front piece has one factor of 1.1 and the back piece all 20000, far more than a float
    // can hold. The comparison also holds when the back weight is infinity.
    EXPECT_GT(got.back().second, got.front().second);
    // Rescaling the pieces at every closing bracket would take 1 + 2 + ... + 20000, about 200
    // million multiplications; the limit leaves room for that but not for much worse growth.
    EXPECT_LT(ms, 5000);
}

namespace {

// Straightforward reference: the tokenizing regular expression and the
// bracket algorithm, for short prompts only.
Pieces reference_parse(const std::string& text) {
    // Alternatives are tried from left to right, so escapes must precede the lone backslash and
    // the weight form must precede the lone colon. Group 1 captures only the number and is empty
    // for other tokens, which is how the loop recognises a weight.
    static const std::regex re(R"(\\\(|\\\)|\\\[|\\\]|\\\\|\\|\(|\[|:([+-]?[.\d]+)\)|\)|\]|[^\\()\[\]:]+|:)");
    Pieces res;
    // Stacks of indices into res: the position of the first piece pushed after each bracket that
    // is still open.
    std::vector<int> round, square;
    auto mul = [&res](size_t from, float m) {
        for (size_t i = from; i < res.size(); i++) res[i].second *= m;
    };
    std::smatch m;
    std::string rest = text;
    while (std::regex_search(rest, m, re)) {
        std::string tok = m[0], w = m[1];
        if (tok == "(") {
            round.push_back((int)res.size());
        } else if (tok == "[") {
            square.push_back((int)res.size());
        } else if (!w.empty()) {
            // With no round bracket open, the whole weight token is dropped without being
            // converted: "a:1.5) b" becomes "a b".
            if (!round.empty()) {
                // std::stof reads the longest leading number, so "1.2.3" gives 1.2. It throws for
                // "." and for values outside the float range; both exceptions derive from
                // std::logic_error, which the random test catches.
                mul(round.back(), std::stof(w));
                round.pop_back();
            }
        } else if (tok == ")" && !round.empty()) {
            mul(round.back(), 1.1f);
            round.pop_back();
        } else if (tok == "]" && !square.empty()) {
            mul(square.back(), 1.0f / 1.1f);
            square.pop_back();
        } else if (tok == "\\(") {
            // Only the escaped opening round bracket loses its backslash; the other escapes are
            // pushed as they stand.
            res.push_back({"(", 1.0f});
        } else {
            res.push_back({tok, 1.0f});
        }
        rest = m.suffix();
    }
    // Brackets still open at the end act as if closed there. Round before square matters, since
    // float products can round differently in another order.
    for (int pos : round) mul(pos, 1.1f);
    for (int pos : square) mul(pos, 1.0f / 1.1f);
    if (res.empty()) res.push_back({"", 1.0f});
    size_t i = 0;
    while (i + 1 < res.size()) {
        // After a merge i stays put, so a run of equal weights collapses into one piece before
        // moving on.
        if (res[i].second == res[i + 1].second) {
            res[i].first += res[i + 1].first;
            res.erase(res.begin() + i + 1);
        } else {
            i++;
        }
    }
    return res;
}

}  // namespace

TEST(PromptAttention, AgreesWithTheRegularExpressionOnRandomPrompts) {
    const std::string alphabet = "ab (())[]]::\\\\.1.2-+";
    // A fixed seed gives the same prompts on every run, so a failure can be repeated.
    std::mt19937 gen(1234);
    int compared = 0;
    for (int n = 0; n < 20000; n++) {
        std::string prompt;
        const int len = (int)(gen() % 24);
        for (int i = 0; i < len; i++) {
            prompt += alphabet[gen() % alphabet.size()];
        }
        Pieces expected;
        try {
            expected = reference_parse(prompt);
        } catch (const std::logic_error&) {
            continue;  // a weight of no number: handled differently on purpose
        }
        compared++;
        ASSERT_EQ(show(parse_prompt_attention(prompt)), show(expected)) << "prompt: " << prompt;
    }
    // Keeps the skip above from hollowing out the test: over 15000 of the 20000 prompts must
    // really have been compared.
    EXPECT_GT(compared, 15000);
}
