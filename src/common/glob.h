#pragma once
// Glob patterns: "*", "?" and bracket sets ("[abc]", "[!a-z]") within one name, "**" as a whole
// segment for any number of folders (none included). Any thread.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

// True when `name` (one path segment) matches `pattern`. Counts characters, not bytes; a "*"
// also matches names that begin with a dot. `ignore_case` folds ASCII letters.
bool glob_match_name(std::string_view pattern, std::string_view name, bool ignore_case = false);

// True when a relative "/"-separated path matches a "/"-separated pattern.
bool glob_match_path(std::string_view pattern, std::string_view rel_path, bool ignore_case = false);

struct GlobOptions {
  bool ignore_case = false;
  // Folders for which this returns true (by name) are neither entered nor matched below.
  std::function<bool(const std::string& name)> prune_dir;
};

// Calls `visit` for each path below `root` matching the relative pattern (files and folders, each
// once), folders in name order, depth first. Stops when `visit` returns false. "**" never descends
// into a symbolic link to a folder. Throws std::invalid_argument for an empty or absolute pattern.
void glob_each(const std::filesystem::path& root, std::string_view pattern,
               const std::function<bool(const std::filesystem::path&)>& visit, const GlobOptions& options = {});

// All matches of glob_each, in its order.
std::vector<std::filesystem::path> glob_paths(const std::filesystem::path& root, std::string_view pattern,
                                              const GlobOptions& options = {});

}  // namespace nimbra
