// Offline command mode: which tool each kind of request names (rule order decides overlaps), the help
// text, the answer around a tool result, and a run without models carrying the tool out through the
// gate with its approval.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/offline.h"
#include "agent/run.h"
#include "db/db.h"
#include "tools/context.h"
#include "unit/support/temp_store.h"

namespace fs = std::filesystem;
using nimbra::Json;
namespace agent = nimbra::agent;
namespace db = nimbra::db;
namespace tools = nimbra::tools;

namespace {

// The pair is the tool name and its arguments. Tools without arguments get an empty object, so
// `/diff` must yield ["git_diff", {}], which differs from the null that stands for no tool.
Json intent(const std::string& tool, Json args = Json::object()) { return Json::array({tool, args}); }

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a missing file shows up as a failed text comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Overlapping wordings fix the precedence. "运行测试" is a command whose text is "测试", while "跑一下测试"
// reaches run_tests; "网页搜索 天气" goes to the web although it contains "搜索". For `/write`, the first
// "::" splits path from content, so "a.txt::x :: y" keeps "x :: y" as content.
TEST(OfflineIntent, EachRequestNamesItsToolInRuleOrder) {
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      // Slash commands, case-insensitive, the rest trimmed.
      {"/LS src", intent("list_files", {{"path", "src"}})},
      {"/ls", intent("list_files", {{"path", "."}})},
      {"  /ls   ", intent("list_files", {{"path", "."}})},
      {"/lsx", nullptr},
      {"/read  README.md ", intent("read_file", {{"path", "README.md"}})},
      {"/search foo bar", intent("search_code", {{"query", "foo bar"}})},
      {"/run echo hi", intent("run_command", {{"command", "echo hi"}})},
      {"/web 天气", intent("web_search", {{"query", "天气"}})},
      {"/diff", intent("git_diff")},
      {"/Test", intent("run_tests")},
      {"/write notes.txt :: 第一行", intent("write_file", {{"path", "notes.txt"}, {"content", "第一行"}})},
      {"/write a.txt::x :: y", intent("write_file", {{"path", "a.txt"}, {"content", "x :: y"}})},
      {"/write notes.txt", nullptr},
      // A slash command spans one line only; nothing else takes the text either.
      {"/write a.txt :: 第一行\n第二行", nullptr},
      // Plain requests.
      {"ls", intent("list_files", {{"path", "."}})},
      {"帮我列出所有文件", intent("list_files", {{"path", "."}})},
      {"查看文件 a.txt", intent("list_files", {{"path", "."}})},
      {"读取：README.md", intent("read_file", {{"path", "README.md"}})},
      {"打开 src/main.cpp，看看", intent("read_file", {{"path", "src/main.cpp"}})},
      {"搜索：TODO 注释 ", intent("search_code", {{"query", "TODO 注释"}})},
      {"查找 parse_json", intent("search_code", {{"query", "parse_json"}})},
      {"搜索 网页 教程", nullptr},
      {"运行测试", intent("run_command", {{"command", "测试"}})},
      {"执行：make all", intent("run_command", {{"command", "make all"}})},
      {"运行 ls\n然后退出", nullptr},
      {"网页搜索 天气", intent("web_search", {{"query", "天气"}})},
      {"检索：部署文档", intent("web_search", {{"query", "部署文档"}})},
      {"跑一下测试", intent("run_tests")},
      {"test", intent("run_tests")},
      {"帮我看看 git diff", intent("git_diff")},
      {"GIT  DIFF", intent("git_diff")},
      {"有哪些改动", intent("git_diff")},
      {"你好", nullptr},
      {"", nullptr},
  };
  // The request text is printed on a mismatch because the loop goes on after a failed row.
  for (const auto& c : cases) EXPECT_EQ(agent::offline_intent(c.text), c.expected) << c.text;
}

// The whole text is compared here because the run test further down checks its answer against
// offline_help() itself and would not notice changed wording.
TEST(OfflineAnswer, HelpTextListsTheCommands) {
  EXPECT_EQ(agent::offline_help(),
            "**当前为离线命令模式**（未配置可用模型，或所有模型调用失败）。\n"
            "\n"
            "我仍然可以真实执行以下本地指令：\n"
            "\n"
            "- `/ls [路径]` 列出目录\n"
            "- `/read 路径` 读取文件\n"
            "- `/search 关键词` 搜索代码\n"
            "- `/run 命令` 执行终端命令（需审批）\n"
            "- `/web 关键词` 网页检索（需审批）\n"
            "- `/diff` 查看 Git 改动\n"
            "- `/test` 运行测试\n"
            "- `/write 路径 :: 内容` 写入文件（需审批）\n"
            "\n"
            "自然语言理解、多智能体规划与总结需要模型支持：请在「设置 → 模型」中接入任意 OpenAI 兼容接口。");
}

TEST(OfflineAnswer, ResultIsAFencedBlockOfOutputOrError) {
  EXPECT_EQ(agent::offline_result_answer("list_files", tools::tool_ok("a.txt\nb/")),
            "本地工具 `list_files` 执行结果（成功）：\n\n```\na.txt\nb/\n```");
  EXPECT_EQ(agent::offline_result_answer("read_file", tools::tool_err("文件不存在：x")),
            "本地工具 `read_file` 执行结果（失败）：\n\n```\n文件不存在：x\n```");
  // Output wins over the error, and is cut to 12000 characters (counted as characters).
  std::string long_text;
  // Each "字" takes three bytes in UTF-8, so the text is 39000 bytes long. A cut at 12000 bytes
  // would keep just 4000 characters and fail the comparison.
  for (int i = 0; i < 13000; ++i) long_text += "字";
  // The result carries both an error and an output. The heading still says 失败, but "退出码 1" must
  // not appear in the block.
  Json failed = tools::tool_failed("退出码 1", long_text, Json::object());
  std::string answer = agent::offline_result_answer("run_code", failed);
  std::string head;
  for (int i = 0; i < 12000; ++i) head += "字";
  // The closing fence follows the cut text directly, with no mark that something was dropped.
  EXPECT_EQ(answer, "本地工具 `run_code` 执行结果（失败）：\n\n```\n" + head + "\n```");
}

namespace {

// A run without models on a project of its own folder; approvals are recorded and answered by `allow`.
class OfflineRun : public nimbra::test::FreshStore {
 protected:
  // The base SetUp has to run first, since root is built from dir, which this class does not set
  // itself.
  void SetUp() override {
    FreshStore::SetUp();
    root = dir / "project";
    fs::create_directories(root / "src");
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test reads it. Later tests look for these words in the answer.
    std::ofstream(root / "README.md") << "说明文字";
    project_id = db::create_project("p", root.string())["id"].get<std::string>();
  }

  // The hooks capture the fixture, so the returned run must not outlive it; the tests keep it in a
  // local variable.
  std::unique_ptr<agent::AgentRun> make_run(const std::string& mode) {
    Json session = db::create_session(project_id, "t", mode, "");
    Json run = db::create_run(session["id"], project_id, mode, "x");
    agent::RunHooks h;
    h.emit = [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(kind, payload);
    };
    // The request is recorded before it is answered, so denied ones count too. `allow` is read at
    // call time, so a test may change it after building the run.
    h.request_approval = [this](const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      approvals.push_back(payload);
      return tools::Decision{allow, allow ? "用户批准" : "用户拒绝"};
    };
    h.cancel = [] { return false; };
    return std::make_unique<agent::AgentRun>(run, db::get_session(session["id"]), h);
  }

  fs::path root;
  std::string project_id;
  bool allow = true;
  std::mutex mu;
  std::vector<Json> approvals;
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace

TEST_F(OfflineRun, WriteAsksForApprovalThenWrites) {
  auto run = make_run("auto");
  // With a model configured the run would have clients, and this would no longer be the situation
  // under test.
  ASSERT_TRUE(run->clients.empty());
  std::string answer = run->run_offline("/write notes/a.txt :: 第一行");
  // rfind with position 0 is a prefix check: it pins the heading and the opening fence but leaves
  // the tool's own output free.
  EXPECT_EQ(answer.rfind("本地工具 `write_file` 执行结果（成功）：\n\n```\n", 0), 0u) << answer;
  // SetUp makes no notes folder, so the write has to create the parent as well.
  EXPECT_EQ(read_text(root / "notes/a.txt"), "第一行");
  // ASSERT stops here on a wrong count, before approvals[0] is read.
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["kind"], "write");
  // The tool reports itself like any tool of a run.
  std::vector<std::string> kinds;
  for (const auto& [k, p] : events) kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_call", "tool_result"}));
}

// The reason given by the approval hook must reach the user, placed after "写入被拒绝：".
TEST_F(OfflineRun, DeniedOrReadOnlyWritesFail) {
  allow = false;
  auto run = make_run("auto");
  std::string denied = run->run_offline("/write a.txt :: x");
  EXPECT_EQ(denied, "本地工具 `write_file` 执行结果（失败）：\n\n```\n写入被拒绝：用户拒绝\n```");
  EXPECT_FALSE(fs::exists(root / "a.txt"));

  // Read-only refuses without asking.
  approvals.clear();
  // `allow` is still false, so a failed write alone would prove little. The empty approvals list
  // is what tells a refusal by the mode from a denial by the hook.
  auto readonly = make_run("readonly");
  std::string refused = readonly->run_offline("/write a.txt :: x");
  EXPECT_NE(refused.find("执行结果（失败）"), std::string::npos) << refused;
  EXPECT_TRUE(approvals.empty());
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  // Reading still works there.
  EXPECT_EQ(readonly->run_offline("读取：README.md").rfind("本地工具 `read_file` 执行结果（成功）", 0), 0u);
}

TEST_F(OfflineRun, ThePlansIntentWinsAndNoIntentGivesTheHelp) {
  auto run = make_run("plan");
  // The text "随便" names neither a tool nor a path, so the listing has to come from the intent
  // stored in the plan.
  Json plan = {{"goal", "随便"}, {"offline", true}, {"intent", intent("list_files", {{"path", "."}})}};
  std::string listed = run->run_offline("随便", plan);
  EXPECT_EQ(listed.rfind("本地工具 `list_files` 执行结果（成功）", 0), 0u) << listed;
  EXPECT_NE(listed.find("README.md"), std::string::npos);
  // A plan without an intent falls back to the text.
  Json no_intent = {{"goal", "/read README.md"}, {"offline", true}, {"intent", nullptr}};
  EXPECT_NE(run->run_offline("/read README.md", no_intent).find("说明文字"), std::string::npos);
  // With no plan passed and no tool recognised in the text, the answer is the help text, not an
  // error.
  EXPECT_EQ(run->run_offline("帮我写一首诗"), agent::offline_help());
  // Listing and reading ran in plan mode without a single approval request.
  EXPECT_TRUE(approvals.empty());
}
