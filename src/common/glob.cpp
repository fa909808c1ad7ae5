/*
 * Compares names and paths with glob patterns and walks folders to find the paths that match. Path
 * matching and walking both cut the pattern into segments with pattern_segments, then compare a
 * wildcard segment as code points in match_here, which leaves bracket sets to match_set. The walk
 * is a recursion of Walker::select over a folder and a segment index; a false from the visitor
 * travels back up through it and ends the walk. A folder that cannot be read counts as empty
 * instead of raising an error.
 */
#include "common/glob.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/text.h"

namespace nimbra {

namespace fs = std::filesystem;

namespace {

// Adding 32 turns 'A' (65) into 'a' (97); letters outside ASCII keep their case.
char32_t fold(char32_t c, bool ignore_case) {
  if (ignore_case && c >= 'A' && c <= 'Z') return c + 32;
  return c;
}

// Matches a bracket set starting at p[i] == '['. Returns false in `valid` when there is no closing
// bracket (the '[' is then literal). On success sets `next` past the set.
bool match_set(const std::u32string& p, size_t i, char32_t c, bool ignore_case, bool& valid, size_t& next) {
  size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && p[j] == '!') {
    negate = true;
    ++j;
  }
  size_t start = j;
  // A ']' right after the opening (or after '!') is a member.
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  if (j >= p.size()) {
    valid = false;
    return false;
  }
  valid = true;
  next = j + 1;
  bool hit = false;
  char32_t fc = fold(c, ignore_case);
  for (size_t k = start; k < j; ++k) {
    // A range needs a character after the '-' and before the closing bracket, so in "[a-]" both
    // 'a' and '-' are plain members. A range whose ends are reversed adds no member.
    if (k + 2 < j && p[k + 1] == '-') {
      char32_t lo = fold(p[k], ignore_case), hi = fold(p[k + 2], ignore_case);
      if (lo <= fc && fc <= hi) hit = true;
      k += 2;
    } else if (fold(p[k], ignore_case) == fc) {
      hit = true;
    }
  }
  return hit != negate;
}

bool match_here(const std::u32string& p, size_t pi, const std::u32string& s, size_t si, bool ic) {
  // Iterative matcher with backtracking to the last '*'.
  size_t star_p = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char32_t pc = p[pi];
      // Only the latest '*' is remembered: whatever an earlier one could take, the later one can
      // take instead. It starts out matching nothing.
      if (pc == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi, ++si;
        continue;
      }
      if (pc == '[') {
        bool valid;
        size_t next = 0;
        bool hit = match_set(p, pi, s[si], ic, valid, next);
        if (valid) {
          if (hit) {
            pi = next, ++si;
            continue;
          }
        } else if (s[si] == '[') {
          ++pi, ++si;
          continue;
        }
      } else if (fold(pc, ic) == fold(s[si], ic)) {
        ++pi, ++si;
        continue;
      }
    }
    if (star_p == std::u32string::npos) return false;
    // Mismatch: the last '*' takes one character more and matching restarts behind it. For "a*bc"
    // on "abbc", 'c' fails against the second 'b', so pi returns to 2 and si becomes 2, and "bc"
    // then fits the rest.
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // With the name used up, the rest of the pattern may only have been '*', each matching nothing.
  return pi == p.size();
}

bool has_magic(std::string_view seg) { return seg.find_first_of("*?[") != std::string_view::npos; }

// Empty and "." segments are dropped, so "a//./b/" gives "a", "b", and a trailing slash has no
// meaning. Neighbouring "**" segments become one, as a second would match the same paths and only
// repeat the folder walk.
std::vector<std::string> pattern_segments(std::string_view pattern) {
  std::string text(pattern);
  // Where the system's separator is the backslash, a pattern may use it too.
  if constexpr (fs::path::preferred_separator == '\\') std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> segs;
  for (auto& s : split(text, '/')) {
    if (s.empty() || s == ".") continue;
    if (s == "**" && !segs.empty() && segs.back() == "**") continue;
    segs.push_back(s);
  }
  return segs;
}

// Keeps references to the segments, visitor and options, so it must not outlive the call that made
// it. One instance serves one walk, because seen_ carries the paths already reported.
class Walker {
 public:
  Walker(const std::vector<std::string>& segs, const std::function<bool(const fs::path&)>& visit,
         const GlobOptions& options)
      : segs_(segs), visit_(visit), opt_(options) {}

  // Returns false once the visitor asked to stop.
  bool select(const fs::path& dir, size_t idx) {
    // Reached only after a final "**", since other last segments yield directly. A pattern ending
    // in "**" therefore reports folders only, the starting one included.
    if (idx == segs_.size()) return yield(dir);
    const std::string& seg = segs_[idx];
    std::error_code ec;
    if (seg == "**") {
      std::vector<fs::path> dirs;
      // The whole folder list is gathered before the rest of the pattern is tried, so an early
      // stop by the visitor does not shorten this step.
      collect_dirs(dir, dirs);
      for (const auto& d : dirs)
        if (!select(d, idx + 1)) return false;
      return true;
    }
    bool last = idx + 1 == segs_.size();
    if (!has_magic(seg)) {
      fs::path child = dir / seg;
      if (last) {
        // The link itself is examined, not its target, so a dangling link still counts as a match.
        if (fs::exists(fs::symlink_status(child, ec))) return yield(child);
        return true;
      }
      if (seg != ".." && pruned(seg)) return true;
      // Links are followed here: a folder link named in the pattern is entered, unlike one met
      // under "**".
      if (fs::is_directory(child, ec)) return select(child, idx + 1);
      return true;
    }
    for (const auto& [name, is_dir] : list(dir)) {
      if (!glob_match_name(seg, name, opt_.ignore_case)) continue;
      if (is_dir && pruned(name)) continue;
      fs::path child = dir / name;
      if (last) {
        if (!yield(child)) return false;
      } else if (is_dir) {
        if (!select(child, idx + 1)) return false;
      }
    }
    return true;
  }

 private:
  bool pruned(const std::string& name) const { return opt_.prune_dir && opt_.prune_dir(name); }

  bool yield(const fs::path& p) {
    if (!seen_.insert(p.string()).second) return true;
    return visit_(p);
  }

  // Entries of a folder in name order: (name, is a folder, links followed).
  std::vector<std::pair<std::string, bool>> list(const fs::path& dir) {
    std::vector<std::pair<std::string, bool>> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      out.emplace_back(it->path().filename().string(), it->is_directory(e2));
    }
    // Directory iteration has no defined order; sorting by the bytes of the name makes the results
    // repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The folder itself and every folder below it, depth first, never through a linked folder.
  void collect_dirs(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    out.push_back(dir);
    for (const auto& [name, is_dir] : list(dir)) {
      if (!is_dir || pruned(name)) continue;
      fs::path child = dir / name;
      // A link to a parent folder would otherwise make this recursion endless. Only children are
      // tested, so the starting folder may itself be a link.
      if (fs::is_symlink(fs::symlink_status(child, ec))) continue;
      collect_dirs(child, out);
    }
  }

  const std::vector<std::string>& segs_;
  const std::function<bool(const fs::path&)>& visit_;
  const GlobOptions& opt_;
  std::set<std::string> seen_;
};

}  // namespace

bool glob_match_name(std::string_view pattern, std::string_view name, bool ignore_case) {
  return match_here(utf8_decode(pattern), 0, utf8_decode(name), 0, ignore_case);
}

bool glob_match_path(std::string_view pattern, std::string_view rel_path, bool ignore_case) {
  std::vector<std::string> p = pattern_segments(pattern);
  std::vector<std::string> s;
  for (auto& seg : split(rel_path, '/'))
    if (!seg.empty() && seg != ".") s.push_back(seg);
  // Dynamic programming over (pattern segment, path segment).
  std::vector<std::vector<char>> memo(p.size() + 1, std::vector<char>(s.size() + 1, -1));
  std::function<bool(size_t, size_t)> go = [&](size_t i, size_t j) -> bool {
    char& m = memo[i][j];
    if (m != -1) return m;
    bool r;
    if (i == p.size()) r = j == s.size();
    else if (p[i] == "**") r = go(i + 1, j) || (j < s.size() && go(i, j + 1));
    else r = j < s.size() && glob_match_name(p[i], s[j], ignore_case) && go(i + 1, j + 1);
    m = r;
    return r;
  };
  return go(0, 0);
}

void glob_each(const fs::path& root, std::string_view pattern, const std::function<bool(const fs::path&)>& visit,
               const GlobOptions& options) {
  if (pattern.empty()) throw std::invalid_argument("Unacceptable pattern: ''");
  // The test for a leading '/' is separate because on Windows such a path without a drive is not
  // absolute.
  if (fs::path(std::string(pattern)).is_absolute() || pattern.front() == '/')
    throw std::invalid_argument("Non-relative patterns are unsupported");
  std::vector<std::string> segs = pattern_segments(pattern);
  // Patterns such as "." or "./" are not empty but leave no segment to match.
  if (segs.empty()) throw std::invalid_argument("Unacceptable pattern: '" + std::string(pattern) + "'");
  Walker(segs, visit, options).select(root, 0);
}

std::vector<fs::path> glob_paths(const fs::path& root, std::string_view pattern, const GlobOptions& options) {
  std::vector<fs::path> out;
  glob_each(
      root, pattern,
      [&](const fs::path& p) {
        out.push_back(p);
        return true;
      },
      options);
  return out;
}

}  // namespace nimbra
