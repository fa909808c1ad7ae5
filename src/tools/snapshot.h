#pragma once
// A light snapshot of a workspace (relative path → size and modification time) and the list of
// files a run produced or changed (its artifacts), merged from recorded writes and the snapshot
// difference. Pure file-system reads; any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "common/json.h"

namespace nimbra::tools {

struct SnapshotEntry {
  uintmax_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const SnapshotEntry& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};

// Relative path with "/" separators → entry.
using Snapshot = std::map<std::string, SnapshotEntry>;

// Walks root top-down in listing order, never entering SKIP_DIRS folders, folders beginning with
// ".nimbra", ".ostrel" or ".git", or links to folders; skips files larger than 200,000,000 bytes or
// whose size cannot be read, temporary files of atomic writes, and, unless `allow_outside`, file links
// whose target lies outside root. Stops at `limit` files. A root that is not a folder (or holds a
// NUL) gives an empty snapshot.
Snapshot workspace_snapshot(const std::filesystem::path& root, size_t limit = 6000, bool allow_outside = false);

// Artifact kind by lower-cased suffix: "image", "video", "audio", "text", "doc", "code" or "other".
std::string artifact_kind(const std::filesystem::path& path);

// Artifact records {path, name, action, kind, size, mtime}: recorded writes first (the first record
// of a path wins), then files the snapshot difference shows as created or modified (known kinds
// only, newest first), the whole sorted created-before-modified then newest first, at most `limit`.
// `recorded` is the context's artifact list [{path, action}].
Json collect_artifacts(const std::filesystem::path& root, const Snapshot& before, const Json& recorded = Json::array(),
                       size_t limit = 60, bool allow_outside = false);

}  // namespace nimbra::tools
