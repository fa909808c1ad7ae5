// The pure helpers of the file and recording routes: Base64 both ways, the fast strict UTF-8 check
// against the reference one, Content-Disposition escaping, abbreviated-path tails and tool run ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "server/routes/media.h"
#include "unit/support/temp_dir.h"

using namespace nimbra;
using namespace nimbra::server::media;

TEST(ServerMedia, Base64RoundTripsAndRefusesWhatIsNotBase64) {
  struct Case {
    std::string bytes, text;
  };
  // Inputs of one to four bytes cover each padding length. The bytes 00 FF FE split into the 6-bit
  // groups 0, 15, 63 and 62, which gives "AP/+" and so reaches both symbol characters. The
  // explicit length 3 is needed because a plain literal would end at its NUL.
  std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {"\x89PNG\r\n\x1a\n", "iVBORw0KGgo="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(base64_decode("Zm9v\r\nYg==\n"), "foob") << "line breaks of wrapped Base64 are skipped";
  EXPECT_EQ(base64_decode("Zm9vYg"), "foob") << "missing final padding is tolerated";
  // In order: a foreign character, data after padding, a lone character (6 bits cannot fill a
  // byte), the same after a full group, too much padding, the URL-safe alphabet, and padding
  // before data.
  for (const char* bad : {"Zm9v!", "Zg==Zg==", "Z", "Zm9vY", "Zg===", "Zm-_", "=Zg"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  // The strict form (protected secrets) takes only what the encoder writes.
  for (const auto& c : cases) {
    // Empty text is skipped because the strict form refuses it, as the list below checks.
    if (!c.text.empty()) {
      EXPECT_EQ(nimbra::base64_decode_strict(c.text), c.bytes) << c.text;
    }
  }
  for (const char* bad : {"", "Zm9v\r\nYg==", "Zm9vYg", "Zg=a", "Zg==Zg==", "Zm9v YQ=="})
    EXPECT_FALSE(nimbra::base64_decode_strict(bad).has_value()) << bad;
}

TEST(ServerMedia, StrictUtf8AgreesWithTheReferenceCheck) {
  // The last long sample is split into two literals because a hex escape takes every hex digit
  // after it, so "\xAD12345678" would be read as one oversized escape.
  std::vector<std::string> samples = {
      "",
      "plain ascii text that is longer than one word",
      "中文内容",
      "a\xC3\xA9z",
      "\xF0\x9F\x98\x80 emoji",
      "\xC0\xAF",                      // overlong slash
      "\xED\xA0\x80",                  // surrogate
      "\xF4\x90\x80\x80",              // past U+10FFFF
      "abcdefg\xE4\xB8",               // cut at the end, after a full word
      "abcdefgh\x80",                  // stray continuation byte after a word
      "\xD6\xD0\xCE\xC4 needle",       // GBK
      std::string("nul\0inside", 10),  // NUL is text
      "12345678\xE4\xB8\xAD"
      "12345678",
      "\xFF",
  };
  // The two checks are compared with each other, so a new sample needs no expected value.
  for (const auto& s : samples) EXPECT_EQ(strict_utf8(s), utf8_valid(s)) << s;
}

// A plain name stays in quotes; any other name moves to the filename* form with its UTF-8 bytes
// percent-encoded. Encoding CR and LF as %0D%0A keeps a file name from starting a header line of
// its own.
TEST(ServerMedia, DispositionEscapesEveryNameThatIsNotPlain) {
  EXPECT_EQ(content_disposition("inline", "pic.png"), "inline; filename=\"pic.png\"");
  EXPECT_EQ(content_disposition("attachment", "a b.txt"), "attachment; filename*=utf-8''a%20b.txt");
  EXPECT_EQ(content_disposition("inline", "图\".png"), "inline; filename*=utf-8''%E5%9B%BE%22.png");
  EXPECT_EQ(content_disposition("attachment", "x\r\nSet-Cookie: a"),
            "attachment; filename*=utf-8''x%0D%0ASet-Cookie%3A%20a");
  // HTML goes out as a download of plain bytes, so a browser does not open it as a page. The
  // upper-case extension makes no difference, and the name sent is the last path component with
  // its case kept.
  EXPECT_EQ(raw_file_headers("dir/page.HTML").content_type, "application/octet-stream");
  EXPECT_EQ(raw_file_headers("dir/page.HTML").disposition, "attachment; filename=\"page.HTML\"");
}

TEST(ServerMedia, AbbreviatedTailsAndToolRunIds) {
  struct Case {
    std::string path;
    std::vector<std::string> tail;
  };
  // The tail is what follows the last ellipsis, even inside a component: "a....b/c" keeps "b".
  // Slashes and backslashes both separate, and empty, "." and ".." components are dropped without
  // being resolved, so "a/../b/c" still keeps "a".
  std::vector<Case> cases = {
      {"…/src/utils/helpers.ts", {"src", "utils", "helpers.ts"}},
      {"a/.../b\\\\c", {"b", "c"}},
      {"x…y/...z/…/w.txt", {"w.txt"}},
      {"a....b/c", {"b", "c"}},
      {"…….../x", {"x"}},
      {".../././../", {}},
      {"a/../b/c", {"a", "b", "c"}},  // two dots are no ellipsis: the whole path counts
  };
  for (const auto& c : cases) EXPECT_EQ(abbreviated_tail(c.path), c.tail) << c.path;
  EXPECT_FALSE(is_abbreviated("a/../b"));
  EXPECT_TRUE(is_abbreviated("a…"));
  // The score counts equal components from the end and stops at the first difference: "lib"
  // against "src" leaves 2. It also stops when the shorter path runs out.
  EXPECT_EQ(suffix_score({"src", "utils", "helpers.ts"}, {"app", "src", "utils", "helpers.ts"}), 3u);
  EXPECT_EQ(suffix_score({"lib", "utils", "helpers.ts"}, {"app", "src", "utils", "helpers.ts"}), 2u);
  EXPECT_EQ(suffix_score({"a", "b"}, {"b"}), 1u);
  EXPECT_EQ(unicode_lower("ÄBC/Ünï"), "äbc/ünï");

  // After "tool-" come 6 to 24 lower-case letters or digits; these samples sit on both limits, and
  // the refused ones include 5 and 25.
  for (const char* ok : {"tool-abc123", "tool-000000", "tool-abcdefghijklmnopqrstuvwx"})
    EXPECT_TRUE(valid_tool_run_id(ok)) << ok;
  for (const char* bad :
       {"run-1", "tool-abc12", "tool-ABC123", "tool-abcdefghijklmnopqrstuvwxy", "tool-abc-123", "xtool-abc123", ""})
    EXPECT_FALSE(valid_tool_run_id(bad)) << bad;
}

TEST(ServerMedia, UploadsInOneMillisecondKeepTheirOwnFiles) {
  namespace fs = std::filesystem;
  test::TempDir dir("nimbra-upload");
  // The test does not create this folder, so the first save has to.
  fs::path folder = dir.path / "recordings";
  // A data URL prefix is optional: this call has one, the next two pass bare Base64. All three
  // share one timestamp, which forces the name clash.
  fs::path a = save_upload_base64("data:audio/webm;base64,YQ==", ".webm", folder, "rec", 1700000000123);
  fs::path b = save_upload_base64("Yg==", ".webm", folder, "rec", 1700000000123);
  fs::path c = save_upload_base64("Yw==", ".webm", folder, "rec", 1700000000123);
  EXPECT_EQ(a.filename(), "rec-1700000000123.webm");
  EXPECT_EQ(b.filename(), "rec-1700000000123-2.webm");
  EXPECT_EQ(c.filename(), "rec-1700000000123-3.webm");
  // Contents are read only after all three saves, so a later upload overwriting an earlier one
  // would show up here.
  EXPECT_EQ(platform::read_file(a), "a");
  EXPECT_EQ(platform::read_file(b), "b");
  EXPECT_EQ(platform::read_file(c), "c");
  // A timestamp not used above gives this upload a name of its own, so the existence check below
  // cannot be confused by an earlier file.
  EXPECT_THROW(save_upload_base64("data:audio/webm;base64,@@", ".webm", folder, "rec", 5), std::invalid_argument);
  EXPECT_FALSE(fs::exists(folder / "rec-5.webm")) << "nothing is written for data that is not Base64";
}
