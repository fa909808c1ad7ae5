// Code search: the whole-text line search against a plain line-by-line reference (anchors, line
// breaks, lookarounds, limits, long lines), the walk (order, skipped folders, links, suffixes, size
// cap) and search_code's records and texts through the dispatcher.
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/diff.h"
#include "common/regex.h"
#include "common/text.h"
#include "tools/context.h"
#include "tools/dispatch.h"
#include "tools/search.h"
#include "unit/support/temp_dir.h"

using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;

namespace {

// Creates missing parent folders first, so tests can name nested paths directly. Binary mode keeps
// CR LF and raw bytes as given, and an existing file is replaced. The temporary stream closes at
// the end of its statement, so the bytes are on disk before a search starts.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Converts UTF-8 text to GBK bytes. Twice the input length is room enough, since a GBK character
// takes at most two bytes and a UTF-8 character at least one. iconv lowers o_left by what it
// writes, so the final size is the buffer size less what is left.
std::string gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string out(utf8.size() * 2 + 8, '\0');
  // iconv takes a non-const pointer to its input although it only reads the bytes, hence the cast.
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), o_left = out.size();
  char* o = out.data();
  iconv(cd, &in, &in_left, &o, &o_left);
  iconv_close(cd);
  out.resize(out.size() - o_left);
  return out;
}

// Line numbers the search reports for `text`.
std::vector<size_t> hits_of(const std::string& pattern, const std::string& text) {
  // The pattern goes through the tool's own search_pattern, while reference_hits compiles the raw
  // text with just the caseless option. Comparing the two therefore also covers whatever
  // search_pattern does to a pattern.
  nimbra::Regex re = tools::search_pattern(pattern);
  tools::LineSearch search(re);
  std::vector<size_t> out;
  // The callback returns true after each hit, and expectations with several line numbers, such as
  // {2, 3}, rely on the search going on after it.
  search.run(text, [&](size_t line, std::string_view) {
    out.push_back(line);
    return true;
  });
  return out;
}

// The plain reading: split into lines, search each on its own.
std::vector<size_t> reference_hits(const std::string& pattern, const std::string& text) {
  nimbra::Regex re(pattern, {.caseless = true});
  std::vector<size_t> out;
  auto lines = nimbra::split_lines(text);
  // Lines are reported from 1, so index i becomes i + 1.
  for (size_t i = 0; i < lines.size(); ++i)
    if (re.search(lines[i])) out.push_back(i + 1);
  return out;
}

TEST(LineSearch, AgreesWithSearchingEachLineAlone) {
  // Mixes CR LF, lone CR, LF, vertical tab, form feed, and the UTF-8 forms of NEL, LS and PS. The
  // literal is broken after \x0B because a hex escape takes every hex digit that follows, and the
  // "ba" of "baz" would be read into it.
  const std::string mixed =
      "alpha\r\nBeta gamma\rfoo \nfoo\n\nbar  \x0B"
      "baz\x0C"
      "qux\xC2\x85nel\xE2\x80\xA8ls\xE2\x80\xA9ps\n";
  // The same splitting rule applies after \x1E, as the "f" of "four" is a hex digit.
  const std::string seps =
      "one\x1Ctwo\x1Dthree\x1E"
      "four foo\nfoo";
  struct Case {
    const char* pattern;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"alpha|beta", mixed},
      {"^foo$", mixed},
      {"^$", mixed},
      {"gamma$", mixed},
      {"\\s", mixed},
      {"foo(?!\\s)", mixed},
      {"(?<=\\n)foo", mixed},
      {"\\Afoo", mixed},
      {"o\\z", mixed},
      {"bar\\s*+$", mixed},
      {"(?>\\s*)$", mixed},
      {"a[\\s\\S]*\\Kb", "a\nab\nb\n"},
      {"^(two|three)$", seps},
      {"^four", seps},
      {"foo$", seps},
      {"[^a-z]", "abc\n\ndef\n"},
      {"x*", "a\n\nb"},
      {"^nel$|^ls$|^ps$", mixed},
      {"\\bfoo\\b", mixed},
      {"(*COMMIT)foo", "xfoo\nfoo\n"},
      {"(\\w)\\1", "aa\nab\nbb\n"},
      {"^$", "\n\n\n"},
      {"(?-m)^foo", mixed},
      {"(?i-m)bar  $", mixed},
      {"(?^)^Beta", mixed},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_of(c.pattern, c.text), reference_hits(c.pattern, c.text)) << c.pattern;
}

// Covers the bounds on work per line: how much of a long line is read, and how long a backtracking
// pattern may run. In both cases the lines after the costly one must still be reported.
TEST(LineSearch, LimitsLongLinesAndRunawayPatterns) {
  // A line past the scan window is searched in its first 64 KiB only (never cut inside a character).
  std::string pad(tools::SEARCH_LINE_SCAN - 1, 'x');
  std::string text = pad + "é needle\nneedle\n" + std::string(100, 'y') + "needle\n";
  EXPECT_EQ(hits_of("needle", text), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(hits_of("x{10}", text), (std::vector<size_t>{1}));

  // A catastrophic pattern gives up on its line (no match) and the other lines are still searched.
  std::string runaway = std::string(40, 'a') + "!\naaaa\n";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(hits_of("^(a+)+$", runaway), (std::vector<size_t>{2}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));

  nimbra::Regex re("(a+)+$");
  // A low match limit makes the scanner give up quickly. The same scanner is used for all three
  // calls, so reaching the limit must not spoil the searches that follow.
  nimbra::RegexScanner scan(re, {.match = 10000});
  // Giving up has its own status, so a caller can tell "not decided" from "no match".
  EXPECT_EQ(scan.find(std::string(40, 'a') + "!"), nimbra::RegexStatus::limit);
  EXPECT_EQ(scan.find("aa"), nimbra::RegexStatus::matched);
  EXPECT_EQ(scan.find("b"), nimbra::RegexStatus::no_match);
}

TEST(CheckUtf8, AgreesWithTheCommonValidator) {
  const std::string run(40, 'a');  // longer than one block
  // The invalid entries cover overlong forms (C0 AF, E0 80 AF), a surrogate (ED A0 80), a value
  // above U+10FFFF (F4 90 80 80), a five-byte form, sequences cut short, a stray continuation byte
  // and FF. The runs of 40 letters place valid and invalid bytes after, before or between long
  // ASCII stretches, where a check that works in blocks must still notice them.
  const std::vector<std::string> cases = {"",
                                          run,
                                          run + "中文" + run,
                                          "\xC2\x85" + run,
                                          run + "\xF0\x9F\x98\x80",
                                          "\xC0\xAF",
                                          "\xE0\x80\xAF",
                                          "\xED\xA0\x80",
                                          "\xF4\x90\x80\x80",
                                          "\xF8\x88\x80\x80\x80",
                                          run + "\xE4\xB8",
                                          run + "\x80",
                                          "\xE4\xB8\x41",
                                          run + "\xFF" + run,
                                          "é" + run + "\xC3"};
  for (const auto& c : cases) EXPECT_EQ(tools::check_utf8(c), nimbra::utf8_valid(c)) << testing::PrintToString(c);

  // Starts as true so that the false below proves the call stores its answer even when there is no
  // separator.
  bool sep = true;
  EXPECT_TRUE(tools::check_utf8(run + run, &sep));
  EXPECT_FALSE(sep);
  for (char c : {'\x1C', '\x1D', '\x1E'}) {
    // The text is 80 bytes long, so these are its first byte, one inside and its very last.
    for (size_t at : {size_t(0), size_t(17), size_t(79)}) {
      std::string t = run + run;
      t[at] = c;
      EXPECT_TRUE(tools::check_utf8(t, &sep));
      EXPECT_TRUE(sep) << at;
    }
  }
  // 1F comes directly after the three separators 1C to 1E, so a range test that is one too wide
  // would fail here. The 中 adds a multi-byte character to the same text.
  std::string unit = run + "\x1F中" + run;  // the unit separator ends no line
  EXPECT_TRUE(tools::check_utf8(unit, &sep));
  EXPECT_FALSE(sep);
}

TEST(SearchSuffix, LowerCasedLastSuffix) {
  // Leading dots do not start a suffix, so ".bashrc" and "..c" have none, while a trailing dot
  // counts as the suffix ".".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a.TXT", ".txt"}, {"a.tar.gz", ".gz"}, {".bashrc", ""}, {"..c", ""}, {"Makefile", ""}, {"x.", "."}};
  for (const auto& [name, suffix] : cases) EXPECT_EQ(tools::file_suffix(name), suffix) << name;
  // Adding or removing a searchable suffix means changing this count too.
  EXPECT_EQ(tools::SEARCH_SUFFIXES().size(), 22u);
}

class SearchCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is made link-free before ws is added, and ws is a subfolder so that
    // tests can place files beside the workspace.
    ws = fs::canonical(tmp.path) / "ws";
    fs::create_directories(ws);
    ctx.root = ws;
    ctx.permission_level = "standard";
  }

  // Goes through the dispatcher rather than calling the search directly, so argument checks and
  // error texts are covered as well.
  Json search(const Json& args) { return tools::execute_tool(ctx, "search_code", args); }

  // Keeps the order of the results, and a file with several hits appears once for each of them.
  std::vector<std::string> hit_paths(const Json& r) {
    std::vector<std::string> out;
    for (const auto& h : r["data"]["results"]) out.push_back(h["path"].get<std::string>());
    return out;
  }

  nimbra::test::TempDir tmp;
  fs::path ws;
  tools::ToolContext ctx;
};

TEST_F(SearchCodeTest, FindsLinesInAnyCaseWithTheirRecords) {
  write(ws / "src/a.py", "import os\n  ALPHA = 1  \nbeta()\n");
  write(ws / "notes.MD", "nothing here\nBeta\n");
  write(ws / "skip.log", "alpha\n");
  Json r = search({{"query", "alpha|beta"}});
  ASSERT_EQ(r["ok"], true) << r;
  // Two files are read: .log is not a searchable suffix, while .MD counts in spite of its case.
  EXPECT_EQ(r["data"]["scanned"], 2);
  // A set, because the order of files is the subject of another test. The texts show the blanks
  // trimmed at both ends: "  ALPHA = 1  " gives "ALPHA = 1".
  std::set<std::string> lines;
  for (const auto& h : r["data"]["results"])
    lines.insert(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()) + ": " +
                 h["text"].get<std::string>());
  EXPECT_EQ(lines, (std::set<std::string>{"src/a.py:2: ALPHA = 1", "src/a.py:3: beta()", "notes.MD:2: Beta"}));
  // The output is the hits' lines in order.
  std::string expected;
  for (const auto& h : r["data"]["results"])
    expected += (expected.empty() ? "" : "\n") + h["path"].get<std::string>() + ":" +
                std::to_string(h["line"].get<int>()) + ": " + h["text"].get<std::string>();
  EXPECT_EQ(r["output"], expected);
  Json keys = Json::array();
  // Walks the keys in stored order, so this fixes the field order of a record as well as its
  // fields.
  for (auto it = r["data"]["results"][0].begin(); it != r["data"]["results"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, Json({"path", "line", "text"}));
}

TEST_F(SearchCodeTest, CapsHitsAndLineText) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "match " + std::to_string(i) + "\n";
  write(ws / "many.txt", many);
  Json r = search({{"query", "match"}});
  // ASSERT stops the test here, since index 199 below needs the full 200 records.
  ASSERT_EQ(r["data"]["results"].size(), 200u);
  EXPECT_EQ(r["data"]["results"][199]["line"], 200);

  // Blanks are trimmed before the text is cut to 200 characters. Cutting first would keep the
  // three leading spaces and leave 197 z's.
  write(ws / "many.txt", "   " + std::string(500, 'z') + "   \n");
  r = search({{"query", "z+"}});
  ASSERT_EQ(r["data"]["results"].size(), 1u);
  EXPECT_EQ(r["data"]["results"][0]["text"], std::string(200, 'z'));
}

TEST_F(SearchCodeTest, NoMatchTextCountsScannedFiles) {
  write(ws / "a.log", "alpha\n");
  // One byte over the size cap. The file could not match "alpha" anyway, so it is the scanned
  // count of 0 that shows it was left out.
  write(ws / "big.txt", std::string(tools::SEARCH_MAX_FILE + 1, 'a'));
  Json r = search({{"query", "alpha"}});
  EXPECT_EQ(r["output"], "未找到匹配（扫描 0 个文件）");
  EXPECT_EQ(r["data"], Json({{"results", Json::array()}, {"scanned", 0}}));

  write(ws / "b.txt", "gamma\n");
  EXPECT_EQ(search({{"query", "alpha"}})["output"], "未找到匹配（扫描 1 个文件）");
}

TEST_F(SearchCodeTest, FailuresAndArguments) {
  EXPECT_EQ(search(Json::object())["error"], "搜索关键词为空");
  Json bad = search({{"query", "(unclosed"}});
  EXPECT_EQ(bad["ok"], false);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The unclosed
  // group makes the pattern invalid, and that reaches the caller as a failed result, not as an
  // exception.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("工具异常：", 0), 0u) << bad;
  Json outside = search({{"query", "x"}, {"path", "../"}});
  EXPECT_EQ(outside["error"].get<std::string>().rfind("路径在工作区之外：", 0), 0u) << outside;

  write(ws / "sub/in.txt", "needle\n");
  write(ws / "top.txt", "needle\n");
  // Paths stay relative to the workspace root even when the search starts in a subfolder.
  EXPECT_EQ(hit_paths(search({{"query", "needle"}, {"path", "sub"}})), (std::vector<std::string>{"sub/in.txt"}));
  // A file as the base gives nothing (only folders are walked).
  EXPECT_EQ(search({{"query", "needle"}, {"path", "top.txt"}})["output"], "未找到匹配（扫描 0 个文件）");
}

TEST_F(SearchCodeTest, WalkOrderSkippedFoldersAndDecoding) {
  write(ws / "z.txt", "hit\n");
  write(ws / "a/b.txt", "hit\n");
  // Each skipped folder holds a matching file with a searchable suffix, so nothing but the
  // folder's name can keep it out.
  for (const char* d : {".git", "node_modules", "data", "build", "__pycache__"}) write(ws / d / "x.txt", "hit\n");
  write(ws / "Data/x.txt", "hit\n");  // the skip list is case-sensitive
  write(ws / "gbk.txt", gbk("中文 hit 编码\n"));
  write(ws / "crlf.txt", "one\r\ntwo\r\nhit\r\n");
  Json r = search({{"query", "hit"}});
  auto paths = hit_paths(r);
  std::set<std::string> got(paths.begin(), paths.end());
  EXPECT_EQ(got, (std::set<std::string>{"z.txt", "a/b.txt", "Data/x.txt", "gbk.txt", "crlf.txt"}));
  // A folder's files come before its subfolders.
  auto pos = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  EXPECT_LT(pos("z.txt"), pos("a/b.txt"));
  EXPECT_LT(pos("gbk.txt"), pos("Data/x.txt"));
  for (const auto& h : r["data"]["results"]) {
    if (h["path"] == "gbk.txt") {
      EXPECT_EQ(h["text"], "中文 hit 编码");
    }
    if (h["path"] == "crlf.txt") {
      EXPECT_EQ(h["line"], 3);
    }
  }
}

TEST_F(SearchCodeTest, LinksToFoldersAreNeverEnteredAndOutsideFileLinksAreSkipped) {
  fs::path outside = fs::canonical(tmp.path) / "outside";
  write(outside / "secret.txt", "hit\n");
  write(outside / "deep/more.txt", "hit\n");
  write(ws / "real.txt", "hit\n");
  fs::create_directory_symlink(outside, ws / "linked_dir");
  // A link back to the workspace itself would make a walk that follows folder links go round in
  // circles.
  fs::create_directory_symlink(ws, ws / "loop");
  fs::create_symlink(outside / "secret.txt", ws / "out_link.txt");
  fs::create_symlink(ws / "real.txt", ws / "in_link.txt");
  // The pipe has a searchable suffix, so its file type has to rule it out before it is opened.
  ASSERT_EQ(::mkfifo((ws / "pipe.txt").c_str(), 0600), 0);  // would block a reader

  ctx.allow_outside = false;
  auto paths = hit_paths(search({{"query", "hit"}}));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), (std::set<std::string>{"real.txt", "in_link.txt"}));

  // Outside access adds the linked file only. The files below linked_dir stay out, as folder links
  // are not entered under either setting.
  ctx.allow_outside = true;
  paths = hit_paths(search({{"query", "hit"}}));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"real.txt", "in_link.txt", "out_link.txt"}));
}

}  // namespace
