// Discovery of hand-copied extension folders, installation from a folder or an archive, removal.
#include <algorithm>
#include <set>
#include <system_error>

#include "common/ids.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "config/paths.h"
#include "db/records.h"
#include "extensions/extensions.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

namespace nimbra::extensions {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.extensions"); }

// The manifest.json of a folder as an object; discarded when missing, unreadable or not an object.
Json read_manifest(const fs::path& dir) {
  std::error_code ec;
  fs::path file = dir / "manifest.json";
  // Follows a link, so a hand-copied folder may have a link as its manifest. A missing file or a
  // failed status check both give the discarded value.
  if (!fs::is_regular_file(file, ec)) return Json(Json::value_t::discarded);
  try {
    Json m = parse_json_or_discarded(utf8_repair(platform::read_file(file)));
    return m.is_object() ? m : Json(Json::value_t::discarded);
  } catch (const std::exception&) {
    return Json(Json::value_t::discarded);
  }
}

// Removes the staging folder whatever happens.
struct Staging {
  // Stays empty until make_staging returns, so when that call throws the destructor has nothing to
  // remove.
  fs::path path;
  ~Staging() {
    // The error code keeps a failed removal from throwing out of the destructor, which would end
    // the program while another exception is unwinding.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Returns a folder that this call itself created. fs::create_directory gives false when the name
// already exists, and the loop then draws another name; other failures throw at once.
fs::path make_staging(const fs::path& root) {
  fs::create_directories(root);
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = root / ("nimbra-ext-" + random_hex(12));
    if (fs::create_directory(p)) return p;
  }
  throw InstallError("无法创建临时目录");
}

// Copies a folder tree; links are copied as links (never followed, so nothing outside the folder is
// read into the copy) and the folder `skip` (the staging folder, when the source holds it) is left out.
void copy_tree(const fs::path& from, const fs::path& to, const fs::path& skip) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // This compares path text, so `skip` has to be spelled the way the walk spells its entries.
    // The installer therefore resolves both the source and the staging folder first.
    if (!skip.empty() && p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    // With `from` /a/ext, the entry /a/ext/docs/x.md becomes docs/x.md and lands in
    // `to`/docs/x.md. The walk visits a folder before its contents, so the parent of `dst` already
    // exists.
    fs::path dst = to / p.lexically_relative(from);
    fs::file_status st = it->symlink_status();
    // The status is that of the entry itself, so a link is never mistaken for the file or folder
    // it points at. Sockets, pipes and devices match no branch and are left out.
    if (fs::is_symlink(st)) fs::copy_symlink(p, dst);
    else if (fs::is_directory(st)) fs::create_directories(dst);
    else if (fs::is_regular_file(st)) fs::copy_file(p, dst, fs::copy_options::overwrite_existing);
  }
}

// Puts the staged candidate in place of `target`: a rename when both are on one file system.
void move_into_place(const fs::path& candidate, const fs::path& target) {
  std::error_code ec;
  // The old folder goes first because a rename cannot replace a folder that still has entries. If
  // the removal throws, the candidate has not been touched yet.
  fs::remove_all(target);
  fs::rename(candidate, target, ec);
  // After a failed rename, as between two file systems, the tree is copied instead. The candidate
  // then stays in staging for the Staging destructor to remove.
  if (ec) copy_tree(candidate, target, {});
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Works in three passes: collect and sort the folders, compare their names with the registered
// ones over a plain read, and open a write transaction only when some folder name is unknown.
std::vector<std::string> discover(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> dirs;  // (lower-case name, folder)
  std::error_code ec;
  // With the error code a missing extensions folder gives an empty list instead of an exception,
  // and an error midway ends the walk with what was found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (platform::is_temp_name(name)) continue;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    dirs.emplace_back(to_lower(name), it->path());
  }
  // The order decides which folder wins when two manifests carry the same name. The second key
  // settles names that differ only in case: "Foo" comes before "foo".
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.filename() < b.second.filename();
  });

  std::vector<std::string> found;
  // At most starts every folder is registered already: that is told by a read, without the write lock.
  {
    db::Connection conn = db::connect();
    std::vector<std::string> registered = db::extension_ids(conn);
    bool unknown = false;
    // Only folder names are compared here. A folder "a" whose manifest says "b" counts as unknown
    // even after "b" is registered, and the loop below then skips it by its manifest name.
    for (const auto& entry : dirs) unknown = unknown || !contains(registered, entry.second.filename().string());
    if (!unknown) return found;
  }
  db::write_transaction([&](db::Connection& conn) {
    // Read again inside the transaction, since another connection may have registered something
    // after the first check.
    std::vector<std::string> registered = db::extension_ids(conn);
    for (const auto& [lower, dir] : dirs) {
      std::string folder_name = dir.filename().string();
      if (contains(registered, folder_name)) continue;  // known: its manifest is not read again
      Json manifest = read_manifest(dir);
      if (manifest.is_discarded()) continue;
      std::string name = read_text(manifest, "name", folder_name, Fallback::on_empty);
      if (contains(registered, name)) continue;
      db::register_extension(conn, name, name, read_text(manifest, "version", "0.1.0", Fallback::on_empty),
                             read_text(manifest, "description", "", Fallback::on_empty), dir.string(), manifest, true,
                             now());
      // Keeps the list current within this loop, so a later folder whose manifest repeats the name
      // is skipped.
      registered.push_back(name);
      found.push_back(name);
    }
  });
  if (!found.empty()) logger()->info("extensions discovered: {}", join(found, ", "));
  return found;
}

// Works on code points, not bytes, and writes one ASCII character for each: "我的 ext" becomes
// "---ext". The cut at NAME_LIMIT therefore never splits a character.
std::string sanitize_name(std::string_view raw) {
  std::string out;
  size_t kept = 0;
  for (char32_t cp : utf8_decode(raw)) {
    if (kept == NAME_LIMIT) break;
    bool plain = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_' ||
                 cp == '.' || cp == '-';
    out.push_back(plain ? static_cast<char>(cp) : '-');
    ++kept;
  }
  // Also true for an empty result. Names such as "." and ".." must not pass, because joined to the
  // extensions folder they would mean that folder or its parent.
  if (out.find_first_not_of('.') == std::string::npos) return "";
  return out;
}

// Everything is staged and checked before the installed folder is touched: a bad source, archive,
// manifest or name throws while the old version is still in place. Only then is the folder
// replaced and the row written.
Json install_extension_archive(db::Connection& conn, const std::string& source, const fs::path& folder,
                               const fs::path& staging_root) {
  // An empty source would name the service's working folder; it names nothing here.
  if (trim(source).empty() || platform::has_nul(source)) throw InstallError("扩展路径不存在");
  fs::path src = platform::resolve_path(platform::expand_user(source));
  std::error_code ec;
  if (!fs::exists(src, ec)) throw InstallError("扩展路径不存在");

  // Declared ahead of the work that may throw, so its destructor clears the staging folder on
  // every way out.
  Staging staging;
  staging.path = make_staging(staging_root.empty() ? config::data_root() / "tmp" : staging_root);
  fs::path candidate;
  if (fs::is_directory(src, ec)) {
    std::string own = src.filename().string();
    // The candidate keeps the source's own name because that name is the fallback when the
    // manifest has none. A file system root has no file name and gets "extension".
    candidate = staging.path / (own.empty() ? "extension" : own);
    // When the source contains the staging folder, for example when it is the data folder, the
    // copy would otherwise descend into itself.
    copy_tree(src, candidate, platform::resolve_path(staging.path));
  } else if (fs::is_regular_file(src, ec) && to_lower(src.extension().string()) == ".zip") {
    std::string stem = src.stem().string();
    candidate = staging.path / (stem.empty() ? "extension" : stem);
    fs::create_directories(candidate);
    extract_zip(src, candidate);
    // An archive that wraps the extension in one top folder.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(candidate)) entries.push_back(e.path());
    // An archive holding only tool-main/manifest.json moves the candidate down to tool-main. If
    // the single entry is manifest.json itself, nothing lies beneath it and the candidate stays.
    if (entries.size() == 1 && fs::is_regular_file(fs::symlink_status(entries[0] / "manifest.json", ec)))
      candidate = entries[0];
  } else {
    throw InstallError("仅支持 .zip 或目录");
  }

  fs::path manifest_file = candidate / "manifest.json";
  // The entry itself must be a regular file. Links are copied as links, so a linked manifest could
  // otherwise be read from outside the staged tree.
  if (!fs::is_regular_file(fs::symlink_status(manifest_file, ec))) throw InstallError("缺少 manifest.json");
  Json manifest;
  try {
    manifest = parse_json(utf8_repair(platform::read_file(manifest_file)));
  } catch (const std::exception& e) {
    throw InstallError(e.what());
  }
  if (!manifest.is_object()) throw InstallError("manifest.json 必须是 JSON 对象");

  // The name becomes a folder name below, so it is sanitized whether it comes from the manifest or
  // from the fallback.
  std::string name = sanitize_name(read_text(manifest, "name", candidate.filename().string(), Fallback::on_empty));
  if (name.empty()) throw InstallError("扩展名称无效");

  fs::create_directories(folder);
  fs::path target = folder / name;
  move_into_place(candidate, target);

  conn.begin();
  try {
    db::register_extension(conn, name, name, read_text(manifest, "version", "0.1.0", Fallback::on_empty),
                           read_text(manifest, "description", "", Fallback::on_empty), target.string(), manifest, true,
                           now());
    conn.commit();
  } catch (...) {
    conn.rollback();
    throw;
  }
  logger()->info("extension installed: {} ({})", name, target.string());
  // `name` is the sanitized one and may differ from the manifest returned beside it: "My Tool" is
  // installed as "My-Tool".
  return Json{{"ok", true}, {"name", name}, {"manifest", manifest}, {"path", target.string()}};
}

void uninstall(const std::string& eid, const fs::path& folder) {
  Json match;
  for (const Json& ext : db::list_extensions())
    if (text_of(ext.value("name", Json(""))) == eid || text_of(ext.value("id", Json(""))) == eid) {
      match = ext;
      break;
    }
  // `match` starts as JSON null and becomes an object only when an extension was found.
  if (!match.is_object()) return;
  std::string path = text_of(match.value("path", Json("")));
  if (!path.empty() && !platform::has_nul(path)) {
    std::error_code ec;
    fs::path root = platform::resolve_path(folder);
    // Links and ".." are resolved before the comparison, so a recorded path that leads elsewhere
    // is judged by where it really ends.
    fs::path dir = platform::resolve_path(path);
    // Only a folder strictly below the extensions folder is ever removed from disk.
    if (dir != root && platform::resolved_within(root, dir)) fs::remove_all(dir, ec);
  }
  // The row is deleted by its id, even when `eid` matched the name, and also when the folder was
  // left on disk.
  db::delete_extension(text_of(match.value("id", Json(""))));
}

}  // namespace nimbra::extensions
