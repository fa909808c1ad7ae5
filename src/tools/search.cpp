// search_code over the shared tree walk: files in listing order, text decoded as the file tools do, and
// a line search that runs the pattern over the whole text and checks only the lines it lands in.
#include "tools/search.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"
#include "platform/file_read.h"
#include "platform/files.h"
#include "tools/files.h"

namespace nimbra::tools {

namespace {

// How often the walk looks at the run's stop flag (files).
constexpr size_t CANCEL_CHECK_EVERY = 256;

// ---- Line breaks: LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS ----

// Bytes that may start a line break.
struct BreakStarts {
  bool table[256] = {};
  constexpr BreakStarts() {
    for (unsigned char c : {'\n', '\r', '\x0B', '\x0C', '\x1C', '\x1D', '\x1E'}) table[c] = true;
    table[0xC2] = true;
    table[0xE2] = true;
  }
};
constexpr BreakStarts BREAK_STARTS;

// Length of the line break at t[i], 0 when none starts there.
size_t break_at(std::string_view t, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  switch (u(i)) {
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case '\r':
      return i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
    case 0xC2:
      return i + 1 < t.size() && u(i + 1) == 0x85 ? 2 : 0;
    case 0xE2:
      return i + 2 < t.size() && u(i + 1) == 0x80 && (u(i + 2) == 0xA8 || u(i + 2) == 0xA9) ? 3 : 0;
    default:
      return 0;
  }
}

// The next line break at or after i: its offset (t.size() when none) and length.
size_t next_break(std::string_view t, size_t i, size_t& len) {
  const size_t n = t.size();
  for (; i < n; ++i) {
    if (!BREAK_STARTS.table[static_cast<unsigned char>(t[i])]) continue;
    len = break_at(t, i);
    if (len) return i;
  }
  len = 0;
  return n;
}

// The first SEARCH_LINE_SCAN bytes of a line, never cutting a character.
std::string_view scanned_part(std::string_view line) {
  if (line.size() <= SEARCH_LINE_SCAN) return line;
  size_t cut = SEARCH_LINE_SCAN;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut);
}

// ---- Text checks ----

// Length of the well-formed UTF-8 sequence that starts with a non-ASCII byte at p[i], 0 when it is
// not one (the rules of utf8_valid: no overlong forms, surrogates or values past U+10FFFF).
size_t sequence_at(const unsigned char* p, size_t i, size_t n) {
  unsigned char c = p[i];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need >= n) return 0;
  if (p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (size_t k = 2; k <= need; ++k)
    if ((p[i + k] & 0xC0) != 0x80) return 0;
  return need + 1;
}

bool is_separator(unsigned char c) { return c >= 0x1C && c <= 0x1E; }

// Constructs whose meaning depends on what lies beyond the line (lookarounds, subject anchors,
// atomic and possessive parts, backtracking verbs, \K, options switched off): with these the whole-text search could
// step over a line that matches alone, so each line is searched on its own. Matches on the text,
// so an escaped form may be counted too; that only costs speed.
bool needs_line_by_line(std::string_view pattern) {
  static constexpr std::string_view MARKERS[] = {"(?=", "(?!", "(?<=", "(?<!", "(*", "(?>", "\\A", "\\z",
                                                 "\\Z", "\\G", "\\K",  "*+",   "++", "?+",  "}+"};
  for (auto m : MARKERS)
    if (pattern.find(m) != std::string_view::npos) return true;
  // Inline options that switch something off ("(?-m)", "(?i-m:", "(?^)"): "^" and "$" might then
  // stop meaning every line.
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    size_t k = at + 2;
    while (k < pattern.size() && std::isalpha(static_cast<unsigned char>(pattern[k]))) ++k;
    if (k < pattern.size() && (pattern[k] == '-' || pattern[k] == '^')) return true;
  }
  return false;
}

// Display path against the resolved root (saves resolving the root for every hit).
std::string shown_path(const fs::path& root, const fs::path& p) {
  if (!platform::resolved_within(root, p)) return p.string();
  std::string s = p.lexically_relative(root).generic_string();
  return s.empty() ? "." : s;
}

}  // namespace

bool check_utf8(std::string_view s, bool* has_separator) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  bool sep = false;
#if defined(__SSE2__)
  const __m128i base = _mm_set1_epi8(0x1C), two = _mm_set1_epi8(2);
  __m128i seen = _mm_setzero_si128();  // separator bytes met in ASCII blocks
#endif
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      int high = _mm_movemask_epi8(v);
      if (high == 0) {
        __m128i d = _mm_sub_epi8(v, base);  // separators become 0..2
        seen = _mm_or_si128(seen, _mm_cmpeq_epi8(_mm_min_epu8(d, two), d));
        i += 16;
        continue;
      }
      // The ASCII bytes before the first non-ASCII one.
      size_t ascii = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
      for (size_t k = 0; k < ascii; ++k) sep |= is_separator(p[i + k]);
      i += ascii;
    }
#else
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        for (size_t k = 0; k < 8; ++k) sep |= is_separator(p[i + k]);
        i += 8;
        continue;
      }
    }
#endif
    if (p[i] < 0x80) {
      sep |= is_separator(p[i]);
      ++i;
      continue;
    }
    // A run of characters outside ASCII, the common three-byte ones checked inline.
    while (i < n && p[i] >= 0x80) {
      unsigned char c = p[i];
      if ((c & 0xF0) == 0xE0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
          (c != 0xE0 || p[i + 1] >= 0xA0) && (c != 0xED || p[i + 1] <= 0x9F)) {
        i += 3;
        continue;
      }
      size_t len = sequence_at(p, i, n);
      if (len == 0) return false;
      i += len;
    }
  }
#if defined(__SSE2__)
  sep |= _mm_movemask_epi8(seen) != 0;
#endif
  if (has_separator) *has_separator = sep;
  return true;
}

const std::vector<std::string>& SEARCH_SUFFIXES() {
  static const std::vector<std::string> suffixes = {".c",    ".cpp", ".css", ".go",  ".h",    ".html", ".java", ".js",
                                                    ".json", ".jsx", ".md",  ".ps1", ".py",   ".rs",   ".sh",   ".sql",
                                                    ".toml", ".ts",  ".tsx", ".txt", ".yaml", ".yml"};
  return suffixes;
}

std::string file_suffix(std::string_view name) {
  size_t start = 0;
  while (start < name.size() && name[start] == '.') ++start;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return "";
  return to_lower(name.substr(dot));
}

Regex search_pattern(std::string_view query) {
  return Regex(query, {.caseless = true, .multiline = true, .any_newline = true, .valid_utf = true});
}

// ---- LineSearch ----

LineSearch::LineSearch(const Regex& pattern)
    : scan_(pattern, SEARCH_LIMITS), whole_text_ok_(!needs_line_by_line(pattern.pattern())) {}

bool LineSearch::run_lines(std::string_view text, size_t pos, size_t line_no,
                           const std::function<bool(size_t, std::string_view)>& on_hit) {
  const size_t n = text.size();
  while (pos < n) {
    size_t len = 0;
    size_t b = next_break(text, pos, len);
    std::string_view line = text.substr(pos, b - pos);
    if (scan_.find(scanned_part(line)) == RegexStatus::matched && !on_hit(line_no, line)) return false;
    if (b >= n) break;
    pos = b + len;
    ++line_no;
  }
  return true;
}

bool has_separator(std::string_view text) {
  for (char c : {'\x1C', '\x1D', '\x1E'})
    if (text.find(c) != std::string_view::npos) return true;
  return false;
}

void LineSearch::run(std::string_view text, const std::function<bool(size_t, std::string_view)>& on_hit) {
  run(text, on_hit, has_separator(text));
}

void LineSearch::run(std::string_view text, const std::function<bool(size_t, std::string_view)>& on_hit,
                     bool separators) {
  const size_t n = text.size();
  // FS, GS and RS end lines here but not for the engine: such texts go line by line.
  if (!whole_text_ok_ || separators) {
    run_lines(text, 0, 1, on_hit);
    return;
  }
  // The pattern runs over the whole text (its "^" and "$" at every line break); each match only
  // names a candidate line, which is then searched alone. A line that matches alone is never
  // stepped over: the same match starts at the same place in the whole text.
  size_t pos = 0, line_start = 0, line_no = 1;
  while (pos < n) {
    RegexStatus st = scan_.find(text, pos);
    if (st == RegexStatus::limit) {
      run_lines(text, line_start, line_no, on_hit);
      return;
    }
    if (st == RegexStatus::no_match) return;
    size_t at = scan_.begin();
    size_t len = 0;
    size_t b = next_break(text, line_start, len);
    while (b < n && at >= b + len) {
      line_start = b + len;
      ++line_no;
      b = next_break(text, line_start, len);
    }
    if (line_start >= n) return;  // past the last line break: no line there
    std::string_view line = text.substr(line_start, b - line_start);
    if (scan_.find(scanned_part(line)) == RegexStatus::matched && !on_hit(line_no, line)) return;
    if (b >= n) return;
    pos = line_start = b + len;
    ++line_no;
  }
}

// ---- search_code ----

Json search_code(ToolContext& ctx, const Json& args) {
  std::string query = arg_text(args, "query");
  if (query.empty()) return tool_err("搜索关键词为空");
  fs::path base = resolve(ctx, arg_text(args, "path", "."));
  Regex pattern = search_pattern(query);
  LineSearch search(pattern);
  fs::path root = resolved_root(ctx);
  const auto& suffixes = SEARCH_SUFFIXES();

  Json results = Json::array();
  size_t scanned = 0, seen = 0;
  std::string bytes, decoded;
  // Searches one file; false once the search is over.
  auto search_file = [&](const WalkEntry& entry) {
    if (++seen % CANCEL_CHECK_EVERY == 0 && ctx.is_cancelled()) return false;
    std::string suffix = file_suffix(entry.name);
    if (std::find(suffixes.begin(), suffixes.end(), suffix) == suffixes.end()) return true;
    if (entry.link && !ctx.allow_outside && !platform::resolved_within(root, platform::resolve_path(entry.path)))
      return true;
    // Regular files only: a pipe or device under a text name would block or never end.
    platform::ReadOutcome got = platform::read_regular_file(entry.path, SEARCH_MAX_FILE, bytes);
    if (got == platform::ReadOutcome::not_regular || got == platform::ReadOutcome::too_large) return true;
    ++scanned;
    if (got != platform::ReadOutcome::ok) return true;  // counted, then passed over
    // Decoded as read_text_smart does; well-formed UTF-8 without a byte order mark stays as it is.
    bool separators = false;
    std::string_view text;
    bool bom = bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0;
    if (!bom && check_utf8(bytes, &separators)) {
      text = bytes;
    } else {
      decoded = decode_text_smart(bytes);
      text = decoded;
      separators = has_separator(text);
    }
    std::string shown;
    search.run(
        text,
        [&](size_t line_no, std::string_view line) {
          if (shown.empty()) shown = shown_path(root, entry.path);
          results.push_back(
              Json{{"path", shown}, {"line", line_no}, {"text", utf8_head(trim(line), SEARCH_LINE_CHARS)}});
          return results.size() < SEARCH_MAX_HITS;
        },
        separators);
    return results.size() < SEARCH_MAX_HITS;
  };
  walk_tree(base, [&](WalkFolder& folder) {
    for (const auto& f : folder.files)
      if (!search_file(f)) return false;
    return true;
  });

  if (results.empty())
    return tool_ok("未找到匹配（扫描 " + std::to_string(scanned) + " 个文件）",
                   Json{{"results", results}, {"scanned", scanned}});
  std::string out;
  for (const auto& h : results) {
    if (!out.empty()) out += "\n";
    out += h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<size_t>()) + ": " +
           h["text"].get<std::string>();
  }
  return tool_ok(out, Json{{"results", std::move(results)}, {"scanned", scanned}});
}

}  // namespace nimbra::tools
