// LoRA tags in prompts: the scanner against a regular-expression oracle, the
// documented cases, multiplier errors and the names allowed as file names.
#include "pipeline/lora.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace {

using LoraMap = std::unordered_map<std::string, float>;

// What a search-and-replace loop over "<lora:([^:]+):([^>]+)>" gives.
std::pair<LoraMap, std::string> regex_oracle(std::string prompt) {
    // Both groups need at least one character, which is why "<lora::1>" and "<lora:a:>" are plain
    // text and not tags.
    static const std::regex re("<lora:([^:]+):([^>]+)>");
    LoraMap out;
    std::smatch m;
    // The search restarts at the front after each cut, so text joined by a removal can form a new
    // tag: "<lo<lora:a:1>ra:b:2>" becomes "<lora:b:2>", which the next pass takes. Each pass
    // shortens the prompt, so the loop ends.
    while (std::regex_search(prompt, m, re)) {
        // The name and multiplier must be read before the prompt is reassigned, because the match
        // holds iterators into the old string.
        std::string name = m[1].str();
        // std::stof reads a leading number and ignores what follows ("0.5x" gives 0.5). It throws
        // when there is no number or it does not fit a float, and that exception leaves the
        // oracle.
        float v          = std::stof(m[2].str());
        prompt           = std::regex_replace(prompt, re, "", std::regex_constants::format_first_only);
        // A tag with multiplier 0 is cut from the prompt but makes no map entry. Two tags of 1 and
        // -1 do leave an entry, with value 0.
        if (v != 0.0f) {
            out[name] += v;
        }
    }
    return {out, prompt};
}

void expect_same_map(const LoraMap& got, const LoraMap& want, const std::string& prompt) {
    // Equal sizes plus a hit for each wanted key prove that both maps hold the same keys. A failed
    // ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(got.size(), want.size()) << "prompt: " << prompt;
    for (const auto& kv : want) {
        auto it = got.find(kv.first);
        ASSERT_NE(it, got.end()) << "missing '" << kv.first << "' for prompt: " << prompt;
        // NaN never equals itself, so it needs its own check.
        if (std::isnan(kv.second)) {
            EXPECT_TRUE(std::isnan(it->second)) << prompt;
        } else {
            EXPECT_FLOAT_EQ(it->second, kv.second) << "'" << kv.first << "' for prompt: " << prompt;
        }
    }
}

struct TagCase {
    const char* prompt;
    LoraMap loras;
    const char* cleaned;
};

TEST(LoraTags, DocumentedAndTrickyPrompts) {
    const float nan = std::nanf("");
    const TagCase cases[] = {
        {"a cat <lora:style:0.8> on a mat", {{"style", 0.8f}}, "a cat  on a mat"},
        {"<lora:a:0.5> <lora:a:0.25>", {{"a", 0.75f}}, " "},
        {"<lora:a:0>", {}, ""},
        {"<lora:a:-1>", {{"a", -1.0f}}, ""},
        {"<lora:a:0.5x>", {{"a", 0.5f}}, ""},
        {"<lora:a>", {}, "<lora:a>"},
        {"no tags at all", {}, "no tags at all"},
        {"<lora::1> <lora:a:>", {}, "<lora::1> <lora:a:>"},
        // whitespace before the number, exponent, the multiplier may hold ':'
        {"<lora:b: 1.5><lora:c:1e-1><lora:d:2:3>", {{"b", 1.5f}, {"c", 0.1f}, {"d", 2.0f}}, ""},
        // the name runs to the first ':' and may hold '>' and '<'
        {"x<lora:>:1>y", {{">", 1.0f}}, "xy"},
        // removing a tag completes an opening split around it
        {"<lo<lora:a:1>ra:b:2>", {{"a", 1.0f}, {"b", 2.0f}}, ""},
        // an earlier opening whose multiplier was empty matches after the cut
        {"<lora:ab<lora:>:1>:2>", {{">", 1.0f}, {"ab", 2.0f}}, ""},
        {"<lora:n:nan> tail", {{"n", nan}}, " tail"},
        {"<LORA:a:1> <Lora:b:1>", {}, "<LORA:a:1> <Lora:b:1>"},
    };
    for (const auto& c : cases) {
        auto got = extract_and_remove_lora(c.prompt);
        expect_same_map(got.first, c.loras, c.prompt);
        EXPECT_EQ(got.second, c.cleaned) << "prompt: " << c.prompt;
    }
}

TEST(LoraTags, MultiplierWithoutANumberThrowsStof) {
    // The second prompt has valid tags on both sides of the bad one: a single bad multiplier fails
    // the whole call. The third holds just a space, which stof skips before finding no digits.
    const char* invalid[] = {"<lora:a:x>", "ok <lora:a:0.5> then <lora:b:abc> <lora:c:1>", "<lora:a: >"};
    for (const char* p : invalid) {
        try {
            extract_and_remove_lora(p);
            ADD_FAILURE() << "no exception for " << p;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stof") << p;
        }
    }
    try {
        // 1e60 is a well-formed number but lies above the largest float, about 3.4e38, so the
        // exception type differs from the cases above.
        extract_and_remove_lora("<lora:big:1e60>");
        ADD_FAILURE() << "no exception for an out-of-range multiplier";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stof");
    }
}

// Random prompts built from the pieces tags are made of, compared with the
// regular-expression loop: same map, same cleaned prompt, same failures.
TEST(LoraTags, AgreesWithRegexOnRandomPrompts) {
    const char* pieces[] = {"<lora:", "<lo", "ra:", ":", ">", "a", "b", "<lora:a:", "<lora:b:", "1>", "0.5>", "0>",
                            "-2", ":1>", " ", "x", "<", ".", "e3"};
    const size_t n_pieces = sizeof(pieces) / sizeof(pieces[0]);
    // The fixed seed gives the same prompts in each run, so a failure can be repeated.
    std::mt19937 gen(1234);
    int with_tags = 0;
    for (int iter = 0; iter < 5000; iter++) {
        std::string prompt;
        int len = 1 + (int)(gen() % 14);
        for (int i = 0; i < len; i++) {
            prompt += pieces[gen() % n_pieces];
        }
        bool oracle_threw = false, got_threw = false;
        std::pair<LoraMap, std::string> want, got;
        try {
            want = regex_oracle(prompt);
        } catch (const std::exception&) {
            oracle_threw = true;
        }
        try {
            got = extract_and_remove_lora(prompt);
        } catch (const std::exception&) {
            got_threw = true;
        }
        ASSERT_EQ(got_threw, oracle_threw) << "prompt: " << prompt;
        // After a throw neither side has a result to compare. Agreement covers whether a call
        // throws, not which exception it was.
        if (oracle_threw) {
            continue;
        }
        if (!want.first.empty()) {
            with_tags++;
        }
        expect_same_map(got.first, want.first, prompt);
        ASSERT_EQ(got.second, want.second) << "prompt: " << prompt;
    }
    EXPECT_GT(with_tags, 250);  // the generator does produce tags
}

TEST(LoraTags, ManyTagsInALongPromptStayFast) {
    std::string prompt;
    for (int i = 0; i < 20000; i++) {
        // 20000 tags over 50 names make 400 tags per name, and 400 * 0.5 = 200 for "l7". A scan
        // that went back to the front after each cut would walk the long cleaned text again for
        // each tag.
        prompt += "word <lora:l" + std::to_string(i % 50) + ":0.5> ";
    }
    auto got = extract_and_remove_lora(prompt);
    ASSERT_EQ(got.first.size(), 50u);
    EXPECT_FLOAT_EQ(got.first["l7"], 200.0f);
    EXPECT_EQ(got.second.find("<lora:"), std::string::npos);
}

TEST(LoraNames, OnlyPlainFileNamesPass) {
    // Both kinds of slash are refused, and so is ".." anywhere, even inside "a..b". Single dots,
    // spaces and dashes pass; the empty name does not.
    const struct {
        const char* name;
        bool safe;
    } cases[] = {
        {"style", true},           {"my-lora_v1.5", true}, {"a b", true},  {"", false},
        {"../secret", false},      {"a/b", false},         {"/etc/passwd", false},
        {"..\\windows", false},    {"sub\\x", false},      {"..", false},  {"a..b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_lora_name(c.name), c.safe) << "'" << c.name << "'";
    }
}

}  // namespace
