// Text decoding rules in order, the unified diff with its rows, and refused writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "tools/files.h"
#include "unit/support/tools_fixture.h"

using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;
using namespace nimbra::test;

namespace {

// ---------------------------------------------------------------- read_text_smart and diffs

TEST(TextDecoding, RulesInOrder) {
  const std::string zh = "中文测试：编码";
  struct Case {
    const char* what;
    std::string bytes;
    std::string expect;
  } cases[] = {
      {"utf-8", "héllo\r\nwörld", "héllo\r\nwörld"},
      {"utf-8 with mark",
       "\xEF\xBB\xBF"
       "ab\xFF",
       "ab\xEF\xBF\xBD"},
      {"utf-16le mark", "\xFF\xFE" + encode(zh, "UTF-16LE"), zh},
      {"utf-16be mark", "\xFE\xFF" + encode(zh, "UTF-16BE"), zh},
      {"gb18030", encode(zh, "GB18030"), zh},
      {"gbk", encode("简体中文", "GBK"), "简体中文"},
      // Big5 bytes always decode as GB18030 as well, so the earlier rule wins.
      {"big5", encode("繁體中文", "BIG5"), decode_as(encode("繁體中文", "BIG5"), "GB18030")},
      // Lone half-width katakana are no valid GB18030 or Big5.
      {"shift_jis", encode("ｱｲｳ", "SHIFT_JIS"), "ｱｲｳ"},
      // Single-byte 0x5C and 0x7E of Shift_JIS are the backslash and the tilde, not YEN and OVERLINE.
      {"shift_jis ascii", "\xC3\xBD\xC4=C:\\dir\\~x", "ﾃｽﾄ=C:\\dir\\~x"},
      // A lone 0x80 is no character in any of the legacy sets.
      {"lone 0x80",
       "a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"fallback", "ab\xFF\xFF", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"odd utf-16 falls through",
       "\xFF\xFE"
       "a",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::decode_text_smart(c.bytes), c.expect) << c.what;
}

TEST(TextDiff, UnifiedDiffAndRows) {
  auto d = tools::unified_diff("a\nb\n", "a\nc\n", "f.txt");
  EXPECT_EQ(d.text, "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+c");
  EXPECT_EQ(d.rows.dump(), R"([{"type":"hunk","text":"@@ -1,2 +1,2 @@","old":"","new":""},)"
                           R"({"type":"ctx","text":"a","old":"1","new":"1"},)"
                           R"({"type":"del","text":"b","old":"2","new":""},)"
                           R"({"type":"add","text":"c","old":"","new":"2"}])");
  auto same = tools::unified_diff("x\r\ny", "x\ny", "f");  // line ends are not content
  EXPECT_EQ(same.text, "");
  EXPECT_TRUE(same.rows.empty());

  // Numbers follow the hunk headers; rows are capped at 4000 and the text at 20000 characters.
  std::string big_old, big_new;
  for (int i = 0; i < 6000; ++i) {
    big_old += "line " + std::to_string(i) + "\n";
    big_new += "LINE " + std::to_string(i) + "\n";
  }
  auto big = tools::unified_diff(big_old, big_new, "big");
  EXPECT_EQ(big.rows.size(), 4000u);
  EXPECT_EQ(nimbra::utf8_length(big.text), tools::MAX_OUTPUT);
  auto mid = tools::unified_diff("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\n2\n3\n4\n5\n6\nseven\n8\n9\n10\n", "m");
  EXPECT_EQ(mid.rows[0]["text"], "@@ -4,7 +4,7 @@");
  EXPECT_EQ(mid.rows[1].dump(), R"({"type":"ctx","text":"4","old":"4","new":"4"})");
  EXPECT_EQ(mid.rows[4].dump(), R"({"type":"del","text":"7","old":"7","new":""})");
  EXPECT_EQ(mid.rows[5].dump(), R"({"type":"add","text":"seven","old":"","new":"7"})");
}

// A write the system refuses reaches the caller as a file-system error with its code and the path,
// which the tools report as the system's message. The kernel's own folder refuses new files to
// everybody, also to a user with override rights.
TEST(TextWrite, RefusedWriteKeepsTheSystemError) {
  const fs::path target = "/sys/nimbra-refused.txt";
  try {
    tools::write_text_utf8(target, "x");
    ADD_FAILURE() << "written";
  } catch (const fs::filesystem_error& e) {
    EXPECT_TRUE(e.code() == std::errc::permission_denied || e.code() == std::errc::read_only_file_system ||
                e.code() == std::errc::operation_not_permitted)
        << e.code().message();
    EXPECT_EQ(e.path1(), target);
  }
}

}  // namespace
