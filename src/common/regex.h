#pragma once
// Perl-style regular expressions (PCRE2 with JIT, UTF-8 and Unicode classes). A compiled Regex is
// immutable and may be shared by threads; every match call uses its own match data.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

// A pattern that does not compile; what() holds the engine's message and the offset.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegexOptions {
  bool caseless = false;   // ignore case (Unicode case folding)
  bool dotall = false;     // "." also matches line breaks
  bool multiline = false;  // "^" and "$" at every line
  // Every Unicode line break (CR, LF, CR LF, VT, FF, NEL, LS, PS) ends a line for "^", "$" and ".",
  // not only LF.
  bool any_newline = false;
  // Subjects are always well-formed UTF-8 (the caller guarantees it), so matches skip the validity
  // check. Matching invalid text with this set is undefined; leave it off for raw bytes.
  bool valid_utf = false;
};

// Bounds for patterns that come from outside: a match that passes one gives up (RegexStatus::limit)
// instead of running for minutes. 0 keeps the engine's default.
struct RegexLimits {
  uint32_t match = 0;     // backtracking steps per match call
  uint32_t depth = 0;     // nesting of backtracking points
  uint32_t heap_kib = 0;  // heap the interpreter may use for backtracking, in KiB
};

enum class RegexStatus { matched, no_match, limit };

// One match: byte offsets into the subject for the whole match and for each group (group 0 is the
// whole match; a group that did not take part has no value).
struct RegexMatch {
  std::vector<std::optional<std::pair<size_t, size_t>>> groups;
  size_t begin() const { return groups[0]->first; }
  size_t end() const { return groups[0]->second; }
  // The text of group i, or "" when it did not take part.
  std::string group(std::string_view subject, size_t i) const;
};

class Regex {
 public:
  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches anywhere in the subject.
  bool search(std::string_view subject) const;
  // The first match at or after byte offset `start`.
  std::optional<RegexMatch> find(std::string_view subject, size_t start = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match with the result of `fn`.
  template <typename Fn>
  std::string replace_each(std::string_view subject, Fn&& fn) const {
    std::string out;
    size_t last = 0;
    for (const auto& m : find_all(subject)) {
      out.append(subject.substr(last, m.begin() - last));
      out.append(fn(m));
      last = m.end();
    }
    out.append(subject.substr(last));
    return out;
  }

  const std::string& pattern() const { return pattern_; }

 private:
  friend class RegexScanner;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pattern_;
};

// Repeated matching with one pattern, without allocations per call: own match data and limits.
// One scanner per thread; the Regex must outlive it.
//
//   RegexScanner scan(re, {.match = 1000000});
//   if (scan.find(text, pos) == RegexStatus::matched) use(scan.begin(), scan.end());
class RegexScanner {
 public:
  explicit RegexScanner(const Regex& regex, RegexLimits limits = {});
  ~RegexScanner();
  RegexScanner(const RegexScanner&) = delete;
  RegexScanner& operator=(const RegexScanner&) = delete;

  // The first match at or after byte offset `start`. A limit reached counts as no answer (limit);
  // other engine failures throw std::runtime_error.
  RegexStatus find(std::string_view subject, size_t start = 0);
  // Of the last successful find: the whole match and group i (nothing when it did not take part).
  size_t begin() const;
  size_t end() const;
  std::optional<std::pair<size_t, size_t>> group(size_t i) const;

 private:
  const Regex& regex_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nimbra
