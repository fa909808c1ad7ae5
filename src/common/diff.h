#pragma once
// Line splitting and a generic line diff: a shortest edit script (Myers' bisection, linear space)
// turned into opcodes, hunks with context, and unified-diff lines. Pure functions, any thread.
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

// Splits text into lines at LF, CR LF, CR, VT, FF, FS, GS, RS, NEL (U+0085), LINE SEPARATOR and
// PARAGRAPH SEPARATOR. Boundaries are not part of the lines; a final boundary starts no empty line.
std::vector<std::string> split_lines(std::string_view text);

// One step of an edit script over line ranges a[i1, i2) and b[j1, j2).
struct DiffOpcode {
  enum Tag { equal, replace, remove, insert };
  Tag tag;
  size_t i1, i2, j1, j2;
};

// Opcodes that turn a into b, covering both sequences in order. Adjacent deletions and insertions
// are merged into one `replace`. Very large, very different inputs may get a correct but
// non-minimal script (the search is bounded).
std::vector<DiffOpcode> diff_opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Groups opcodes into hunks with `context` lines of unchanged text around each change; empty when
// a and b are equal.
std::vector<std::vector<DiffOpcode>> diff_hunks(const std::vector<DiffOpcode>& ops, size_t context = 3);

// A unified diff without line terminators: "--- from", "+++ to", then "@@ -l,s +l,s @@" hunks of
// " ", "-" and "+" lines. Empty when a and b are equal.
std::vector<std::string> unified_diff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                            std::string_view from_name, std::string_view to_name, size_t context = 3);

}  // namespace nimbra
