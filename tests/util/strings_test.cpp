/*
 * Tests the string helpers, the conversions between UTF-8 and UTF-32, path joining and the file
 * system queries. The text tests compare fixed inputs with exact results, including the exception
 * type and message for malformed text. The file test works on a real directory that TempDir
 * creates and removes, filled with files, a subdirectory, a pipe and symbolic links.
 */
#include "util/strings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A fresh directory under /tmp, removed with everything in it afterwards.
class TempDir {
public:
    // mkdtemp replaces the X characters in the local array, so the finished name must be copied
    // out. If it fails, path_ stays empty, which the test asserts against before using the
    // directory.
    TempDir() {
        char tmpl[] = "/tmp/dn_strings_XXXXXX";
        char* p     = mkdtemp(tmpl);
        if (p != nullptr) {
            path_ = p;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            // rm removes symbolic links themselves, so the targets of links made in the directory
            // are untouched. The negation below counts as a use of the result, which a cast to
            // void alone does not for GCC's unused-result warning.
            std::string cmd = "rm -rf '" + path_ + "'";
            (void)!system(cmd.c_str());
        }
    }
    const std::string& path() const { return path_; }
    // The temporary stream is closed at the end of the statement, so the one-byte file is complete
    // before the next call.
    void touch(const std::string& name) const { std::ofstream(path_ + "/" + name) << "x"; }
    // The leading :: selects the POSIX function; without it the name would find this method.
    void mkdir(const std::string& name) const { ::mkdir((path_ + "/" + name).c_str(), 0700); }

private:
    std::string path_;
};

}  // namespace

// An empty needle matches every text, even an empty one, and a needle longer than the text never
// matches.
TEST(Strings, AffixesAndContains) {
    struct {
        const char* s;
        const char* needle;
        bool ends, starts, has;
    } cases[] = {
        {"model.safetensors", ".safetensors", true, false, true},
        {"a", "ab", false, false, false},
        {"ab", "a", false, true, true},
        {"abc", "", true, true, true},
        {"", "", true, true, true},
        {"", "x", false, false, false},
        {"xax", "a", false, false, true},
        {"aXa", "a", true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ends_with(c.s, c.needle), c.ends) << c.s << " / " << c.needle;
        EXPECT_EQ(starts_with(c.s, c.needle), c.starts) << c.s << " / " << c.needle;
        EXPECT_EQ(contains(c.s, c.needle), c.has) << c.s << " / " << c.needle;
    }
}

TEST(Strings, ReplaceTrimAndFormat) {
    std::string s = "a.b.c";
    replace_all_chars(s, '.', '_');
    EXPECT_EQ(s, "a_b_c");

    // Trimming covers space, tab, newline, carriage return, vertical tab and form feed at the
    // ends; inner spaces stay.
    EXPECT_EQ(trim(" \t\n word and word \r\v\f "), "word and word");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(ltrim("  x  "), "x  ");
    EXPECT_EQ(rtrim("  x  "), "  x");
    EXPECT_EQ(trim(""), "");

    EXPECT_EQ(format("%s-%d-%.2f", "a", 42, 1.5), "a-42-1.50");
    // The result is 10002 characters long, so format must size its output by the text and not cut
    // it at a small buffer.
    std::string big(10000, 'q');
    EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(format("%s", ""), "");
}

TEST(Strings, Utf8RoundTripAndErrors) {
    const std::string text = "a\xc3\xa9\xe7\x8c\xab\xf0\x9f\x98\x80";  // a, e-acute, a CJK cat, an emoji
    // One character of each UTF-8 length: 1 + 2 + 3 + 4 bytes become four code points. For the
    // second, c3 a9 gives (3 << 6) + 0x29 = 0xE9.
    const std::u32string wide = utf8_to_utf32(text);
    EXPECT_EQ(wide, (std::u32string{U'a', 0xE9, 0x732B, 0x1F600}));
    EXPECT_EQ(utf32_to_utf8(wide), text);
    EXPECT_EQ(utf32_to_utf8(std::u32string{0x10FFFF}), "\xf4\x8f\xbf\xbf");
    EXPECT_EQ(unicode_value_to_utf32(0x732B), std::u32string(1, 0x732B));
    EXPECT_EQ(utf8_to_utf32(""), U"");

    const std::vector<std::string> malformed = {
        "\x80",              // lone continuation byte
        "ab\xbf",            // continuation byte after text
        "\xc3",              // truncated two-byte form
        "\xe7\x8c",          // truncated three-byte form
        "\xc3(",             // lead byte followed by no continuation
        "\xc0\xaf",          // overlong '/'
        "\xe0\x80\xaf",      // overlong '/'
        "\xed\xa0\x80",      // a UTF-16 surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xff",              // never valid
    };
    for (const auto& m : malformed) {
        try {
            utf8_to_utf32(m);
            // Records the failure without leaving the loop, so the remaining inputs are still
            // tried.
            ADD_FAILURE() << "no exception for a malformed text of " << m.size() << " bytes";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
        }
    }
    // One past the last code point, the first surrogate and the largest 32-bit value: none can be
    // encoded in valid UTF-8.
    for (char32_t bad : {(char32_t)0x110000, (char32_t)0xD800, (char32_t)0xFFFFFFFF}) {
        try {
            utf32_to_utf8(std::u32string(1, bad));
            ADD_FAILURE() << "no exception for " << (uint32_t)bad;
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
        }
    }
}

// A slash is added only between two non-empty parts, and only if the first does not already end in
// a slash or backslash.
TEST(Paths, Join) {
    EXPECT_EQ(path_join("", "b"), "b");
    EXPECT_EQ(path_join("a/", "b"), "a/b");
    EXPECT_EQ(path_join("a\\", "b"), "a\\b");
    EXPECT_EQ(path_join("a", ""), "a");
    EXPECT_EQ(path_join("a", "b"), "a/b");
    EXPECT_EQ(path_join("", ""), "");
}

TEST(Paths, FilesAndDirectories) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    dir.touch("b.png");
    dir.touch("a.png");
    dir.touch("Face.PT");
    dir.mkdir("sub");

    EXPECT_TRUE(file_exists(dir.path() + "/a.png"));
    EXPECT_FALSE(file_exists(dir.path() + "/sub"));
    EXPECT_FALSE(file_exists(dir.path() + "/missing"));
    EXPECT_TRUE(is_directory(dir.path() + "/sub"));
    EXPECT_FALSE(is_directory(dir.path() + "/a.png"));
    EXPECT_FALSE(is_directory(dir.path() + "/missing"));

    // The lookup ignores case but returns the name as stored on disk. The whole name must match,
    // so "face" finds nothing, and failure is an empty string.
    EXPECT_EQ(get_full_path(dir.path(), "face.pt"), dir.path() + "/Face.PT");
    EXPECT_EQ(get_full_path(dir.path(), "FACE.PT"), dir.path() + "/Face.PT");
    EXPECT_EQ(get_full_path(dir.path(), "face"), "");
    EXPECT_EQ(get_full_path(dir.path() + "/missing", "a.png"), "");

    // The list is sorted by byte value, not by creation: 'F' (0x46) comes before 'a' (0x61). The
    // subdirectory is left out.
    const std::vector<std::string> expected = {dir.path() + "/Face.PT", dir.path() + "/a.png",
                                               dir.path() + "/b.png"};
    EXPECT_EQ(get_files_from_dir(dir.path()), expected);

    // Only regular files are listed: a FIFO or a device (even behind a link)
    // would block or never end when read; a link to a regular file counts.
    ASSERT_EQ(mkfifo((dir.path() + "/pipe.safetensors").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", (dir.path() + "/null.pt").c_str()), 0);
    ASSERT_EQ(symlink((dir.path() + "/a.png").c_str(), (dir.path() + "/c.png").c_str()), 0);
    // A link is judged by its target, so this one, which leads nowhere, is left out like the link
    // to the device.
    ASSERT_EQ(symlink((dir.path() + "/missing").c_str(), (dir.path() + "/dangling.pt").c_str()), 0);
    std::vector<std::string> with_link = expected;
    with_link.push_back(dir.path() + "/c.png");
    EXPECT_EQ(get_files_from_dir(dir.path()), with_link);
    EXPECT_TRUE(get_files_from_dir(dir.path() + "/missing").empty());
}
