#pragma once
// The code lab's interpreters: where Python, Node and PowerShell are found (a runtime shipped beside the
// program first, then the system), their versions, the environment lab processes run in and the
// command line that runs a script. Any thread.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace nimbra::lab {

namespace fs = std::filesystem;

// One lab language: id, shown name, script suffix.
struct Language {
  const char* id;
  const char* name;
  const char* suffix;
};

// python, javascript, powershell, in this order.
const std::vector<Language>& LANGS();

// The script suffix of a language id (".py" for one that is not in LANGS).
std::string suffix_for(const std::string& language);

// Where a shipped runtime is looked for, in order: the resource folder of an installed build, then
// the program folder.
std::vector<fs::path> search_roots();

// The first executable file called `name` in the folders of `path_list` (":"-separated; the service's
// PATH when absent), or "" when there is none.
std::string find_on_path(const std::string& name, const std::optional<std::string>& path_list = std::nullopt);

struct PythonLocation {
  std::string path;  // "" when no Python exists
  bool bundled = false;
};

// The shipped runtime below the first root that has one, else python3 or python on the search path.
PythonLocation find_python();
PythonLocation find_python_in(const std::vector<fs::path>& roots,
                              const std::optional<std::string>& path_list = std::nullopt);

// The shipped Node below the first root that has one, else node on the search path; "" when none.
std::string find_node();
std::string find_node_in(const std::vector<fs::path>& roots,
                         const std::optional<std::string>& path_list = std::nullopt);

// The name PowerShell is run by (pwsh, else powershell, whichever is on the search path); "" when
// neither is there.
std::string find_powershell(const std::optional<std::string>& path_list = std::nullopt);

// The first line the program prints for its version option (standard output, else standard error),
// trimmed, at most 120 characters; "" on any failure. Waits at most 12 seconds.
std::string probe_version(const std::vector<std::string>& argv);

// {python, javascript, powershell: {available, path, bundled, version}, languages: [{id, name}]}.
// Found and probed once per process; later calls start no process.
const Json& env_info();

// Changes to the service's environment for lab processes (a value sets, nothing removes): no
// PYTHONHOME, PYTHONPATH or PYTHONSTARTUP; UTF-8, unbuffered Python that writes no compiled caches.
std::map<std::string, std::optional<std::string>> base_env();

// The command line that runs `script` in `language` (lower-cased; "python" when empty), or the
// message why it cannot be run.
struct Command {
  std::vector<std::string> argv;
  std::string error;
};
Command command_for(const std::string& language, const std::string& script);

}  // namespace nimbra::lab
