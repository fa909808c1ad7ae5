// Character-set conversion on Windows: the system's code pages through MultiByteToWideChar, UTF-16 and
// UTF-32 decoded here (the code-page calls do not take them). The names are those the POSIX half's
// converter knows for the same sets, compared without regard to case.
#include "platform/charset.h"

#include <cstdint>
#include <map>

#include "platform/win32/wide.h"

namespace nimbra::platform {

namespace {

// Sets decoded here rather than by a code page.
enum class Wide { none, utf16, utf16le, utf16be, utf32, utf32le, utf32be };

struct Charset {
  UINT code_page = 0;
  Wide wide = Wide::none;
};

std::string lower(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<Charset> find_charset(const std::string& name) {
  static const std::map<std::string, Charset> TABLE = [] {
    std::map<std::string, Charset> t;
    auto add = [&t](UINT cp, std::initializer_list<const char*> names) {
      for (const char* n : names) t[n] = Charset{cp, Wide::none};
    };
    auto add_wide = [&t](Wide w, std::initializer_list<const char*> names) {
      for (const char* n : names) t[n] = Charset{0, w};
    };
    add(CP_UTF8, {"utf-8", "utf8"});
    add(20127, {"us-ascii", "ascii", "ansi_x3.4-1968", "iso646-us", "us", "csascii", "cp367", "ibm367"});
    add(936, {"gbk", "cp936", "ms936", "windows-936", "x-gbk", "gb2312", "gb_2312-80", "euc-cn", "euccn", "csgb2312",
              "chinese", "iso-ir-58"});
    add(54936, {"gb18030"});
    add(950,
        {"big5", "big-5", "big-five", "bigfive", "cn-big5", "csbig5", "cp950", "x-x-big5", "big5-hkscs", "big5hkscs"});
    add(932, {"shift_jis", "shift-jis", "sjis", "ms_kanji", "csshiftjis", "x-sjis", "cp932", "ms932", "windows-31j",
              "ibm-943", "mskanji"});
    add(20932, {"euc-jp", "eucjp", "cseucpkdfmtjapanese", "x-euc-jp"});
    add(949, {"euc-kr", "euckr", "cp949", "uhc", "ks_c_5601-1987", "ksc_5601", "windows-949", "korean", "csksc56011987",
              "iso-ir-149"});
    add(874, {"tis-620", "tis620", "cp874", "windows-874", "iso-8859-11", "iso8859-11"});
    for (int i = 0; i <= 8; ++i) {
      std::string n = std::to_string(1250 + i);
      t["windows-" + n] = t["cp" + n] = t["ms-" + n] = Charset{static_cast<UINT>(1250 + i), Wide::none};
    }
    // ISO 8859 parts the system has a code page for.
    const std::pair<int, UINT> iso[] = {{1, 28591}, {2, 28592}, {3, 28593}, {4, 28594},  {5, 28595}, {6, 28596},
                                        {7, 28597}, {8, 28598}, {9, 28599}, {13, 28603}, {15, 28605}};
    for (auto [part, cp] : iso) {
      std::string n = std::to_string(part);
      t["iso-8859-" + n] = t["iso8859-" + n] = t["iso_8859-" + n] = t["iso8859" + n] = Charset{cp, Wide::none};
    }
    add(28591, {"latin1", "l1", "latin-1", "iso-ir-100", "csisolatin1", "ibm819", "cp819"});
    add(28592, {"latin2", "l2", "iso-ir-101", "csisolatin2"});
    add(28605, {"latin-9", "latin9", "l9"});
    add(28595, {"cyrillic", "iso-ir-144"});
    add(28597, {"greek", "iso-ir-126", "elot_928", "ecma-118"});
    add(28598, {"hebrew", "iso-ir-138"});
    add(28596, {"arabic", "iso-ir-127", "ecma-114", "asmo-708"});
    add(20866, {"koi8-r", "koi8r", "cskoi8r", "koi8"});
    add(21866, {"koi8-u", "koi8u", "koi8-ru"});
    for (UINT cp : {437u, 737u, 775u, 850u, 852u, 855u, 857u, 860u, 861u, 862u, 863u, 864u, 865u, 866u, 869u}) {
      std::string n = std::to_string(cp);
      t["cp" + n] = t["ibm" + n] = t["ibm-" + n] = Charset{cp, Wide::none};
    }
    add(866, {"csibm866", "866"});
    add(10000, {"macintosh", "mac", "macroman", "csmacintosh", "x-mac-roman"});
    add(10007, {"x-mac-cyrillic", "maccyrillic", "x-mac-ukrainian"});
    add_wide(Wide::utf16, {"utf-16", "utf16", "ucs-2", "ucs2", "iso-10646-ucs-2", "csunicode"});
    add_wide(Wide::utf16le, {"utf-16le", "utf16le", "ucs-2le", "unicodelittle"});
    add_wide(Wide::utf16be, {"utf-16be", "utf16be", "ucs-2be", "unicodebig", "unicode-1-1"});
    add_wide(Wide::utf32, {"utf-32", "utf32", "ucs-4", "ucs4", "iso-10646-ucs-4", "csucs4"});
    add_wide(Wide::utf32le, {"utf-32le", "utf32le", "ucs-4le"});
    add_wide(Wide::utf32be, {"utf-32be", "utf32be", "ucs-4be"});
    return t;
  }();
  auto it = TABLE.find(lower(name));
  if (it == TABLE.end()) return std::nullopt;
  Charset cs = it->second;
  // GB18030 is a superset of GBK: where the system lacks its code page, GBK reads all but the four-byte
  // sequences (those then count as invalid).
  if (cs.code_page == 54936 && !IsValidCodePage(54936)) cs.code_page = 936;
  // A code page this system lacks is a set it does not know.
  if (cs.code_page != 0 && !IsValidCodePage(cs.code_page)) return std::nullopt;
  return cs;
}

const wchar_t REPLACEMENT = 0xFFFD;

void append_code_point(std::wstring& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<wchar_t>(cp);
  }
}

// UTF-16 or UTF-32 bytes to UTF-16 text; false in strict mode on the first invalid or incomplete unit.
// The unmarked forms read a leading byte-order mark and otherwise take big-endian order, as the POSIX
// converter does.
bool decode_wide(std::string_view bytes, Wide kind, bool strict, std::wstring& out) {
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  bool utf32 = kind == Wide::utf32 || kind == Wide::utf32le || kind == Wide::utf32be;
  size_t unit = utf32 ? 4 : 2;
  bool little = kind == Wide::utf16le || kind == Wide::utf32le;
  size_t pos = 0;
  if (kind == Wide::utf16 && bytes.size() >= 2) {
    if (at(0) == 0xFF && at(1) == 0xFE) little = true, pos = 2;
    else if (at(0) == 0xFE && at(1) == 0xFF) pos = 2;
  } else if (kind == Wide::utf32 && bytes.size() >= 4) {
    if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) little = true, pos = 4;
    else if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) pos = 4;
  }
  auto read = [&](size_t i) -> uint32_t {
    uint32_t v = 0;
    for (size_t k = 0; k < unit; ++k) v |= at(i + k) << (8 * (little ? k : unit - 1 - k));
    return v;
  };
  while (pos + unit <= bytes.size()) {
    uint32_t v = read(pos);
    pos += unit;
    if (utf32) {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        if (strict) return false;
        out += REPLACEMENT;
      } else {
        append_code_point(out, v);
      }
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (pos + 2 <= bytes.size()) {
        uint32_t low = read(pos);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          pos += 2;
          append_code_point(out, 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      if (strict) return false;
      out += REPLACEMENT;
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      if (strict) return false;
      out += REPLACEMENT;
    } else {
      out += static_cast<wchar_t>(v);
    }
  }
  if (pos < bytes.size()) {  // a unit cut off at the end
    if (strict) return false;
    out += REPLACEMENT;
  }
  return true;
}

// Strict conversion of a piece in a code page, appended to `out`; false when the piece holds an invalid
// or incomplete sequence.
bool convert_strict(std::string_view bytes, UINT cp, std::wstring& out) {
  if (bytes.empty()) return true;
  if (bytes.size() > 0x7FFFFFFF) return false;
  int len = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), len, nullptr, 0);
  if (n <= 0) return false;
  size_t base = out.size();
  out.resize(base + static_cast<size_t>(n));
  n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), len, out.data() + base, n);
  out.resize(base + static_cast<size_t>(n > 0 ? n : 0));
  return n > 0;
}

// Lenient conversion of a piece that failed as a whole: character by character, each the shortest run
// of bytes (at most four) that converts, one replacement character for a byte that starts none.
void convert_lenient_slow(std::string_view bytes, UINT cp, std::wstring& out) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    bool done = false;
    for (size_t len = 1; len <= 4 && pos + len <= bytes.size(); ++len) {
      if (convert_strict(bytes.substr(pos, len), cp, out)) {
        pos += len;
        done = true;
        break;
      }
    }
    if (!done) {
      out += REPLACEMENT;
      ++pos;
    }
  }
}

void convert_lenient(std::string_view bytes, UINT cp, std::wstring& out) {
  // Line by line, since no multi-byte sequence of these code pages holds a line feed: only a line with
  // a bad sequence takes the slow path.
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view line = bytes.substr(pos, end - pos);
    if (!convert_strict(line, cp, out)) convert_lenient_slow(line, cp, out);
    pos = end;
  }
}

}  // namespace

std::optional<std::string> to_utf8_lenient(std::string_view bytes, const std::string& charset) {
  std::optional<Charset> cs = find_charset(charset);
  if (!cs) return std::nullopt;
  std::wstring wide;
  if (cs->wide != Wide::none) decode_wide(bytes, cs->wide, false, wide);
  else convert_lenient(bytes, cs->code_page, wide);
  return win32::narrow(wide);
}

std::optional<std::string> to_utf8_strict(std::string_view bytes, const std::string& charset) {
  std::optional<Charset> cs = find_charset(charset);
  if (!cs) return std::nullopt;
  std::wstring wide;
  if (cs->wide != Wide::none) {
    if (!decode_wide(bytes, cs->wide, true, wide)) return std::nullopt;
  } else if (!convert_strict(bytes, cs->code_page, wide)) {
    return std::nullopt;
  }
  return win32::narrow(wide);
}

}  // namespace nimbra::platform
