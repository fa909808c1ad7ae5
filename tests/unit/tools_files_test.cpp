// File safety of the tool layer: paths holding a NUL are invalid everywhere (tools and platform
// helpers), a deleted or moved symbolic link is the link and never its target, temporary files of
// an interrupted atomic write are passed over by every walk, and the one shared tree walk.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "tools/context.h"
#include "tools/dispatch.h"
#include "tools/files.h"
#include "tools/snapshot.h"
#include "unit/support/temp_dir.h"

using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;
namespace platform = nimbra::platform;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string with_nul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

// Every entry below `dir` (links not followed), as paths relative to it.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// A workspace at base/ws with its data folder at base/data; approvals are granted and recorded.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    root = base / "ws";
    data = base / "data";
    fs::create_directories(root);
    fs::create_directories(data);
    ctx.root = root;
    ctx.data_dir = data;
    ctx.run_id = "run-test";
    ctx.request_approval = [this](const Json& payload) {
      approvals.push_back(payload);
      return tools::Decision{true, ""};
    };
  }

  Json run(const std::string& name, const Json& args) { return tools::execute_tool(ctx, name, args); }

  nimbra::test::TempDir tmp{"nimbra-files"};
  fs::path base, root, data;
  tools::ToolContext ctx;
  std::vector<Json> approvals;
};

// ---------------------------------------------------------------- NUL in paths

TEST_F(FilesTest, PathsWithANulAreInvalidInResolve) {
  write(root / "a", "keep");
  const std::string raws[] = {
      std::string(1, '\0'),     with_nul("a", "b"), with_nul("\"a", "\""), with_nul((root / "a").string(), "/x"),
      with_nul("  sub/", "  "),
  };
  for (bool outside : {false, true}) {
    ctx.allow_outside = outside;
    for (const auto& raw : raws) {
      SCOPED_TRACE(nimbra::replace_all(raw, std::string(1, '\0'), "\\0"));
      EXPECT_THROW(tools::resolve(ctx, raw), std::invalid_argument);
      EXPECT_THROW(tools::resolve_entry(ctx, raw), std::invalid_argument);
    }
  }
  // A root stored with a NUL confines nothing: every resolution fails, and no walk reads the folder
  // before the NUL.
  ctx.root = fs::path(with_nul(root.string(), "x"));
  EXPECT_THROW(tools::resolve(ctx, "a"), std::invalid_argument);
  EXPECT_THROW(tools::walk_tree(ctx.root, [](tools::WalkFolder&) { return true; }), std::invalid_argument);
  EXPECT_TRUE(tools::workspace_snapshot(ctx.root).empty());
}

TEST_F(FilesTest, ToolsRefuseNulPathsAndTouchNothing) {
  write(root / "a", "keep");
  const std::string bad = with_nul("a", "b");
  struct Case {
    const char* tool;
    Json args;
  } cases[] = {
      {"list_files", {{"path", bad}}},
      {"read_file", {{"path", bad}}},
      {"write_file", {{"path", bad}, {"content", "lost"}}},
      {"apply_patch", {{"path", bad}, {"find", "keep"}, {"replace", "lost"}}},
      {"create_dir", {{"path", with_nul("new", "x")}}},
      {"delete_path", {{"path", bad}}},
      {"delete_path", {{"path", std::string(1, '\0')}}},
      {"move_path", {{"src", bad}, {"dst", "moved"}}},
      {"move_path", {{"src", "a"}, {"dst", with_nul("moved", "x")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Json r = run(c.tool, c.args);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(nimbra::starts_with(r.value("error", ""), "工具异常：")) << r.dump();
  }
  EXPECT_TRUE(approvals.empty());
  EXPECT_EQ(tree_of(root), (std::vector<std::string>{"a"}));
  EXPECT_EQ(slurp(root / "a"), "keep");
  EXPECT_FALSE(fs::exists(data / "trash"));
}

TEST_F(FilesTest, PlatformHelpersRefuseNulPaths) {
  write(root / "a", "keep");
  const fs::path bad(with_nul((root / "a").string(), "b"));
  EXPECT_THROW(platform::write_file_atomic(bad, "lost"), std::invalid_argument);
  EXPECT_THROW(platform::read_file(bad), std::invalid_argument);
  EXPECT_THROW(platform::create_directories_mode(fs::path(with_nul((root / "d").string(), "x"))),
               std::invalid_argument);
  EXPECT_THROW(platform::resolve_path(bad), std::invalid_argument);
  EXPECT_THROW(platform::resolve_entry(bad), std::invalid_argument);
  EXPECT_THROW(platform::path_within(root, bad), std::invalid_argument);
  EXPECT_EQ(tree_of(root), (std::vector<std::string>{"a"}));
  EXPECT_EQ(slurp(root / "a"), "keep");
}

// ---------------------------------------------------------------- symbolic links

TEST_F(FilesTest, DeletingALinkTrashesTheLinkNotItsTarget) {
  write(base / "outside" / "precious.txt", "p");
  write(root / "inner" / "i.txt", "i");
  struct Case {
    std::string raw;  // as the model writes it
    std::string name;
    fs::path target;
  } cases[] = {
      {"out-link", "out-link", base / "outside"},
      {"out-link-slash/", "out-link-slash", base / "outside"},
      {"file-link", "file-link", base / "outside" / "precious.txt"},
      {"in-link", "in-link", root / "inner"},
      {"dangling", "dangling", base / "missing"},
  };
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "outside allowed" : "confined");
    ctx.allow_outside = outside;
    for (const auto& c : cases) fs::create_symlink(c.target, root / c.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.raw);
      Json r = run("delete_path", {{"path", c.raw}});
      ASSERT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(approvals.back()["title"], "删除 " + c.name);
      EXPECT_EQ(approvals.back()["path"], c.name);
      fs::path item = r["output"].get<std::string>().substr(std::string("已移入回收站：").size());
      EXPECT_TRUE(fs::is_symlink(item));
      EXPECT_EQ(fs::read_symlink(item), c.target);
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / c.name)));
    }
    EXPECT_EQ(tree_of(base / "outside"), (std::vector<std::string>{"precious.txt"}));
    EXPECT_EQ(tree_of(root), (std::vector<std::string>{"inner", "inner/i.txt"}));
  }
}

TEST_F(FilesTest, LinksAreConfinedByTheirOwnLocation) {
  write(base / "outside" / "o.txt", "o");
  fs::create_directory_symlink(base / "outside", root / "out-link");
  // A name below a link that leads outside lies outside, whatever it is itself.
  Json r = run("delete_path", {{"path", "out-link/o.txt"}});
  EXPECT_EQ(r["error"],
            "路径在工作区之外：" + (base / "outside" / "o.txt").string() + "（可在设置中开启工作区外访问）");
  EXPECT_TRUE(fs::exists(base / "outside" / "o.txt"));
  // A link outside the workspace pointing into it is outside.
  write(root / "mine.txt", "m");
  fs::create_symlink(root / "mine.txt", base / "back-link");
  r = run("delete_path", {{"path", (base / "back-link").string()}});
  EXPECT_TRUE(nimbra::starts_with(r.value("error", ""), "路径在工作区之外：" + (base / "back-link").string()))
      << r.dump();
  EXPECT_TRUE(approvals.empty());

  // A workspace stored as a link: the link is the root and is never deleted.
  fs::create_directory_symlink(root, base / "ws-link");
  ctx.root = base / "ws-link";
  ctx.allow_outside = true;
  EXPECT_EQ(run("delete_path", {{"path", (base / "ws-link").string()}})["error"], "拒绝删除工作区根目录");
  Json moved = run("move_path", {{"src", (base / "ws-link").string()}, {"dst", (base / "elsewhere").string()}});
  EXPECT_EQ(moved["ok"], false);
  EXPECT_TRUE(fs::is_symlink(base / "ws-link"));
  EXPECT_TRUE(approvals.empty());
}

TEST_F(FilesTest, MovingALinkMovesTheLink) {
  write(base / "outside" / "o.txt", "o");
  fs::create_directory_symlink(base / "outside", root / "out-link");
  fs::create_directories(root / "sub");
  Json r = run("move_path", {{"src", "out-link"}, {"dst", "renamed"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(approvals.back()["title"], "移动 out-link → renamed");
  EXPECT_TRUE(fs::is_symlink(root / "renamed"));
  EXPECT_EQ(fs::read_symlink(root / "renamed"), base / "outside");
  // Into an existing folder, under the link's own name.
  r = run("move_path", {{"src", "renamed/"}, {"dst", "sub"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(fs::is_symlink(root / "sub" / "renamed"));
  EXPECT_EQ(tree_of(base / "outside"), (std::vector<std::string>{"o.txt"}));
  EXPECT_EQ(tree_of(root), (std::vector<std::string>{"sub", "sub/renamed"}));
}

// ---------------------------------------------------------------- temporary files of atomic writes

TEST(TempNames, MadeAndRecognised) {
  fs::path t = platform::temp_path_for("/some/dir/report.txt");
  EXPECT_EQ(t.parent_path(), fs::path("/some/dir"));
  EXPECT_TRUE(nimbra::starts_with(t.filename().string(), ".report.txt.nimbra-tmp-"));
  EXPECT_TRUE(platform::is_temp_name(t.filename().string()));
  EXPECT_NE(platform::temp_path_for("/some/dir/report.txt"), t);
  EXPECT_TRUE(platform::is_temp_name(platform::temp_path_for("x").filename().string()));
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {".a.nimbra-tmp-0123456789ab", true},
      {"..x.nimbra-tmp-0123456789ab", true},  // of the hidden file ".x"
      {"a.nimbra-tmp-0123456789ab", false},   // not hidden
      {".nimbra-tmp-0123456789ab", false},    // no name
      {"..nimbra-tmp-0123456789ab", false},
      {".a.nimbra-tmp-0123456789", false},  // too few digits
      {".a.nimbra-tmp-0123456789abc", false},
      {".a.nimbra-tmp-0123456789AB", false},
      {".a.nimbra-tmp-0123456789ag", false},
      {".a.nimbra-tmp-0123456789ab.txt", false},
      {".a.tmp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_temp_name(c.name), c.temp) << c.name;
}

TEST_F(FilesTest, AKilledWriteLeavesAHiddenTempFileThatWalksPassOver) {
  write(root / "keep.md", "x");
  // The child is stopped by the kernel in the middle of its write (SIGXFSZ past a 1 MB file size
  // limit), as a kill would stop it: nothing of the program runs after that.
  fs::create_directories(root / "sub");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit core {
      0, 0
    }, size{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    platform::write_file_atomic(root / "sub" / "big.txt", std::string(4 << 20, 'x'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  std::vector<std::string> left = tree_of(root / "sub");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(platform::is_temp_name(left[0])) << left[0];
  EXPECT_TRUE(nimbra::starts_with(left[0], ".big.txt.nimbra-tmp-"));

  Json listed = run("list_files", {{"depth", 4}});
  const std::string pad(9, ' ');
  EXPECT_EQ(listed["output"], "D  " + pad + "-  sub\nF  " + pad + "1  keep.md");
  EXPECT_EQ(tools::workspace_snapshot(root).size(), 1u);
  // The leftover is full of "x": a bulk replace that saw it would rewrite it.
  ctx.permission_level = "unrestricted";
  Json replaced = run("batch_replace", {{"find", "x"}, {"replace", "y"}});
  EXPECT_EQ(replaced["data"]["files"], Json::array({"keep.md"})) << replaced.dump();
  size_t seen = 0;
  tools::walk_tree(root, [&](tools::WalkFolder& f) {
    seen += f.files.size();
    return true;
  });
  EXPECT_EQ(seen, 1u);
}

// ---------------------------------------------------------------- the shared walk

TEST_F(FilesTest, WalkTreeOrderPruningAndStop) {
  for (const char* f : {"a/1", "a/x/2", "b/3", "c/4", "node_modules/5", ".git/6", "top"}) write(root / f, "");
  write(base / "outside" / "o", "");
  fs::create_directory_symlink(base / "outside", root / "d-link");

  // Folders met, as "relative path@depth", subfolders offered in name order and then changed by `change`.
  auto visit_all = [&](const std::function<void(tools::WalkFolder&)>& change,
                       const std::function<bool(std::string_view)>& skip = tools::is_skip_dir) {
    std::vector<std::string> seen;
    tools::walk_tree(
        root,
        [&](tools::WalkFolder& f) {
          std::sort(f.dirs.begin(), f.dirs.end(), [](auto& x, auto& y) { return x.name < y.name; });
          std::string rel = f.path == root ? "." : f.path.lexically_relative(root).generic_string();
          seen.push_back(rel + "@" + std::to_string(f.depth));
          change(f);
          return true;
        },
        skip);
    return seen;
  };
  // Depth first, each folder before its subfolders; SKIP_DIRS pruned; the folder link not entered.
  EXPECT_EQ(visit_all([](tools::WalkFolder&) {}), (std::vector<std::string>{".@0", "a@1", "a/x@2", "b@1", "c@1"}));
  // The visitor's choice of subfolders and their order is what the walk enters.
  EXPECT_EQ(visit_all([](tools::WalkFolder& f) {
              f.dirs.erase(std::remove_if(f.dirs.begin(), f.dirs.end(), [](auto& d) { return d.name == "a"; }),
                           f.dirs.end());
              std::reverse(f.dirs.begin(), f.dirs.end());
            }),
            (std::vector<std::string>{".@0", "c@1", "b@1"}));
  // Another skip rule replaces SKIP_DIRS.
  EXPECT_EQ(visit_all([](tools::WalkFolder&) {}, [](std::string_view n) { return n == "b"; }),
            (std::vector<std::string>{".@0", ".git@1", "a@1", "a/x@2", "c@1", "node_modules@1"}));

  // The link is reported as a folder that is a link; returning false ends the walk.
  std::vector<std::string> names;
  tools::walk_tree(root, [&](tools::WalkFolder& f) {
    for (const auto& d : f.dirs)
      if (d.link) names.push_back(d.name);
    for (const auto& e : f.files) names.push_back(e.name);
    return false;
  });
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d-link", "top"}));
  // A start that cannot be read is passed over.
  int calls = 0;
  tools::walk_tree(root / "missing", [&](tools::WalkFolder&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
