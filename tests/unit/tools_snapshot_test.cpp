// The workspace snapshot and the artifacts a run leaves: kinds by suffix, the walk, newest first up to
// the limit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/snapshot.h"
#include "unit/support/tools_fixture.h"

using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;
using namespace nimbra::test;

namespace {

// ---------------------------------------------------------------- snapshot and artifacts

TEST(ArtifactKinds, BySuffix) {
  // The kind follows the last suffix of the file name, in any case. A dot in a folder name
  // ("dir.d/file") or at the start of the name gives no suffix, and "a.tar.gz" is judged by .gz
  // alone.
  std::pair<const char*, const char*> cases[] = {
      {"a.PNG", "image"},   {"v.webm", "video"},     {"s.flac", "audio"},   {"n.md", "text"},   {"x.htm", "text"},
      {"d.pdf", "doc"},     {"m.exs", "code"},       {"R.r", "code"},       {"b.tmp", "other"}, {"Makefile", "other"},
      {".bashrc", "other"}, {"dir.d/file", "other"}, {"a.tar.gz", "other"},
  };
  for (auto [p, k] : cases) EXPECT_EQ(tools::artifact_kind(p), k) << p;
}

TEST_F(ToolsTest, SnapshotWalk) {
  write(root / "a.txt", "a");
  write(root / "sub" / "b.txt", "bb");
  // A folder starting with a dot is left out with its content, while the file .gitignore, written
  // next, is kept.
  write(root / ".github" / "w.yml", "x");
  write(root / ".gitignore", "x");
  write(root / "node_modules" / "m.js", "x");
  write(root / ".nimbra" / "s", "x");
  write(base / "outside" / "o.txt", "o");
  fs::create_directory_symlink(base / "outside", root / "linked");
  // A link to a file outside the root, left out by default and taken in when the third argument is
  // true.
  fs::create_symlink(base / "outside" / "o.txt", root / "olink.txt");
  auto snap = tools::workspace_snapshot(root);
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{".gitignore", "a.txt", "sub/b.txt"}));
  EXPECT_EQ(snap["sub/b.txt"].size, 2u);
  EXPECT_TRUE(tools::workspace_snapshot(root, 6000, true).count("olink.txt"));
  // Three files qualify, so a result of two shows that the second argument caps the snapshot.
  EXPECT_EQ(tools::workspace_snapshot(root, 2).size(), 2u);
  // A missing root gives an empty snapshot, not an exception.
  EXPECT_TRUE(tools::workspace_snapshot(root / "missing").empty());
}

TEST_F(ToolsTest, CollectArtifacts) {
  // Written before the first snapshot, so the later change to it counts as "modified" and not
  // "created".
  write(root / "run.log", "start\n");
  write(root / "node_modules" / "x.png", "x");
  auto before = tools::workspace_snapshot(root);

  // A file written then patched by tools: one artifact, "created".
  run("write_file", {{"path", "notes.md"}, {"content", "a"}});
  // The tools now have two records for notes.md, and the later change must not turn "created" into
  // "modified".
  run("apply_patch", {{"path", "notes.md"}, {"find", "a"}, {"replace", "b"}});
  // Files made by a command: known kinds only.
  write(root / "out" / "report.pdf", "%PDF");
  write(root / "build.tmp", "tmp");
  write(root / ".github" / "w.yml", "x");
  std::ofstream(root / "run.log", std::ios::app) << "more\n";
  // Five seconds ahead makes run.log the newest of the three files, yet it is expected last:
  // created files come before modified ones whatever their times.
  auto t = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  fs::last_write_time(root / "run.log", t);

  Json arts = tools::collect_artifacts(root, before, ctx.artifacts.list());
  std::vector<std::string> got;
  for (const auto& a : arts)
    got.push_back(a["path"].get<std::string>() + ":" + a["action"].get<std::string>() + ":" +
                  a["kind"].get<std::string>());
  ASSERT_EQ(arts.size(), 3u) << arts.dump();
  // The two created files may come in either order because their times are nearly equal, so they
  // are compared as a set.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2),
            (std::set<std::string>{"notes.md:created:text", "out/report.pdf:created:doc"}));
  EXPECT_EQ(got[2], "run.log:modified:text");
  // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
  // expected name.
  EXPECT_EQ(arts[0]["name"],
            arts[0]["path"].get<std::string>().substr(arts[0]["path"].get<std::string>().rfind('/') + 1));
  EXPECT_TRUE(arts[2]["mtime"].is_number_integer());
}

TEST_F(ToolsTest, CollectArtifactsNewestFirstUpToTheLimit) {
  auto before = tools::workspace_snapshot(root);
  auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 70; ++i) {
    fs::path p = root / "img" / ("i" + std::to_string(i) + ".png");
    write(p, "x");
    // Each image is one second newer than the one before, so the order does not depend on how fast
    // the loop runs. Of 70 files the newest 60 stay, from i69 down to i10.
    fs::last_write_time(p, t0 + std::chrono::seconds(i));
  }
  Json arts = tools::collect_artifacts(root, before);
  ASSERT_EQ(arts.size(), 60u);
  EXPECT_EQ(arts[0]["path"], "img/i69.png");
  EXPECT_EQ(arts[59]["path"], "img/i10.png");
  // Recorded writes within one second: still the newest first.
  auto t1 = std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now());
  for (int i = 0; i < 3; ++i) {
    fs::path p = root / ("w" + std::to_string(i) + ".md");
    write(p, "x");
    fs::last_write_time(p, t1 + std::chrono::milliseconds(100 * i));
  }
  Json same_second = Json::array();
  for (int i = 0; i < 3; ++i) same_second.push_back({{"path", "w" + std::to_string(i) + ".md"}, {"action", "created"}});
  // The snapshot is taken after the writes, so nothing differs from it and the result comes from
  // the records alone.
  Json recent = tools::collect_artifacts(root, tools::workspace_snapshot(root), same_second);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0]["path"], "w2.md");
  EXPECT_EQ(recent[2]["path"], "w0.md");
  // Recorded writes are kept whatever their kind; missing ones and repeats are dropped.
  write(root / "data.bin", "b");
  // The empty action is reported as "modified". The second entry names the same file once its
  // blanks are trimmed, and its "created" does not replace the first.
  Json rec = Json::array({{{"path", "data.bin"}, {"action", ""}},
                          {{"path", " data.bin "}, {"action", "created"}},
                          {{"path", "gone.txt"}, {"action", "created"}}});
  // The older snapshot is empty, so the 70 images and three notes all compete as created files,
  // yet data.bin must be among the five.
  Json with_rec = tools::collect_artifacts(root, before, rec, 5);
  ASSERT_EQ(with_rec.size(), 5u);
  EXPECT_EQ(with_rec[0]["action"], "created");
  bool has_bin = false;
  for (const auto& a : with_rec)
    if (a["path"] == "data.bin") has_bin = a["action"] == "modified";
  EXPECT_TRUE(has_bin) << with_rec.dump();
}

}  // namespace
