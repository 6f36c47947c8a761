/*
 * Checks that both embedded tokenizer files arrive complete, by their exact byte counts and the
 * characters at their ends.
 */
#include "data/embedded_data.h"

#include <gtest/gtest.h>

TEST(EmbeddedData, CarriesBothFilesWhole) {
    std::string_view merges = dn_embedded_clip_merges();
    ASSERT_EQ(merges.size(), 524619u);
    EXPECT_EQ(merges.substr(0, 13), "#version: 0.2");
    EXPECT_EQ(merges.back(), '\n');

    std::string_view t5 = dn_embedded_t5_tokenizer_json();
    ASSERT_EQ(t5.size(), 2424064u);
    EXPECT_EQ(t5.front(), '{');
    EXPECT_EQ(t5.back(), '}');
}
