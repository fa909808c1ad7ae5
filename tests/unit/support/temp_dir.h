#pragma once
// A temporary folder for the unit and end-to-end tests, removed with everything below it when the owner
// goes. Header-only and free of the store, so tests of any unit may use it. Not shared between threads while it is made
// or removed.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace nimbra::test {

struct TempDir {
  std::filesystem::path path;

  // A new folder <system temp>/<prefix>-XXXXXX.
  explicit TempDir(const std::string& prefix = "nimbra-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of `rel` below the folder, as text.
  std::string file(const std::string& rel) const { return (path / rel).string(); }
};

}  // namespace nimbra::test
