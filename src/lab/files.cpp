/*
 * Gives each session its own folder of code files and carries out the listing, reading, writing,
 * deleting, renaming and preview lookup on it. Paths from callers go through resolve_file, which
 * follows links, or resolve_lab_entry, which keeps a link as itself; both refuse a result outside
 * the session's resolved folder before the entry is used. lab_dir creates and seeds the folder on
 * first use, so even a listing may create it. Refused paths are thrown as exceptions, while a
 * missing file in a read, delete or rename comes back as {ok: false, error}.
 */
#include "lab/files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/process.h"

namespace nimbra::lab {

namespace {

constexpr size_t SLUG_CHARS = 48;
// Entries a listing walks at most before it gives up on the rest (a huge tree copied into the lab).
constexpr size_t WALK_LIMIT = 100000;

constexpr const char* OUTSIDE = "文件必须位于代码实验室目录内";

// The seed files of a new lab folder, written with this platform's line ends ("\n").
constexpr const char* SEED_MAIN_PY =
    "# Nimbra 代码实验室 · 内置 Python 3.12\n"
    "# 点击「运行」立即执行；需要交互输入时在 stdin 输入框填写后点「发送」。\n"
    "\n"
    "name = 'Nimbra'\n"
    "# name = input('你的名字：')  # 取消注释即可体验实时交互输入\n"
    "print(f'你好，{name}！')\n"
    "for i in range(3):\n"
    "    print('计数', i)\n";

constexpr const char* SEED_INDEX_HTML =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
    "<title>Nimbra 预览</title><style>\n"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0f1220;color:#eef2ff;"
    "font-family:system-ui}\n"
    ".card{padding:40px 48px;border-radius:20px;background:#181c2e;box-shadow:0 20px 60px rgba(0,0,0,.45)}\n"
    "h1{margin:0 0 8px;font-size:26px}p{margin:0;color:#9aa4c7}\n"
    "</style></head><body><div class=\"card\"><h1>Nimbra 浏览器预览</h1>\n"
    "<p>编辑这个 HTML 文件，点击「预览」即可在独立窗口中查看效果。</p></div></body></html>";

// A leading drive letter ("C:" or "c:/..."): a path from another system's root, never one below the
// lab folder.
bool has_drive_letter(std::string_view p) {
  return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

// The relative text as confinement reads it: "/" separators, trimmed, no leading slashes.
std::string clean_rel(const std::string& rel) {
  // " \src\a.py " becomes "src/a.py". The leading slashes must go because joining an absolute path
  // to the lab folder would discard the lab folder. Any ".." is kept here and judged after
  // resolution; a text of slashes alone gives "".
  std::string p = trim(replace_all(rel, "\\", "/"));
  size_t start = p.find_first_not_of('/');
  return start == std::string::npos ? "" : p.substr(start);
}

// Without a trailing separator: resolving "sub/.." for a missing "sub" gives the folder with one, and
// it must still compare equal to the folder itself.
fs::path no_trailing_separator(fs::path p) {
  // The second condition leaves a bare root such as "/" alone, as it has no file name either.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The lab folder resolved (links followed), as every check compares against it.
fs::path resolved_lab(const std::string& session_id) {
  return no_trailing_separator(platform::resolve_path(lab_dir(session_id)));
}

// The entry itself (a link stands for itself) inside the lab folder, for delete and rename.
fs::path resolve_lab_entry(const std::string& session_id, const std::string& rel) {
  std::string p = clean_rel(rel);
  if (p.empty()) throw std::invalid_argument("文件名为空");
  if (has_drive_letter(p)) throw LabPermissionError(OUTSIDE);
  fs::path base = resolved_lab(session_id);
  fs::path target = no_trailing_separator(platform::resolve_entry(base / p));
  // "../other/main.py" resolves into a neighbouring session's folder and is refused here.
  if (!platform::resolved_within(base, target)) throw LabPermissionError(OUTSIDE);
  return target;
}

// A link whose target is gone still counts as existing, so it can be deleted and is not
// overwritten by a rename. A failed status check reads as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

long long whole_seconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  // Rounds down, also before the epoch: 1.9 s gives 1 and -0.5 s gives -1.
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

struct Listed {
  // Compared segment by segment, "a/b" sorts before "a-b" because "a" is less than "a-b". As plain
  // text the order would be reversed, since "-" sorts before "/".
  std::vector<std::string> parts;  // path segments, for ordering as paths order
  fs::path full;
  bool dir = false;
};

}  // namespace

// Expects the suffix with its dot and in lower case; list_files lowers it before asking.
bool is_text_suffix(std::string_view suffix) {
  static constexpr std::array<std::string_view, 20> SUFFIXES = {
      ".py", ".js",  ".mjs",  ".json", ".html", ".htm", ".css", ".md", ".txt", ".ps1",
      ".sh", ".yml", ".yaml", ".toml", ".csv",  ".xml", ".sql", ".ts", ".jsx", ".vue"};
  return std::find(SUFFIXES.begin(), SUFFIXES.end(), suffix) != SUFFIXES.end();
}

std::string lang_for_path(const fs::path& path) {
  std::string ext = to_lower(path.extension().string());
  if (ext == ".py") return "python";
  if (ext == ".js" || ext == ".mjs" || ext == ".ts" || ext == ".tsx" || ext == ".jsx" || ext == ".vue")
    return "javascript";
  if (ext == ".ps1") return "powershell";
  return "";
}

fs::path lab_root() { return config::data_root() / "lab"; }

// Drops every byte outside the kept set, so "../x" becomes "x". With no dot or separator left, the
// result is always a single folder name directly below the lab root, and "default" stands in when
// nothing remains.
std::string session_slug(const std::string& session_id) {
  std::string slug;
  for (unsigned char c : session_id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) slug.push_back(static_cast<char>(c));
    if (slug.size() == SLUG_CHARS) break;
  }
  return slug.empty() ? "default" : slug;
}

fs::path lab_dir(const std::string& session_id) {
  fs::path root = lab_root();
  platform::create_directories_mode(root, 0700);
  fs::path dir = root / session_slug(session_id);
  // Only the call that makes the folder seeds it, so an emptied folder stays empty.
  if (fs::create_directory(dir)) {
    platform::write_file_atomic(dir / "main.py", SEED_MAIN_PY);
    platform::write_file_atomic(dir / "index.html", SEED_INDEX_HTML);
  }
  return dir;
}

// Follows links, so a link inside the lab that leads out of it is refused. The file need not
// exist, since write_file and rename_file also resolve new names here. Throws
// std::invalid_argument for an empty name and LabPermissionError for a path outside.
fs::path resolve_file(const std::string& session_id, const std::string& rel) {
  std::string p = clean_rel(rel);
  if (p.empty()) throw std::invalid_argument("文件名为空");
  if (has_drive_letter(p)) throw LabPermissionError(OUTSIDE);
  fs::path base = resolved_lab(session_id);
  fs::path target = no_trailing_separator(platform::resolve_path(base / p));
  if (!platform::resolved_within(base, target)) throw LabPermissionError(OUTSIDE);
  return target;
}

Json list_files(const std::string& session_id) {
  fs::path base = resolved_lab(session_id);
  std::vector<Listed> found;
  std::error_code ec;
  size_t walked = 0;
  // An error ends the walk quietly, and the entries gathered so far are still listed.
  for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Counts hidden entries and unlisted file types too, as the limit bounds the work and not the
    // result.
    if (++walked > WALK_LIMIT) break;
    std::string name = it->path().filename().string();
    std::error_code ec2;
    bool dir = it->is_directory(ec2);
    if (!name.empty() && name[0] == '.') {
      // Hidden: neither it nor anything below it is listed.
      if (dir) it.disable_recursion_pending();
      continue;
    }
    Listed l;
    l.full = it->path();
    l.dir = dir;
    for (const auto& part : it->path().lexically_relative(base)) l.parts.push_back(part.string());
    found.push_back(std::move(l));
  }
  // Sorted before the cut at LAB_LIST_LIMIT, so which entries survive does not depend on the order
  // the file system returns them in.
  std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) { return a.parts < b.parts; });

  Json dirs = Json::array();
  Json files = Json::array();
  size_t taken = 0;
  for (const auto& l : found) {
    // Folders and accepted files share this limit; files with other suffixes do not use it up.
    if (taken >= LAB_LIST_LIMIT) break;
    std::string rel = l.full.lexically_relative(base).generic_string();
    std::string name = l.full.filename().string();
    if (l.dir) {
      dirs.push_back({{"path", rel}, {"name", name}, {"dir", true}});
      ++taken;
      continue;
    }
    std::string suffix = to_lower(l.full.extension().string());
    if (!is_text_suffix(suffix)) continue;
    std::error_code e1, e2;
    uintmax_t size = fs::file_size(l.full, e1);
    auto mtime = fs::last_write_time(l.full, e2);
    // Size and time fail separately: a file that vanished after the walk is still listed, with 0
    // for whatever could not be read.
    files.push_back({{"path", rel},
                     {"name", name},
                     {"dir", false},
                     {"size", e1 ? 0 : size},
                     {"language", lang_for_path(l.full)},
                     {"mtime", e2 ? 0 : whole_seconds(mtime)}});
    ++taken;
  }
  auto by_path = [](const Json& a, const Json& b) {
    return to_lower(a["path"].get<std::string>()) < to_lower(b["path"].get<std::string>());
  };
  // Folders and files are ordered apart, ignoring case, and folders come first in the answer. The
  // stable sort keeps names that differ only in case in the order set above.
  std::stable_sort(dirs.begin(), dirs.end(), by_path);
  std::stable_sort(files.begin(), files.end(), by_path);
  Json all = dirs;
  for (auto& f : files) all.push_back(std::move(f));
  return {{"ok", true}, {"root", lab_dir(session_id).string()}, {"files", all}};
}

Json read_file(const std::string& session_id, const std::string& path) {
  fs::path p = resolve_file(session_id, path);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return {{"ok", false}, {"error", "文件不存在"}};
  uintmax_t size = fs::file_size(p, ec);
  // Turns away a large file before loading it. The check is repeated on the bytes read, because
  // the file may have grown or its size may have been unavailable. A file of exactly
  // LAB_READ_LIMIT bytes is accepted.
  if (!ec && size > LAB_READ_LIMIT) return {{"ok", false}, {"error", "文件过大，无法在编辑器打开"}};
  std::string bytes = platform::read_file(p);
  if (bytes.size() > LAB_READ_LIMIT) return {{"ok", false}, {"error", "文件过大，无法在编辑器打开"}};
  // The content is for editing and not an exact copy: the encoding is repaired and the line ends
  // are normalized.
  return {{"ok", true}, {"path", path}, {"content", platform::normalize_newlines(utf8_repair(bytes))}};
}

Json write_file(const std::string& session_id, const std::string& path, const std::string& content) {
  fs::path p = resolve_file(session_id, path);
  // A new file may name folders that do not exist yet; they are made only after the path was
  // confined to the lab.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  platform::write_file_atomic(p, content);
  return {{"ok", true}, {"path", path}, {"size", fs::file_size(p)}};
}

Json delete_file(const std::string& session_id, const std::string& path) {
  fs::path p = resolve_lab_entry(session_id, path);
  // Paths such as "." or "sub/.." are not empty but resolve to the lab folder itself.
  if (p == resolved_lab(session_id)) throw LabPermissionError("不能删除实验室根目录");
  if (!entry_exists(p)) return {{"ok", false}, {"error", "文件不存在"}};
  std::error_code ec;
  // A link to a folder is not a folder by this status, so it goes to fs::remove, which deletes the
  // link and leaves its target.
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    fs::remove_all(p);
  } else {
    fs::remove(p);
  }
  return {{"ok", true}};
}

Json rename_file(const std::string& session_id, const std::string& path, const std::string& new_path) {
  // The source is taken as the entry itself, so renaming a link moves the link and not the file
  // behind it. The destination is resolved with links followed.
  fs::path src = resolve_lab_entry(session_id, path);
  fs::path dst = resolve_file(session_id, new_path);
  if (!entry_exists(src)) return {{"ok", false}, {"error", "源文件不存在"}};
  // The system's rename would replace an existing file silently.
  if (entry_exists(dst)) throw fs::filesystem_error("rename", src, dst, std::make_error_code(std::errc::file_exists));
  // Comes after both checks, so a rename that is turned down leaves no new folders behind.
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
  fs::rename(src, dst);
  return {{"ok", true}, {"path", new_path}};
}

fs::path preview_target(const std::string& session_id, const std::string& path) {
  std::string rel = trim(path).empty() ? std::string("index.html") : path;
  fs::path p = resolve_file(session_id, rel);
  std::error_code ec;
  // A folder stands for the index.html inside it: "docs" becomes "docs/index.html". The longer
  // path is resolved again because that file may itself be a link leading out of the lab.
  if (fs::is_directory(p, ec)) p = resolve_file(session_id, (fs::path(clean_rel(rel)) / "index.html").string());
  if (!fs::is_regular_file(p, ec)) throw std::invalid_argument("预览文件不存在：" + path);
  return p;
}

// For session "s1" and an empty path the result is "s1/index.html". The target has its links
// followed, so it is made relative to the resolved lab folder and not to the path lab_dir returns.
std::string web_rel(const std::string& session_id, const std::string& path) {
  fs::path target = preview_target(session_id, path);
  fs::path base = resolved_lab(session_id);
  return session_slug(session_id) + "/" + target.lexically_relative(base).generic_string();
}

}  // namespace nimbra::lab
