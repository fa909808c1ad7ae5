#pragma once
// Unit tests against the store. One temporary root per executable holds the data folder
// (NIMBRA_DATA_DIR) and the configuration folder (XDG_CONFIG_HOME); both are set before main, so even
// tests on the default store never touch the user's own. Each test may point the store at a fresh file
// below the root. For the test's main thread only.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/store.h"
#include "platform/crt.h"
#include "unit/support/temp_dir.h"

namespace nimbra::test {

// The root; made, and the environment pointed below it, on first use.
inline const std::filesystem::path& temp_root() {
  struct Root : TempDir {
    Root() : TempDir("nimbra-unit") {
      platform::set_environment("NIMBRA_DATA_DIR", (path / "data").string());
      platform::set_environment("XDG_CONFIG_HOME", (path / "config").string());
    }
  };
  static Root root;
  return root.path;
}
inline const bool temp_root_ready = (temp_root(), true);

// Points the store at a new, empty folder below the root (no schema yet) and returns the folder.
inline std::filesystem::path use_empty_store() {
  static int counter = 0;
  std::filesystem::path dir = temp_root() / ("store-" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  db::set_database_path(dir / "nimbra.db");
  return dir;
}

// The same, with the schema and seed written as at start-up.
inline std::filesystem::path use_fresh_store() {
  std::filesystem::path dir = use_empty_store();
  db::init_db();
  return dir;
}

// Each test on a fresh store of its own; the default store is restored afterwards.
class FreshStore : public ::testing::Test {
 protected:
  void SetUp() override { dir = use_fresh_store(); }
  void TearDown() override { db::set_database_path({}); }
  std::filesystem::path dir;  // the store's folder
};

}  // namespace nimbra::test
