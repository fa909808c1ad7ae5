// Wraps PCRE2 so that callers deal in byte offsets, optionals and exceptions. A pattern is
// compiled once, with JIT where possible, and every match goes through one raw call that can fall
// back to the interpreter. Regex allocates match data for each call, which lets threads share it;
// RegexScanner keeps one match data and optional limits, and its accessors read the result of the
// latest find. The code unit width must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.h"

#include <pcre2.h>

namespace nimbra {

// Owns the compiled pattern. The null check in the destructor covers a constructor that throws
// because the pattern did not compile.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  // False when JIT compilation did not succeed; matching then uses pcre2_match.
  bool jit = false;
  uint32_t match_flags = 0;  // PCRE2_NO_UTF_CHECK for subjects known to be valid
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

// Frees the match data on every exit, including when a match throws. Its size comes from the
// pattern, so there is room for every group.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  pcre2_match_data* md;
};

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  // A negative result means an unknown code or a message too long for the buffer; the number is
  // reported instead.
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regex error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Runs one match; falls back to the interpreter when the JIT stack runs out. Returns the number of
// captured pairs, 0 for no match.
int raw_match(pcre2_code* code, bool jit, std::string_view subject, size_t start, uint32_t flags, pcre2_match_data* md,
              pcre2_match_context* mctx) {
  auto subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // pcre2_jit_match skips the argument checks that pcre2_match makes, so callers must keep start
  // within the subject.
  int rc = jit ? pcre2_jit_match(code, subj, subject.size(), start, flags, md, mctx)
               : pcre2_match(code, subj, subject.size(), start, flags, md, mctx);
  // The retry begins again from the same start. PCRE2_NO_JIT is needed because pcre2_match would
  // otherwise pick the JIT code and run out of stack again.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, subj, subject.size(), start, flags | PCRE2_NO_JIT, md, mctx);
  return rc;
}

// Turns the raw code into a count or an exception. Zero is free to mean "no match": PCRE2 returns
// 0 itself only when the match data has too few pairs, which sizing from the pattern rules out.
int run_match(pcre2_code* code, bool jit, std::string_view subject, size_t start, uint32_t flags,
              pcre2_match_data* md) {
  int rc = raw_match(code, jit, subject, start, flags, md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) throw std::runtime_error("regex match failed: " + error_text(rc));
  return rc;
}

// Codes that mean the engine ran out of some resource, so whether the subject matches is unknown.
// Running out of memory counts too.
bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

RegexMatch to_match(pcre2_match_data* md, const pcre2_code* code) {
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t pairs = pcre2_get_ovector_count(md);
  RegexMatch m;
  // Sized by the pattern and not by the match, so a group that took no part still has a slot. For
  // (a)|(b) on "b" there are three slots: 0..1, nothing, 0..1.
  m.groups.resize(count + 1);
  for (uint32_t i = 0; i <= count && i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = std::make_pair(static_cast<size_t>(ov[2 * i]), static_cast<size_t>(ov[2 * i + 1]));
  }
  return m;
}

}  // namespace

// The subject must be the text that was matched, since only offsets are stored. An index past the
// last group also gives "".
std::string RegexMatch::group(std::string_view subject, size_t i) const {
  if (i >= groups.size() || !groups[i]) return "";
  return std::string(subject.substr(groups[i]->first, groups[i]->second - groups[i]->first));
}

Regex::Regex(std::string_view pattern, RegexOptions options) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  // The two settings act at different times: NO_UTF_CHECK is passed with each match, while
  // MATCH_INVALID_UTF is built into the pattern and lets a subject with broken bytes be searched
  // without an error.
  if (options.valid_utf) impl_->match_flags = PCRE2_NO_UTF_CHECK;
  else flags |= PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  // Stays null unless the newline rule changes; PCRE2 then uses its defaults.
  pcre2_compile_context* cctx = nullptr;
  if (options.any_newline) {
    cctx = pcre2_compile_context_create(nullptr);
    if (!cctx) throw std::bad_alloc();
    pcre2_set_newline(cctx, PCRE2_NEWLINE_ANY);
  }
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, cctx);
  // Freed before the error check so that a bad pattern does not leak it.
  if (cctx) pcre2_compile_context_free(cctx);
  if (!impl_->code) throw RegexError(error_text(err) + " at position " + std::to_string(offset));
  // A failure here is no error, as the interpreter can still run the pattern.
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
}

// Defaulted here because destroying or moving the unique_ptr needs the complete Impl. A moved-from
// Regex has no Impl and must not be used for matching until it is assigned again.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
  MatchData md(impl_->code);
  return run_match(impl_->code, impl_->jit, subject, 0, impl_->match_flags, md.md) > 0;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, size_t start) const {
  // A start equal to the size is allowed, because a pattern such as "$" can match at the very end.
  if (start > subject.size()) return std::nullopt;
  MatchData md(impl_->code);
  if (run_match(impl_->code, impl_->jit, subject, start, impl_->match_flags, md.md) <= 0) return std::nullopt;
  return to_match(md.md, impl_->code);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  MatchData md(impl_->code);
  size_t start = 0;
  while (start <= subject.size()) {
    if (run_match(impl_->code, impl_->jit, subject, start, impl_->match_flags, md.md) <= 0) break;
    RegexMatch m = to_match(md.md, impl_->code);
    // Read before the move below, which empties m.
    size_t b = m.begin(), e = m.end();
    out.push_back(std::move(m));
    // For a* on "baa": the empty match at 0 moves start to 1, the match 1..3 moves it to 3, and
    // the empty match at 3 moves it to 4, which ends the loop.
    if (e > b) {
      start = e;
    } else {
      // An empty match: step over one character so the search moves on.
      start = e + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    }
  }
  return out;
}

// ---- RegexScanner ----

struct RegexScanner::State {
  pcre2_match_data* md = nullptr;
  pcre2_match_context* mctx = nullptr;
  // Also runs when the scanner's constructor throws halfway, so either pointer may still be null.
  ~State() {
    if (md) pcre2_match_data_free(md);
    if (mctx) pcre2_match_context_free(mctx);
  }
};

RegexScanner::RegexScanner(const Regex& regex, RegexLimits limits) : regex_(regex), state_(std::make_unique<State>()) {
  state_->md = pcre2_match_data_create_from_pattern(regex_.impl_->code, nullptr);
  if (!state_->md) throw std::bad_alloc();
  // Without limits the context stays null and the engine defaults apply. Each zero is skipped
  // below because PCRE2 would take it as a real limit of 0.
  if (limits.match || limits.depth || limits.heap_kib) {
    state_->mctx = pcre2_match_context_create(nullptr);
    if (!state_->mctx) throw std::bad_alloc();
    if (limits.match) pcre2_set_match_limit(state_->mctx, limits.match);
    if (limits.depth) pcre2_set_depth_limit(state_->mctx, limits.depth);
    if (limits.heap_kib) pcre2_set_heap_limit(state_->mctx, limits.heap_kib);
  }
}

RegexScanner::~RegexScanner() = default;

// Overwrites the shared match data, so begin, end and group are meaningful only after a call that
// returned matched.
RegexStatus RegexScanner::find(std::string_view subject, size_t start) {
  if (start > subject.size()) return RegexStatus::no_match;
  const Regex::Impl& re = *regex_.impl_;
  int rc = raw_match(re.code, re.jit, subject, start, re.match_flags, state_->md, state_->mctx);
  if (rc == PCRE2_ERROR_NOMATCH) return RegexStatus::no_match;
  // Limit codes are negative as well, so this test must come before the general error check.
  if (is_limit(rc)) return RegexStatus::limit;
  if (rc < 0) throw std::runtime_error("regex match failed: " + error_text(rc));
  return RegexStatus::matched;
}

size_t RegexScanner::begin() const { return static_cast<size_t>(pcre2_get_ovector_pointer(state_->md)[0]); }

size_t RegexScanner::end() const { return static_cast<size_t>(pcre2_get_ovector_pointer(state_->md)[1]); }

std::optional<std::pair<size_t, size_t>> RegexScanner::group(size_t i) const {
  if (i >= pcre2_get_ovector_count(state_->md)) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state_->md);
  if (ov[2 * i] == PCRE2_UNSET) return std::nullopt;
  return std::make_pair(static_cast<size_t>(ov[2 * i]), static_cast<size_t>(ov[2 * i + 1]));
}

}  // namespace nimbra
