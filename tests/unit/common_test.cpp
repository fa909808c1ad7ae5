// Common helpers: line splitting and the line diff (checked against a reference LCS on random
// inputs), glob matching and expansion, the regular-expression wrapper, the UTF-8 text helpers and
// the nesting bound of JSON parsing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/diff.h"
#include "common/glob.h"
#include "common/json.h"
#include "common/regex.h"
#include "common/text.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using nimbra::Json;

namespace {

// ---------------------------------------------------------------- lines and diff

TEST(SplitLines, AllBoundaries) {
  struct Case {
    std::string text;
    Lines expect;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},
      {"\xE2\x80\xA7x", {"\xE2\x80\xA7x"}},  // U+2027 is no boundary
      {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(nimbra::split_lines(c.text), c.expect) << c.text;
}

// Applies opcodes to a and checks they describe b; returns the number of changed lines.
size_t check_script(const Lines& a, const Lines& b, const std::vector<nimbra::DiffOpcode>& ops) {
  Lines out;
  size_t i = 0, j = 0, changed = 0;
  for (const auto& op : ops) {
    EXPECT_EQ(op.i1, i);
    EXPECT_EQ(op.j1, j);
    if (op.tag == nimbra::DiffOpcode::equal) {
      for (size_t k = 0; k < op.i2 - op.i1; ++k) EXPECT_EQ(a[op.i1 + k], b[op.j1 + k]);
    } else {
      changed += (op.i2 - op.i1) + (op.j2 - op.j1);
    }
    for (size_t k = op.j1; k < op.j2; ++k) out.push_back(b[k]);
    i = op.i2;
    j = op.j2;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  EXPECT_EQ(out, b);
  return changed;
}

size_t lcs_length(const Lines& a, const Lines& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(Diff, ShortestEditScriptOnRandomInputs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    Lines a, b;
    int na = rng() % 25, nb = rng() % 25, alphabet = 1 + rng() % 5;
    for (int i = 0; i < na; ++i) a.push_back(std::string(1, 'a' + rng() % alphabet));
    for (int i = 0; i < nb; ++i) b.push_back(std::string(1, 'a' + rng() % alphabet));
    SCOPED_TRACE(nimbra::join(a, "") + " -> " + nimbra::join(b, ""));
    size_t changed = check_script(a, b, nimbra::diff_opcodes(a, b));
    EXPECT_EQ(changed, a.size() + b.size() - 2 * lcs_length(a, b));
  }
}

TEST(Diff, UnifiedLinesWithContext) {
  Lines a, b;
  for (int i = 1; i <= 20; ++i) a.push_back(std::to_string(i));
  b = a;
  b[1] = "two";   // line 2
  b[16] = "17!";  // line 17: far enough away for its own hunk
  b.push_back("21");
  Lines d = nimbra::unified_diff_lines(a, b, "a/f", "b/f");
  Lines expect = {"--- a/f",
                  "+++ b/f",
                  "@@ -1,5 +1,5 @@",
                  " 1",
                  "-2",
                  "+two",
                  " 3",
                  " 4",
                  " 5",
                  "@@ -14,7 +14,8 @@",
                  " 14",
                  " 15",
                  " 16",
                  "-17",
                  "+17!",
                  " 18",
                  " 19",
                  " 20",
                  "+21"};
  EXPECT_EQ(d, expect);
  EXPECT_TRUE(nimbra::unified_diff_lines(a, a, "x", "y").empty());
  EXPECT_EQ(nimbra::unified_diff_lines({"x"}, {}, "a", "b"), (Lines{"--- a", "+++ b", "@@ -1 +0,0 @@", "-x"}));
  // Changes six lines apart share one hunk (context overlaps).
  Lines c = a;
  c[4] = "five";
  c[10] = "eleven";
  Lines one = nimbra::unified_diff_lines(a, c, "a", "b");
  EXPECT_EQ(std::count_if(one.begin(), one.end(), [](const std::string& l) { return l.rfind("@@", 0) == 0; }), 1);
}

TEST(Diff, LargeDissimilarInputsStayCorrect) {
  Lines a, b;
  for (int i = 0; i < 30000; ++i) {
    a.push_back("a" + std::to_string(i));
    b.push_back("b" + std::to_string(i));
  }
  check_script(a, b, nimbra::diff_opcodes(a, b));
}

// ---------------------------------------------------------------- glob

TEST(Glob, NameMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool expect;
  } cases[] = {
      {"*.py", "a.py", true},     {"*.py", "a.pyc", false}, {"*", ".hidden", true},    {"?.txt", "中.txt", true},
      {"?.txt", "ab.txt", false}, {"[ab]*", "beta", true},  {"[!ab]*", "beta", false}, {"[a-c]x", "bx", true},
      {"[]]", "]", true},         {"[", "[", true},         {"a[", "a[", true},        {"*a*b*", "xxaYYbzz", true},
      {"*a*b", "ab_", false},     {"", "", true},           {"abc", "ABC", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nimbra::glob_match_name(c.pattern, c.name), c.expect) << c.pattern << " " << c.name;
  EXPECT_TRUE(nimbra::glob_match_name("abc", "ABC", true));
}

TEST(Glob, PathMatching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expect;
  } cases[] = {
      {"**/*.py", "a.py", true},
      {"**/*.py", "x/y/a.py", true},
      {"src/**", "src", true},
      {"src/**/t.c", "src/t.c", true},
      {"src/**/t.c", "src/a/b/t.c", true},
      {"src/*", "src/a/b", false},
      {"*/b", "a/b", true},
      {"**", "anything/at/all", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nimbra::glob_match_path(c.pattern, c.path), c.expect) << c.pattern << " " << c.path;
}

TEST(Glob, ExpandsBelowARoot) {
  std::string tmpl = (fs::temp_directory_path() / "nimbra-glob-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  auto touch = [&](const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  };
  touch("a.py");
  touch("src/b.py");
  touch("src/deep/c.py");
  touch("src/d.txt");
  touch("node_modules/n.py");
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere" / "e.py") << "x";
  fs::create_directory_symlink(root / "elsewhere", root / "src" / "link");

  auto rel = [&](const std::vector<fs::path>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.lexically_relative(root).generic_string());
    return out;
  };
  nimbra::GlobOptions prune;
  prune.prune_dir = [](const std::string& n) { return n == "node_modules"; };
  EXPECT_EQ(rel(nimbra::glob_paths(root, "**/*.py", prune)),
            (std::vector<std::string>{"a.py", "elsewhere/e.py", "src/b.py", "src/deep/c.py"}));
  // "**" never descends through the linked folder, but an explicit wildcard segment may.
  EXPECT_EQ(rel(nimbra::glob_paths(root, "src/*/*.py")), (std::vector<std::string>{"src/deep/c.py", "src/link/e.py"}));
  EXPECT_EQ(rel(nimbra::glob_paths(root, "src")), (std::vector<std::string>{"src"}));
  EXPECT_EQ(rel(nimbra::glob_paths(root, "src/**")), (std::vector<std::string>{"src", "src/deep"}));
  EXPECT_EQ(nimbra::glob_paths(root, "**/*.py").size(), 5u);
  EXPECT_THROW(nimbra::glob_paths(root, "/etc/*"), std::invalid_argument);
  EXPECT_THROW(nimbra::glob_paths(root, ""), std::invalid_argument);

  int seen = 0;
  nimbra::glob_each(root, "**/*", [&](const fs::path&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
  fs::remove_all(root);
}

// ---------------------------------------------------------------- regex

TEST(Regex, SearchFindAndGroups) {
  nimbra::Regex alt("alpha|beta", {.caseless = true});
  EXPECT_TRUE(alt.search("xx BETA yy"));
  EXPECT_FALSE(alt.search("gamma"));
  nimbra::Regex cyr("привет", {.caseless = true});
  EXPECT_TRUE(cyr.search("ПРИВЕТ мир"));

  nimbra::Regex hunk(R"(@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@)");
  std::string h = "@@ -12,3 +40 @@";
  auto m = hunk.find(h);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(h, 1), "12");
  EXPECT_EQ(m->group(h, 2), "40");

  nimbra::Regex opt("(a)|(b)");
  auto mb = opt.find("b");
  ASSERT_TRUE(mb);
  EXPECT_FALSE(mb->groups[1].has_value());
  EXPECT_EQ(mb->group("b", 2), "b");

  nimbra::Regex word(R"(\bformat\s+[a-z]:)", {.caseless = true});
  EXPECT_TRUE(word.search("FORMAT C:"));
  EXPECT_FALSE(word.search("reformat c:"));

  nimbra::Regex tag("<(script|style)[^>]*>.*?</\\1>", {.caseless = true, .dotall = true});
  EXPECT_EQ(tag.replace_each("a<script>x\ny</script>b<STYLE>z</STYLE>c", [](const nimbra::RegexMatch&) { return ""; }),
            "abc");
}

TEST(Regex, FindAllAndBadInput) {
  nimbra::Regex empty("x*");
  auto all = empty.find_all("中x");
  ASSERT_EQ(all.size(), 3u);  // before 中, "x", at the end
  EXPECT_EQ(all[1].begin(), 3u);
  EXPECT_EQ(all[1].end(), 4u);
  nimbra::Regex dot(".");
  EXPECT_EQ(dot.find_all("a\xFF"
                         "b")
                .size(),
            2u);  // invalid bytes are never matched
  EXPECT_THROW(nimbra::Regex("(unclosed"), nimbra::RegexError);
  try {
    nimbra::Regex bad("a[");
  } catch (const nimbra::RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("position"), std::string::npos);
  }
}

// ---------------------------------------------------------------- text helpers

TEST(Text, CountsAndCutsCharacters) {
  const std::string s = "héllo中文";
  EXPECT_EQ(nimbra::utf8_length(s), 7u);
  EXPECT_EQ(nimbra::utf8_head(s, 6), "héllo中");
  EXPECT_EQ(nimbra::utf8_tail(s, 2), "中文");
  EXPECT_EQ(nimbra::utf8_substr(s, 1, 3), "éll");
  EXPECT_EQ(nimbra::utf8_repair("a\xFF"
                                "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(nimbra::utf8_valid("\xC0\xAF"));  // overlong
  EXPECT_EQ(nimbra::trim("\u3000 x y \t\n"), "x y");
  EXPECT_EQ(nimbra::replace_all("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(nimbra::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(nimbra::to_lower("ÀBC"), "Àbc");
}

// ---------------------------------------------------------------- JSON nesting bound

std::string nested(size_t depth, const std::string& inner = "1", char open = '[', char close = ']') {
  return std::string(depth, open) + inner + std::string(depth, close);
}

// {"a":{"a":...1...}} with `depth` objects.
std::string nested_objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

TEST(JsonDepth, RefusesNestingBeyondTheBound) {
  struct Case {
    std::string label;
    std::string text;
    bool parses;
  } cases[] = {
      {"scalar", "42", true},
      {"lists 511", nested(511), true},
      {"lists 512", nested(512), true},
      {"lists 513", nested(513), false},
      {"objects 512", nested_objects(512), true},
      {"objects 513", nested_objects(513), false},
      {"mixed 513", nested(256, nested_objects(257)), false},
      // Brackets inside strings are text, escaped quotes do not end a string.
      {"brackets in a string", nested(500, "\"" + std::string(2000, '[') + "\""), true},
      {"escaped quote then brackets", nested(500, "\"\\\"" + std::string(100, '{') + "\""), true},
      {"escaped backslash ends the string", nested(500, "\"\\\\\"," + nested(13)), false},
      {"siblings do not add up", "[" + nested(300) + "," + nested(300) + "]", true},
      {"100000 deep", nested(100000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json j = nimbra::parse_json_or_discarded(c.text);
    EXPECT_EQ(!j.is_discarded(), c.parses);
    if (c.parses) {
      EXPECT_NO_THROW(nimbra::parse_json(c.text));
      EXPECT_EQ(nimbra::parse_json_or_discarded(nimbra::dump_json(j)), j);
    } else {
      EXPECT_THROW(nimbra::parse_json(c.text), std::invalid_argument);
    }
  }
}

TEST(JsonDepth, ScanCountsOnlyStructure) {
  using nimbra::json_depth_within;
  EXPECT_TRUE(json_depth_within("", 0));
  EXPECT_TRUE(json_depth_within("\"[[[\"", 0));
  EXPECT_FALSE(json_depth_within("[]", 0));
  EXPECT_TRUE(json_depth_within("[][][]", 1));
  EXPECT_FALSE(json_depth_within("[[]]", 1));
  // An unterminated string swallows the rest; the parser then refuses the text anyway.
  EXPECT_TRUE(json_depth_within("[\"[[[[", 1));
  EXPECT_TRUE(nimbra::parse_json_or_discarded("[\"[[[[").is_discarded());
  // Invalid JSON within the bound is still refused by the parser, with its own error.
  EXPECT_THROW(nimbra::parse_json("[1,"), Json::parse_error);
}

TEST(JsonReaders, WholeNumbers) {
  using nimbra::Overflow;
  using nimbra::read_whole;
  constexpr int64_t MAX = INT64_MAX, MIN = INT64_MIN;
  struct Case {
    const char* label;
    Json value;
    std::optional<int64_t> refused, clipped;
  } cases[] = {
      {"integer", 42, 42, 42},
      {"negative", -7, -7, -7},
      {"flags", true, 1, 1},
      {"real truncates toward zero", -2.9, -2, -2},
      {"text with blanks and sign", " +12\t", 12, 12},
      {"text holding the lowest value", "-9223372036854775808", MIN, MIN},
      {"text beyond 64 bits", "9223372036854775808", std::nullopt, MAX},
      {"negative text beyond 64 bits", "-99999999999999999999", std::nullopt, MIN},
      {"unsigned beyond 64 bits", Json(uint64_t{18446744073709551615u}), std::nullopt, MAX},
      {"real beyond 64 bits", 1e19, std::nullopt, MAX},
      {"real below 64 bits", -1e19, std::nullopt, MIN},
      {"not finite", std::nan(""), std::nullopt, std::nullopt},
      {"decimal text", "1.5", std::nullopt, std::nullopt},
      {"trailing letters", "12abc", std::nullopt, std::nullopt},
      {"lone sign", "-", std::nullopt, std::nullopt},
      {"empty text", "", std::nullopt, std::nullopt},
      {"null", nullptr, std::nullopt, std::nullopt},
      {"list", Json::array({1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_whole(c.value), c.refused);
    EXPECT_EQ(read_whole(c.value, Overflow::clip), c.clipped);
  }
  EXPECT_EQ(read_whole(Json{{"n", "5"}}, "n"), 5);
  EXPECT_EQ(read_whole(Json{{"n", "5"}}, "missing"), std::nullopt);
  EXPECT_EQ(read_whole(Json::array(), "n"), std::nullopt);  // no object
  EXPECT_EQ(nimbra::parse_whole("\u30008 "), 8);            // trimmed like trim (a full-width blank)
}

TEST(JsonReaders, TextFlagAndList) {
  using nimbra::Fallback;
  using nimbra::read_text;
  const Json r = {{"s", "x"},        {"n", 5},          {"z", 0},     {"e", ""},
                  {"null", nullptr}, {"o", {{"a", 1}}}, {"f", false}, {"list", Json::array({"a", 1, "b", nullptr})}};
  EXPECT_EQ(read_text(r, "s"), "x");
  EXPECT_EQ(read_text(r, "n"), "5");
  EXPECT_EQ(read_text(r, "o"), R"({"a":1})");
  EXPECT_EQ(read_text(r, "null", "d"), "d");
  EXPECT_EQ(read_text(r, "missing", "d"), "d");
  EXPECT_EQ(read_text(r, "e", "d"), "");  // empty text is a value
  EXPECT_EQ(read_text(Json("text"), "s", "d"), "d");
  // Fallback values read like a missing key only when asked.
  for (const char* key : {"z", "e", "f", "null"}) EXPECT_EQ(read_text(r, key, "d", Fallback::on_falsy), "d") << key;
  EXPECT_EQ(read_text(r, "n", "d", Fallback::on_falsy), "5");
  // Blank text reads like a missing key when asked; 0 and false stay values.
  EXPECT_EQ(read_text(r, "e", "d", Fallback::on_empty), "d");
  EXPECT_EQ(read_text(r, "z", "d", Fallback::on_empty), "0");
  EXPECT_EQ(read_text(r, "f", "d", Fallback::on_empty), "false");

  EXPECT_EQ(nimbra::strict_text(r, "s"), "x");
  EXPECT_EQ(nimbra::strict_text(r, "n", "d"), "d");

  EXPECT_TRUE(nimbra::read_flag(r, "null", true));
  EXPECT_TRUE(nimbra::read_flag(r, "missing", true));
  EXPECT_FALSE(nimbra::read_flag(r, "f", true));
  EXPECT_FALSE(nimbra::read_flag(r, "e", true));
  EXPECT_TRUE(nimbra::read_flag(r, "s"));

  EXPECT_EQ(nimbra::read_texts(r, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(nimbra::read_texts(r, "s").empty());
}

}  // namespace
