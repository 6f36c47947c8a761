// std::regex, the reference of the word-splitting test, trips a false
// -Wmaybe-uninitialized inside libstdc++ when built with the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "clip/tokenizer.h"

#include "data/embedded_data.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

const CLIPTokenizer& tok() {
    static CLIPTokenizer t(49407);
    return t;
}

const custom_word_cb_t kNoHook = [](std::string&, std::vector<int>&) { return false; };

std::vector<int> enc(const std::string& s) {
    return tok().encode(s, kNoHook);
}

std::vector<std::string> g_log;
void capture(dn_log_level_t, const char* text, void*) {
    g_log.push_back(text);
}

// Tiny UTF-8 decoder for reading the merges text independently of the tokenizer.
std::u32string utf32(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        int n           = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp     = n == 0 ? c : (c & (0x3F >> n));
        for (int k = 1; k <= n; k++) {
            cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
        }
        out.push_back(cp);
        i += n + 1;
    }
    return out;
}

}  // namespace

TEST(CLIPTokenizer, ByteAlphabetOrderAndCoverage) {
    auto pairs = bytes_to_unicode();
    ASSERT_EQ(pairs.size(), 256u);
    EXPECT_EQ(pairs[0].first, 33);
    EXPECT_EQ(pairs[0].second, U"!");
    EXPECT_EQ(pairs[93].first, 126);
    EXPECT_EQ(pairs[94].first, 161);
    EXPECT_EQ(pairs[106].first, 174);  // 173 is skipped in the first part
    EXPECT_EQ(pairs[187].first, 255);
    // The 68 remaining bytes in increasing order with U+0100...U+0143.
    EXPECT_EQ(pairs[188].first, 0);
    EXPECT_EQ(pairs[188].second, std::u32string(1, (char32_t)0x100));
    EXPECT_EQ(pairs[188 + 32].first, 32);  // the space is U+0120
    EXPECT_EQ(pairs[188 + 32].second, std::u32string(1, (char32_t)0x120));
    EXPECT_EQ(pairs[255].first, 173);
    EXPECT_EQ(pairs[255].second, std::u32string(1, (char32_t)0x143));
    bool seen[256] = {false};
    for (auto& p : pairs) {
        ASSERT_EQ(p.second.size(), 1u);
        EXPECT_FALSE(seen[p.first]);
        seen[p.first] = true;
    }
}

TEST(CLIPTokenizer, GoldenIds) {
    struct Case {
        const char* text;
        std::vector<int> ids;
    } cases[] = {
        {"a photo of a cat", {320, 1125, 539, 320, 2368}},
        {"A  Cat", {320, 2368}},
        {"\t a\n\r\v\fcat \t", {320, 2368}},
        {"2024", {273, 271, 273, 275}},
        {"hyperrealistic", {7997, 16157}},
        {"<|endoftext|>", {27, 91, 40786, 18169, 91, 285}},
        {"caf\xc3\xa9", {20867, 4166}},
        {"", {}},
        {" \t\n  ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enc(c.text), c.ids) << "text: '" << c.text << "'";
    }
}

TEST(CLIPTokenizer, SpecialTextsNeverYieldSpecialIds) {
    for (const char* s : {"<|startoftext|>", "<|ENDOFTEXT|>", "x <|endoftext|> y", "<|startoftext|><|endoftext|>"}) {
        for (int id : enc(s)) {
            EXPECT_LT(id, 49406) << s;
        }
    }
    // Upper case is folded before splitting, so both spellings agree.
    EXPECT_EQ(enc("<|ENDOFTEXT|>"), enc("<|endoftext|>"));
}

TEST(CLIPTokenizer, DecodeRoundTrips) {
    struct Case {
        std::vector<int> ids;
        const char* text;
    } cases[] = {
        {{7997, 16157}, "hyperrealistic"},
        {{27, 91, 40786, 18169, 91, 285}, "<|endoftext|>"},
        {{20867, 4166}, "caf \xc3\xa9"},
        {{49406, 320, 2368, 49407}, "a cat"},
        {{49406, 320, 49408, 49409, 2368, 49407, 49407}, "a cat"},  // ids above the vocabulary decode to nothing
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tok().decode(c.ids), c.text);
    }
    EXPECT_EQ(tok().decode(enc("a, b")), "a , b");
    EXPECT_EQ(tok().decode(enc("A Photo OF 12 cats!!")), "a photo of 1 2 cats !!");
}

TEST(CLIPTokenizer, Framing) {
    struct Case {
        size_t n_ids;
        size_t total;
    } cases[] = {{0, 77}, {1, 77}, {75, 77}, {76, 154}, {150, 154}, {151, 231}};
    for (const auto& c : cases) {
        std::vector<int> ids;
        std::vector<float> w;
        for (size_t i = 0; i < c.n_ids; i++) {
            ids.push_back(1000 + (int)i);
            w.push_back(0.5f + (float)i);
        }
        tok().pad_tokens(ids, w, 77, true);
        ASSERT_EQ(ids.size(), c.total) << c.n_ids;
        ASSERT_EQ(w.size(), c.total) << c.n_ids;
        // Every chunk starts and ends right; the prompt ids keep order and weights.
        size_t next = 0;
        bool ended  = false;
        for (size_t p = 0; p < c.total; p++) {
            size_t in_chunk = p % 77;
            if (ended) {
                EXPECT_EQ(ids[p], 49407) << "pad at " << p;
                EXPECT_EQ(w[p], 1.0f);
            } else if (in_chunk == 0) {
                EXPECT_EQ(ids[p], 49406) << "start at " << p;
                EXPECT_EQ(w[p], 1.0f);
            } else if (next == c.n_ids || in_chunk == 76) {
                EXPECT_EQ(ids[p], 49407) << "end at " << p;
                EXPECT_EQ(w[p], 1.0f);
                ended = next == c.n_ids;
            } else {
                EXPECT_EQ(ids[p], 1000 + (int)next) << p;
                EXPECT_EQ(w[p], 0.5f + (float)next);
                next++;
            }
        }
        EXPECT_EQ(next, c.n_ids);
    }

    // 76 ids: start, 75 ids, end, start, 1 id, end, 74 pads (pad id 0 here).
    CLIPTokenizer sd2(0);
    std::vector<int> ids(76, 5);
    std::vector<float> w(76, 2.0f);
    sd2.pad_tokens(ids, w, 77, true);
    ASSERT_EQ(ids.size(), 154u);
    EXPECT_EQ(ids[76], 49407);
    EXPECT_EQ(ids[77], 49406);
    EXPECT_EQ(ids[78], 5);
    EXPECT_EQ(ids[79], 49407);
    for (size_t p = 80; p < 154; p++) {
        EXPECT_EQ(ids[p], 0);
    }
}

TEST(CLIPTokenizer, NoFramingWhenOffOrTooShort) {
    for (auto [len, pad] : std::vector<std::pair<size_t, bool>>{{77, false}, {0, true}, {1, true}, {2, true}}) {
        std::vector<int> ids(100, 7);
        std::vector<float> w(100, 1.5f);
        tok().pad_tokens(ids, w, len, pad);
        EXPECT_EQ(ids, std::vector<int>(100, 7));
        EXPECT_EQ(w, std::vector<float>(100, 1.5f));
    }
    // Shortest framing that works: one id per chunk.
    std::vector<int> ids{1, 2};
    std::vector<float> w{1, 1};
    tok().pad_tokens(ids, w, 3, true);
    EXPECT_EQ(ids, (std::vector<int>{49406, 1, 49407, 49406, 2, 49407}));
}

TEST(CLIPTokenizer, ConstructionLogsAndRejectsBadMerges) {
    g_log.clear();
    dn_set_log_callback(capture, nullptr);
    {
        CLIPTokenizer t(49407);
        EXPECT_EQ(t.vocab_size(), 49408u);
    }
    bool vocab = false, img = false;
    for (auto& l : g_log) {
        vocab |= l.find("vocab size: 49408") != std::string::npos;
        img |= l.find("-  trigger word img already in vocab") != std::string::npos;
    }
    EXPECT_TRUE(vocab);
    EXPECT_TRUE(img);

    // A truncated list, a list with trailing text after the last line feed
    // that lacks a line, and invalid UTF-8 are refused with a message.
    std::string merges(dn_embedded_clip_merges());
    std::string cut = merges.substr(0, merges.size() - 1);  // last line loses its line feed
    EXPECT_THROW(CLIPTokenizer(49407, cut), std::invalid_argument);
    EXPECT_THROW(CLIPTokenizer(49407, merges + "extra line\n"), std::invalid_argument);
    std::string bad = merges;
    bad[20]         = (char)0xFF;
    EXPECT_THROW(CLIPTokenizer(49407, bad), std::invalid_argument);
    // Text after the last line feed is ignored.
    EXPECT_NO_THROW(CLIPTokenizer(49407, merges + "tail"));
    dn_set_log_callback(nullptr, nullptr);
}

// A merge list with a repeated line still tokenizes (its later rank wins):
// words are then merged as strings.
TEST(CLIPTokenizer, RepeatedMergeLine) {
    std::string merges(dn_embedded_clip_merges());
    size_t last  = merges.rfind('\n', merges.size() - 2) + 1;  // start of the last line
    size_t prev  = merges.rfind('\n', last - 2) + 1;           // start of the line before
    std::string m = merges.substr(0, last) + merges.substr(prev, last - prev);
    CLIPTokenizer t(49407, m);
    custom_word_cb_t none = [](std::string&, std::vector<int>&) { return false; };
    EXPECT_EQ(t.encode("a photo of a cat", none), (std::vector<int>{320, 1125, 539, 320, 2368}));
    EXPECT_EQ(t.encode("hyperrealistic 2024 caf\xc3\xa9", none), (std::vector<int>{7997, 16157, 273, 271, 273, 275, 20867, 4166}));
    EXPECT_EQ(t.decode(t.encode("A Photo, OF cats", none)), "a photo , of cats");
}

TEST(CLIPTokenizer, GetPairsIsOrderedAndUnique) {
    auto pairs = CLIPTokenizer::get_pairs({U"b", U"a", U"b", U"a", U"c</w>"});
    std::vector<std::pair<std::u32string, std::u32string>> v(pairs.begin(), pairs.end());
    EXPECT_EQ(v, (std::vector<std::pair<std::u32string, std::u32string>>{{U"a", U"b"}, {U"a", U"c</w>"}, {U"b", U"a"}}));
    EXPECT_TRUE(CLIPTokenizer::get_pairs({U"x</w>"}).empty());
    EXPECT_TRUE(CLIPTokenizer::get_pairs({}).empty());
}

// The merge loop against a direct reading of the algorithm: ranks from the
// merges text, lowest-ranked pair, all occurrences merged left to right.
TEST(CLIPTokenizer, BpeMatchesNaiveMerging) {
    std::string merges(dn_embedded_clip_merges());
    std::map<std::pair<std::u32string, std::u32string>, int> ranks;
    size_t pos = merges.find('\n') + 1;
    int rank   = 0;
    while (pos < merges.size()) {
        size_t eol          = merges.find('\n', pos);
        std::u32string line = utf32(merges.substr(pos, eol - pos));
        size_t sp           = line.find(U' ');
        ranks[{line.substr(0, sp), line.substr(sp + 1)}] = rank++;
        pos                                              = eol + 1;
    }
    ASSERT_EQ(rank, 48894);

    auto naive = [&](const std::u32string& w) {
        std::vector<std::u32string> sym;
        for (size_t i = 0; i + 1 < w.size(); i++) {
            sym.emplace_back(1, w[i]);
        }
        sym.push_back(std::u32string(1, w.back()) + U"</w>");
        while (sym.size() > 1) {
            int best = INT_MAX;
            std::pair<std::u32string, std::u32string> bp;
            for (size_t i = 0; i + 1 < sym.size(); i++) {
                auto it = ranks.find({sym[i], sym[i + 1]});
                if (it != ranks.end() && it->second < best) {
                    best = it->second;
                    bp   = it->first;
                }
            }
            if (best == INT_MAX) {
                break;
            }
            std::vector<std::u32string> out;
            for (size_t i = 0; i < sym.size();) {
                if (i + 1 < sym.size() && sym[i] == bp.first && sym[i + 1] == bp.second) {
                    out.push_back(sym[i] + sym[i + 1]);
                    i += 2;
                } else {
                    out.push_back(sym[i++]);
                }
            }
            sym = out;
        }
        std::u32string r;
        for (size_t i = 0; i < sym.size(); i++) {
            r += (i ? U" " : U"") + sym[i];
        }
        return r;
    };

    std::mt19937 rng(1234);
    // Letters, punctuation, the characters of the space and of a UTF-8
    // lead byte, and one character outside the byte alphabet.
    const std::u32string alphabet = U"aaaeeiioouunnrrsstlcdmphgbyk!.,\u0120\u00c3\u00a9\u4e2d";
    for (int t = 0; t < 600; t++) {
        size_t len = 1 + rng() % 40;
        std::u32string w;
        for (size_t i = 0; i < len; i++) {
            w.push_back(alphabet[rng() % alphabet.size()]);
        }
        ASSERT_EQ(tok().bpe(w), naive(w)) << "word #" << t;
    }
    EXPECT_EQ(tok().bpe(U"a"), U"a</w>");
    EXPECT_EQ(tok().bpe(U"\u4e2d"), U"\u4e2d</w>");
    EXPECT_EQ(tok().bpe(U"aaaaaaaa"), naive(U"aaaaaaaa"));
}

// The word splitter gives the words that the CLIP word pattern, run through
// std::regex, finds in the same prepared text. The hook sees the remaining
// text before every word, which reveals where each word ended.
TEST(CLIPTokenizer, WordSplittingMatchesThePattern) {
    const std::regex ws("\\s+");
    const std::regex pat(
        "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[[:alpha:]]+|[[:digit:]]|[^[:space:][:alpha:][:digit:]]+",
        std::regex::ECMAScript | std::regex::icase);
    const std::vector<std::string> parts = {"a", "B", "zz", "Q", "7", "42", " ", "  ", "\t", "\n", "'", "'s", "'S", "'ll",
                                            "'re", "'ve", "'m", "'d", "'t", "'x", "<", "|", ">", "<|endoftext|>",
                                            "<|StartOfText|>", "<|end", "!", ",", ".", "(", "\xc3\xa9", "\xe4\xb8\xad",
                                            "\xf0\x9f\x98\x80", "\x80", std::string(1, '\0'), "_", "-", "~"};
    std::mt19937 rng(99);
    for (int t = 0; t < 500; t++) {
        std::string text;
        int n = 1 + rng() % 16;
        for (int i = 0; i < n; i++) {
            text += parts[rng() % parts.size()];
        }
        // Reference: the documented preparation and std::regex.
        std::string prep = std::regex_replace(text, ws, " ");
        size_t b         = prep.find_first_not_of(" \t\n\r\v\f");
        size_t e         = prep.find_last_not_of(" \t\n\r\v\f");
        prep             = b == std::string::npos ? "" : prep.substr(b, e - b + 1);
        for (char& c : prep) {
            c = (char)tolower((unsigned char)c);
        }
        std::vector<std::string> expected;
        for (auto it = std::sregex_iterator(prep.begin(), prep.end(), pat); it != std::sregex_iterator(); ++it) {
            expected.push_back(it->str());
        }

        std::vector<std::string> seen;
        custom_word_cb_t hook = [&](std::string& rest, std::vector<int>&) {
            seen.push_back(rest);
            return false;
        };
        tok().encode(text, hook);
        std::vector<std::string> words;
        for (size_t i = 0; i < seen.size(); i++) {
            size_t start = seen[i].find_first_not_of(' ');
            size_t end   = i + 1 < seen.size() ? seen[i].size() - seen[i + 1].size() : seen[i].size();
            words.push_back(seen[i].substr(start, end - start));
        }
        ASSERT_EQ(words, expected) << "text #" << t;
        // Each word is encoded on its own, so the ids are those of the words one by one.
        std::vector<int> joined;
        for (auto& w : expected) {
            for (int id : tok().encode(w, kNoHook)) {
                joined.push_back(id);
            }
        }
        EXPECT_EQ(enc(text), joined) << "text #" << t;
    }
}

TEST(CLIPTokenizer, HookClaimsAndNonAdvancingHooksAreSafe) {
    // A hook that claims "cat" and leaves the rest.
    custom_word_cb_t claim_cat = [](std::string& rest, std::vector<int>& ids) {
        size_t s = rest.find_first_not_of(' ');
        if (s != std::string::npos && rest.compare(s, 3, "cat") == 0) {
            ids.push_back(99999);
            rest.erase(0, s + 3);
            return true;
        }
        return false;
    };
    EXPECT_EQ(tok().encode("a Cat, a cat", claim_cat), (std::vector<int>{320, 99999, 267, 320, 99999}));

    // A hook that claims without consuming must not hang encoding.
    int calls                    = 0;
    custom_word_cb_t stuck_claim = [&](std::string&, std::vector<int>&) {
        calls++;
        return true;
    };
    EXPECT_EQ(tok().encode("a cat", stuck_claim), (std::vector<int>{320, 2368}));
    EXPECT_EQ(calls, 2);
    // An empty hook is the same as one that never claims.
    EXPECT_EQ(tok().encode("a cat", custom_word_cb_t()), (std::vector<int>{320, 2368}));
}

TEST(CLIPTokenizer, VeryLongPrompts) {
    std::string prompt;
    for (int i = 0; i < 40000; i++) {
        prompt += "a photo of a cat, ";
    }
    auto ids = enc(prompt);
    ASSERT_EQ(ids.size(), 40000u * 6);
    EXPECT_EQ(ids[5], 267);  // ","
    // A hook that claims every "cat": it sees a bounded window of the
    // remaining text, and its claims land in place.
    size_t longest         = 0;
    custom_word_cb_t claim = [&](std::string& rest, std::vector<int>& out) {
        longest  = std::max(longest, rest.size());
        size_t s = rest.find_first_not_of(' ');
        if (s != std::string::npos && rest.compare(s, 3, "cat") == 0) {
            out.push_back(-7);
            rest.erase(0, s + 3);
            return true;
        }
        return false;
    };
    auto claimed = tok().encode(prompt, claim);
    ASSERT_EQ(claimed.size(), ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
        ASSERT_EQ(claimed[i], i % 6 == 4 ? -7 : ids[i]) << i;
    }
    EXPECT_LE(longest, CLIPTokenizer::HOOK_WINDOW);
    // Long single runs of one character class, which a backtracking regex
    // walks with one stack frame per character.
    auto bangs = enc(std::string(200000, '!'));
    EXPECT_FALSE(bangs.empty());
    EXPECT_EQ(tok().decode(bangs), std::string(200000, '!'));
    std::string letters(100000, 'a');
    EXPECT_EQ(tok().decode(enc(letters)), letters);
    // One long word of random letters: merged in O(n log n), not a merge
    // pass over the whole word per rule.
    std::mt19937 rng(5);
    std::string noise;
    for (int i = 0; i < 200000; i++) {
        noise.push_back((char)('a' + rng() % 26));
    }
    EXPECT_EQ(tok().decode(enc(noise)), noise);
    std::string utf8;
    for (int i = 0; i < 50000; i++) {
        utf8 += "\xc3\xa9";
    }
    EXPECT_EQ(tok().decode(enc(utf8)), utf8);
}
