// Small helpers for byte strings, UTF-8 / UTF-32 text, paths and directory
// listings. All strings are byte strings unless they are std::u32string.
#pragma once

#include <string>
#include <vector>

#include "util/log.h"

bool ends_with(const std::string& s, const std::string& suffix);
bool starts_with(const std::string& s, const std::string& prefix);
bool contains(const std::string& s, const std::string& part);

// Every byte equal to `from` becomes `to`.
void replace_all_chars(std::string& s, char from, char to);

// printf-style formatting into a string of any length. Throws
// std::runtime_error when the C library reports a formatting error.
std::string format(const char* fmt, ...) DN_PRINTF_LIKE(1, 2);

// Copies without the leading / trailing / both runs of isspace() bytes.
std::string ltrim(const std::string& s);
std::string rtrim(const std::string& s);
std::string trim(const std::string& s);

// Strict UTF-8 decoding (no overlong forms, no surrogates, nothing above
// U+10FFFF). Malformed input throws std::range_error with the message
// "wstring_convert::from_bytes"; callers that take text from outside catch it.
std::u32string utf8_to_utf32(const std::string& utf8_str);
// A surrogate or a value above U+10FFFF throws std::range_error with the
// message "wstring_convert::to_bytes".
std::string utf32_to_utf8(const std::u32string& utf32_str);
// The one-code-point UTF-32 string of `unicode_value`.
std::u32string unicode_value_to_utf32(int unicode_value);

// True when `path` can be stat()ed (links followed) and is a regular file.
bool file_exists(const std::string& path);
// True when `path` can be stat()ed and is a directory.
bool is_directory(const std::string& path);

// b when a is empty, a when b is empty, a + b when a ends with '/' or '\\',
// otherwise a + "/" + b.
std::string path_join(const std::string& a, const std::string& b);

// dir + "/" + the first entry of `dir` (in listing order) whose name equals
// `file_name` ignoring ASCII case; "" when there is none or the directory
// cannot be opened.
std::string get_full_path(const std::string& dir, const std::string& file_name);

// dir + "/" + name for every regular file (links followed), in ascending byte
// order; empty when the directory cannot be opened.
std::vector<std::string> get_files_from_dir(const std::string& dir);
