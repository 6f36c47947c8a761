/*
 * Implements the string helpers on plain byte loops and std::string searches, and the path helpers
 * on POSIX stat and dirent calls. The functions share no state and need no order of calls. Two of
 * them build on others: trim chains the one-sided trims, and get_files_from_dir filters its
 * entries through file_exists. Malformed text and formatting errors surface as exceptions, while a
 * path or directory that cannot be read gives false or an empty result.
 */
#include "util/strings.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

bool ends_with(const std::string& s, const std::string& suffix) {
    // Keeps the unsigned subtraction below from wrapping, as it would for a 5-byte suffix on a
    // 3-byte string. An empty suffix matches every string.
    if (suffix.size() > s.size()) {
        return false;
    }
    return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& s, const std::string& part) {
    // An empty part is found at position 0, so the answer is then true.
    return s.find(part) != std::string::npos;
}

void replace_all_chars(std::string& s, char from, char to) {
    for (char& c : s) {
        if (c == from) {
            c = to;
        }
    }
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the writing pass needs its own copy, taken before the
    // first use.
    va_copy(ap2, ap);
    // With a null buffer of size 0 nothing is written; the return value is the length needed
    // without the final NUL.
    int size = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (size < 0) {
        va_end(ap2);
        throw std::runtime_error("format: formatting error");
    }
    // One byte more for the NUL: "%d" with 123 measures 3, gets a 4-byte buffer, and the result is
    // built from the first 3 bytes.
    std::vector<char> buf((size_t)size + 1);
    int size2 = vsnprintf(buf.data(), buf.size(), fmt, ap2);
    va_end(ap2);
    if (size2 != size) {
        throw std::runtime_error("format: formatting error");
    }
    return std::string(buf.data(), (size_t)size);
}

static bool is_space(char c) {
    // isspace is undefined for negative values other than EOF, which bytes from 0x80 up would be
    // where char is signed.
    return std::isspace((unsigned char)c) != 0;
}

std::string ltrim(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) {
        i++;
    }
    // For an all-space string i equals the size, which substr accepts and answers with "".
    return s.substr(i);
}

std::string rtrim(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1])) {
        n--;
    }
    return s.substr(0, n);
}

std::string trim(const std::string& s) {
    return rtrim(ltrim(s));
}

std::u32string utf8_to_utf32(const std::string& utf8_str) {
    const char* const msg = "wstring_convert::from_bytes";
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound and out never
    // has to grow.
    out.reserve(utf8_str.size());
    const size_t n = utf8_str.size();
    size_t i       = 0;
    while (i < n) {
        const unsigned char c0 = (unsigned char)utf8_str[i];
        if (c0 < 0x80) {
            out.push_back(c0);
            i++;
            continue;
        }
        size_t len;
        char32_t cp;
        char32_t min_cp;
        // The lead byte gives the sequence length and the top payload bits; min_cp is the smallest
        // value that needs this length. For E2 82 AC, cp goes 0x02, 0x82, 0x20AC, which passes the
        // 0x800 minimum.
        if (c0 >= 0xC2 && c0 <= 0xDF) {
            len    = 2;
            cp     = c0 & 0x1F;
            min_cp = 0x80;
        } else if (c0 >= 0xE0 && c0 <= 0xEF) {
            len    = 3;
            cp     = c0 & 0x0F;
            min_cp = 0x800;
        } else if (c0 >= 0xF0 && c0 <= 0xF4) {
            len    = 4;
            cp     = c0 & 0x07;
            min_cp = 0x10000;
        } else {
            // continuation byte without a lead, overlong two-byte lead, or > U+10FFFF
            throw std::range_error(msg);
        }
        // Checked before any continuation byte is read; i < n holds here, so the subtraction
        // cannot wrap.
        if (n - i < len) {
            throw std::range_error(msg);
        }
        for (size_t k = 1; k < len; k++) {
            const unsigned char ck = (unsigned char)utf8_str[i + k];
            if ((ck & 0xC0) != 0x80) {
                throw std::range_error(msg);
            }
            cp = (cp << 6) | (ck & 0x3F);
        }
        // The lead byte alone does not rule these out: E0 80 80 decodes to 0, ED A0 80 to the
        // surrogate 0xD800 and F4 90 80 80 to 0x110000.
        if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error(msg);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string utf32_to_utf8(const std::u32string& utf32_str) {
    std::string out;
    out.reserve(utf32_str.size());
    for (char32_t cp : utf32_str) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error("wstring_convert::to_bytes");
        }
        if (cp < 0x80) {
            out.push_back((char)cp);
        } else if (cp < 0x800) {
            // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
            out.push_back((char)(0xC0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back((char)(0xE0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (cp >> 18)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u32string unicode_value_to_utf32(int unicode_value) {
    // No range check here: a surrogate, a negative number or a value that is too large is stored
    // as it is and makes utf32_to_utf8 throw later.
    return std::u32string(1, (char32_t)unicode_value);
}

bool file_exists(const std::string& path) {
    struct stat st;
    // st is filled only when stat succeeds, so the mode test has to come second.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_join(const std::string& a, const std::string& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    if (a.back() == '/' || a.back() == '\\') {
        return a + b;
    }
    return a + "/" + b;
}

std::string get_full_path(const std::string& dir, const std::string& file_name) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return "";
    }
    std::string result;
    while (struct dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, file_name.c_str()) == 0) {
            // Uses the entry's own spelling, so the path also opens on a case-sensitive file
            // system.
            result = dir + "/" + e->d_name;
            break;
        }
    }
    // e points into storage owned by d, so the name is copied into result before the close.
    closedir(d);
    return result;
}

std::vector<std::string> get_files_from_dir(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return files;
    }
    while (struct dirent* e = readdir(d)) {
        // Regular files only (links followed): a FIFO or a device would block or never end when read.
        std::string path = dir + "/" + e->d_name;
        if (file_exists(path)) {
            files.push_back(path);
        }
    }
    closedir(d);
    // readdir promises no order; sorting makes the listing repeatable.
    std::sort(files.begin(), files.end());
    return files;
}
