// Whole-file reads: every byte arrives once and in order whatever the size (around the 64 KB read
// step too), a reused buffer keeps nothing of its old content, the size limit holds to the byte, and a
// source that announces no size (a /proc file) is still read to its end.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_read.h"
#include "platform/files.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
namespace platform = nimbra::platform;

namespace {

// Bytes that differ from offset to offset, so a piece read twice or out of place shows.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

TEST(FileRead, WholeFilesOfEverySizeIntoFreshAndReusedBuffers) {
  nimbra::test::TempDir tmp;
  // A buffer left larger and full from an earlier, bigger file, as the walks reuse theirs.
  std::string reused = pattern(400000);
  for (size_t size : {0, 1, 4095, 65535, 65536, 65537, 131073, 300000}) {
    SCOPED_TRACE(size);
    std::string bytes = pattern(size);
    fs::path p = tmp.path / ("f" + std::to_string(size));
    put(p, bytes);
    EXPECT_EQ(platform::read_file(p), bytes);
    ASSERT_EQ(platform::read_regular_file(p, size, reused), platform::ReadOutcome::ok);
    EXPECT_EQ(reused, bytes);
  }
}

TEST(FileRead, LimitsTypesAndSourcesWithoutASize) {
  nimbra::test::TempDir tmp;
  put(tmp.path / "ten", pattern(10));
  std::string out = "left over";
  EXPECT_EQ(platform::read_regular_file(tmp.path / "ten", 10, out), platform::ReadOutcome::ok);
  EXPECT_EQ(platform::read_regular_file(tmp.path / "ten", 9, out), platform::ReadOutcome::too_large);
  EXPECT_EQ(platform::read_regular_file(tmp.path, 100, out), platform::ReadOutcome::not_regular);
  EXPECT_EQ(platform::read_regular_file(tmp.path / "missing", 100, out), platform::ReadOutcome::failed);
  EXPECT_TRUE(out.empty());

  // A file whose size reads as 0 while it holds text: read to its end all the same.
  fs::path proc = "/proc/self/cmdline";
  if (!fs::exists(proc)) GTEST_SKIP() << "no /proc here";
  std::ifstream in(proc, std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(platform::read_file(proc), expected);
}
