// Declared character sets to UTF-8: the same names and results on every system (iconv on POSIX, the
// code pages on Windows), exact conversions refusing bad or cut-off sequences, lenient ones replacing
// each with U+FFFD and going on.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/charset.h"

namespace platform = nimbra::platform;

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(Charset, KnownSetsConvertUnderTheirUsualNames) {
  struct Case {
    std::vector<std::string> names;
    std::string bytes, utf8;
  };
  const std::vector<Case> cases = {
      {{"GBK", "gbk", "GB2312", "CP936", "GB18030"}, "\xD6\xD0\xCE\xC4 ok", "中文 ok"},
      {{"BIG5", "big5", "CP950"}, "\xA4\xA4\xA4\xE5", "中文"},
      {{"SHIFT_JIS", "Shift_JIS", "CP932", "SJIS"}, "\x93\xFA\x96\x7B", "日本"},
      {{"EUC-JP"}, "\xC6\xFC\xCB\xDC", "日本"},
      {{"EUC-KR", "CP949"}, "\xC7\xD1", "한"},
      {{"WINDOWS-1252", "windows-1252", "CP1252"}, "caf\xE9 \x80", "café €"},
      {{"ISO-8859-1", "LATIN1"}, "\xE9\xFF", "éÿ"},
      {{"KOI8-R"}, "\xF0\xD2\xC9", "При"},
      {{"UTF-8", "utf-8"}, "\xE4\xB8\xAD", "中"},
      {{"UTF-16LE"}, std::string("\x2D\x4E\x41\x00\x3D\xD8\x00\xDE", 8), "中A😀"},
      {{"UTF-16BE"}, std::string("\x4E\x2D\x00\x41", 4), "中A"},
      {{"US-ASCII", "ASCII"}, "plain", "plain"},
  };
  for (const Case& c : cases) {
    for (const std::string& name : c.names) {
      EXPECT_EQ(platform::to_utf8_strict(c.bytes, name), c.utf8) << name;
      EXPECT_EQ(platform::to_utf8_lenient(c.bytes, name), c.utf8) << name;
    }
  }
  EXPECT_EQ(platform::to_utf8_strict("", "GBK"), "");
}

TEST(Charset, BadSequencesFailExactlyAndAreReplacedLeniently) {
  struct Case {
    std::string name, bytes, lenient;
  };
  const std::vector<Case> cases = {
      {"GBK", "a\xD6", "a" + FFFD},  // cut off at the end
      {"GBK",
       "a\xFF"
       "b\n\xD6\xD0",
       "a" + FFFD + "b\n中"},       // invalid, then going on
      {"SHIFT_JIS", "\x93", FFFD},  // a lead byte alone
      {"UTF-8",
       "a\xC0\xAF"
       "b",
       "a" + FFFD + FFFD + "b"},                                  // an overlong form
      {"UTF-16LE", std::string("A\x00\x00\xD8", 4), "A" + FFFD},  // a high surrogate alone at the end
      {"UTF-16LE",
       std::string("\x00\xDC"
                   "B\x00",
                   4),
       FFFD + "B"},                                              // a low surrogate alone
      {"UTF-16BE", std::string("\x00\x41\x00", 3), "A" + FFFD},  // half a unit at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::to_utf8_strict(c.bytes, c.name), std::nullopt) << c.name;
    EXPECT_EQ(platform::to_utf8_lenient(c.bytes, c.name), c.lenient) << c.name;
  }
  for (const char* unknown : {"x-no-such-set", "UTF-9"}) {
    EXPECT_EQ(platform::to_utf8_strict("abc", unknown), std::nullopt) << unknown;
    EXPECT_EQ(platform::to_utf8_lenient("abc", unknown), std::nullopt) << unknown;
  }
}
