#pragma once
// Code search: search_code reports the lines of the workspace's text files that a regular expression
// matches, over the tool layer's shared tree walk. The tool runs on the caller's thread and keeps no
// state; a pattern from the model runs with match limits, so no line can hold the search for long.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/regex.h"
#include "tools/context.h"

namespace nimbra::tools {

// Lower-cased suffixes of the files search_code reads (22).
const std::vector<std::string>& SEARCH_SUFFIXES();
// Files larger than this are passed over (bytes).
inline constexpr uintmax_t SEARCH_MAX_FILE = 1500000;
// The search stops once this many lines are found.
inline constexpr size_t SEARCH_MAX_HITS = 200;
// A hit's text is the line trimmed and cut to this many characters.
inline constexpr size_t SEARCH_LINE_CHARS = 200;
// Of a longer line only its first this many bytes (whole characters) are searched.
inline constexpr size_t SEARCH_LINE_SCAN = 65536;
// Bounds of one match of a pattern from the model; a line that reaches one counts as no match.
inline constexpr RegexLimits SEARCH_LIMITS{.match = 1000000, .depth = 100000, .heap_kib = 65536};

// The lower-cased suffix of a file name as search_code compares it: from the last "." of the name
// without its leading dots (".bashrc" has none, "a.TXT" has ".txt").
std::string file_suffix(std::string_view name);

// True when the bytes are well-formed UTF-8 (the rules of utf8_valid, checked many bytes at a time);
// also tells whether they hold an FS, GS or RS byte.
bool check_utf8(std::string_view bytes, bool* has_separator = nullptr);

// True when the text holds an FS, GS or RS byte (line breaks the engine's line handling lacks).
bool has_separator(std::string_view text);

// Finds the lines of `text` (well-formed UTF-8) that `pattern` matches anywhere, in order, with the
// line splitting of the file tools; each line longer than SEARCH_LINE_SCAN bytes is searched in its
// first SEARCH_LINE_SCAN bytes only, and a line that reaches a match limit counts as no match.
// `pattern` must be compiled with search_pattern(). `on_hit` gets the 1-based line number and the
// whole line, and returns false to stop.
class LineSearch {
 public:
  explicit LineSearch(const Regex& pattern);
  void run(std::string_view text, const std::function<bool(size_t line, std::string_view text)>& on_hit);
  // The same when the caller knows whether the text holds an FS, GS or RS byte.
  void run(std::string_view text, const std::function<bool(size_t line, std::string_view text)>& on_hit,
           bool has_separator);

 private:
  bool run_lines(std::string_view text, size_t pos, size_t line_no,
                 const std::function<bool(size_t, std::string_view)>& on_hit);
  RegexScanner scan_;
  bool whole_text_ok_;  // the pattern may be searched over the whole text, lines checked after
};

// The model's pattern compiled as search_code runs it: caseless, Unicode, every line break a line
// end. Throws RegexError when it does not compile.
Regex search_pattern(std::string_view query);

// search_code (context, {query, path = "."}) → {ok, output "path:line: text" lines, data {results
// [{path, line, text}], scanned}}, or the no-match text "未找到匹配（扫描 N 个文件）".
Json search_code(ToolContext& ctx, const Json& args);

}  // namespace nimbra::tools
