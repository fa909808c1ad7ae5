#include "platform/files.h"

#include <stdexcept>

#include "common/ids.h"

namespace nimbra::platform {

namespace {

constexpr std::string_view TEMP_MARK = ".nimbra-tmp-";
constexpr size_t TEMP_DIGITS = 12;

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void check_path(const fs::path& path) {
  if (has_nul(path.native())) throw std::invalid_argument("invalid path: it contains a NUL character");
}

fs::path temp_path_for(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / ("." + target.filename().string() + std::string(TEMP_MARK) + random_hex(TEMP_DIGITS));
}

bool is_temp_name(std::string_view name) {
  // "." + at least one character + mark + digits
  if (name.size() < 2 + TEMP_MARK.size() + TEMP_DIGITS || name[0] != '.') return false;
  std::string_view digits = name.substr(name.size() - TEMP_DIGITS);
  if (name.substr(name.size() - TEMP_DIGITS - TEMP_MARK.size(), TEMP_MARK.size()) != TEMP_MARK) return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fs::path resolve_path(const fs::path& path) {
  check_path(path);
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) r = abs.lexically_normal();
  return r;
}

fs::path resolve_entry(const fs::path& path) {
  check_path(path);
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path p(text);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path name = abs.filename();
  if (name.empty() || name == "." || name == ".." || !abs.has_parent_path()) return resolve_path(abs);
  return resolve_path(abs.parent_path()) / name;
}

bool resolved_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool path_within(const fs::path& root, const fs::path& path) {
  return resolved_within(resolve_path(root), resolve_path(path));
}

}  // namespace nimbra::platform
