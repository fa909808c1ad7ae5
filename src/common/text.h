#pragma once
// UTF-8 text helpers. Lengths, caps and cuts count characters (code points), never bytes,
// and a cut never splits a character.
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

// Number of code points; a stray byte counts as one.
size_t utf8_length(std::string_view s);

// The first `n` characters of s.
std::string utf8_head(std::string_view s, size_t n);

// The last `n` characters of s.
std::string utf8_tail(std::string_view s, size_t n);

// Characters [start, start+count) of s.
std::string utf8_substr(std::string_view s, size_t start, size_t count = std::string::npos);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string utf8_repair(std::string_view s);

// True when s is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// The code point that starts at byte `i` of s, with `len` set to the bytes it takes. An invalid,
// overlong or cut-off sequence gives U+FFFD, `len` 1 and `ok` false.
char32_t utf8_decode_at(std::string_view s, size_t i, size_t& len, bool& ok);

// Decodes s into code points (invalid bytes become U+FFFD).
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
void utf8_append(std::string& out, char32_t cp);

// Unicode white space (ASCII blanks plus the common wide ones such as U+3000).
bool is_unicode_space(char32_t cp);

// Removes white space at both ends, at the start, or at the end.
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

// ASCII lower / upper case.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace nimbra
