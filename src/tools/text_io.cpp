// Text decoding, UTF-8 writing, diffs with display rows, backups, the trash and moves.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/diff.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/user_dirs.h"
#include "tools/files.h"

namespace nimbra::tools {

namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::system_category()));
}

// Strict conversion of `in` from `charset` to UTF-8; false on any invalid or incomplete sequence.
bool iconv_strict(std::string_view in, const char* charset, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  std::string buf(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  bool ok = true;
  while (src_left > 0) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      ok = false;  // EILSEQ or EINVAL (incomplete sequence at the end)
      break;
    }
  }
  if (ok) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) ok = false;
    out.append(buf.data(), buf.size() - dst_left);
  }
  iconv_close(cd);
  // Every decoder must give well-formed UTF-8; a lone surrogate from UTF-16 would not.
  return ok && utf8_valid(out);
}

std::string read_bytes(const fs::path& path) {
  platform::check_path(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw_errno("cannot read", path, EISDIR);
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_errno("cannot read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// `name` for the first in a slot, then "stem-2.ext", "stem-3.ext", ...
std::string numbered_name(const std::string& name, int n) {
  if (n <= 1) return name;
  fs::path p(name);
  std::string ext = p.extension().string();
  std::string stem = p.stem().string();
  return stem + "-" + std::to_string(n) + ext;
}

// Copies one regular file to a new file `dst` (never replacing unless `replace`), keeping the mode,
// access and modification times. Throws filesystem_error; EEXIST when dst exists and !replace.
void copy_file_keep_times(const fs::path& src, const fs::path& dst, bool replace) {
  platform::check_path(src);
  platform::check_path(dst);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("cannot open", src, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    throw_errno("cannot stat", src, err);
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  int out = ::open(dst.c_str(), flags, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw_errno("cannot create", dst, err);
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(in);
      ::close(out);
      throw_errno("cannot read", src, err);
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(in);
        ::close(out);
        throw_errno("cannot write", dst, err);
      }
      off += w;
    }
  }
  ::fchmod(out, st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out, times);
  ::close(in);
  ::close(out);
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
    struct stat s {};
    if (::stat(src.c_str(), &s) == 0) {
      struct timespec times[2] = {s.st_atim, s.st_mtim};
      ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
    }
  } else {
    copy_file_keep_times(src, dst, false);
  }
}

// Renames without replacing an existing entry; EEXIST when the name is taken.
int rename_noreplace(const fs::path& src, const fs::path& dst) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dst, ec))) return EEXIST;
  return ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;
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
    if (iconv_strict(raw.substr(2), order, out)) return out;
  }
  if (utf8_valid(raw)) return std::string(raw);
  if (iconv_strict(raw, "GB18030", out)) return out;
  // The C library's Big5 also takes a lone 0x80 byte (as U+0080), which is no Big5 character.
  if (iconv_strict(raw, "BIG5", out) && out.find("\xC2\x80") == std::string::npos) return out;
  if (iconv_strict(raw, "SHIFT_JIS", out)) {
    // Its Shift_JIS reads the single bytes 0x5C and 0x7E as YEN SIGN and OVERLINE; read as the
    // ASCII backslash and tilde, so paths and code keep their characters when written back. No
    // double-byte character decodes to either sign.
    return replace_all(replace_all(out, "\u00A5", "\\"), "\u203E", "~");
  }
  return utf8_repair(raw);
}

std::string read_text_smart(const fs::path& path) { return decode_text_smart(read_bytes(path)); }

void write_text_utf8(const fs::path& path, std::string_view text) {
  try {
    platform::write_file_atomic(path, text, 0644);
  } catch (const std::runtime_error& e) {
    // The helper reports errors as text; denied access keeps its system meaning for the caller.
    std::string m = e.what();
    for (int code : {EACCES, EPERM, EROFS})
      if (ends_with(m, std::strerror(code))) throw_errno("cannot write", path, code);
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
      copy_file_keep_times(path, target, false);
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
  int err = replace ? (::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno) : rename_noreplace(src, dst);
  if (err == 0) return;
  if (err != EXDEV) throw_errno("cannot move", src, err);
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
