#pragma once
// Where this system keeps the programs the lab starts: shipped runtimes below a search root, the
// names looked up on the search path, fixed install folders, and the browsers a preview opens in.
// One implementation per platform family (posix/, win32/). Pure; any thread.
#include <filesystem>
#include <string>
#include <vector>

namespace nimbra::lab::locations {

namespace fs = std::filesystem;

// The shipped Python and Node below a search root.
fs::path shipped_python(const fs::path& root);
fs::path shipped_node(const fs::path& root);

// Names of Python looked up on the search path, in order.
std::vector<std::string> python_names();

// Install folders where Node is looked for after the search path, in order (missing ones skipped).
std::vector<fs::path> node_install_paths();

// Names of PowerShell looked up on the search path, in order.
std::vector<std::string> powershell_names();

// Chromium-family browsers that can open an app window: fixed install paths first, then names on
// the search path.
std::vector<fs::path> app_browser_paths();
std::vector<std::string> app_browser_names();

// Programs that open an address in the system's default browser, by name on the search path.
std::vector<std::string> default_browser_openers();
// The argument vector that has the opener found at `opener` open `url`.
std::vector<std::string> default_browser_command(const std::string& opener, const std::string& url);

// What goes before a lab child's command line so that it runs at a lower scheduling priority than the
// service (a script that floods its output or spins must not starve the service's own threads); empty
// where that is not available.
std::vector<std::string> low_priority_prefix(const std::string& nice_path);

// The name of the program that starts another at a lower priority, looked up on the search path.
inline constexpr const char* LOW_PRIORITY_PROGRAM = "nice";

}  // namespace nimbra::lab::locations
