// Text decoding, UTF-8 writing, diffs with display rows, backups, the trash and moves.
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/diff.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "config/paths.h"
#include "platform/charset.h"
#include "platform/files.h"
#include "platform/user_dirs.h"
#include "tools/files.h"

namespace nimbra::tools {

namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::system_category()));
}

// Strict conversion of `in` from `charset` to UTF-8; false on any invalid or incomplete sequence.
bool decode_strict(std::string_view in, const char* charset, std::string& out) {
  std::optional<std::string> got = platform::to_utf8_strict(in, charset);
  if (!got) return false;
  out = std::move(*got);
  // Every decoder must give well-formed UTF-8; a lone surrogate from UTF-16 would not.
  return utf8_valid(out);
}

// `name` for the first in a slot, then "stem-2.ext", "stem-3.ext", ...
std::string numbered_name(const std::string& name, int n) {
  if (n <= 1) return name;
  fs::path p(name);
  std::string ext = p.extension().string();
  std::string stem = p.stem().string();
  return stem + "-" + std::to_string(n) + ext;
}

// Copies a tree (files with times, links as links) for moves across volumes.
void copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto st = fs::symlink_status(src, ec);
  if (ec) throw fs::filesystem_error("cannot stat", src, ec);
  if (fs::is_symlink(st)) {
    fs::copy_symlink(src, dst);
  } else if (fs::is_directory(st)) {
    fs::create_directory(dst, src);
    for (const auto& e : fs::directory_iterator(src)) copy_tree(e.path(), dst / e.path().filename());
    platform::copy_times(src, dst);
  } else {
    platform::copy_file_keep_times(src, dst, false);
  }
}

std::string stamp_now() { return local_time_text(now(), "%Y%m%d-%H%M%S"); }

}  // namespace

// ---- Decoding ----

std::string decode_text_smart(std::string_view raw) {
  std::string out;
  auto b = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  if (raw.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return utf8_repair(raw.substr(3));
  if (raw.size() >= 2 && ((b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE))) {
    const char* order = b(0) == 0xFE ? "UTF-16BE" : "UTF-16LE";
    if (decode_strict(raw.substr(2), order, out)) return out;
  }
  if (utf8_valid(raw)) return std::string(raw);
  if (decode_strict(raw, "GB18030", out)) return out;
  // The C library's Big5 also takes a lone 0x80 byte (as U+0080), which is no Big5 character.
  if (decode_strict(raw, "BIG5", out) && out.find("\xC2\x80") == std::string::npos) return out;
  if (decode_strict(raw, "SHIFT_JIS", out)) {
    // Its Shift_JIS reads the single bytes 0x5C and 0x7E as YEN SIGN and OVERLINE; read as the
    // ASCII backslash and tilde, so paths and code keep their characters when written back. No
    // double-byte character decodes to either sign.
    return replace_all(replace_all(out, "\u00A5", "\\"), "\u203E", "~");
  }
  return utf8_repair(raw);
}

std::string read_text_smart(const fs::path& path) { return decode_text_smart(platform::read_file(path)); }

void write_text_utf8(const fs::path& path, std::string_view text) {
  try {
    platform::write_file_atomic(path, text, 0644);
  } catch (const std::system_error& e) {
    // Denied access reaches the caller as a file-system error, which it reports as such.
    for (int code : {EACCES, EPERM, EROFS})
      if (e.code() == std::error_code(code, std::system_category())) throw_errno("cannot write", path, code);
    throw;
  }
}

// ---- Diff ----

Json diff_rows(const std::vector<std::string>& body) {
  static const Regex hunk_re(R"(@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@)");
  Json rows = Json::array();
  long long old_no = 0, new_no = 0;
  auto row = [](const char* type, std::string text, std::string o, std::string n) {
    return Json{{"type", type}, {"text", std::move(text)}, {"old", std::move(o)}, {"new", std::move(n)}};
  };
  for (const auto& line : body) {
    if (rows.size() >= 4000) break;
    if (starts_with(line, "@@")) {
      if (auto m = hunk_re.find(line)) {
        old_no = std::stoll(m->group(line, 1));
        new_no = std::stoll(m->group(line, 2));
      }
      rows.push_back(row("hunk", line, "", ""));
    } else if (starts_with(line, "+")) {
      rows.push_back(row("add", line.substr(1), "", std::to_string(new_no++)));
    } else if (starts_with(line, "-")) {
      rows.push_back(row("del", line.substr(1), std::to_string(old_no++), ""));
    } else {
      rows.push_back(
          row("ctx", line.empty() ? line : line.substr(1), std::to_string(old_no++), std::to_string(new_no++)));
    }
  }
  return rows;
}

DiffResult unified_diff(std::string_view old_text, std::string_view new_text, std::string_view name) {
  std::vector<std::string> lines = unified_diff_lines(split_lines(old_text), split_lines(new_text),
                                                      "a/" + std::string(name), "b/" + std::string(name), 3);
  DiffResult r;
  r.text = utf8_head(join(lines, "\n"), MAX_OUTPUT);
  std::vector<std::string> body(lines.size() > 2 ? lines.begin() + 2 : lines.end(), lines.end());
  r.rows = diff_rows(body);
  return r;
}

// ---- Backups, trash and moves ----

std::string backup_file(const fs::path& path, const fs::path& data_dir) {
  fs::path slot = data_dir / "backups" / stamp_now();
  platform::create_directories_mode(slot, 0700);
  std::string name = path.filename().string();
  for (int n = 1; n < 100000; ++n) {
    fs::path target = slot / numbered_name(name, n);
    try {
      platform::copy_file_keep_times(path, target, false);
      return target.string();
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists) throw;
    }
  }
  throw_errno("cannot back up", path, EEXIST);
}

std::string backup_file(const fs::path& path) { return backup_file(path, config::data_root()); }

void move_entry(const fs::path& src, const fs::path& dst, bool replace) {
  platform::check_path(src);
  platform::check_path(dst);
  try {
    platform::rename_entry(src, dst, replace);
    return;
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::cross_device_link) throw;
  }
  // Another volume: copy with timestamps, then remove the source.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dst, ec))) {
    if (!replace || fs::is_directory(fs::symlink_status(dst, ec))) throw_errno("cannot move", dst, EEXIST);
    fs::remove(dst);
  }
  copy_tree(src, dst);
  fs::remove_all(src);
}

fs::path move_to_trash(const fs::path& path, const fs::path& data_dir) {
  fs::path trash = data_dir / "trash";
  platform::create_directories_mode(trash, 0700);
  std::string base = stamp_now() + "-" + path.filename().string();
  for (int n = 1; n < 100000; ++n) {
    fs::path target = trash / numbered_name(base, n);
    try {
      move_entry(path, target, false);
      return target;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists) throw;
    }
  }
  throw_errno("cannot move to trash", path, EEXIST);
}

bool is_protected_path(const ToolContext& ctx, const fs::path& p) {
  auto same = [](const fs::path& a, const fs::path& b) {
    return platform::resolved_within(a, b) && platform::resolved_within(b, a);
  };
  if (platform::resolved_within(p, resolved_root(ctx))) return true;  // the root or a folder above it
  if (same(p, platform::resolve_entry(ctx.root))) return true;        // the link the root was stored as
  if (platform::resolved_within(p, ctx.data_folder())) return true;
  if (same(p, platform::resolve_path(platform::home_dir()))) return true;
  if (same(p, p.root_path())) return true;
  return false;
}

void note_artifact(ToolContext& ctx, const fs::path& path, const std::string& action) {
  ctx.artifacts.add(display_path(ctx, path), action);
}

}  // namespace nimbra::tools
