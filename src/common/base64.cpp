/*
 * Turns bytes into padded Base64 text and back. The lenient decoder does the bit work and the
 * padding checks; the strict one tests length and characters first, then hands the text to it. Bad
 * input gives an empty optional, and the functions share nothing but the constant alphabet.
 */
#include "common/base64.h"

#include <cstdint>

namespace nimbra {

namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool ascii_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Exact final size: every started group of three bytes takes four characters, so 4 bytes need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read off as four 6-bit digits from the top: "Man" becomes "TWFu".
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += B64[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two digits and two signs ("M" is "TQ=="); two bytes give three digits and
  // one ("Ma" is "TWE=").
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0, padding = 0;
  for (unsigned char c : text) {
    if (ascii_blank(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = b64_value(c);
    if (v < 0 || padding > 0) return std::nullopt;  // a foreign character, or data after the padding
    // Old bits simply shift out of the top; at most 12 low bits are ever still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single digit after the last full group holds no byte; padding may only complete the last group.
  if (digits % 4 == 1) return std::nullopt;
  // Padding may be absent, but if present it must be complete: "TQ" and "TQ==" pass, "TQ=" does
  // not.
  if (padding > 0 && (padding > 2 || (digits + padding) % 4 != 0)) return std::nullopt;
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Empty text is refused here, while base64_decode turns it into an empty result.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Blanks must be caught here, because base64_decode would skip them.
  for (unsigned char c : text)
    if (c != '=' && b64_value(c) < 0) return std::nullopt;
  return base64_decode(text);
}

}  // namespace nimbra
