/*
 * Parses, writes and leniently reads JSON on top of nlohmann::json. The readers that take a key
 * fetch the field through member, which answers a shared null for a missing one, so each needs a
 * rule for null but none for absence. Both parse functions run json_depth_within over the raw text
 * before the library sees it. append_json_string writes straight into the caller's buffer and must
 * stay in step with dump_json, to which it hands text that is not valid UTF-8.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/text.h"

namespace nimbra {

namespace {

// True when one of the eight bytes of `w` is below 0x20, is a quote or a backslash, or is not ASCII:
// the bytes a JSON string must look at more closely.
bool word_needs_care(uint64_t w) {
  constexpr uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - ONES) & ~v & HIGH; };
  // The top bit of a byte marks it. Subtracting 0x20 sets it for control characters (0x1F becomes
  // 0xFF), XOR turns a sought character into a zero byte for has_zero, and w itself shows
  // non-ASCII. A borrow may mark a neighbouring byte too, but only in a word that already holds a
  // byte needing care.
  return ((w - ONES * 0x20) | has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\')) | w) & HIGH;
}

}  // namespace

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::number_integer:
      return v.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      // NaN is unequal to 0.0 and so counts as true.
      return v.get<double>() != 0.0;
    default:
      return true;
  }
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return dump_json(value);
}

namespace {

const Json NULL_VALUE;

// The value of `key`, or null when the record is no object or has no such key.
const Json& member(const Json& record, std::string_view key) {
  // The result refers into the record or to NULL_VALUE, so it must not be used after the record is
  // changed or destroyed.
  if (!record.is_object()) return NULL_VALUE;
  auto it = record.find(key);
  return it == record.end() ? NULL_VALUE : *it;
}

}  // namespace

std::string read_text(const Json& record, std::string_view key, std::string_view fallback, Fallback when) {
  const Json& v = member(record, key);
  if (v.is_null() || (when == Fallback::on_falsy && !truthy(v))) return std::string(fallback);
  std::string text = v.is_string() ? v.get<std::string>() : dump_json(v);
  // Only a string can give empty text here. With on_empty, "" becomes the fallback while 0 stays
  // "0" and an empty list "[]"; on_falsy has already replaced all three above.
  return when == Fallback::on_empty && text.empty() ? std::string(fallback) : text;
}

std::optional<int64_t> parse_whole(std::string_view text, Overflow overflow) {
  const std::string trimmed = trim(text);
  // s is a view into trimmed, which therefore has to be a named variable that lives as long.
  std::string_view s = trimmed;
  const bool negative = !s.empty() && s.front() == '-';
  // One sign at most is removed, so "+-5" fails the digit test below.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr uint64_t MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 fits only with a minus. Negating
  // while still unsigned avoids signed overflow for that value.
  if (ec == std::errc() && end == s.data() + s.size() && magnitude <= MAX + (negative ? 1 : 0))
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  // Only digits were left, so the number can have failed only by being too large.
  if (overflow == Overflow::refuse) return std::nullopt;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

std::optional<int64_t> read_whole(const Json& v, Overflow overflow) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(MAX)) return static_cast<int64_t>(u);
      return overflow == Overflow::clip ? std::optional<int64_t>(MAX) : std::nullopt;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities read as nothing, even when clipping is asked for.
      if (!std::isfinite(d)) return std::nullopt;
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return overflow == Overflow::clip ? std::optional<int64_t>(d < 0 ? MIN : MAX) : std::nullopt;
      // The range test must come first, as converting a real that does not fit is undefined. The
      // fraction is cut off: -2.9 gives -2.
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string:
      return parse_whole(v.get_ref<const std::string&>(), overflow);
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> read_whole(const Json& record, std::string_view key, Overflow overflow) {
  return read_whole(member(record, key), overflow);
}

bool read_flag(const Json& record, std::string_view key, bool fallback) {
  const Json& v = member(record, key);
  return v.is_null() ? fallback : truthy(v);
}

std::vector<std::string> read_texts(const Json& record, std::string_view key) {
  std::vector<std::string> out;
  const Json& v = member(record, key);
  if (v.is_array())
    for (const Json& item : v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string strict_text(const Json& record, std::string_view key, std::string_view fallback) {
  const Json& v = member(record, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// Keeps only a counter and does not pair bracket kinds, leaving syntax to the parser. With a limit
// of 2, "[[]]" passes and "[[[" fails at its third bracket.
bool json_depth_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        // Skip the string: a backslash escapes the byte after it, brackets inside do not count.
        while (p < end) {
          char c = *p++;
          if (c == '\\') {
            if (p < end) ++p;
          } else if (c == '"') {
            break;
          }
        }
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // Stray closing brackets must not wrap the unsigned counter below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

Json parse_json_or_discarded(std::string_view text) {
  if (!json_depth_within(text)) return Json(Json::value_t::discarded);
  // The final false turns exceptions off, so bad input comes back as a discarded value that the
  // caller has to test for.
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

Json parse_json(std::string_view text) {
  if (!json_depth_within(text))
    throw std::invalid_argument("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
  return Json::parse(text.begin(), text.end());
}

// Appends `s` as a JSON string the way dump_json writes it: quotes, backslashes and control
// characters escaped, other characters as they are. Text that is not valid UTF-8 is left to
// dump_json, which replaces the invalid bytes.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  bool checked_utf8 = false;
  const size_t start = out.size();
  out += '"';
  // run_start marks the first byte not yet copied. Plain bytes only move i; they are appended as
  // one run when an escape or the end is reached.
  size_t run_start = 0, i = 0;
  while (i < s.size()) {
    // Eight plain ASCII characters at a time, the usual case.
    if (i + 8 <= s.size()) {
      uint64_t w;
      // Copied with memcpy because the text may start at any address, aligned or not.
      std::memcpy(&w, s.data() + i, 8);
      if (!word_needs_care(w)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (!checked_utf8) {
        // The whole text is checked once, at its first non-ASCII byte, so plain ASCII never pays
        // for it.
        if (!utf8_valid(s)) {
          out.resize(start);  // dump_json writes the whole string
          out += dump_json(Json(std::string(s)));
          return;
        }
        checked_utf8 = true;
      }
      ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // For a"b this copies the a, the switch adds the escaped quote, and run_start then points at
    // b, which the append after the loop copies.
    out.append(s.data() + run_start, i - run_start);
    run_start = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run_start, s.size() - run_start);
  out += '"';
}

}  // namespace nimbra
