// The log line layout, rotation naming and the ring; UTF-8 counting and cutting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "common/text.h"

using namespace nimbra;
namespace fs = std::filesystem;

TEST(Log, LineLayout) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-01-02 03:04:05.678 UTC
  EXPECT_EQ(log::format_line(1704164645.6785, spdlog::level::info, "nimbra.server", "hello"),
            "2024-01-02 03:04:05,678 INFO    nimbra.server | hello");
  EXPECT_EQ(log::format_line(1704164645.0, spdlog::level::warn, "nimbra", "w"),
            "2024-01-02 03:04:05,000 WARNING nimbra | w");
  EXPECT_EQ(log::format_line(1704164645.0, spdlog::level::critical, "nimbra", "c"),
            "2024-01-02 03:04:05,000 CRITICAL nimbra | c");
  EXPECT_EQ(log::format_line(1704164645.0, spdlog::level::err, "nimbra", "e"),
            "2024-01-02 03:04:05,000 ERROR   nimbra | e");
}

TEST(Log, RotatesIntoNumberedFilesAndRingKeepsNewest) {
  char tmpl[] = "/tmp/nimbra-log-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  log::setup(dir, 2000, 3);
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

TEST(Text, CountsAndCutsCharacters) {
  struct Case {
    std::string s;
    size_t length;
    std::string head2;
    std::string tail2;
  } cases[] = {
      {"", 0, "", ""},
      {"abc", 3, "ab", "bc"},
      {"中文字", 3, "中文", "文字"},
      {"a😀b", 3, "a😀", "😀b"},
      {"\xff"
       "a",
       2,
       "\xff"
       "a",
       "\xff"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_length(c.s), c.length) << c.s;
    EXPECT_EQ(utf8_head(c.s, 2), c.head2) << c.s;
    EXPECT_EQ(utf8_tail(c.s, 2), c.tail2) << c.s;
  }
  EXPECT_EQ(utf8_repair("a\xff\xfe"
                        "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_repair("\xe4\xb8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(trim("\u3000 x \n"), "x");
  EXPECT_EQ(utf8_substr("一二三四", 1, 2), "二三");
}
