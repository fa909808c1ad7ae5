// Whole-file writes in a batch: every target gets its whole content, existing files keep their mode,
// and a failure part-way replaces nothing and leaves no temporary file behind.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
namespace platform = nimbra::platform;

namespace {

int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(WriteFilesAtomic, WritesEveryFileWithAndWithoutSync) {
  nimbra::test::TempDir tmp;
  fs::create_directories(tmp.path / "sub");
  platform::write_file_atomic(tmp.path / "kept-mode", "old", 0640);
  for (bool sync : {true, false}) {
    std::string big(300000, 'x');
    platform::write_files_atomic({{tmp.path / "a.txt", "alpha"},
                                  {tmp.path / "sub" / "b.txt", big},
                                  {tmp.path / "kept-mode", sync ? "new" : "newer"}},
                                 0600, sync);
    EXPECT_EQ(platform::read_file(tmp.path / "a.txt"), "alpha");
    EXPECT_EQ(platform::read_file(tmp.path / "sub" / "b.txt"), big);
    EXPECT_EQ(platform::read_file(tmp.path / "kept-mode"), sync ? "new" : "newer");
    EXPECT_EQ(mode_of(tmp.path / "a.txt"), 0600);
    EXPECT_EQ(mode_of(tmp.path / "kept-mode"), 0640);
    EXPECT_EQ(entries(tmp.path), 3u) << "no temporary file is left";
  }
}

TEST(WriteFilesAtomic, FailureReplacesNothingAndCleansUp) {
  nimbra::test::TempDir tmp;
  platform::write_file_atomic(tmp.path / "first", "before");
  EXPECT_THROW(platform::write_files_atomic({{tmp.path / "first", "after"}, {tmp.path / "missing" / "x", "y"}}),
               std::runtime_error);
  EXPECT_EQ(platform::read_file(tmp.path / "first"), "before");
  EXPECT_EQ(entries(tmp.path), 1u);
  fs::path nul = tmp.path / std::string("nul\0name", 8);
  EXPECT_THROW(platform::write_files_atomic({{tmp.path / "first", "after"}, {nul, "z"}}), std::invalid_argument);
  EXPECT_EQ(entries(tmp.path), 1u);
}
