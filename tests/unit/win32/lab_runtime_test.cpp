// Interpreter discovery on Windows: the shipped runtimes as .exe files below a search root, then the
// search path (with its suffixes), then Node's install folders from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lab/runtime.h"

using namespace nimbra;
namespace fs = std::filesystem;

namespace {

struct TempRoot {
  fs::path path = fs::temp_directory_path() / ("nimbra-lab-" + std::to_string(std::rand()));
  TempRoot() { fs::create_directories(path); }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "MZ";
}

// Sets an environment variable for the test's length.
struct ScopedEnv {
  std::wstring name;
  std::wstring old;
  bool had;
  ScopedEnv(const wchar_t* n, const std::wstring& value) : name(n) {
    const wchar_t* v = _wgetenv(n);
    had = v != nullptr;
    if (v) old = v;
    _wputenv_s(n, value.c_str());
  }
  ~ScopedEnv() { _wputenv_s(name.c_str(), had ? old.c_str() : L""); }
};

}  // namespace

TEST(WinLabRuntime, ShippedPythonThenPythonThenPython3) {
  TempRoot tmp;
  fs::path root = tmp.path / "app";
  fs::path bin = tmp.path / "bin";
  fs::path other = tmp.path / "other";
  touch(bin / "python.exe");
  touch(bin / "python3.exe");
  touch(other / "python3.exe");
  std::string path_list = bin.string() + ";" + other.string();

  auto found = lab::find_python_in({root}, path_list);
  EXPECT_EQ(found.path, (bin / "python.exe").string());
  EXPECT_FALSE(found.bundled);
  EXPECT_EQ(lab::find_python_in({root}, other.string()).path, (other / "python3.exe").string());
  EXPECT_EQ(lab::find_python_in({root}, (tmp.path / "none").string()).path, "");

  // The shipped runtime sits directly in runtime\python, as python.exe.
  touch(root / "runtime" / "python" / "bin" / "python3");
  EXPECT_FALSE(lab::find_python_in({root}, path_list).bundled);
  touch(root / "runtime" / "python" / "python.exe");
  found = lab::find_python_in({tmp.path / "resources", root}, path_list);
  EXPECT_EQ(found.path, (root / "runtime" / "python" / "python.exe").string());
  EXPECT_TRUE(found.bundled);
}

TEST(WinLabRuntime, NodeShippedOnThePathThenInstallFolders) {
  TempRoot tmp;
  fs::path root = tmp.path / "app";
  fs::path empty = tmp.path / "empty";
  fs::create_directories(empty);
  ScopedEnv programs(L"ProgramFiles", (tmp.path / "pf").wstring());
  ScopedEnv programs86(L"ProgramFiles(x86)", L"");
  ScopedEnv local(L"LOCALAPPDATA", (tmp.path / "local").wstring());

  EXPECT_EQ(lab::find_node_in({root}, empty.string()), "");
  // Installed only for the user, under LOCALAPPDATA\Programs\nodejs.
  touch(tmp.path / "local" / "Programs" / "nodejs" / "node.exe");
  EXPECT_EQ(lab::find_node_in({root}, empty.string()),
            (tmp.path / "local" / "Programs" / "nodejs" / "node.exe").string());
  // ProgramFiles comes before the per-user folder.
  touch(tmp.path / "pf" / "nodejs" / "node.exe");
  EXPECT_EQ(lab::find_node_in({root}, empty.string()), (tmp.path / "pf" / "nodejs" / "node.exe").string());
  // The search path before the install folders, the shipped runtime before everything.
  touch(tmp.path / "bin" / "node.exe");
  EXPECT_EQ(lab::find_node_in({root}, (tmp.path / "bin").string()), (tmp.path / "bin" / "node.exe").string());
  touch(root / "runtime" / "node" / "node.exe");
  EXPECT_EQ(lab::find_node_in({root}, (tmp.path / "bin").string()), (root / "runtime" / "node" / "node.exe").string());
}
