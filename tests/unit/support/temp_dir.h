#pragma once
// A temporary folder for the unit and end-to-end tests, removed with everything below it when the owner
// goes. Header-only and free of the store, so tests of any unit may use it. Not shared between threads while it is made
// or removed.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace nimbra::test {

struct TempDir {
  std::filesystem::path path;

  // A new folder <system temp>/<prefix>-XXXXXX (six random letters and digits; made only when new).
  explicit TempDir(const std::string& prefix = "nimbra-test") {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = prefix + "-";
      for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        path = base / name;
        return;
      }
      if (ec) throw std::runtime_error("cannot make a temporary folder in " + base.string() + ": " + ec.message());
    }
    throw std::runtime_error("cannot make a temporary folder in " + base.string());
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
