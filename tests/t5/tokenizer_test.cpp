#include "t5/t5_tokenizer.h"

#include "support/log_recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Ids = std::vector<int>;

// The description carried in the library takes a moment to read: one per process.
const T5UniGramTokenizer& builtin() {
    // Built on the first call and shared from then on; the const reference keeps one test from
    // changing the state that another sees.
    static T5UniGramTokenizer tok;
    return tok;
}

// A small description: pieces with chosen scores, "_" standing for a space.
std::string small_description(const std::string& vocab, const std::string& extra_model = "",
                              bool add_prefix_space = true) {
    // Both strings are spliced in as raw JSON, so a test can pass a vocab of the wrong kind, such
    // as "null". extra_model follows the "type" entry directly and must therefore begin with its
    // own comma, as in ", \"unk_id\": 9".
    return std::string("{\"model\": {\"type\": \"Unigram\"") + extra_model + ", \"vocab\": " + vocab +
           "}, \"pre_tokenizer\": {\"type\": \"Metaspace\", \"replacement\": \"_\", \"add_prefix_space\": " +
           (add_prefix_space ? "true" : "false") + "}}";
}

// An id is the position in this list: "_" is 3, "x" 4, "y" 5, "xy" 6, "_xy" 7 and "z" 8. "x"
// appears again as 9 with a better score, to show which of two equal texts is used.
const char* kSmallVocab =
    "[[\"<pad>\", 0.0], [\"</s>\", 0.0], [\"<unk>\", 0.0], [\"_\", -1.0], [\"x\", -1.0], [\"y\", -1.0],"
    " [\"xy\", -2.0], [\"_xy\", -2.5], [\"z\", -4.0], [\"x\", -0.5]]";

TEST(T5Tokenizer, BuiltinDescription) {
    const T5UniGramTokenizer& tok = builtin();
    EXPECT_EQ(tok.status(), T5UniGramTokenizer::STATUS_OK);
    EXPECT_EQ(tok.piece_count(), 32100u);
    // These three bytes are the UTF-8 form of U+2581, the mark that stands for a space inside the
    // pieces.
    EXPECT_EQ(tok.replacement(), "\xE2\x96\x81");
    EXPECT_TRUE(tok.add_prefix_space());
    EXPECT_EQ(tok.unk_id(), 2);
    EXPECT_EQ(tok.eos_id(), 1);
    EXPECT_EQ(tok.pad_id(), 0);
    EXPECT_FLOAT_EQ(tok.min_score(), -13.590115547180176f);
    EXPECT_GT(tok.max_prefix_matches(), 1);
}

TEST(T5Tokenizer, BuiltinEncodings) {
    struct Case {
        std::string text;
        Ids ids;
    };
    // The prefix mark is put in front even of an empty text, so id 3 comes out before the end id
    // 1. In "a photo of a cat" the lone "a" has no piece joined with its mark and becomes 3, 9,
    // while " cat" is the single piece 1712.
    const Case cases[] = {
        {"", {3, 1}},
        {" ", {3, 1}},
        {"{", {3, 2, 1}},
        {"{{{", {3, 2, 2, 2, 1}},  // each uncovered character on its own
        {"a photo of a cat", {3, 9, 1202, 13, 3, 9, 1712, 1}},
        {"hello world", {21820, 296, 1}},
        {"a cat</s>", {3, 9, 1712, 1}},  // ends with the end piece: no second one
        {"<pad>", {3, 0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(builtin().Encode(c.text, true), c.ids) << "'" << c.text << "'";
    }
    // With the second argument false the same ids come back without the closing 1.
    EXPECT_EQ(builtin().Encode("hello world", false), (Ids{21820, 296}));
}

TEST(T5Tokenizer, SpacesAreNormalized) {
    const T5UniGramTokenizer& tok = builtin();
    const Ids one                 = tok.Encode("hello world", true);
    // Runs of spaces inside the text count as one, and spaces at the end are dropped, so each
    // variant must give exactly the ids of the plain text.
    for (const char* text : {"hello  world", "hello     world", "hello world ", "hello world   ", "hello  world  "}) {
        EXPECT_EQ(tok.Encode(text, true), one) << "'" << text << "'";
    }
    // Tabs and line breaks are no spaces.
    EXPECT_NE(tok.Encode("hello\tworld", true), one);

    // A leading space is a second replacement in front.
    auto pieces = tok.EncodeOptimized("\xE2\x96\x81\xE2\x96\x81hello");
    // EncodeOptimized does no normalizing, so the two marks are written out by hand: one for the
    // prefix and one for the leading space of " hello". Joining the pieces shows that neither was
    // lost.
    std::string joined;
    for (const auto& p : pieces) {
        joined += p.first;
    }
    EXPECT_EQ(joined, "\xE2\x96\x81\xE2\x96\x81hello");
    Ids from_pieces;
    for (const auto& p : pieces) {
        from_pieces.push_back(p.second);
    }
    // EncodeOptimized adds no end token; it is appended here to make the list comparable with
    // Encode's.
    from_pieces.push_back(1);
    EXPECT_EQ(tok.Encode(" hello", true), from_pieces);
    EXPECT_NE(tok.Encode(" hello", true), tok.Encode("hello", true));
}

TEST(T5Tokenizer, AnyBytesGiveIdsInsideTheTokenTable) {
    // Prompts come from JavaScript: invalid UTF-8, stray continuation bytes,
    // a lead byte cut off by the end of the text, NUL bytes.
    const std::string texts[] = {
        std::string("\xF0\x9F", 2),      std::string("a\x80\x80 b", 5),    std::string("\xFF\xFE\xFD", 3),
        std::string("x\0y", 3),          std::string("\xE2\x96", 2),       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
        "caf\xC3\xA9 na\xC3\xAFve \xE4\xB8\xAD\xE6\x96\x87",
    };
    // The explicit lengths in the list matter for "x\0y": built from a plain literal, the string
    // would end at the NUL and the case would test only "x".
    for (const std::string& t : texts) {
        Ids ids = builtin().Encode(t, true);
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids.back(), 1);
        for (int id : ids) {
            // The ids serve as row numbers in the embedding table, so one outside this range would
            // read beyond the weights.
            EXPECT_GE(id, 0);
            EXPECT_LT(id, T5UniGramTokenizer::T5_VOCAB_ROWS);
        }
        // The pieces cover the normalized text exactly.
        std::string normalized = "\xE2\x96\x81" + t;
        std::string joined;
        // The text keeps its own space here, as in "a\x80\x80 b", since only the prefix mark was
        // added by hand. Bytes without a piece must still come back unchanged and in place.
        for (const auto& p : builtin().EncodeOptimized(normalized)) {
            joined += p.first;
        }
        EXPECT_EQ(joined, normalized);
    }
    // A four-byte character no piece covers is one unknown token.
    EXPECT_EQ(builtin().Encode("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true), (Ids{3, 2, 2, 1}));
}

TEST(T5Tokenizer, LongPromptsTokenizeWithoutRecursion) {
    // 100,000 characters: a run of spaces (a backtracking regular expression
    // recurses once per character of such a run), one uncovered character
    // repeated, and ordinary words.
    const T5UniGramTokenizer& tok = builtin();
    // Collapsing and trimming leave nothing but the prefix mark, the same result as for an empty
    // text.
    EXPECT_EQ(tok.Encode(std::string(100000, ' '), true), (Ids{3, 1}));
    EXPECT_EQ(tok.Encode("a" + std::string(99998, ' ') + "b", true), tok.Encode("a b", true));

    Ids braces = tok.Encode(std::string(100000, '{'), true);
    // One id for each of the 100,000 braces, plus the prefix mark in front and the end token
    // behind. Neighbouring unknown characters are not merged, so the middle of the list is still
    // the unknown id.
    ASSERT_EQ(braces.size(), 100002u);
    EXPECT_EQ(braces.front(), 3);
    EXPECT_EQ(braces[50000], 2);

    std::string words;
    // The loop stops at the first multiple of 6 that reaches 100,000: 100,002 characters or 16,667
    // repeats. Three ids each make 50,001, and the end token 50,002; the last space is trimmed and
    // adds none.
    while (words.size() < 100000) {
        words += "a cat ";
    }
    Ids ids = tok.Encode(words, true);
    EXPECT_EQ(ids.size(), words.size() / 6 * 3 + 1);  // ▁ a ▁cat per "a cat ", then the end

    std::vector<int> t;
    std::vector<float> w;
    ASSERT_TRUE(tok.tokenize(words, 256, true, &t, &w));
    // With padding on, the last chunk is filled up too, so the length is a multiple of 256, and
    // each id has one weight.
    EXPECT_EQ(t.size() % 256, 0u);
    EXPECT_EQ(t.size(), w.size());
}

TEST(T5Tokenizer, BestSegmentationAndTies) {
    T5UniGramTokenizer tok(small_description(kSmallVocab));
    ASSERT_EQ(tok.status(), 0);
    EXPECT_FLOAT_EQ(tok.min_score(), -4.0f);
    // "_xy" (-2.5) beats "_" + "xy" and "_" + "x" + "y" (-3 each). The second
    // "x" (id 9, -0.5) is never used: the trie holds the lowest id of a text.
    EXPECT_EQ(tok.Encode("xy", false), (Ids{7}));
    // Equal totals: "xy" (-2) against "x" + "y" (-1 - 1): the longer last piece stays.
    EXPECT_EQ(tok.EncodeOptimized("xy"), (std::vector<std::pair<std::string, int>>{{"xy", 6}}));
    // One cover exists for this text, and its pieces come in reading order. "x" is again 4 and not
    // 9, although 9 has the better score.
    EXPECT_EQ(tok.EncodeOptimized("yx"), (std::vector<std::pair<std::string, int>>{{"y", 5}, {"x", 4}}));
    // Uncovered characters fall back to min_score - 10 each.
    EXPECT_EQ(tok.Encode("zq z", true), (Ids{3, 8, 2, 3, 8, 1}));
    // unk_id from the description.
    T5UniGramTokenizer tok9(small_description(kSmallVocab, ", \"unk_id\": 9"));
    // The description's unk_id replaces the default 2 for the uncovered "q". It is taken as a
    // plain number: 9 is also the position of the second "x" in this vocabulary.
    EXPECT_EQ(tok9.Encode("q", false), (Ids{3, 9}));
    // Without the prefix space.
    T5UniGramTokenizer bare(small_description(kSmallVocab, "", false));
    // Without the prefix, "xy y" becomes "xy_y". "_xy" can no longer match at the start, so "xy"
    // (6) is used, followed by "_" and "y".
    EXPECT_EQ(bare.Encode("xy y", false), (Ids{6, 3, 5}));
}

TEST(T5Tokenizer, PadTokens) {
    const T5UniGramTokenizer& tok = builtin();
    struct Case {
        Ids tokens;
        size_t max_length;
        bool padding;
        Ids want;
    };
    // The closing 1 of the input is set aside and the rest is cut into runs of max_length - 1,
    // each followed by an end token. Five real tokens at length 4 give 10 11 12 1 and 13 14 1, and
    // a 0 fills the last slot.
    const Case cases[] = {
        {{10, 11, 1}, 4, true, {10, 11, 1, 0}},
        {{10, 11, 12, 13, 14, 1}, 4, true, {10, 11, 12, 1, 13, 14, 1, 0}},
        {{10, 11, 12, 1}, 4, true, {10, 11, 12, 1}},
        {{10, 11, 12, 1}, 2, true, {10, 1, 11, 1, 12, 1}},
        {{1}, 4, true, {1, 0, 0, 0}},
        {{10, 11, 1}, 4, false, {10, 11, 1}},
        {{10, 11, 1}, 0, true, {10, 11, 1}},
    };
    for (const Case& c : cases) {
        Ids tokens = c.tokens;
        std::vector<float> weights;
        for (size_t i = 0; i < tokens.size(); i++) {
            // The weights 1.5, 2.5, 3.5 and so on all differ from each other and from 1, so a
            // weight that moved to another token or to an added slot shows up.
            weights.push_back(1.5f + (float)i);
        }
        std::vector<float> before = weights;
        ASSERT_TRUE(tok.pad_tokens(tokens, weights, c.max_length, c.padding));
        EXPECT_EQ(tokens, c.want) << c.tokens.size() << " tokens, length " << c.max_length;
        ASSERT_EQ(weights.size(), tokens.size());
        // Real tokens keep their weights in order; added ones weigh 1.
        if (c.max_length == 0 || !c.padding) {
            EXPECT_EQ(weights, before);
            continue;
        }
        size_t next = 0;
        for (size_t j = 0; j < tokens.size(); j++) {
            // A slot counts as added if it closes a chunk or if all input tokens but the last are
            // placed; the input's own end token is not carried over with its weight. For six
            // tokens at length 4, slot 3 is added, slots 4 and 5 take before[3] and before[4], and
            // slots 6 and 7 are added.
            bool added = j % c.max_length == c.max_length - 1 || next + 1 >= c.tokens.size();
            if (added) {
                EXPECT_EQ(weights[j], 1.0f) << j;
            } else {
                EXPECT_EQ(weights[j], before[next]) << j;
                next++;
            }
        }
    }
}

TEST(T5Tokenizer, PadTokensRefusesWhatItCannotLayOut) {
    const T5UniGramTokenizer& tok = builtin();
    struct Case {
        Ids tokens;
        std::vector<float> weights;
        size_t max_length;
        const char* message;
    };
    // A chunk length of 1 is refused because the end token takes the last slot of each chunk,
    // which leaves no room for a real token.
    const Case cases[] = {
        {{}, {}, 77, "no tokens"},
        {{10, 1}, {1.0f, 1.0f}, 1, "chunk length of 1"},
        {{10, 11, 1}, {1.0f}, 4, "1 weights for 3 tokens"},
    };
    for (const Case& c : cases) {
        dn_test::LogRecorder log;
        Ids tokens                 = c.tokens;
        std::vector<float> weights = c.weights;
        EXPECT_FALSE(tok.pad_tokens(tokens, weights, c.max_length, true));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.message;
        // A refused call must leave both lists as they were, although pad_tokens edits them in
        // place when it succeeds.
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(weights, c.weights);
    }
}

TEST(T5Tokenizer, TokenizeWeightedPrompt) {
    const T5UniGramTokenizer& tok = builtin();
    std::vector<int> ids;
    std::vector<float> w;
    ASSERT_TRUE(tok.tokenize("a photo of (a cat:1.5)", 77, true, &ids, &w));
    ASSERT_EQ(ids.size(), 77u);
    // "a photo of " then "a cat" joined without end tokens; one end token
    // closes the whole list, as the conditioners lay it out.
    const Ids head = {3, 9, 1202, 13, 3, 9, 1712, 1};
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 8), head);
    EXPECT_EQ(ids[8], 0);
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_FLOAT_EQ(w[4], 1.5f);
    EXPECT_FLOAT_EQ(w[6], 1.5f);
    EXPECT_EQ(w[7], 1.0f);

    // Without padding the lists stay as encoded.
    ASSERT_TRUE(tok.tokenize("hello world", 77, false, &ids, &w));
    EXPECT_EQ(ids, (Ids{21820, 296, 1}));
}

TEST(T5Tokenizer, DescriptionFaultsLeaveItUnusable) {
    struct Case {
        const char* what;
        std::string description;
        int status;
        size_t pieces;
    };
    // Status 5 stands for a description of the wrong shape, status 1 for a vocabulary that is
    // empty or null. Reading stops at the first bad entry: in the "integer score" case "a" is
    // kept, "b" fails because 0 is not a floating-point number, and "c" is not reached, which
    // leaves one piece.
    const Case cases[] = {
        {"not an object", "[1, 2]", 5, 0},
        {"no model", "{\"pre_tokenizer\": {}}", 5, 0},
        {"model not an object", "{\"model\": [1]}", 5, 0},
        {"no vocab", "{\"model\": {\"unk_id\": 2}}", 5, 0},
        {"integer score", small_description("[[\"a\", -1.0], [\"b\", 0], [\"c\", -1.0]]"), 5, 1},
        {"entry of three", small_description("[[\"a\", -1.0, 1]]"), 5, 0},
        {"score a string", small_description("[[\"a\", \"-1.0\"]]"), 5, 0},
        {"vocab not a list", small_description("{\"a\": -1.0}"), 5, 0},
        {"unk_id out of range", small_description("[[\"a\", -1.0]]", ", \"unk_id\": 1e30"), 5, 0},
        {"empty vocab", small_description("[]"), 1, 0},
        {"null vocab", small_description("null"), 1, 0},
    };
    for (const Case& c : cases) {
        T5UniGramTokenizer tok(c.description);
        EXPECT_EQ(tok.status(), c.status) << c.what;
        EXPECT_EQ(tok.piece_count(), c.pieces) << c.what;
        // Encoding returns an empty list, without even the end token, so a caller can tell this
        // from an empty prompt, which gives two ids.
        EXPECT_TRUE(tok.Encode("a b", true).empty()) << c.what;
        EXPECT_TRUE(tok.EncodeOptimized("a").empty()) << c.what;
        std::vector<int> ids;
        std::vector<float> w;
        EXPECT_FALSE(tok.tokenize("a", 77, true, &ids, &w)) << c.what;
    }
}

TEST(T5Tokenizer, DescriptionErrorsAreThrown) {
    struct Case {
        const char* what;
        std::string description;
        const char* message;
    };
    const std::string vocab = "[[\"a\", -1.0]]";
    // The pre_tokenizer is read even when the vocabulary is empty, so these cases throw where an
    // empty vocabulary with a proper pre_tokenizer just sets status 1. Likewise an unk_id of the
    // wrong type throws, while a number out of range sets status 5.
    const Case cases[] = {
        {"not JSON", "{\"model\": ", "parse error"},
        {"comment", "{\"model\": {} /* c */}", "parse error"},
        {"trailing text", "{} x", "parse error"},
        {"no pre_tokenizer", "{\"model\": {\"vocab\": []}}", "type must be string, but is null"},
        {"pre_tokenizer a list", "{\"model\": {\"vocab\": []}, \"pre_tokenizer\": [1]}",
         "cannot use operator[] with a string argument with array"},
        {"add_prefix_space a number",
         "{\"model\": {\"vocab\": []}, \"pre_tokenizer\": {\"replacement\": \"_\", \"add_prefix_space\": 1}}",
         "type must be boolean, but is number"},
        {"unk_id a string", small_description(vocab, ", \"unk_id\": \"2\""), "type must be number, but is string"},
    };
    for (const Case& c : cases) {
        try {
            T5UniGramTokenizer tok(c.description);
            // Reached when the constructor returns normally; without this line a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // A piece with empty text covers no characters and cannot move a segmentation forward. It is
    // refused with an exception of its own type, even after a valid entry.
    EXPECT_THROW(T5UniGramTokenizer(small_description("[[\"a\", -1.0], [\"\", -1.0]]")), std::invalid_argument);
}

}  // namespace
