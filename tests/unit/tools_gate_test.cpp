// The permission gate's decision table and refusal texts, and path confinement to the workspace (links
// included), through the tool context.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tools/files.h"
#include "unit/support/tools_fixture.h"

using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;
using namespace nimbra::test;

namespace {

// ---------------------------------------------------------------- gate

struct GateCase {
  // A level the gate doesn't know is a legal input: the table's "something-else" row expects the
  // same answers as "standard", so an unrecognised setting asks rather than allows.
  std::string level;
  std::string kind;
  bool dangerous;
  std::set<std::string> auto_approve;
  char expect;  // 'R' refused, 'A' asks, 'U' automatic
};

// Six levels times five columns give 30 cases, and six auto_approve cases bring the total to 36.
// Each case calls the gate once and checks the decision together with what was recorded, since
// refused, asked and automatic differ in their approvals and audits as well as in the result.
TEST_F(ToolsTest, GateDecisionTable) {
  std::vector<GateCase> cases;
  const std::vector<std::string> kinds = {"write", "delete", "exec", "network"};
  const std::map<std::string, std::string> table = {
      // write, delete, exec, network, dangerous exec
      {"readonly", "RRRRR"}, {"standard", "AAAAA"},     {"trusted", "UUAAA"},
      {"full", "UUUUA"},     {"unrestricted", "UUUUU"}, {"something-else", "AAAAA"},
  };
  for (const auto& [level, row] : table) {
    // The column of a row is the index into `kinds`, so the two orders must stay in step:
    // "trusted" with i = 2 pairs "exec" with 'A'. The fifth letter, row[4], has no kind of its own
    // and is read separately for dangerous exec.
    for (size_t i = 0; i < kinds.size(); ++i) cases.push_back({level, kinds[i], false, {}, row[i]});
    cases.push_back({level, "exec", true, {}, row[4]});
  }
  // auto_approve acts as automatic in every non-dangerous cell except under readonly.
  cases.push_back({"standard", "write", false, {"write"}, 'U'});
  cases.push_back({"standard", "exec", false, {"exec"}, 'U'});
  cases.push_back({"standard", "exec", true, {"exec"}, 'A'});
  cases.push_back({"trusted", "network", false, {"network"}, 'U'});
  cases.push_back({"readonly", "write", false, {"write"}, 'R'});
  // Automatic approval goes by kind: listing "write" leaves "delete" asking.
  cases.push_back({"standard", "delete", false, {"write"}, 'A'});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.kind + (c.dangerous ? "/dangerous" : ""));
    // The approval and audit counts below are per case, so records of the previous case must be
    // gone before the gate runs.
    reset();
    ctx.permission_level = c.level;
    ctx.auto_approve = c.auto_approve;
    // The approver says no with a reason of its own, so an asked case can't pass for an automatic
    // one, and its reason shows that the answer came back through the gate.
    answer = {false, "用户拒绝"};
    tools::Decision d = tools::gate(ctx, c.kind, "标题", "细节", Json{{"path", "a.txt"}}, c.dangerous);
    switch (c.expect) {
      case 'R':
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, READONLY_REASON);
        EXPECT_TRUE(approvals.empty());
        EXPECT_TRUE(audits.empty());
        break;
      case 'U':
        EXPECT_TRUE(d.allowed);
        EXPECT_EQ(d.reason, "");
        EXPECT_TRUE(approvals.empty());
        ASSERT_EQ(audits.size(), 1u);
        EXPECT_EQ(audits[0], (std::vector<std::string>{c.kind, "标题", "细节", "auto-approved"}));
        break;
      case 'A':
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, "用户拒绝");
        EXPECT_TRUE(audits.empty());
        ASSERT_EQ(approvals.size(), 1u);
        // The caller's extra "path" sits at the same level as the gate's own fields. Comparing the
        // whole dump makes an additional or missing key fail too.
        EXPECT_EQ(approvals[0].dump(), Json({{"kind", c.kind},
                                             {"title", "标题"},
                                             {"detail", "细节"},
                                             {"dangerous", c.dangerous},
                                             {"run_id", "run-test"},
                                             {"path", "a.txt"}})
                                           .dump());
        break;
    }
  }
}

TEST_F(ToolsTest, TrustedAsksForPathsOutsideTheWorkspace) {
  ctx.permission_level = "trusted";
  EXPECT_TRUE(tools::gate(ctx, "write", "t", "d", Json(), false, {root / "a.txt"}).allowed);
  EXPECT_TRUE(approvals.empty());
  answer = {false, ""};
  // One outside path is enough to ask, even though the other lies in the workspace and "trusted"
  // lets a delete through there.
  EXPECT_FALSE(tools::gate(ctx, "delete", "t", "d", Json(), false, {root / "a.txt", base / "elsewhere"}).allowed);
  EXPECT_EQ(approvals.size(), 1u);

  // Through a tool: with outside access allowed, a trusted write outside the workspace still asks.
  ctx.allow_outside = true;
  // Drops the approval recorded above, so the count of one below belongs to the tool call alone.
  reset();
  Json r = run("write_file", {{"path", (base / "out.txt").string()}, {"content", "x"}});
  EXPECT_EQ(r["error"], "写入被拒绝：用户拒绝");
  EXPECT_EQ(approvals.size(), 1u);
  EXPECT_FALSE(fs::exists(base / "out.txt"));
}

TEST_F(ToolsTest, RefusalTextsAndNoApprover) {
  // An empty reason falls back to the user-refused text, while a given reason is kept as it is.
  EXPECT_EQ(tools::refusal("写入被拒绝：", {false, ""}), "写入被拒绝：用户拒绝");
  EXPECT_EQ(tools::refusal("写入被拒绝：", {false, "等待审批超时"}), "写入被拒绝：等待审批超时");
  // With nobody to ask, the gate refuses instead of letting the action through.
  ctx.request_approval = nullptr;
  EXPECT_FALSE(tools::gate(ctx, "write", "t", "d").allowed);
}

// ---------------------------------------------------------------- resolve

TEST_F(ToolsTest, ResolveTakesPathsFromTheRoot) {
  fs::create_directories(root / "src");
  struct Case {
    std::string raw;
    fs::path expect;
  } cases[] = {
      {"", root},
      {".", root},
      {"  \"src/a.txt\"  ", root / "src" / "a.txt"},
      {"\"\"src\"\"", root / "src"},
      {"src/../x.txt", root / "x.txt"},
      {(root / "src").string(), root / "src"},
      {"new/dir/file.txt", root / "new" / "dir" / "file.txt"},
  };
  // Outer blanks and repeated quotes are stripped, an empty path means the root, and files or
  // folders that don't exist yet still resolve.
  for (const auto& c : cases) EXPECT_EQ(tools::resolve(ctx, c.raw), c.expect) << c.raw;
  EXPECT_EQ(tools::display_path(ctx, root), ".");
  EXPECT_EQ(tools::display_path(ctx, root / "src" / "a.txt"), "src/a.txt");
  EXPECT_EQ(tools::display_path(ctx, base / "x"), (base / "x").string());
}

TEST_F(ToolsTest, ResolveConfinesToTheWorkspace) {
  const std::string expected_outside =
      "路径在工作区之外：" + (base / "x.txt").string() + "（可在设置中开启工作区外访问）";
  try {
    // The message names the resolved path, base/x.txt, not the "../x.txt" that was passed in.
    tools::resolve(ctx, "../x.txt");
    FAIL() << "no confinement failure";
  } catch (const tools::PermissionError& e) {
    EXPECT_EQ(e.what(), expected_outside);
  }
  EXPECT_THROW(tools::resolve(ctx, "/etc/passwd"), tools::PermissionError);
  // A sibling whose name merely begins with the root's name is outside.
  fs::create_directories(base / "ws2");
  // Confinement has to compare whole path components, because as plain text base/ws2/a starts with
  // base/ws.
  EXPECT_THROW(tools::resolve(ctx, (base / "ws2" / "a").string()), tools::PermissionError);

  ctx.allow_outside = true;
  EXPECT_EQ(tools::resolve(ctx, "../x.txt"), base / "x.txt");
}

TEST_F(ToolsTest, ResolveFollowsLinksBeforeConfining) {
  write(base / "outside" / "secret.txt", "secret");
  // By its spelling link/secret.txt lies under the root. Only following the link shows the real
  // location, which is also the one the error reports.
  fs::create_directory_symlink(base / "outside", root / "link");
  Json r = run("read_file", {{"path", "link/secret.txt"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "路径在工作区之外：" + (base / "outside" / "secret.txt").string() + "（可在设置中开启工作区外访问）");

  // A root given through a link still contains its own files.
  fs::create_directory_symlink(root, base / "ws-link");
  // The file resolves to a path under the real folder, so the root must be resolved as well before
  // the two are compared, or in.txt would count as outside.
  ctx.root = base / "ws-link";
  write(root / "in.txt", "hello");
  Json ok = run("read_file", {{"path", "in.txt"}});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["output"], "hello");
  EXPECT_EQ(ok["data"]["path"], "in.txt");
}

}  // namespace
