// The test command on Windows: a project's own virtual environment keeps its interpreter in
// .venv\Scripts\python.exe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/command.h"

using namespace nimbra;
namespace fs = std::filesystem;

TEST(WinToolsCommand, TestsRunWithTheProjectsVirtualEnvironment) {
  fs::path root = fs::temp_directory_path() / ("nimbra-tests-" + std::to_string(std::rand()));
  fs::create_directories(root / "tests");
  EXPECT_EQ(tools::detect_test_command(root).rfind("python", 0), 0u) << "no venv: the python on the path";
  // A POSIX-style environment is not this system's.
  fs::create_directories(root / ".venv" / "bin");
  std::ofstream(root / ".venv" / "bin" / "python") << "";
  EXPECT_EQ(tools::detect_test_command(root).rfind("python", 0), 0u);
  fs::create_directories(root / ".venv" / "Scripts");
  std::ofstream(root / ".venv" / "Scripts" / "python.exe") << "MZ";
  EXPECT_EQ(
      tools::detect_test_command(root),
      "\"" + (fs::absolute(root) / ".venv" / "Scripts" / "python.exe").lexically_normal().string() + "\" -m pytest -q");
  std::error_code ec;
  fs::remove_all(root, ec);
}
