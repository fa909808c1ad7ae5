// Whole-file writes in a batch: every target gets its whole content, existing files keep their mode,
// and a failure part-way replaces nothing and leaves no temporary file behind. The other file calls:
// their system errors, renames that never replace, copies that keep times, the instance lock, and
// home folder expansion.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/user_dirs.h"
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

// Failures come as system errors with the system's code; the texts callers show stay as they were.
TEST(FileCalls, FailuresCarryTheSystemCode) {
  nimbra::test::TempDir tmp;
  fs::path missing = tmp.path / "missing" / "x";
  try {
    platform::write_file_atomic(missing, "y");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()), "cannot write " + missing.string() + ": No such file or directory");
  }
  auto read_code = [](const fs::path& p) {
    try {
      platform::read_file(p);
    } catch (const fs::filesystem_error& e) {
      return e.code();
    }
    return std::error_code();
  };
  EXPECT_EQ(read_code(missing), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_code(tmp.path), std::errc::is_a_directory);
  EXPECT_FALSE(platform::entry_present(missing, false));
  EXPECT_FALSE(platform::file_stamp(missing).has_value());
}

TEST(FileCalls, CreateRenameAndCopyKeepingTimes) {
  nimbra::test::TempDir tmp;
  fs::path a = tmp.path / "a", b = tmp.path / "b", c = tmp.path / "c";
  EXPECT_TRUE(platform::create_file(a, 0600));
  EXPECT_FALSE(platform::create_file(a, 0600)) << "an existing file is left alone";
  EXPECT_EQ(mode_of(a), 0600);
  platform::write_file_atomic(a, "alpha");
  platform::write_file_atomic(b, "beta");
  fs::last_write_time(a, fs::file_time_type(std::chrono::seconds(1700000000)));

  // Without replace an existing target stays: EEXIST, both files as they were.
  try {
    platform::rename_entry(a, b, false);
    ADD_FAILURE() << "replaced";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(platform::read_file(b), "beta");
  platform::rename_entry(a, c, false);
  EXPECT_FALSE(platform::entry_present(a, false));

  EXPECT_THROW(platform::copy_file_keep_times(c, b, false), fs::filesystem_error);
  platform::copy_file_keep_times(c, b, true);
  EXPECT_EQ(platform::read_file(b), "alpha");
  auto stamp_b = platform::file_stamp(b), stamp_c = platform::file_stamp(c);
  ASSERT_TRUE(stamp_b && stamp_c);
  EXPECT_EQ(stamp_b->mtime_ns, stamp_c->mtime_ns);
  EXPECT_EQ(stamp_b->size, 5u);
}

TEST(FileCalls, InstanceLockIsHeldOnce) {
  nimbra::test::TempDir tmp;
  // The lock belongs to the open file: a second open, even in this process, finds it taken.
  EXPECT_EQ(platform::lock_file(tmp.path / "x.lock"), platform::LockState::held);
  EXPECT_EQ(platform::lock_file(tmp.path / "x.lock"), platform::LockState::busy);
  EXPECT_EQ(mode_of(tmp.path / "x.lock"), 0600);
  EXPECT_THROW(platform::lock_file(tmp.path / "no" / "x.lock"), std::system_error);
}

TEST(UserDirs, ExpandsHomeOfTheUserAndOfOthers) {
  fs::path home = platform::home_dir();
  auto root = platform::home_of("root");
  ASSERT_TRUE(root.has_value());
  const std::pair<std::string, fs::path> cases[] = {
      {"~", home},
      {"~/a/b", home / "a/b"},
      {"~//a", home / "a"},  // never the absolute "/a"
      {"~root", *root},
      {"~root/x", *root / "x"},
      {"~no-such-user-here/x", "~no-such-user-here/x"},
      {"plain/~", "plain/~"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::expand_user(in), out) << in;
}

TEST(ResolvedPaths, LinksAreFollowedButTheEntryItselfIsKept) {
  nimbra::test::TempDir tmp;
  fs::path real = platform::resolve_path(tmp.path);
  fs::create_directories(real / "target" / "sub");
  fs::create_directory_symlink(real / "target", real / "link");
  // The existing part is followed through the link; what does not exist yet stays as written.
  EXPECT_EQ(platform::resolve_path(real / "link" / "sub"), real / "target" / "sub");
  EXPECT_EQ(platform::resolve_path(real / "link" / "new" / ".." / "x"), real / "target" / "x");
  EXPECT_TRUE(platform::path_within(real / "target", real / "link" / "sub"));
  EXPECT_FALSE(platform::path_within(real / "other", real / "link"));
  // The link itself, for deleting or moving it; trailing separators do not turn it into its target.
  EXPECT_EQ(platform::resolve_entry(real / "link"), real / "link");
  EXPECT_EQ(platform::resolve_entry(fs::path((real / "link").string() + "//")), real / "link");
  EXPECT_EQ(platform::resolve_entry("/"), fs::path("/"));
  // A temporary name keeps a name in any script whole.
  fs::path tmp_name = platform::temp_path_for(real / "密钥 file.txt");
  EXPECT_EQ(tmp_name.parent_path(), real);
  EXPECT_TRUE(platform::is_temp_name(tmp_name.filename().string())) << tmp_name;
  EXPECT_EQ(tmp_name.filename().string().rfind(".密钥 file.txt.nimbra-tmp-", 0), 0u) << tmp_name;
}
