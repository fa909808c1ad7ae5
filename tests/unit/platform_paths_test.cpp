// The file calls on every system (POSIX and Windows): names in any script, renames that refuse to
// replace and copies that keep times, failures as the portable error conditions, and containment compared
// as the file system compares names (case-insensitively on Windows).
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/file_read.h"
#include "platform/files.h"
#include "platform/system.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
namespace platform = nimbra::platform;

namespace {

// The condition a failing call reports.
template <typename Call>
std::error_code failure_of(Call call) {
  try {
    call();
  } catch (const std::system_error& e) {
    // Both std::system_error and the fs::filesystem_error derived from it land here, so one helper
    // serves calls that throw either; an exception of another type passes through and fails the
    // test.
    return e.code();
  }
  // A call that succeeds gives an empty code, which equals none of the expected conditions, so a
  // missing failure shows up as a mismatch.
  return {};
}

}  // namespace

// The steps share one folder and build on each other: a refused call must leave its files as they
// were, because later steps read, rename or copy them.
TEST(Paths, FileCallsKeepNamesWholeAndReportPortableConditions) {
  nimbra::test::TempDir tmp;
  fs::path dir = platform::resolve_path(tmp.path) / fs::path(u8"目录 A");
  platform::create_directories_mode(dir / "sub" / "deeper");
  EXPECT_TRUE(fs::is_directory(dir / "sub" / "deeper"));
  fs::path key = dir / fs::path(u8"密钥.txt");
  platform::write_file_atomic(key, "first");
  platform::write_file_atomic(key, "again");
  platform::write_files_atomic({{dir / "a.txt", "A"}, {dir / "b.txt", "B"}});
  EXPECT_EQ(platform::read_file(key), "again");
  size_t entries = 0;
  // The weight of 100 tells the key file from the others: 100 + 3 = 103. A garbled name would
  // count 1 and give 4, and one leftover temporary file would give 104.
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename() == key.filename() ? 100 : 1;
  EXPECT_EQ(entries, 103u);  // the name kept whole; sub, a.txt, b.txt; no temporary file left

  EXPECT_EQ(failure_of([&] { platform::read_file(dir); }), std::errc::is_a_directory);
  EXPECT_EQ(failure_of([&] { platform::read_file(dir / "missing"); }), std::errc::no_such_file_or_directory);
  // Both files exist here, so the refusal has to leave a.txt in place for the replacing rename
  // that follows.
  EXPECT_EQ(failure_of([&] { platform::rename_entry(dir / "a.txt", dir / "b.txt", false); }), std::errc::file_exists);
  platform::rename_entry(dir / "a.txt", dir / "b.txt", true);
  EXPECT_EQ(platform::read_file(dir / "b.txt"), "A");
  EXPECT_FALSE(platform::entry_present(dir / "a.txt", false));

  EXPECT_TRUE(platform::create_file(dir / "c.txt"));
  EXPECT_FALSE(platform::create_file(dir / "c.txt"));
  // A folder of that name counts as existing too, not just a regular file.
  EXPECT_FALSE(platform::create_file(dir / "sub"));

  auto stamp = platform::file_stamp(key);
  ASSERT_TRUE(stamp.has_value());
  platform::copy_file_keep_times(key, dir / "copy.txt", false);
  auto copied = platform::file_stamp(dir / "copy.txt");
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->size, 5u);
  EXPECT_EQ(copied->mtime_ns, stamp->mtime_ns);
  // The copy made above is now the existing target, so the same call that succeeded before must be
  // refused.
  EXPECT_EQ(failure_of([&] { platform::copy_file_keep_times(key, dir / "copy.txt", false); }), std::errc::file_exists);

  std::string out;
  EXPECT_EQ(platform::read_regular_file(key, 100, out), platform::ReadOutcome::ok);
  EXPECT_EQ(out, "again");
  // "again" has 5 bytes, so a limit of 4 is one byte short.
  EXPECT_EQ(platform::read_regular_file(key, 4, out), platform::ReadOutcome::too_large);
  EXPECT_EQ(platform::read_regular_file(dir, 100, out), platform::ReadOutcome::not_regular);

  fs::path temp = platform::temp_path_for(key);
  EXPECT_EQ(temp.parent_path(), dir);
  EXPECT_TRUE(platform::is_temp_name(temp.filename().string())) << temp;
}

TEST(Paths, ContainmentComparesNamesAsTheFileSystemDoes) {
  const bool fold = platform::NAMES_IGNORE_CASE;
  // The test creates none of these paths; the table is about comparing names, not about what is on
  // disk.
  const fs::path top = platform::IS_WINDOWS ? fs::path("C:\\w") : fs::path("/w");
  struct Case {
    fs::path root, path;
    bool within;
  };
  // Containment goes by whole path components: "project" begins with the characters of "proj" and
  // still lies outside it. A root contains itself but not its parent. Rows that differ only in
  // case expect `fold`.
  const Case cases[] = {
      {top / "proj", top / "proj", true},
      {top / "proj", top / "proj" / "a" / "b.txt", true},
      {top / "proj" / "", top / "proj" / "a", true},  // a trailing separator of the root
      {top / "proj", top / "project" / "a", false},
      {top / "proj", top, false},
      {top / "proj", top / "PROJ" / "a", fold},
      {top / "Proj", top / "proj", fold},
      {top / "proj", top / fs::path(u8"pröj"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::resolved_within(c.root, c.path), c.within) << c.root << " " << c.path;
  EXPECT_TRUE(platform::same_name("abc", "abc"));
  EXPECT_EQ(platform::same_name("abc", "ABC"), fold);
  EXPECT_FALSE(platform::same_name("abc", "abd"));
  // Outside a template the untaken branch of `if constexpr` is still compiled, so these lines must
  // build on every system.
  if constexpr (platform::IS_WINDOWS) {
    EXPECT_FALSE(platform::resolved_within("C:\\w\\proj", "D:\\w\\proj\\a"));  // another drive
    EXPECT_TRUE(platform::resolved_within("C:\\w\\proj", "c:/w/proj/a"));
    EXPECT_EQ(platform::resolve_entry("C:\\"), fs::path("C:\\"));
  }
}

TEST(Paths, ResolvedPathsTakeTheExistingPartAsOnDisk) {
  nimbra::test::TempDir tmp;
  // The expected paths start from the resolved folder, since the temporary folder may itself be
  // reached through a link.
  fs::path real = platform::resolve_path(tmp.path);
  fs::create_directories(real / "Data" / "Sub");
  // What exists is followed (and, where names ignore case, spelt as on disk); the rest stays as written.
  fs::path asked = real / (platform::NAMES_IGNORE_CASE ? "data" : "Data") / "Sub" / "new" / ".." / "x.txt";
  // "new" does not exist, and the ".." after it cancels it, which leaves Data/Sub/x.txt.
  EXPECT_EQ(platform::resolve_path(asked), real / "Data" / "Sub" / "x.txt");
  EXPECT_TRUE(platform::path_within(real / "Data", asked));
  // Joining in the native string type keeps this valid where paths are wide strings. The added
  // separator leaves the path with an empty last component, which must not hide the entry's name.
  EXPECT_EQ(platform::resolve_entry(fs::path((real / "Data").native() + fs::path::preferred_separator)), real / "Data");
}
