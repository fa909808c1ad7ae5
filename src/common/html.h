#pragma once
// Text helpers for web pages and addresses: HTML character references and percent-encoding.
// Pure functions, any thread.
#include <string>
#include <string_view>

namespace nimbra {

// Decodes HTML character references: named ones (the HTML 4 set and &apos;; the Latin-1 names and
// amp, lt, gt, quot also without their semicolon, as browsers read them) and numeric ones in decimal
// or hexadecimal (semicolon optional; 0x80-0x9F read as Windows-1252, invalid code points as U+FFFD).
// Anything else stays as written.
std::string html_unescape(std::string_view s);

// Percent-encodes UTF-8 text for a URL: letters, digits, "_.-~" and the characters of `keep` stay,
// every other byte becomes %XX (upper-case hexadecimal), a blank included.
std::string percent_encode(std::string_view s, std::string_view keep = "/");

}  // namespace nimbra
