// The file tools through execute_tool: listing, reading, writing and patching (line ends, backups),
// folders, deleting into the trash, moving, protected folders and batch replacement.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "tools/files.h"
#include "unit/support/tools_fixture.h"

using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;
using namespace nimbra::test;

namespace {

// ---------------------------------------------------------------- list_files

TEST_F(ToolsTest, ListFilesDepthAndLayout) {
  // The last two writes go into folders that the listing must leave out, node_modules and the
  // tool's own cache.
  write(root / "src" / "a" / "b.txt", "b");
  write(root / "src" / "top.py", "12345");
  write(root / "readme.md", "hi");
  write(root / "node_modules" / "x.js", "x");
  write(root / ".nimbra-cache" / "y", "y");
  // Depth limits folders, and files reach one level further: at depth 1 src/top.py is listed but
  // the folder src/a is not. Within a folder, subfolders come before files.
  Json r = run("list_files", {{"depth", 1}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> paths;
  for (const auto& e : r["data"]["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"src", "readme.md", "src/top.py"}));
  // The text shows "-" as a folder's size, while the data entry gives 0.
  EXPECT_EQ(r["output"], "D           -  src\nF           2  readme.md\nF           5  src/top.py");
  EXPECT_EQ(r["data"]["root"], ".");
  EXPECT_EQ(r["data"]["truncated"], false);
  EXPECT_EQ(r["data"]["entries"][0].dump(), R"({"name":"src","type":"dir","path":"src","size":0})");

  // The default depth lists folders two levels down and files three levels down.
  Json deep = run("list_files");
  paths.clear();
  for (const auto& e : deep["data"]["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"src", "readme.md", "src/a", "src/top.py", "src/a/b.txt"}));

  Json sub = run("list_files", {{"path", "src"}, {"depth", 4}});
  EXPECT_EQ(sub["data"]["root"], "src");
  // Naming a file is not an error and gives a notice as output, whereas a missing path fails.
  EXPECT_EQ(run("list_files", {{"path", "readme.md"}})["output"], "readme.md 是文件");
  EXPECT_EQ(run("list_files", {{"path", "nope"}})["error"], "路径不存在：nope");
  fs::create_directories(root / "empty");
  EXPECT_EQ(run("list_files", {{"path", "empty"}})["output"], "（空目录）");
}

TEST_F(ToolsTest, ListFilesCaps) {
  // Starting at 1000 gives all names the same number of digits, so name order equals number order.
  // Of the 150 files only the first 100 are kept, f1000 to f1099.
  for (int i = 0; i < 150; ++i) write(root / "many" / ("f" + std::to_string(1000 + i)), "");
  Json r = run("list_files", {{"path", "many"}});
  ASSERT_EQ(r["data"]["entries"].size(), 100u);
  EXPECT_EQ(r["data"]["entries"][99]["name"], "f1099");

  // 7 folders of 100 files: the walk stops after the folder that passes 600 entries.
  for (int d = 0; d < 7; ++d)
    for (int i = 0; i < 99; ++i) write(root / "big" / ("d" + std::to_string(d)) / ("f" + std::to_string(100 + i)), "");
  // Each of the seven folders holds 99 files. The folders themselves give 7 entries and six of
  // them add 594, which makes 601 and passes the limit, so the list is cut to 600 and marked
  // truncated.
  Json big = run("list_files", {{"path", "big"}, {"depth", 2}});
  EXPECT_EQ(big["data"]["truncated"], true);
  EXPECT_EQ(big["data"]["entries"].size(), 600u);
  // The text is capped separately and shows only the first 200 of those entries.
  EXPECT_EQ(nimbra::split(big["output"].get<std::string>(), '\n').size(), 200u);
}

TEST_F(ToolsTest, ListFilesNeverEntersLinkedFoldersAndSkipsOutsideFileLinks) {
  write(base / "outside" / "o.txt", "o");
  write(root / "real" / "r.txt", "r");
  fs::create_directory_symlink(base / "outside", root / "dirlink");
  fs::create_symlink(base / "outside" / "o.txt", root / "filelink");
  fs::create_symlink(root / "real" / "r.txt", root / "innerlink");
  // Depth 4 would be enough to reach o.txt through the link, so its absence is due to the link and
  // not to the depth.
  Json r = run("list_files", {{"depth", 4}});
  std::vector<std::string> paths;
  for (const auto& e : r["data"]["entries"]) paths.push_back(e["path"]);
  // The linked folder is listed as an entry but not entered. A file link is listed only when its
  // target lies inside the workspace, so innerlink appears and filelink does not.
  EXPECT_EQ(paths, (std::vector<std::string>{"dirlink", "real", "innerlink", "real/r.txt"}));
}

// ---------------------------------------------------------------- read_file

TEST_F(ToolsTest, ReadFileLinesAndLimits) {
  std::string text;
  for (int i = 1; i <= 500; ++i) text += "l" + std::to_string(i) + "\n";
  write(root / "long.txt", text);
  // "lines" and "size" describe the whole file, although the output stops after 400 lines. The
  // final line end does not open another line, hence 500 and not 501.
  Json r = run("read_file", {{"path", "long.txt"}});
  EXPECT_EQ(r["data"].dump(),
            R"({"path":"long.txt","lines":500,"start":1,"size":)" + std::to_string(text.size()) + "}");
  auto lines = nimbra::split(r["output"].get<std::string>(), '\n');
  EXPECT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.back(), "l400");
  // Start lines below 1 are raised to 1 instead of being rejected.
  for (int start : {0, -3})
    EXPECT_EQ(run("read_file", {{"path", "long.txt"}, {"start_line", start}})["data"]["start"], 1);
  Json tail = run("read_file", {{"path", "long.txt"}, {"start_line", 499}});
  EXPECT_EQ(tail["output"], "l499\nl500");
  // A start beyond the end gives an empty output, not an error.
  EXPECT_EQ(run("read_file", {{"path", "long.txt"}, {"start_line", 900}})["output"], "");

  write(root / "empty.txt", "");
  Json empty = run("read_file", {{"path", "empty.txt"}});
  EXPECT_EQ(empty["output"], "");
  EXPECT_EQ(empty["data"]["lines"], 0);

  // The bytes are not valid UTF-8, so the reader has to recognise the encoding and convert the
  // text.
  write(root / "gbk.txt", encode("你好，世界", "GBK"));
  EXPECT_EQ(run("read_file", {{"path", "gbk.txt"}})["output"], "你好，世界");

  EXPECT_EQ(run("read_file", {{"path", "."}})["error"], "目标是目录，无法读取");
  EXPECT_EQ(run("read_file", {{"path", "no/such.txt"}})["error"], "文件不存在：no/such.txt");
  // One byte over three million is already refused. That is less than 3 × 1048576 = 3145728, so
  // the limit is not counted in binary megabytes.
  write(root / "huge.bin", std::string(3000001, 'x'));
  EXPECT_EQ(run("read_file", {{"path", "huge.bin"}})["error"], "文件超过 3MB，请使用文件浏览器分段查看");
}

// ---------------------------------------------------------------- write_file / apply_patch

TEST_F(ToolsTest, WriteNewFileCreatesFoldersWithoutBackup) {
  Json r = run("write_file", {{"path", "sub/dir/a.txt"}, {"content", "héllo"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Characters are counted, not bytes: "héllo" is 5 characters but 6 bytes in UTF-8.
  EXPECT_EQ(r["output"], "已写入 sub/dir/a.txt（5 字符）");
  EXPECT_EQ(slurp(root / "sub" / "dir" / "a.txt"), "héllo");
  ASSERT_EQ(approvals.size(), 1u);
  const Json& a = approvals[0];
  EXPECT_EQ(a["kind"], "write");
  EXPECT_EQ(a["title"], "写入文件 sub/dir/a.txt");
  EXPECT_EQ(a["detail"], "将写入 5 字符（新建文件）");
  EXPECT_EQ(a["path"], "sub/dir/a.txt");
  // A new file is compared with an empty old side, hence the range -0,0. The approval shows the
  // same rows that the result returns afterwards.
  EXPECT_EQ(a["diff"], "--- a/sub/dir/a.txt\n+++ b/sub/dir/a.txt\n@@ -0,0 +1 @@\n+héllo");
  EXPECT_EQ(a["diff_rows"], r["data"]["diff_rows"]);
  EXPECT_EQ(ctx.artifacts.list().dump(), R"([{"path":"sub/dir/a.txt","action":"created"}])");
  // There was no earlier content to keep, so not even the backups folder is made.
  EXPECT_FALSE(fs::exists(data / "backups"));
}

TEST_F(ToolsTest, WriteExistingFileBacksUpAndKeepsLineEnds) {
  write(root / "gbk.txt", encode("旧内容\r\n第二行", "GBK"));
  Json r = run("write_file", {{"path", "gbk.txt"}, {"content", "新内容\r\n第二行\r\n"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // CR and LF each count as a character: 3 + 2 + 3 + 2 = 10.
  EXPECT_EQ(approvals[0]["detail"], "将写入 10 字符（覆盖已有文件）");
  EXPECT_EQ(slurp(root / "gbk.txt"), "新内容\r\n第二行\r\n");  // UTF-8, no mark, CR LF kept
  // Backups sit one level down, in a folder named after the second, so list_dir has to return the
  // files beneath it.
  auto backups = list_dir(data / "backups");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename(), "gbk.txt");
  // The backup holds the original bytes, still in GBK, while the rewritten file is UTF-8.
  EXPECT_EQ(slurp(backups[0]), encode("旧内容\r\n第二行", "GBK"));
  EXPECT_EQ(ctx.artifacts.list()[0]["action"], "modified");
}

TEST_F(ToolsTest, RefusedWritesChangeNothing) {
  write(root / "a.txt", "old");
  answer = {false, ""};
  EXPECT_EQ(run("write_file", {{"path", "a.txt"}, {"content", "new"}})["error"], "写入被拒绝：用户拒绝");
  answer = {false, "等待审批超时"};
  EXPECT_EQ(run("apply_patch", {{"path", "a.txt"}, {"find", "o"}, {"replace", "0"}})["error"],
            "修改被拒绝：等待审批超时");
  EXPECT_EQ(slurp(root / "a.txt"), "old");
  // The missing folder shows that the backup is made after the approval, so a refusal leaves no
  // trace on disk.
  EXPECT_FALSE(fs::exists(data / "backups"));

  // Read-only refuses before asking and writes no audit row, even with "write" remembered.
  reset();
  // The read-only level outranks a remembered approval. The refusal comes before the gate asks, so
  // there is neither a request nor an audit row.
  ctx.permission_level = "readonly";
  ctx.auto_approve = {"write"};
  EXPECT_EQ(run("write_file", {{"path", "a.txt"}, {"content", "new"}})["error"],
            std::string("写入被拒绝：") + READONLY_REASON);
  EXPECT_TRUE(approvals.empty());
  EXPECT_TRUE(audits.empty());
}

TEST_F(ToolsTest, ApplyPatchReplacesTheFirstOccurrence) {
  write(root / "p.txt", "x=1\nx=1\nx=1\n");
  Json r = run("apply_patch", {{"path", "p.txt"}, {"find", "x=1"}, {"replace", "x=2"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["output"], "已修改 p.txt");
  // Only the first of the three equal lines changes. A caller who means a later one has to pass
  // enough surrounding text to make the match unique.
  EXPECT_EQ(slurp(root / "p.txt"), "x=2\nx=1\nx=1\n");
  EXPECT_EQ(approvals[0]["title"], "修改文件 p.txt");
  EXPECT_EQ(approvals[0]["detail"], "精确文本替换");
  EXPECT_EQ(list_dir(data / "backups").size(), 1u);
  // An empty search text would match at any position, so it is rejected outright.
  EXPECT_EQ(run("apply_patch", {{"path", "p.txt"}, {"find", ""}})["error"], "find 不能为空");
  EXPECT_EQ(run("apply_patch", {{"path", "p.txt"}, {"find", "zzz"}})["error"], "未找到要替换的文本（未做任何修改）");
  EXPECT_EQ(run("apply_patch", {{"path", "q.txt"}, {"find", "a"}})["error"], "文件不存在：q.txt");
}

TEST_F(ToolsTest, BackupsOfTheSameNameInOneSecondAreAllKept) {
  // Backup folders are named by the second, so the name clash arises only if both copies fall in
  // the same one. Up to five attempts make a failure through bad timing unlikely.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    // Starts from an empty folder, so that copies from an abandoned attempt do not shift the "-2"
    // numbering.
    fs::remove_all(data / "backups", ec);
    write(root / "x" / "same.txt", "one");
    write(root / "y" / "same.txt", "two");
    std::string before = stamp();
    std::string b1 = tools::backup_file(root / "x" / "same.txt", data);
    std::string b2 = tools::backup_file(root / "y" / "same.txt", data);
    // If the stamp has changed, the two backups may lie in different folders and the expected
    // paths would not apply.
    if (stamp() != before) continue;  // crossed a second: try again
    EXPECT_EQ(fs::path(b1), data / "backups" / before / "same.txt");
    // The number goes before the extension, so the copy keeps its file type: same.txt, then
    // same-2.txt.
    EXPECT_EQ(fs::path(b2), data / "backups" / before / "same-2.txt");
    EXPECT_EQ(slurp(b1), "one");
    EXPECT_EQ(slurp(b2), "two");
    return;
  }
  FAIL() << "could not stay within one second";
}

TEST_F(ToolsTest, BackupKeepsTimestamps) {
  write(root / "t.txt", "t");
  // Two days back, so a copy that merely took the current time could not pass the exact
  // comparison.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(root / "t.txt", when);
  std::string b = tools::backup_file(root / "t.txt", data);
  EXPECT_EQ(fs::last_write_time(b), when);
}

// ---------------------------------------------------------------- create_dir / delete_path / move_path

TEST_F(ToolsTest, CreateDir) {
  Json r = run("create_dir", {{"path", "a/b/c"}});
  EXPECT_EQ(r["output"], "已创建目录 a/b/c");
  EXPECT_EQ(approvals[0]["title"], "创建目录 a/b/c");
  EXPECT_EQ(approvals[0]["detail"], "目录创建");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  // Creating a folder that already exists succeeds. Folders are not recorded as artifacts.
  EXPECT_EQ(run("create_dir", {{"path", "a/b/c"}})["ok"], true);
  EXPECT_TRUE(ctx.artifacts.list().empty());
}

TEST_F(ToolsTest, DeleteMovesIntoTrash) {
  write(root / "folder" / "inner.txt", "in");
  Json r = run("delete_path", {{"path", "folder"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(approvals[0]["kind"], "delete");
  EXPECT_EQ(approvals[0]["title"], "删除 folder");
  EXPECT_EQ(approvals[0]["detail"], "文件将移入应用回收站（可恢复）");
  std::string out = r["output"];
  // The output names the item's full path in the trash, and the next lines cut off the prefix to
  // find it there.
  ASSERT_TRUE(nimbra::starts_with(out, "已移入回收站：" + (data / "trash").string() + "/"));
  fs::path item = out.substr(std::string("已移入回收站：").size());
  EXPECT_TRUE(nimbra::ends_with(item.filename().string(), "-folder"));
  // The time is not known in advance, so only the length is compared: 15 characters of stamp plus
  // "-folder" make 22.
  EXPECT_EQ(item.filename().string().size(), std::string("20250101-120000-folder").size());
  EXPECT_EQ(slurp(item / "inner.txt"), "in");
  EXPECT_FALSE(fs::exists(root / "folder"));
  EXPECT_EQ(run("delete_path", {{"path", "folder"}})["error"], "路径不存在");
}

TEST_F(ToolsTest, DeletionsOfTheSameNameInOneSecondAreAllKept) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    fs::remove_all(data / "trash", ec);
    write(root / "d.txt", "first");
    std::string before = stamp();
    Json r1 = run("delete_path", {{"path", "d.txt"}});
    // The file is written again because the first deletion moved it away; the second deletion then
    // meets a taken name in the trash.
    write(root / "d.txt", "second");
    Json r2 = run("delete_path", {{"path", "d.txt"}});
    if (stamp() != before) continue;
    ASSERT_EQ(r1["ok"], true);
    ASSERT_EQ(r2["ok"], true);
    // Trash items lie side by side with the stamp in the name, not in a folder per second as
    // backups do. The second becomes d-2.txt after the same stamp.
    EXPECT_EQ(slurp(data / "trash" / (before + "-d.txt")), "first");
    EXPECT_EQ(slurp(data / "trash" / (before + "-d-2.txt")), "second");
    return;
  }
  FAIL() << "could not stay within one second";
}

TEST_F(ToolsTest, ProtectedFoldersAreNeverDeletedOrMoved) {
  write(root / "keep.txt", "k");
  EXPECT_EQ(run("delete_path", {{"path", "."}})["error"], "拒绝删除工作区根目录");
  // The path here is two quote characters. They are stripped, and the empty rest resolves to the
  // workspace root.
  EXPECT_EQ(run("delete_path", {{"path", "\"\""}})["error"], "拒绝删除工作区根目录");
  // Lifts the other barriers, so the refusals below can only come from the protection of these
  // folders.
  ctx.allow_outside = true;
  ctx.permission_level = "unrestricted";
  fs::create_directories(data / "backups");
  // The home folder is compared in resolved form, because the message shows the path after links
  // are followed.
  const fs::path home = std::getenv("HOME") ? fs::path(std::getenv("HOME")) : fs::path("/root");
  struct Case {
    fs::path path;
    std::string shown;
  } cases[] = {
      {base, base.string()},  // above the workspace
      {data, data.string()},  // the data folder
      {base.parent_path(), base.parent_path().string()},
      {fs::path("/"), "/"},
      {home, fs::weakly_canonical(home).string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(run("delete_path", {{"path", c.path.string()}})["error"], "拒绝删除受保护的目录：" + c.shown);
    // The destination is an ordinary path inside the workspace, so the source alone causes the
    // refusal.
    EXPECT_EQ(run("move_path", {{"src", c.path.string()}, {"dst", (root / "moved").string()}})["error"],
              "拒绝移动受保护的目录：" + c.shown);
  }
  EXPECT_EQ(run("move_path", {{"src", "."}, {"dst", "x"}})["error"], "拒绝移动受保护的目录：.");
  // Without audit rows it is clear that the refusal happens before the gate, which would have
  // approved under this level.
  EXPECT_TRUE(audits.empty());
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  EXPECT_TRUE(fs::exists(data / "backups"));
  // Inside the data folder is fine.
  write(data / "junk.txt", "j");
  EXPECT_EQ(run("delete_path", {{"path", (data / "junk.txt").string()}})["ok"], true);
}

TEST_F(ToolsTest, MovePath) {
  write(root / "a.txt", "a");
  // The folder sub does not exist yet; the move creates it.
  Json r = run("move_path", {{"src", "a.txt"}, {"dst", "sub/b.txt"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["output"], "已移动到 sub/b.txt");
  EXPECT_EQ(
      approvals[0].dump(),
      R"({"kind":"write","title":"移动 a.txt → sub/b.txt","detail":"文件移动","dangerous":false,"run_id":"run-test"})");
  EXPECT_EQ(slurp(root / "sub" / "b.txt"), "a");

  // Into an existing folder under its own name; a taken name there fails.
  write(root / "c.txt", "c");
  // The output repeats the destination as given, "sub", and not the final path sub/c.txt.
  EXPECT_EQ(run("move_path", {{"src", "c.txt"}, {"dst", "sub"}})["output"], "已移动到 sub");
  EXPECT_EQ(slurp(root / "sub" / "c.txt"), "c");
  write(root / "c.txt", "c2");
  // Inside a folder a taken name is not overwritten: the move throws and both files keep their
  // content. The next move relies on this, since it still finds "c2" in c.txt.
  Json taken = run("move_path", {{"src", "c.txt"}, {"dst", "sub"}});
  EXPECT_TRUE(nimbra::starts_with(taken["error"].get<std::string>(), "工具异常：")) << taken.dump();
  EXPECT_EQ(slurp(root / "sub" / "c.txt"), "c");
  // A plain destination file is replaced.
  EXPECT_EQ(run("move_path", {{"src", "c.txt"}, {"dst", "sub/b.txt"}})["ok"], true);
  EXPECT_EQ(slurp(root / "sub" / "b.txt"), "c2");
  // A missing source fails with a plain error, without the tool-exception prefix.
  EXPECT_EQ(run("move_path", {{"src", "none"}, {"dst", "x"}})["error"], "源路径不存在");
  answer = {false, "不行"};
  write(root / "d.txt", "d");
  EXPECT_EQ(run("move_path", {{"src", "d.txt"}, {"dst", "e.txt"}})["error"], "移动被拒绝：不行");
}

// ---------------------------------------------------------------- batch_replace

TEST_F(ToolsTest, BatchReplaceEveryOccurrence) {
  write(root / "a.txt", "foo foo foo");
  write(root / "src" / "b.py", "print('foo')");
  write(root / "src" / "c.py", "nothing");
  write(root / "node_modules" / "m.js", "foo");
  // The length is given because the text contains a NUL, at which a plain literal would end. That
  // byte also makes the file count as binary, so the replacement skips it.
  write(root / "bin.dat", std::string("foo\0bar", 7));
  write(base / "outside.txt", "foo");
  // Without a glob the whole workspace is searched. Of the files containing "foo", only a.txt and
  // src/b.py qualify; node_modules and the binary file are left out.
  Json r = run("batch_replace", {{"find", "foo"}, {"replace", "bar"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["output"], "已在 2 个文件中完成替换");
  EXPECT_EQ(r["data"]["files"], Json::array({"a.txt", "src/b.py"}));
  // Counts occurrences, not lines: a.txt has three on a single line.
  EXPECT_EQ(r["data"]["diffs"][0]["count"], 3);
  EXPECT_EQ(approvals[0]["title"], "批量替换");
  EXPECT_EQ(approvals[0]["detail"], "将在 2 个文件中把「foo」替换为「bar」");
  EXPECT_EQ(approvals[0]["diffs"], r["data"]["diffs"]);
  EXPECT_EQ(slurp(root / "a.txt"), "bar bar bar");
  EXPECT_EQ(slurp(root / "src" / "b.py"), "print('bar')");
  EXPECT_EQ(slurp(root / "node_modules" / "m.js"), "foo");
  EXPECT_EQ(slurp(root / "bin.dat"), std::string("foo\0bar", 7));
  // One backup per changed file; src/c.py had no match and gets none.
  EXPECT_EQ(list_dir(data / "backups").size(), 2u);
  EXPECT_EQ(ctx.artifacts.list().size(), 2u);

  // Patterns that climb out of the workspace change nothing outside it; the gate still runs.
  reset();
  // The pattern would reach outside.txt next to the workspace. Having no file left to change is a
  // success with a count of 0, not an error.
  Json out = run("batch_replace", {{"glob", "../*"}, {"find", "foo"}, {"replace", "x"}});
  EXPECT_EQ(out["output"], "已在 0 个文件中完成替换");
  EXPECT_EQ(approvals.size(), 1u);
  EXPECT_EQ(slurp(base / "outside.txt"), "foo");

  EXPECT_EQ(run("batch_replace", {{"find", ""}})["error"], "find 不能为空");
  // An absolute pattern makes the tool throw, unlike the climbing one above, which just finds
  // nothing.
  EXPECT_TRUE(nimbra::starts_with(run("batch_replace", {{"glob", "/etc/*"}, {"find", "a"}})["error"].get<std::string>(),
                                  "工具异常："));
  // The first replacement left no "foo" in src/b.py, so the new file is the only match for the
  // narrower pattern.
  write(root / "src" / "d.py", "foo");
  Json only_py = run("batch_replace", {{"glob", "src/*.py"}, {"find", "foo"}, {"replace", "baz"}});
  EXPECT_EQ(only_py["data"]["files"], Json::array({"src/d.py"}));
}

}  // namespace
