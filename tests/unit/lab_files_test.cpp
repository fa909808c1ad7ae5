// Lab folders: slugs, the seed of a new folder, confinement, the file list and the editor's file
// operations, and preview targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/paths.h"
#include "lab/files.h"
#include "unit/support/temp_store.h"

using namespace nimbra;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A conversation id of its own per test, so every test starts with a fresh lab folder.
std::string fresh_session() {
  static int n = 0;
  return "sess-files" + std::to_string(++n);
}

std::vector<std::string> listed_paths(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing["files"]) out.push_back(f["path"].get<std::string>());
  return out;
}

}  // namespace

TEST(LabFiles, Slugs) {
  struct Case {
    std::string id;
    std::string slug;
  } cases[] = {
      {"sess-ab12/../x", "sess-ab12x"},
      {"!!!/..", "default"},
      {"", "default"},
      {"会话-1_a", "-1_a"},
      {std::string(60, 'a'), std::string(48, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(lab::session_slug(c.id), c.slug) << c.id;
  EXPECT_EQ(lab::lab_dir("sess-ab12/../x"), config::data_root() / "lab" / "sess-ab12x");
}

TEST(LabFiles, NewFolderIsSeededOnceWithTheTwoExamples) {
  std::string sid = fresh_session();
  fs::path dir = lab::lab_dir(sid);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"index.html", "main.py"}));

  EXPECT_EQ(slurp(dir / "main.py"),
            "# Nimbra 代码实验室 · 内置 Python 3.12\n"
            "# 点击「运行」立即执行；需要交互输入时在 stdin 输入框填写后点「发送」。\n"
            "\n"
            "name = 'Nimbra'\n"
            "# name = input('你的名字：')  # 取消注释即可体验实时交互输入\n"
            "print(f'你好，{name}！')\n"
            "for i in range(3):\n"
            "    print('计数', i)\n");
  std::string html = slurp(dir / "index.html");
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 6) << "seven lines, no final line end";
  EXPECT_TRUE(html.rfind("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n", 0) == 0);
  EXPECT_TRUE(html.ends_with("<p>编辑这个 HTML 文件，点击「预览」即可在独立窗口中查看效果。</p></div></body></html>"));

  // An existing folder is never seeded again, even once emptied.
  fs::remove(dir / "main.py");
  fs::remove(dir / "index.html");
  EXPECT_EQ(lab::lab_dir(sid), dir);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(LabFiles, ConfinementAfterLinksAreFollowed) {
  std::string sid = fresh_session();
  fs::path dir = lab::lab_dir(sid);
  fs::path outside = test::temp_root() / ("outside-" + sid);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir / "escape");

  for (const char* bad : {"../secret.txt", "C:/Windows/win.ini", "c:win.ini", "escape/x.txt", "a/../../b", "escape"}) {
    try {
      lab::resolve_file(sid, bad);
      ADD_FAILURE() << bad << " resolved";
    } catch (const lab::LabPermissionError& e) {
      EXPECT_STREQ(e.what(), "文件必须位于代码实验室目录内") << bad;
    }
  }
  for (const char* empty : {"", "   ", "///", "\\"}) {
    try {
      lab::resolve_file(sid, empty);
      ADD_FAILURE() << "'" << empty << "' resolved";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "文件名为空");
    }
  }
  fs::path plain = lab::resolve_file(sid, "sub/a.py");
  EXPECT_EQ(plain, fs::canonical(dir) / "sub" / "a.py");
  EXPECT_EQ(lab::resolve_file(sid, "\\sub\\a.py"), plain);
  EXPECT_EQ(lab::resolve_file(sid, " /sub/./a.py "), plain);
  EXPECT_EQ(lab::resolve_file(sid, "."), fs::canonical(dir));
}

TEST(LabFiles, ListShowsTextFilesFoldersFirstWithoutHiddenEntries) {
  std::string sid = fresh_session();
  fs::path dir = lab::lab_dir(sid);
  spit(dir / ".env", "SECRET=1");
  spit(dir / ".cache" / "x.py", "x");
  spit(dir / "_run" / "run-1.py", "print(1)");
  spit(dir / "B.ts", "let a = 1");
  spit(dir / "a.bin", "\x01\x02");
  spit(dir / "Zeta" / "notes.md", "# n");
  spit(dir / "alpha" / "page.HTML", "<p>");
  fs::create_directories(dir / "empty");

  Json r = lab::list_files(sid);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["root"], dir.string());
  EXPECT_EQ(listed_paths(r),
            (std::vector<std::string>{"_run", "alpha", "empty", "Zeta", "_run/run-1.py", "alpha/page.HTML", "B.ts",
                                      "index.html", "main.py", "Zeta/notes.md"}));
  const Json& folder = r["files"][0];
  EXPECT_EQ(folder, (Json{{"path", "_run"}, {"name", "_run"}, {"dir", true}}));
  for (const auto& f : r["files"]) {
    if (f["path"] != "B.ts") continue;
    EXPECT_EQ(f["language"], "javascript");
    EXPECT_EQ(f["size"], 9);
    EXPECT_EQ(f["dir"], false);
    EXPECT_TRUE(f["mtime"].is_number_integer());
  }
}

TEST(LabFiles, ListStopsAtThreeHundredEntries) {
  std::string sid = fresh_session();
  fs::path dir = lab::lab_dir(sid);
  for (int i = 0; i < 320; ++i) spit(dir / "many" / ("f" + std::to_string(1000 + i) + ".txt"), "x");
  Json r = lab::list_files(sid);
  EXPECT_EQ(r["files"].size(), 300u);
}

TEST(LabFiles, ReadWriteDeleteRename) {
  std::string sid = fresh_session();
  fs::path dir = lab::lab_dir(sid);

  Json w = lab::write_file(sid, "deep/er/x.py", "print('你好')\n");
  EXPECT_EQ(w, (Json{{"ok", true}, {"path", "deep/er/x.py"}, {"size", 16}}));
  EXPECT_EQ(slurp(dir / "deep" / "er" / "x.py"), "print('你好')\n");

  spit(dir / "crlf.txt", "a\r\nb\rc\xff\n");
  EXPECT_EQ(lab::read_file(sid, "crlf.txt"),
            (Json{{"ok", true}, {"path", "crlf.txt"}, {"content", "a\nb\nc\xEF\xBF\xBD\n"}}));
  EXPECT_EQ(lab::read_file(sid, "missing.txt"), (Json{{"ok", false}, {"error", "文件不存在"}}));
  EXPECT_EQ(lab::read_file(sid, "deep"), (Json{{"ok", false}, {"error", "文件不存在"}}));
  spit(dir / "big.txt", std::string(lab::LAB_READ_LIMIT + 1, 'a'));
  EXPECT_EQ(lab::read_file(sid, "big.txt"), (Json{{"ok", false}, {"error", "文件过大，无法在编辑器打开"}}));

  // Rename: parents made, missing source reported, an existing destination never overwritten.
  EXPECT_EQ(lab::rename_file(sid, "deep/er/x.py", "moved/y.py"), (Json{{"ok", true}, {"path", "moved/y.py"}}));
  EXPECT_TRUE(fs::is_regular_file(dir / "moved" / "y.py"));
  EXPECT_EQ(lab::rename_file(sid, "nope.py", "z.py"), (Json{{"ok", false}, {"error", "源文件不存在"}}));
  EXPECT_THROW(lab::rename_file(sid, "moved/y.py", "main.py"), fs::filesystem_error);
  EXPECT_EQ(slurp(dir / "moved" / "y.py"), "print('你好')\n");

  // Delete: the folder itself is refused, folders go with their content, links go themselves.
  EXPECT_THROW(lab::delete_file(sid, ""), std::invalid_argument);
  for (const char* root : {".", "sub/..", "./"}) {
    try {
      lab::delete_file(sid, root);
      ADD_FAILURE() << root;
    } catch (const lab::LabPermissionError& e) {
      EXPECT_STREQ(e.what(), "不能删除实验室根目录");
    }
  }
  fs::create_directory_symlink(dir / "moved", dir / "link");
  EXPECT_EQ(lab::delete_file(sid, "link"), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::is_regular_file(dir / "moved" / "y.py"));
  EXPECT_EQ(lab::delete_file(sid, "moved"), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(dir / "moved"));
  EXPECT_EQ(lab::delete_file(sid, "moved"), (Json{{"ok", false}, {"error", "文件不存在"}}));
  EXPECT_THROW(lab::delete_file(sid, "../x"), lab::LabPermissionError);
}

TEST(LabFiles, PreviewTargets) {
  std::string sid = fresh_session();
  fs::path dir = fs::canonical(lab::lab_dir(sid));
  spit(dir / "site" / "index.html", "<p>");
  fs::create_directories(dir / "bare");

  EXPECT_EQ(lab::preview_target(sid, ""), dir / "index.html");
  EXPECT_EQ(lab::preview_target(sid, "site"), dir / "site" / "index.html");
  EXPECT_EQ(lab::preview_target(sid, "site/"), dir / "site" / "index.html");
  EXPECT_EQ(lab::web_rel(sid, ""), lab::session_slug(sid) + "/index.html");
  EXPECT_EQ(lab::web_rel(sid, "site"), lab::session_slug(sid) + "/site/index.html");
  for (const char* missing : {"bare", "nope.html"}) {
    try {
      lab::preview_target(sid, missing);
      ADD_FAILURE() << missing;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("预览文件不存在：") + missing);
    }
  }
  EXPECT_THROW(lab::preview_target(sid, "../other/index.html"), lab::LabPermissionError);
}
