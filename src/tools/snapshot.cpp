/*
 * Finds what a run left behind by comparing two looks at the same folder. workspace_snapshot is
 * taken before the run and handed back to collect_artifacts, which walks the folder again and
 * reports the differences after the recorded writes. Paths in both walks are relative to the root
 * as given and use "/", and this shared form lets the two maps and the recorded paths be compared
 * as plain strings. No state is kept between calls, so the caller must hold the first snapshot.
 */
#include "tools/snapshot.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "tools/context.h"

namespace nimbra::tools {

namespace {

constexpr uintmax_t SNAPSHOT_MAX_FILE = 200000000;

bool stat_follow(const fs::path& p, SnapshotEntry& out) {
  std::optional<platform::FileStamp> stamp = platform::file_stamp(p);
  if (!stamp) return false;
  out.size = stamp->size;
  out.mtime_ns = stamp->mtime_ns;
  return true;
}

// The last three tests are prefix tests, so ".github" is skipped along with ".git".
bool skipped_folder(std::string_view name) {
  return is_skip_dir(name) || starts_with(name, ".nimbra") || starts_with(name, ".ostrel") || starts_with(name, ".git");
}

// The time is rounded down to whole seconds for negative values too: -1 ns gives (-1 - 999999999)
// / 1000000000 = -1, where plain division would give 0.
Json artifact_record(const std::string& path, const fs::path& file, const std::string& action, const SnapshotEntry& e) {
  return Json{{"path", path},
              {"name", file.filename().string()},
              {"action", action},
              {"kind", artifact_kind(file)},
              {"size", e.size},
              {"mtime", e.mtime_ns >= 0 ? e.mtime_ns / 1000000000LL : (e.mtime_ns - 999999999LL) / 1000000000LL}};
}

}  // namespace

Snapshot workspace_snapshot(const fs::path& root, size_t limit, bool allow_outside) {
  std::error_code ec;
  if (root.native().find(fs::path::value_type()) != fs::path::string_type::npos || !fs::is_directory(root, ec)) return {};
  fs::path real_root = platform::resolve_path(root);
  Snapshot snap;
  walk_tree(
      root,
      [&](WalkFolder& folder) {
        for (const auto& f : folder.files) {
          if (snap.size() >= limit) return false;
          // Both sides are resolved before comparing, so a root that is itself reached through a
          // link still contains its own files.
          if (f.link && !allow_outside && !platform::resolved_within(real_root, platform::resolve_path(f.path)))
            continue;
          SnapshotEntry e;
          if (!stat_follow(f.path, e) || e.size > SNAPSHOT_MAX_FILE) continue;
          snap.emplace(f.path.lexically_relative(root).generic_string(), e);
        }
        return true;
      },
      skipped_folder);
  return snap;
}

std::string artifact_kind(const fs::path& path) {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> kinds = {
      {"image", {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".ico", ".svg"}},
      {"video", {".mp4", ".webm", ".mov", ".mkv", ".avi", ".m4v"}},
      {"audio", {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"}},
      {"text", {".md", ".txt", ".log", ".csv", ".json", ".yaml", ".yml", ".toml", ".xml", ".ini", ".html", ".htm"}},
      {"doc", {".pdf", ".docx", ".doc", ".xlsx", ".xls", ".pptx", ".ppt"}},
      {"code",
       {".py",  ".js",  ".mjs",  ".cjs",  ".ts",   ".tsx", ".jsx", ".vue",  ".svelte", ".java", ".kt",  ".go",  ".rs",
        ".c",   ".h",   ".cc",   ".cpp",  ".hpp",  ".cs",  ".rb",  ".php",  ".swift",  ".sh",   ".ps1", ".bat", ".cmd",
        ".sql", ".css", ".scss", ".sass", ".less", ".lua", ".r",   ".dart", ".scala",  ".ex",   ".exs"}},
  };
  std::string ext = to_lower(path.filename().extension().string());
  // A name such as ".bashrc" has no extension for std::filesystem and ends here.
  if (ext.empty()) return "other";
  for (const auto& [kind, exts] : kinds)
    for (const char* e : exts)
      if (ext == e) return kind;
  return "other";
}

Json collect_artifacts(const fs::path& root, const Snapshot& before, const Json& recorded, size_t limit,
                       bool allow_outside) {
  // Each artifact with its modification time in nanoseconds, so "newest first" also orders files
  // changed within the same second.
  std::vector<std::pair<Json, int64_t>> out;
  std::set<std::string> taken;

  if (recorded.is_array()) {
    for (const auto& r : recorded) {
      if (!r.is_object()) continue;
      std::string path = r.contains("path") && r["path"].is_string() ? r["path"].get<std::string>() : "";
      path = trim(replace_all(path, "\\", "/"));
      if (path.empty() || taken.count(path)) continue;
      fs::path file(path);
      // An absolute recorded path is used as it stands.
      if (file.is_relative()) file = root / file;
      std::error_code ec;
      // A recorded file that has since been deleted or replaced by a folder is dropped.
      if (!fs::is_regular_file(file, ec)) continue;
      SnapshotEntry e;
      if (!stat_follow(file, e)) continue;
      std::string action = r.contains("action") && r["action"].is_string() ? r["action"].get<std::string>() : "";
      if (action.empty()) action = "modified";
      taken.insert(path);
      out.emplace_back(artifact_record(path, file, action, e), e.mtime_ns);
    }
  }

  struct Change {
    std::string path;
    std::string action;
    SnapshotEntry entry;
  };
  std::vector<Change> changes;
  // The limit equals the default of workspace_snapshot. If `before` was taken with a smaller one,
  // files beyond it would show up here as created. Deleted files do not appear, as the loop sees
  // just what exists now.
  for (const auto& [rel, entry] : workspace_snapshot(root, 6000, allow_outside)) {
    auto it = before.find(rel);
    std::string action;
    if (it == before.end()) action = "created";
    else if (!(it->second == entry)) action = "modified";
    else continue;
    if (taken.count(rel) || artifact_kind(rel) == "other") continue;
    changes.push_back({rel, action, entry});
  }
  // Sorted before the cut below, so the newest changes take the places left: with a limit of 60
  // and 50 recorded files, the 10 newest are added.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.entry.mtime_ns > b.entry.mtime_ns; });
  for (const auto& c : changes) {
    if (out.size() >= limit) break;
    out.emplace_back(artifact_record(c.path, root / c.path, c.action, c.entry), c.entry.mtime_ns);
  }

  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    bool ca = a.first["action"] == "created", cb = b.first["action"] == "created";
    if (ca != cb) return ca;
    return a.second > b.second;
  });
  // Needed because the recorded files are added above without regard to the limit.
  if (out.size() > limit) out.resize(limit);
  Json list = Json::array();
  for (auto& j : out) list.push_back(std::move(j.first));
  return list;
}

}  // namespace nimbra::tools
