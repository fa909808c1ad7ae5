/*
 * Makes and recognises temporary file names, and decides whether one path lies inside another.
 * Naming and recognition share one mark and one digit count, so changing either constant changes
 * both sides together. Containment compares resolved paths: path_within resolves its two arguments
 * and hands them to resolved_within, which resolves nothing itself.
 */
#include "platform/files.h"

#include <stdexcept>

#include "common/ids.h"
#include "platform/system.h"

namespace nimbra::platform {

namespace {

constexpr std::string_view TEMP_MARK = ".nimbra-tmp-";
constexpr size_t TEMP_DIGITS = 12;

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void check_path(const fs::path& path) {
  if (path.native().find(fs::path::value_type{}) != fs::path::string_type::npos)
    throw std::invalid_argument("invalid path: it contains a NUL character");
}

fs::path temp_path_for(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Put together in the system's own form, so a name in any script survives unchanged.
  fs::path name = ".";
  name += target.filename();
  name += std::string(TEMP_MARK) + random_hex(TEMP_DIGITS);
  return dir / name;
}

bool is_temp_name(std::string_view name) {
  // "." + at least one character + mark + digits
  if (name.size() < 2 + TEMP_MARK.size() + TEMP_DIGITS || name[0] != '.') return false;
  // The length check has ensured at least 26 characters (2 + 12 + 12), so neither substr can start
  // before the name does.
  std::string_view digits = name.substr(name.size() - TEMP_DIGITS);
  if (name.substr(name.size() - TEMP_DIGITS - TEMP_MARK.size(), TEMP_MARK.size()) != TEMP_MARK) return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fs::path resolve_entry(const fs::path& path) {
  check_path(path);
  // Trailing separators go, but never the root itself ("/", "C:\\").
  fs::path::string_type text = path.native();
  auto separator = [](fs::path::value_type c) { return c == '/' || (IS_WINDOWS && c == '\\'); };
  while (text.size() > 1 && separator(text.back()) && !fs::path(text).relative_path().empty()) text.pop_back();
  fs::path p(text);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path name = abs.filename();
  // Without a usable last name the whole path is resolved; otherwise only the folder is, so a link
  // at /a/link keeps its own name.
  if (name.empty() || name == "." || name == ".." || !abs.has_parent_path()) return resolve_path(abs);
  return resolve_path(abs.parent_path()) / name;
}

bool resolved_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A root "/data/" ends in an empty segment, which would wrongly fail against "x" in /data/x.
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    // Whole segments must match: /data/ab is not within /data/a.
    if (p == path.end() || !same_name(*r, *p)) return false;
  }
  return true;
}

bool path_within(const fs::path& root, const fs::path& path) {
  return resolved_within(resolve_path(root), resolve_path(path));
}

}  // namespace nimbra::platform
