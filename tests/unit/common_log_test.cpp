// The log line layout; UTF-8 counting and cutting.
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
