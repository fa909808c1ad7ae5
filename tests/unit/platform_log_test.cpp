// The service log on disk: rotation into numbered files below the size limit, the trace kept in the
// file, and the ring of the newest records beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "platform/log_file.h"

using namespace nimbra;
namespace fs = std::filesystem;

TEST(Log, RotatesIntoNumberedFilesAndRingKeepsNewest) {
  char tmpl[] = "/tmp/nimbra-log-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  platform::setup_log(dir, 2000, 3);
  log::ring_clear();
  auto logger = log::get("nimbra.test");
  for (int i = 0; i < 700; ++i) logger->info("record number {:04d} {}", i, std::string(40, 'x'));
  log::with_trace(logger, spdlog::level::err, "failed here", std::runtime_error("boom"));
  log::flush();
  for (const char* name : {"nimbra.log", "nimbra.log.1", "nimbra.log.2", "nimbra.log.3"}) {
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_LT(fs::file_size(dir / name), 2000u) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "nimbra.log.4"));
  // Private: the folder and every file are the user's alone.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "nimbra.log.1").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(dir / "nimbra.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("failed here\nFailure details:"), std::string::npos);
  EXPECT_NE(all.find("boom"), std::string::npos);

  Json entries = log::ring_entries(5000);
  ASSERT_EQ(entries.size(), log::RING_CAPACITY);
  EXPECT_EQ(entries.back()["message"], "failed here");  // traces stay out of the ring
  EXPECT_EQ(entries.back()["level"], "ERROR");
  EXPECT_EQ(entries.back()["logger"], "nimbra.test");
  EXPECT_EQ(log::ring_entries(2).size(), 2u);
  EXPECT_EQ(log::ring_entries(2)[0]["message"].get<std::string>().substr(0, 18), "record number 0699");
  fs::remove_all(dir);
}
