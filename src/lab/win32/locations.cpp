// Where Windows keeps the programs the lab starts: runtimes as .exe files, Node in its install
// folders, the Chromium-family browsers in theirs, and the shell's URL handler for the default browser.
#include <cstdlib>

#include "lab/locations.h"

namespace nimbra::lab::locations {

namespace {

// The folder an environment variable names, or `fallback` when it is unset or empty.
fs::path env_folder(const wchar_t* name, const wchar_t* fallback = L"") {
  const wchar_t* value = _wgetenv(name);
  if (value && *value) return fs::path(value);
  return fs::path(fallback);
}

}  // namespace

fs::path shipped_python(const fs::path& root) { return root / "runtime" / "python" / "python.exe"; }

fs::path shipped_node(const fs::path& root) { return root / "runtime" / "node" / "node.exe"; }

std::vector<std::string> python_names() { return {"python", "python3"}; }

std::vector<fs::path> node_install_paths() {
  std::vector<fs::path> out;
  for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)"}) {
    fs::path dir = env_folder(name);
    if (!dir.empty()) out.push_back(dir / "nodejs" / "node.exe");
  }
  fs::path local = env_folder(L"LOCALAPPDATA");
  if (!local.empty()) out.push_back(local / "Programs" / "nodejs" / "node.exe");
  return out;
}

std::vector<std::string> powershell_names() { return {"powershell", "pwsh"}; }

std::vector<fs::path> app_browser_paths() {
  const fs::path x86 = env_folder(L"ProgramFiles(x86)", L"C:\\Program Files (x86)");
  const fs::path programs = env_folder(L"ProgramFiles", L"C:\\Program Files");
  const fs::path local = env_folder(L"LOCALAPPDATA");
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  const fs::path chrome = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
  std::vector<fs::path> out = {x86 / edge, programs / edge};
  if (!local.empty()) out.push_back(local / edge);
  out.push_back(programs / chrome);
  out.push_back(x86 / chrome);
  return out;
}

std::vector<std::string> app_browser_names() { return {"msedge", "chrome"}; }

std::vector<std::string> default_browser_openers() { return {"rundll32"}; }

std::vector<std::string> default_browser_command(const std::string& opener, const std::string& url) {
  return {opener, "url.dll,FileProtocolHandler", url};
}

// Windows has no program that lowers the priority and then becomes the command, so none goes before it.
std::vector<std::string> low_priority_prefix(const std::string& /*nice_path*/) { return {}; }

}  // namespace nimbra::lab::locations
