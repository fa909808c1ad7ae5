// The self-test through the service: every check on a fresh data folder, and the checks that fail when
// the first project has no conversation or a root that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace nimbra;
using namespace nimbra::test;
namespace fs = std::filesystem;

namespace {

// The tests ask the service to check itself and compare the report with what was done to the data
// folder beforehand. run_selftest verifies the fixed shape of every report, including the names in
// this order, so the tests can then pick a check by its position. Adding, removing or moving a
// check therefore means changing this list, the total and the indexes used below.
const std::vector<std::string> NAMES = {"SQLite 持久化", "工作区文件读写", "工具注册与执行", "定时调度计算",
                                        "扩展发现",      "敏感信息扫描",   "模型配置读取"};

Json run_selftest(const Service& svc) {
  auto r = svc.post("/api/selftest");
  // Also holds for failed checks: the failure is in the body and the status stays 200.
  EXPECT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // Compared in document order, so the order of the fields counts too.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "checks", "passed", "total", "ts"}));
  EXPECT_EQ(body["total"], 7);
  EXPECT_TRUE(body["ts"].is_number());
  std::vector<std::string> names;
  for (const Json& c : body["checks"]) {
    names.push_back(c["name"]);
    EXPECT_TRUE(c["ms"].is_number_integer()) << c.dump();
    EXPECT_TRUE(c["status"] == "pass" || c["status"] == "fail") << c.dump();
  }
  EXPECT_EQ(names, NAMES);
  return body;
}

// Reduces a report to its pass and fail marks in check order, so one comparison shows exactly
// which checks failed.
std::vector<std::string> statuses(const Json& body) {
  std::vector<std::string> out;
  for (const Json& c : body["checks"]) out.push_back(c["status"]);
  return out;
}

}  // namespace

TEST(SelfTest, FreshDataFolderPassesEveryCheck) {
  Service svc;
  Json body = run_selftest(svc);
  EXPECT_EQ(body["ok"], true) << body.dump();
  EXPECT_EQ(body["passed"], 7);
  const Json& c = body["checks"];
  // The evidence holds resolved paths; a temporary folder reached through a symbolic link would
  // not match without this.
  std::string data = fs::canonical(svc.data_dir()).string();
  EXPECT_EQ(c[0]["evidence"], "SQLite 可读写；项目数=1；路径=" + data + "/nimbra.db");
  std::string probe = data + "/workspace/.nimbra-selftest/probe.txt";
  EXPECT_EQ(c[1]["evidence"], "工作区写入/读回一致：nimbra-selftest；路径=" + probe);
  // The check removes its probe folder again, so a self-test leaves nothing in the workspace.
  EXPECT_FALSE(fs::exists(data + "/workspace/.nimbra-selftest"));
  std::string tools = c[2]["evidence"];
  EXPECT_EQ(tools.rfind("list_files ok=True；返回 ", 0), 0u) << tools;
  EXPECT_NE(tools.find(" 个条目"), std::string::npos) << tools;
  std::string schedule = c[3]["evidence"];
  // The evidence shows whole seconds, and a little time may pass between setting the time and
  // measuring the distance, so 300 can come out as 299.
  EXPECT_TRUE(schedule == "调度计算 next_run 在 299 秒后；定时任务数=0" ||
              schedule == "调度计算 next_run 在 300 秒后；定时任务数=0")
      << schedule;
  EXPECT_EQ(std::string(c[4]["evidence"]).rfind("已发现 3 个扩展：", 0), 0u) << c[4]["evidence"];
  EXPECT_EQ(c[5]["evidence"], "敏感信息扫描命中 2 条：['OpenAI/兼容 API Key', '疑似密码字段']");
  EXPECT_EQ(c[6]["evidence"], "已配置 0 个模型：无（离线命令模式可用）");

  ASSERT_EQ(svc.post("/api/models", {{"id", "model-a"},
                                     {"name", "Alpha"},
                                     {"base_url", "http://127.0.0.1:9/v1"},
                                     {"model", "a"},
                                     {"context_window", 8000}})
                .status,
            200);
  // A second run on the same service shows that the models are read afresh each time and listed by
  // name, not by id.
  EXPECT_EQ(run_selftest(svc)["checks"][6]["evidence"], "已配置 1 个模型：Alpha");
}

TEST(SelfTest, FirstProjectWithoutConversationFailsTheFileChecks) {
  Service svc;
  Json sessions = svc.get("/api/projects/proj-default/sessions").json()["sessions"];
  ASSERT_FALSE(sessions.empty());
  // All conversations go, as one left over would still give the file checks something to work
  // with.
  for (const Json& s : sessions) ASSERT_EQ(svc.del("/api/sessions/" + std::string(s["id"])).status, 200);
  Json body = run_selftest(svc);
  EXPECT_EQ(body["ok"], false);
  // Seven checks less the workspace and tool checks, which both need a conversation.
  EXPECT_EQ(body["passed"], 5);
  EXPECT_EQ(statuses(body), (std::vector<std::string>{"pass", "fail", "fail", "pass", "pass", "pass", "pass"}));
  EXPECT_FALSE(std::string(body["checks"][1]["evidence"]).empty());
}

TEST(SelfTest, ReadOnlyRootFailsTheWriteCheckWithTheSystemError) {
  TempDir tmp;
  std::string root = tmp.file("locked");
  fs::create_directories(root);
  ::chmod(root.c_str(), 0555);
  // A privileged user writes through the mode; a folder of the kernel's own file system stays read-only.
  bool locked = !std::ofstream(root + "/try").good();
  if (!locked) {
    // The trial file was created, so the mode did not hold; it is removed before the other folder
    // is chosen.
    fs::remove(root + "/try");
    root = "/sys/kernel";
    if (!fs::is_directory(root) || ::access(root.c_str(), F_OK) != 0) GTEST_SKIP() << "no read-only folder here";
  }
  Service svc;
  auto project = svc.post("/api/projects", {{"name", "locked"}, {"root", root}});
  ASSERT_EQ(project.status, 200) << project.body;
  std::string pid = project.json()["project"]["id"];
  // The project needs a conversation, or the check would fail for the reason in the test above
  // instead of the write error.
  ASSERT_EQ(svc.post("/api/sessions", {{"project_id", pid}, {"title", "t"}}).status, 200);

  Json body = run_selftest(svc);
  ::chmod(tmp.file("locked").c_str(), 0755);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(statuses(body)[1], "fail") << body.dump();
  std::string evidence = body["checks"][1]["evidence"];
  // The evidence begins with the kind of error, and the folder name after it shows that the write
  // itself failed.
  EXPECT_EQ(evidence.rfind("FileSystemError: ", 0), 0u) << evidence;
  EXPECT_NE(evidence.find(".nimbra-selftest"), std::string::npos) << evidence;
  EXPECT_EQ(body["checks"][0]["status"], "pass");
  // Starts at 3 because the tool check at index 2 is left open here; the others do not depend on
  // the root.
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(body["checks"][i]["status"], "pass") << body["checks"][i].dump();
}
