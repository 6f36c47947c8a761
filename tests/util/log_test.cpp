/*
 * Checks how log lines are formatted and cut, how messages reach a callback, and how tensor type
 * numbers map to names. The callback test installs capture, which appends each message to the
 * global g_lines, then logs and inspects what arrived. The callback, g_lines and the last error
 * outlive a test, so the test clears the latter two first and removes the callback before it
 * checks.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct Captured {
    dn_log_level_t level;
    std::string text;
};
std::vector<Captured> g_lines;
void capture(dn_log_level_t level, const char* text, void*) {
    g_lines.push_back({level, text});
}
}  // namespace

TEST(Log, LineFormatAndBaseName) {
    // The line number is padded to four places, so 7 gets three extra spaces while 12345 simply
    // runs wider.
    EXPECT_EQ(dn_format_log_line("/a/b/model.cpp", 7, "hello %d", 3), "model.cpp:7    - hello 3\n");
    EXPECT_EQ(dn_format_log_line("C:\\src\\unet.cpp", 1234, "x"), "unet.cpp:1234 - x\n");
    EXPECT_EQ(dn_format_log_line("plain.cpp", 12345, "y"), "plain.cpp:12345 - y\n");
}

TEST(Log, LongMessagesAreCutAndKeepTheLineFeed) {
    std::string big(5000, 'a');
    std::string line = dn_format_log_line("f.cpp", 1, "%s", big.c_str());
    // The limit of 1024 includes the line feed, leaving 1023 characters for the rest.
    EXPECT_EQ(line.size(), 1024u);
    EXPECT_EQ(line.back(), '\n');
    std::string long_name(3000, 'n');
    line = dn_format_log_line(long_name.c_str(), 1, "%s", big.c_str());
    EXPECT_EQ(line.size(), 1024u);
    EXPECT_EQ(line.back(), '\n');
}

TEST(Log, CallbackReceivesEveryLevelAndErrorsAreKept) {
    g_lines.clear();
    dn_set_log_callback(capture, nullptr);
    dn_clear_last_error();
    LOG_DEBUG("d");
    LOG_ERROR("broken %s", "file");
    dn_set_log_callback(nullptr, nullptr);
    LOG_INFO("dropped");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].level, DN_LEVEL_DEBUG);
    EXPECT_EQ(g_lines[1].level, DN_LEVEL_ERROR);
    EXPECT_NE(g_lines[1].text.find("broken file\n"), std::string::npos);
    // The stored error is the bare message, without file, line number or line feed.
    EXPECT_STREQ(dn_last_error(), "broken file");
}

TEST(TypeNames, SystemNumberingWhateverGgmlSays) {
    EXPECT_STREQ(dn_type_name(0), "f32");
    EXPECT_STREQ(dn_type_name(4), "DEPRECATED");
    EXPECT_STREQ(dn_type_name(5), "DEPRECATED");
    EXPECT_STREQ(dn_type_name(12), "q4_K");
    EXPECT_STREQ(dn_type_name(30), "bf16");
    EXPECT_STREQ(dn_type_name(31), "q4_0_4x4");
    EXPECT_STREQ(dn_type_name(33), "q4_0_8x8");
    EXPECT_EQ(dn_type_name(34), nullptr);
    EXPECT_EQ(dn_type_name(-1), nullptr);
    EXPECT_TRUE(dn_type_is_weight_type(DN_TYPE_COUNT));
    EXPECT_TRUE(dn_type_is_weight_type(DN_TYPE_Q8_0));
    for (int t : {4, 5, 31, 32, 33, 24, 26, 28, 35, -1}) {
        EXPECT_FALSE(dn_type_is_weight_type(t)) << t;
    }
}
