// Interpreter discovery, version probes, the lab environment and command lines. Stand-in programs in
// temporary folders play the interpreters; the search path is pointed at them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lab/runtime.h"
#include "support/scoped_path.h"
#include "unit/support/temp_dir.h"

using namespace nimbra;
namespace fs = std::filesystem;

namespace {

using test::ScopedPath;

// A shell script at `path`, executable unless told otherwise.
void script(const fs::path& path, const std::string& body, bool executable = true) {
  // std::ofstream creates a file but not its folders, so the parent folders have to exist before
  // the write.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // The given permissions replace the old ones, so a second call for the same path can turn a
  // script that cannot run into one that can; the shipped python3 below is switched on that way.
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// A file that does not exist fails to open and counts as 0 lines, so no separate check is needed
// before the first script run.
size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

// The search path is passed in as an argument here, so the result does not depend on what the
// machine running the tests has installed.
TEST(LabRuntime, ShippedRuntimesComeFirstThenTheSearchPath) {
  test::TempDir tmp;
  fs::path root = tmp.path / "app";
  fs::path bin = tmp.path / "bin";
  fs::path other = tmp.path / "other";
  script(bin / "python3", "exit 0");
  script(bin / "python", "exit 0");
  script(other / "python", "exit 0");
  script(bin / "node", "exit 0");
  // Both folders hold `python`, but only `bin` holds `python3`. The list order and the name order
  // can therefore be told apart by the path that comes back.
  std::string path_list = bin.string() + ":" + other.string();

  // Without a shipped runtime: python3 before python, the first folder that has it.
  auto found = lab::find_python_in({root}, path_list);
  EXPECT_EQ(found.path, (bin / "python3").string());
  EXPECT_FALSE(found.bundled);
  // `other` has no `python3`, so the second name, `python`, is taken.
  EXPECT_EQ(lab::find_python_in({root}, other.string()).path, (other / "python").string());
  EXPECT_EQ(lab::find_python_in({root}, tmp.path.string() + "/none").path, "");

  // A file that cannot be run is no runtime; a shipped one that can is preferred and reported bundled.
  script(root / "runtime" / "python" / "bin" / "python3", "exit 0", false);
  // The file already sits in the shipped place but has only read and write permission. The search
  // must pass over it and go on to the search path instead of returning something that cannot
  // start.
  EXPECT_EQ(lab::find_python_in({root}, path_list).path, (bin / "python3").string());
  script(root / "runtime" / "python" / "bin" / "python3", "exit 0");
  // The first root has no runtime folder, so the shipped python3 is found only if the roots are
  // tried one after the other.
  found = lab::find_python_in({tmp.path / "resources", root}, path_list);
  EXPECT_EQ(found.path, (root / "runtime" / "python" / "bin" / "python3").string());
  EXPECT_TRUE(found.bundled);

  // find_node_in returns the bare path, without the bundled flag that find_python_in reports
  // beside it.
  EXPECT_EQ(lab::find_node_in({root}, path_list), (bin / "node").string());
  script(root / "runtime" / "node" / "bin" / "node", "exit 0");
  EXPECT_EQ(lab::find_node_in({root}, path_list), (root / "runtime" / "node" / "bin" / "node").string());
  EXPECT_EQ(lab::find_node_in({tmp.path / "x"}, other.string()), "");
}

TEST(LabRuntime, PowerShellOnlyWhenItIsReallyThere) {
  test::TempDir tmp;
  fs::path a = tmp.path / "a";
  fs::path b = tmp.path / "b";
  script(a / "powershell", "exit 0");
  script(b / "pwsh", "exit 0");
  // The name counts before the folder: `pwsh` in the second folder wins over `powershell` in the
  // first. What comes back is the program's name, not its full path.
  EXPECT_EQ(lab::find_powershell(a.string() + ":" + b.string()), "pwsh");
  EXPECT_EQ(lab::find_powershell(a.string()), "powershell");
  // This folder exists but holds only the folders a and b, and they are not searched.
  EXPECT_EQ(lab::find_powershell(tmp.path.string()), "");
}

TEST(LabRuntime, VersionProbe) {
  test::TempDir tmp;
  // The cases pin down which line is the version: the first line of standard output, trimmed, or
  // standard error when standard output is blank. The printf case writes 149 zeros and a 7; the
  // cut at 120 characters leaves zeros alone. In the last case `${PYTHONPATH-unset}` prints
  // "unset" only if the variable is absent, not if it is merely empty.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"echo '  Python 3.12.1  '; echo second", "Python 3.12.1"},
      {"echo 'v20.1.0' >&2", "v20.1.0"},
      {"echo; echo 'on stderr' >&2", "on stderr"},
      {"exit 3", ""},
      {"printf '%0150d\\n' 7", std::string(120, '0')},
      {"echo \"$PYTHONUTF8 $PYTHONIOENCODING $PYTHONUNBUFFERED $PYTHONDONTWRITEBYTECODE ${PYTHONPATH-unset}\"",
       "1 utf-8 1 1 unset"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path prog = tmp.path / ("probe" + std::to_string(++n));
    script(prog, c.body);
    EXPECT_EQ(lab::probe_version({prog.string(), "--version"}), c.expected) << c.body;
  }
  // A program that cannot be started and an empty command line both give an empty version instead
  // of an exception.
  EXPECT_EQ(lab::probe_version({(tmp.path / "missing").string(), "--version"}), "");
  EXPECT_EQ(lab::probe_version({}), "");
}

TEST(LabRuntime, CommandLines) {
  test::TempDir tmp;
  script(tmp.path / "python3", "exit 0");
  script(tmp.path / "node", "exit 0");
  {
    // command_for takes no search path, so the process's own has to be changed. The inner block
    // limits how long this folder is in force.
    ScopedPath path(tmp.path.string());
    std::string py = (tmp.path / "python3").string();
    std::string node = (tmp.path / "node").string();
    // An empty language means Python, and the language is compared in lower case, which is why the
    // error for "Ruby" says "ruby". The language alone picks the interpreter: "javascript" runs
    // s.py with node. PowerShell still gets a command line when neither of its programs is in the
    // folder.
    struct Case {
      std::string language;
      std::vector<std::string> argv;
      std::string error;
    } cases[] = {
        {"", {py, "-u", "s.py"}, ""},
        {"Python", {py, "-u", "s.py"}, ""},
        {"javascript", {node, "s.py"}, ""},
        {"powershell", {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "s.py"}, ""},
        {"Ruby", {}, "不支持的语言：ruby"},
    };
    for (const auto& c : cases) {
      lab::Command cmd = lab::command_for(c.language, "s.py");
      EXPECT_EQ(cmd.argv, c.argv) << c.language;
      EXPECT_EQ(cmd.error, c.error) << c.language;
    }
    // The folder gains `pwsh` between two calls and the next command uses it, so the PowerShell
    // lookup must not be remembered from the loop above.
    script(tmp.path / "pwsh", "exit 0");
    EXPECT_EQ(lab::command_for("powershell", "s.ps1").argv[0], "pwsh");
  }
  // This folder is never created, so neither interpreter can be found and each language reports
  // its own message.
  ScopedPath nothing((tmp.path / "empty").string());
  EXPECT_EQ(lab::command_for("python", "s.py").error, "未找到 Python 解释器");
  EXPECT_EQ(lab::command_for("javascript", "s.js").error, "未找到 Node.js，请安装 Node 或改选 Python");
}

TEST(LabRuntime, EnvironmentDropsPythonVariablesAndAddsUtf8) {
  auto env = lab::base_env();
  // A variable to be removed is present in the map without a value. The count must be asserted
  // first: env[gone] would insert an empty entry for a missing name, and the second check would
  // then pass wrongly.
  for (const char* gone : {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP"}) {
    ASSERT_TRUE(env.count(gone)) << gone;
    EXPECT_FALSE(env[gone].has_value()) << gone;
  }
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
}

// The only test of this program that asks for the runtime record: it is found and probed once per
// process, so the stand-ins must be on the path before the first call.
TEST(LabRuntime, EnvInfoIsProbedOncePerProcess) {
  test::TempDir tmp;
  fs::path calls = tmp.path / "calls.txt";
  script(tmp.path / "bin" / "python3", "echo python >> '" + calls.string() + "'; echo 'Python 3.99.0'");
  script(tmp.path / "bin" / "node", "echo node >> '" + calls.string() + "'; echo 'v99.0.0'");
  ScopedPath path((tmp.path / "bin").string());

  const Json& info = lab::env_info();
  // No `pwsh` or `powershell` is on the path, so that entry keeps its members with false and empty
  // values. The list of languages names all three regardless of what was found.
  EXPECT_EQ(info.dump(),
            Json({{"python",
                   {{"available", true},
                    {"path", (tmp.path / "bin" / "python3").string()},
                    {"bundled", false},
                    {"version", "Python 3.99.0"}}},
                  {"javascript",
                   {{"available", true},
                    {"path", (tmp.path / "bin" / "node").string()},
                    {"bundled", false},
                    {"version", "v99.0.0"}}},
                  {"powershell", {{"available", false}, {"path", ""}, {"bundled", false}, {"version", ""}}},
                  {"languages",
                   {{{"id", "python"}, {"name", "Python"}},
                    {{"id", "javascript"}, {"name", "JavaScript"}},
                    {{"id", "powershell"}, {"name", "PowerShell"}}}}})
                .dump());
  // One line from python3 and one from node: finding them starts nothing, and each is run once for
  // its version.
  EXPECT_EQ(lines_in(calls), 2u);
  lab::env_info();
  EXPECT_EQ(lines_in(calls), 2u) << "a second call starts no process";
}
