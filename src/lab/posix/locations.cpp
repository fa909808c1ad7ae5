/*
 * Answers with fixed names and paths for POSIX systems without touching the disk; callers check
 * what exists.
 */
#include "lab/locations.h"

namespace nimbra::lab::locations {

fs::path shipped_python(const fs::path& root) { return root / "runtime" / "python" / "bin" / "python3"; }

fs::path shipped_node(const fs::path& root) { return root / "runtime" / "node" / "bin" / "node"; }

// Many systems install Python 3 only as "python3"; where "python" exists too it may be Python 2.
std::vector<std::string> python_names() { return {"python3", "python"}; }

std::vector<fs::path> node_install_paths() { return {}; }

std::vector<std::string> powershell_names() { return {"pwsh", "powershell"}; }

// Empty, so find_edge relies on the search path alone.
std::vector<fs::path> app_browser_paths() { return {}; }

std::vector<std::string> app_browser_names() {
  return {"msedge",   "microsoft-edge",  "microsoft-edge-stable", "chrome", "google-chrome", "google-chrome-stable",
          "chromium", "chromium-browser"};
}

// open_preview uses the first opener found and does not try the next when it fails.
std::vector<std::string> default_browser_openers() { return {"xdg-open", "open"}; }

std::vector<std::string> default_browser_command(const std::string& opener, const std::string& url) {
  return {opener, url};
}

std::vector<std::string> low_priority_prefix(const std::string& nice_path) {
  if (nice_path.empty()) return {};
  // spawn_lab appends the command, so "python3 a.py" runs as "nice -n 10 python3 a.py".
  return {nice_path, "-n", "10"};
}

}  // namespace nimbra::lab::locations
