/*
 * Turns a language id into a command line by looking for its interpreter on disk, and reports
 * which interpreters exist and what version each prints. The look-ups take the shipped runtime
 * first and the system second; their variants that take roots and a path list hold the logic, and
 * the short forms only supply the real roots. command_for searches again on each call, whereas
 * env_info searches and probes once and keeps its answer, so an interpreter installed later can be
 * run before env_info lists it.
 */
#include "lab/runtime.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/text.h"
#include "config/paths.h"
#include "lab/locations.h"
#include "platform/process.h"

namespace nimbra::lab {

namespace {

constexpr auto VERSION_TIME_LIMIT = std::chrono::seconds(12);
constexpr size_t VERSION_CHARS = 120;

bool executable_file(const fs::path& p) { return platform::is_executable_file(p); }

std::string first_line(const std::string& text) {
  size_t end = text.find('\n');
  return trim(end == std::string::npos ? text : text.substr(0, end));
}

}  // namespace

const std::vector<Language>& LANGS() {
  static const std::vector<Language> langs = {
      {"python", "Python", ".py"},
      {"javascript", "JavaScript", ".js"},
      {"powershell", "PowerShell", ".ps1"},
  };
  return langs;
}

// The match is exact, without the lower-casing command_for does: "powershell" gives ".ps1", but
// "PowerShell" falls through to ".py". Pass the id as LANGS spells it.
std::string suffix_for(const std::string& language) {
  for (const auto& l : LANGS())
    if (language == l.id) return l.suffix;
  return ".py";
}

std::vector<fs::path> search_roots() {
  std::vector<fs::path> roots;
  if (config::is_installed_build()) roots.push_back(config::app_root() / "resources");
  roots.push_back(config::app_root());
  return roots;
}

std::string find_on_path(const std::string& name, const std::optional<std::string>& path_list) {
  return platform::find_on_path(name, path_list).string();
}

// All roots are tried before the search path, so a shipped Python wins over a system one even when
// it lies in the last root. `bundled` is true only for that first kind.
PythonLocation find_python_in(const std::vector<fs::path>& roots, const std::optional<std::string>& path_list) {
  for (const auto& root : roots) {
    fs::path shipped = locations::shipped_python(root);
    if (executable_file(shipped)) return {shipped.string(), true};
  }
  for (const auto& name : locations::python_names()) {
    std::string found = find_on_path(name, path_list);
    if (!found.empty()) return {found, false};
  }
  return {};
}

PythonLocation find_python() { return find_python_in(search_roots()); }

std::string find_node_in(const std::vector<fs::path>& roots, const std::optional<std::string>& path_list) {
  for (const auto& root : roots) {
    fs::path shipped = locations::shipped_node(root);
    if (executable_file(shipped)) return shipped.string();
  }
  std::string found = find_on_path("node", path_list);
  if (!found.empty()) return found;
  // Last resort for a Node that is installed but whose folder is not on the search path.
  for (const auto& p : locations::node_install_paths())
    if (executable_file(p)) return p.string();
  return "";
}

std::string find_node() { return find_node_in(search_roots()); }

// Gives the bare name, not the path it was found at, so whoever starts it resolves the name again.
std::string find_powershell(const std::optional<std::string>& path_list) {
  for (const auto& name : locations::powershell_names())
    if (!find_on_path(name, path_list).empty()) return name;
  return "";
}

// The exit code is not looked at: whatever the program printed counts, and a time-out, a failed
// start or an empty argv gives "".
std::string probe_version(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "";
  platform::SpawnOptions options;
  options.argv = argv;
  options.env = base_env();
  // With no input to wait for, a program that reads standard input meets its end at once instead
  // of using up the time limit.
  options.in = platform::Stdio::null;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  try {
    platform::Captured c = platform::run_captured(options, VERSION_TIME_LIMIT);
    if (c.timed_out) return "";
    std::string line = first_line(c.out);
    // Some programs, older Pythons among them, print their version on standard error.
    if (trim(c.out).empty()) line = first_line(c.err);
    return utf8_head(line, VERSION_CHARS);
  } catch (const std::exception&) {
    return "";
  }
}

const Json& env_info() {
  static std::once_flag once;
  static Json info;
  // Callers arriving during the first call block until it is done, which with three probes of up
  // to 12 seconds can take about 36. If the lambda throws, the flag stays unset and the next call
  // tries again.
  std::call_once(once, [] {
    PythonLocation python = find_python();
    std::string node = find_node();
    std::string pwsh = find_powershell();
    Json languages = Json::array();
    for (const auto& l : LANGS()) languages.push_back({{"id", l.id}, {"name", l.name}});
    info = {
        {"python",
         {{"available", !python.path.empty()},
          {"path", python.path},
          {"bundled", python.bundled},
          {"version", python.path.empty() ? "" : probe_version({python.path, "--version"})}}},
        {"javascript",
         {{"available", !node.empty()},
          {"path", node},
          {"bundled", false},
          {"version", node.empty() ? "" : probe_version({node, "--version"})}}},
        {"powershell",
         {{"available", !pwsh.empty()},
          {"path", pwsh},
          {"bundled", false},
          {"version", pwsh.empty()
                          ? ""
                          : probe_version({pwsh, "-NoProfile", "-Command", "$PSVersionTable.PSVersion.ToString()"})}}},
        {"languages", languages},
    };
  });
  return info;
}

// The removed variables would point a shipped Python at another installation's library or run a
// user's start-up file.
std::map<std::string, std::optional<std::string>> base_env() {
  return {
      {"PYTHONHOME", std::nullopt},     {"PYTHONPATH", std::nullopt},
      {"PYTHONSTARTUP", std::nullopt},  {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},    {"PYTHONUNBUFFERED", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
  };
}

// Exactly one side of the result is filled: a non-empty error comes with an empty argv, so check
// it before starting anything.
Command command_for(const std::string& language_in, const std::string& script) {
  std::string language = to_lower(language_in);
  if (language.empty()) language = "python";
  if (language == "python") {
    std::string python = find_python().path;
    if (python.empty()) return {{}, "未找到 Python 解释器"};
    return {{python, "-u", script}, ""};
  }
  if (language == "javascript") {
    std::string node = find_node();
    if (node.empty()) return {{}, "未找到 Node.js，请安装 Node 或改选 Python"};
    return {{node, script}, ""};
  }
  if (language == "powershell") {
    // Where neither name is found the start fails and says so.
    std::string pwsh = find_powershell();
    // Bypass lets the script file run where the system's policy would refuse it, for this process
    // only; -NoProfile keeps the user's profile from running first.
    return {
        {pwsh.empty() ? std::string("powershell") : pwsh, "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script},
        ""};
  }
  return {{}, "不支持的语言：" + language};
}

}  // namespace nimbra::lab
