/*
 * Compares two lists of lines and writes the result as a unified diff. split_lines makes such
 * lists from text; unified_diff_lines drives the rest, where diff_opcodes marks the kept lines and
 * turns the marks into runs, and diff_hunks groups the runs with their context. Opcodes hold
 * half-open index ranges and no text, so they are meaningful only with the same two lists they
 * were made from. No state outlives a call.
 */
#include "common/diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace nimbra {

// Line ends are dropped, so texts that differ only in the kind of line break give equal lists. A
// final break adds no empty line: "a\n" gives one line, "a\n\nb" gives three, and empty text gives
// none.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  size_t i = 0, n = text.size();
  bool pending = false;  // characters since the last boundary (or none yet)
  auto flush = [&] {
    lines.push_back(std::move(cur));
    // A moved-from string has no guaranteed content, so it is cleared before reuse.
    cur.clear();
    pending = false;
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      flush();
      // A carriage return followed by a line feed is one boundary, not two.
      i += (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      flush();
      ++i;
      continue;
    }
    if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {  // NEL
      flush();
      i += 2;
      continue;
    }
    // The UTF-8 forms of U+2028 and U+2029, the Unicode line and paragraph separators.
    if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 3;
      continue;
    }
    cur.push_back(static_cast<char>(c));
    pending = true;
    ++i;
  }
  if (pending) lines.push_back(std::move(cur));
  return lines;
}

namespace {

// Edit operations per element: a line of a is kept or removed, a line of b kept or inserted.
// Works on integer ids so comparisons are cheap.
class Differ {
 public:
  // Holds references to both id lists, which must outlive the object. The budget covers the whole
  // run, not each box.
  Differ(const std::vector<int>& a, const std::vector<int>& b, int64_t budget)
      : a_(a), b_(b), keep_a_(a.size(), false), keep_b_(b.size(), false), budget_(budget) {}

  void run() { solve(0, a_.size(), 0, b_.size()); }

  std::vector<bool>& keep_a() { return keep_a_; }
  std::vector<bool>& keep_b() { return keep_b_; }

 private:
  // Marks the kept lines of the box [a0, a1) by [b0, b1): trims equal ends, splits the remainder
  // at a point on a shortest path and solves both halves. Marks are set in pairs, one in each
  // list, so both lists end up with equally many kept lines in matching order.
  void solve(size_t a0, size_t a1, size_t b0, size_t b1) {
    // Common prefix and suffix are kept as they are.
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) {
      keep_a_[a0++] = true;
      keep_b_[b0++] = true;
    }
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) {
      keep_a_[--a1] = true;
      keep_b_[--b1] = true;
    }
    if (a0 == a1 || b0 == b1) return;  // the rest is pure insertion or deletion
    size_t x, y;
    // Budget spent (or a split that would not shrink the box): leave the range as one replacement.
    if (!bisect(a0, a1, b0, b1, x, y)) return;
    // A split at a corner would hand the same box to the next call and recurse without end.
    if ((x == a0 && y == b0) || (x == a1 && y == b1)) return;
    solve(a0, x, b0, y);
    solve(x, a1, y, b1);
  }

  // Finds a point (x, y) on a shortest edit path through the box, meeting forward and reverse
  // searches in the middle. False when no split is found within the budget.
  bool bisect(size_t a0, size_t a1, size_t b0, size_t b1, size_t& sx, size_t& sy) {
    // Diagonal k holds the points with x - y = k. v1_ and v2_ store the furthest x reached on each
    // diagonal, shifted by off to keep indexes non-negative; v2_ counts from the far corner. Both
    // are reset on each call, and since solve recurses only after bisect returns, one pair serves
    // all levels.
    const int64_t n = static_cast<int64_t>(a1 - a0), m = static_cast<int64_t>(b1 - b0);
    const int64_t max_d = (n + m + 1) / 2;
    const int64_t off = max_d, len = 2 * max_d + 2;
    v1_.assign(static_cast<size_t>(len), -1);
    v2_.assign(static_cast<size_t>(len), -1);
    // Seeds the first round: at d = 0 the only diagonal takes its x from the neighbour above, so
    // the search starts at x = 0.
    v1_[static_cast<size_t>(off + 1)] = 0;
    v2_[static_cast<size_t>(off + 1)] = 0;
    const int64_t delta = n - m;
    // The parity of the length difference decides which search can notice the meeting: the forward
    // one when it is odd, the reverse one when it is even.
    const bool front = (delta % 2 != 0);
    int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto A = [&](int64_t i) { return a_[a0 + static_cast<size_t>(i)]; };
    auto B = [&](int64_t j) { return b_[b0 + static_cast<size_t>(j)]; };
    for (int64_t d = 0; d < max_d; ++d) {
      // Round d costs 2d + 1, so D rounds cost D squared; a single box could use about 7071 rounds
      // of the 50 million. Once the budget is negative, each later box fails in its first round
      // too.
      if ((budget_ -= 2 * d + 1) < 0) return false;
      for (int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const int64_t k1o = off + k1;
        // Steps from the neighbouring diagonal that got further: from k + 1 x stays and a line of
        // b is inserted, from k - 1 x grows and a line of a is removed. The outermost diagonals
        // have only one neighbour to come from.
        int64_t x1 = (k1 == -d || (k1 != d && v1_[k1o - 1] < v1_[k1o + 1])) ? v1_[k1o + 1] : v1_[k1o - 1] + 1;
        int64_t y1 = x1 - k1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
        v1_[k1o] = x1;
        // A path beyond the right or lower edge is useless, so later rounds skip the outer
        // diagonals on that side.
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          // The same diagonal seen from the far corner is delta - k1. The searches have met when
          // the forward x reaches n minus the reverse x.
          const int64_t k2o = off + delta - k1;
          if (k2o >= 0 && k2o < len && v2_[k2o] != -1 && x1 >= n - v2_[k2o]) {
            sx = a0 + static_cast<size_t>(x1);
            sy = b0 + static_cast<size_t>(y1);
            return true;
          }
        }
      }
      for (int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const int64_t k2o = off + k2;
        int64_t x2 = (k2 == -d || (k2 != d && v2_[k2o - 1] < v2_[k2o + 1])) ? v2_[k2o + 1] : v2_[k2o - 1] + 1;
        int64_t y2 = x2 - k2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
        v2_[k2o] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const int64_t k1o = off + delta - k2;
          if (k1o >= 0 && k1o < len && v1_[k1o] != -1) {
            const int64_t x1 = v1_[k1o];
            // Recovers y as x minus the diagonal number, because only x is stored.
            const int64_t y1 = off + x1 - k1o;
            if (x1 >= n - x2) {
              sx = a0 + static_cast<size_t>(x1);
              sy = b0 + static_cast<size_t>(y1);
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> keep_a_, keep_b_;
  std::vector<int64_t> v1_, v2_;
  int64_t budget_;
};

}  // namespace

std::vector<DiffOpcode> diff_opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> ia, ib;
  ia.reserve(a.size());
  ib.reserve(b.size());
  // Equal lines share one id across both lists: x, y, x becomes 0, 1, 0. The map's keys are views
  // into the callers' strings, which stay in place during the call.
  for (const auto& s : a) ia.push_back(ids.emplace(s, static_cast<int>(ids.size())).first->second);
  for (const auto& s : b) ib.push_back(ids.emplace(s, static_cast<int>(ids.size())).first->second);

  // About 50 million diagonal steps before falling back to a coarse replacement.
  Differ differ(ia, ib, 50'000'000);
  differ.run();
  auto& ka = differ.keep_a();
  auto& kb = differ.keep_b();

  // Kept lines of a and b pair up in order; walk both and emit runs.
  std::vector<DiffOpcode> ops;
  auto push = [&](DiffOpcode::Tag tag, size_t i1, size_t i2, size_t j1, size_t j2) {
    // Empty runs are skipped, and a run that continues the previous one with the same tag extends
    // it.
    if (i1 == i2 && j1 == j2) return;
    if (!ops.empty() && ops.back().tag == tag && ops.back().i2 == i1 && ops.back().j2 == j1) {
      ops.back().i2 = i2;
      ops.back().j2 = j2;
      return;
    }
    ops.push_back({tag, i1, i2, j1, j2});
  };
  size_t i = 0, j = 0;
  // Each turn emits the unkept lines up to the next kept pair, then the kept stretch. For x, y
  // against x, z that gives equal [0,1) and then replace [1,2) by [1,2).
  while (i < a.size() || j < b.size()) {
    size_t i0 = i, j0 = j;
    while (i < a.size() && !ka[i]) ++i;
    while (j < b.size() && !kb[j]) ++j;
    if (i > i0 && j > j0) push(DiffOpcode::replace, i0, i, j0, j);
    else if (i > i0) push(DiffOpcode::remove, i0, i, j0, j0);
    else if (j > j0) push(DiffOpcode::insert, i0, i0, j0, j);
    size_t e0i = i, e0j = j;
    while (i < a.size() && j < b.size() && ka[i] && kb[j]) ++i, ++j;
    push(DiffOpcode::equal, e0i, i, e0j, j);
    if (i == e0i && j == e0j && i0 == i && j0 == j) break;  // no progress: inconsistent marks
  }
  return ops;
}

std::vector<std::vector<DiffOpcode>> diff_hunks(const std::vector<DiffOpcode>& ops_in, size_t n) {
  std::vector<std::vector<DiffOpcode>> groups;
  std::vector<DiffOpcode> codes = ops_in;
  if (codes.empty()) return groups;
  bool any_change =
      std::any_of(codes.begin(), codes.end(), [](const DiffOpcode& o) { return o.tag != DiffOpcode::equal; });
  if (!any_change) return groups;
  if (codes.front().tag == DiffOpcode::equal) {
    auto& c = codes.front();
    c.i1 = std::max(c.i1, c.i2 >= n ? c.i2 - n : 0);
    c.j1 = std::max(c.j1, c.j2 >= n ? c.j2 - n : 0);
  }
  if (codes.back().tag == DiffOpcode::equal) {
    auto& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<DiffOpcode> group;
  for (DiffOpcode c : codes) {
    // A longer equal run separates two hunks: with n = 3, the run 10 to 20 ends one hunk at 13 and
    // opens the next at 17. A run of exactly 6 lines stays whole, since the two contexts would
    // touch.
    if (c.tag == DiffOpcode::equal && c.i2 - c.i1 > 2 * n) {
      group.push_back({DiffOpcode::equal, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  if (!group.empty() && !(group.size() == 1 && group[0].tag == DiffOpcode::equal)) groups.push_back(std::move(group));
  // A leading group made only of context (possible when the first run was trimmed) is dropped.
  groups.erase(std::remove_if(groups.begin(), groups.end(),
                              [](const std::vector<DiffOpcode>& g) {
                                return std::all_of(g.begin(), g.end(),
                                                   [](const DiffOpcode& o) { return o.tag == DiffOpcode::equal; });
                              }),
               groups.end());
  return groups;
}

namespace {

// "start,length" of a hunk range; a single line is just its number, an empty range starts at the
// line before it.
std::string range_text(size_t start, size_t stop) {
  // Indexes count from 0 and the printed numbers from 1: 4 to 7 gives "5,3", 4 to 5 gives "5", and
  // the empty range at 0 gives "0,0".
  size_t beginning = start + 1, length = stop - start;
  if (length == 1) return std::to_string(beginning);
  if (length == 0) beginning -= 1;
  return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

std::vector<std::string> unified_diff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                            std::string_view from_name, std::string_view to_name, size_t context) {
  std::vector<std::string> out;
  auto hunks = diff_hunks(diff_opcodes(a, b), context);
  // Without a change there are no hunks, and the result is empty, without even the two name lines.
  if (hunks.empty()) return out;
  out.push_back("--- " + std::string(from_name));
  out.push_back("+++ " + std::string(to_name));
  for (const auto& g : hunks) {
    out.push_back("@@ -" + range_text(g.front().i1, g.back().i2) + " +" + range_text(g.front().j1, g.back().j2) +
                  " @@");
    for (const auto& op : g) {
      if (op.tag == DiffOpcode::equal) {
        for (size_t i = op.i1; i < op.i2; ++i) out.push_back(" " + a[i]);
        continue;
      }
      // A replacement passes both tests, so all its removed lines come before its inserted ones.
      if (op.tag == DiffOpcode::replace || op.tag == DiffOpcode::remove)
        for (size_t i = op.i1; i < op.i2; ++i) out.push_back("-" + a[i]);
      if (op.tag == DiffOpcode::replace || op.tag == DiffOpcode::insert)
        for (size_t j = op.j1; j < op.j2; ++j) out.push_back("+" + b[j]);
    }
  }
  return out;
}

}  // namespace nimbra
