/*
 * Handles UTF-8 text by code point, with ASCII-only case changes and plain byte-wise splitting,
 * joining and replacing. One decoder, utf8_decode_at, defines what counts as a character, and
 * counting, cutting, repairing and trimming all step with it. An invalid byte is therefore one
 * character everywhere, and offsets found by one helper agree with counts made by another.
 */
#include "common/text.h"

#include <algorithm>

namespace nimbra {

// Needs i < s.size(). The lead byte gives the length and the top bits, and each further byte adds
// six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. On failure len is 1, so callers always advance and
// the following byte gets its own chance as a start.
char32_t utf8_decode_at(std::string_view s, size_t i, size_t& len, bool& ok) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  ok = true;
  if (c < 0x80) {
    len = 1;
    return c;
  }
  size_t need;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    need = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    need = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    need = 4;
    cp = c & 0x07;
  } else {
    // Reached by a continuation byte without a lead (80 to BF) and by F8 to FF, which start no
    // sequence.
    len = 1;
    ok = false;
    return 0xFFFD;
  }
  if (i + need > s.size()) {
    len = 1;
    ok = false;
    return 0xFFFD;
  }
  for (size_t k = 1; k < need; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up: in E2 41 42 the E2 becomes U+FFFD and "AB" is still read.
    if ((cc & 0xC0) != 0x80) {
      len = 1;
      ok = false;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((need == 2 && cp < 0x80) || (need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    // C0 AF would decode to 0x2F, which fits in one byte, so it is refused as overlong. AF is then
    // read alone and gives a second U+FFFD.
    len = 1;
    ok = false;
    return 0xFFFD;
  }
  len = need;
  return cp;
}

namespace {

// Steps over at most n characters from the start: the byte offset reached and the characters passed.
struct Walked {
  size_t offset;
  size_t count;
};
// Stops at n characters or at the end of s, whichever comes first, so the offset is never past the
// end.
Walked walk(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len;
    bool ok;
    utf8_decode_at(s, i, len, ok);
    i += len;
    ++count;
  }
  return {i, count};
}

// Byte offset of the character with index n (or s.size()).
size_t offset_of(std::string_view s, size_t n) { return walk(s, n).offset; }

}  // namespace

// npos serves as "no cap", so the walk covers the whole text.
size_t utf8_length(std::string_view s) { return walk(s, std::string_view::npos).count; }

std::string utf8_head(std::string_view s, size_t n) { return std::string(s.substr(0, offset_of(s, n))); }

std::string utf8_tail(std::string_view s, size_t n) {
  size_t total = utf8_length(s);
  if (n >= total) return std::string(s);
  // The text can only be walked from the front, so the count is turned round: for "héllo" and n =
  // 2, character 3 starts at byte 4, leaving "lo".
  return std::string(s.substr(offset_of(s, total - n)));
}

std::string utf8_substr(std::string_view s, size_t start, size_t count) {
  // A start past the last character gives b = s.size(), and the result is empty.
  size_t b = offset_of(s, start);
  std::string_view rest = s.substr(b);
  if (count == std::string::npos) return std::string(rest);
  return std::string(rest.substr(0, offset_of(rest, count)));
}

// The value's range picks one to four bytes, the reverse of utf8_decode_at: U+20AC becomes E2 82
// AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each bad byte is replaced on its own, so a cut-off E2 82 becomes two U+FFFD. The result can be
// longer than s, since U+FFFD takes three bytes.
std::string utf8_repair(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    bool ok;
    char32_t cp = utf8_decode_at(s, i, len, ok);
    if (ok) out.append(s.substr(i, len));
    else utf8_append(out, cp);
    i += len;
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    bool ok;
    utf8_decode_at(s, i, len, ok);
    if (!ok) return false;
    i += len;
  }
  return true;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    bool ok;
    out.push_back(utf8_decode_at(s, i, len, ok));
    i += len;
  }
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) utf8_append(out, cp);
  return out;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of various widths; the zero-width U+200B falls outside and
      // is not trimmed.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim_left(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    bool ok;
    char32_t cp = utf8_decode_at(s, i, len, ok);
    // An invalid byte ends the trimming and is kept.
    if (!ok || !is_unicode_space(cp)) break;
    i += len;
  }
  return std::string(s.substr(i));
}

std::string trim_right(std::string_view s) {
  // Decoding gives one entry per character that walk would count, so an index here is also valid
  // for offset_of. For "ab" and U+3000, end drops from 3 to 2 and the cut falls at byte 2.
  std::u32string cps = utf8_decode(s);
  size_t end = cps.size();
  while (end > 0 && is_unicode_space(cps[end - 1])) --end;
  if (end == cps.size()) return std::string(s);
  // Re-encode only the kept prefix by byte offset so invalid bytes stay untouched.
  return std::string(s.substr(0, offset_of(s, end)));
}

std::string trim(std::string_view s) { return trim_right(trim_left(s)); }

// Bytes from 0x80 up are left alone, so multi-byte characters pass through unchanged.
std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; });
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap round for a suffix longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gives one part more than there are separators: "a,,b" yields "a", "" and "b", and an empty s
// yields one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty search text would be found at every position without moving start, and the loop would
  // never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // Goes on after the match in s, so inserted text is not searched again: replacing "aa" with
    // "a" in "aaaa" gives "aa".
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace nimbra
