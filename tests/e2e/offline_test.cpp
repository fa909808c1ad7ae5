// Offline command mode end to end: without a model a chat message runs the tool it names through the
// gate (an approval for a write), answers the help text otherwise, and offline plans carry their tool;
// with a model whose planner fails everywhere, the approved offline plan still answers.
#include <gtest/gtest.h>

#include "e2e/agent_runs.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::Reply;

namespace {

using OfflineTest = AgentRunTest;

const std::string HELP =
    "**当前为离线命令模式**（未配置可用模型，或所有模型调用失败）。\n\n我仍然可以真实执行以下本地指令：\n\n"
    "- `/ls [路径]` 列出目录\n- `/read 路径` 读取文件\n- `/search 关键词` 搜索代码\n"
    "- `/run 命令` 执行终端命令（需审批）\n- `/web 关键词` 网页检索（需审批）\n- `/diff` 查看 Git 改动\n"
    "- `/test` 运行测试\n- `/write 路径 :: 内容` 写入文件（需审批）\n\n"
    "自然语言理解、多智能体规划与总结需要模型支持：请在「设置 → 模型」中接入任意 OpenAI 兼容接口。";

}  // namespace

TEST_F(OfflineTest, ARunWithoutModelsCarriesOutTheNamedTool) {
  std::string sid = new_session("auto");

  // A write asks first, then writes; the answer shows the tool's result and the file is an artifact.
  std::string rid = chat(sid, "/write notes/todo.txt :: 第一行");
  RunLog asked = follow_to(rid, "approval");
  Json approval = asked.of("approval")[0];
  EXPECT_EQ(approval["kind"], "write");
  EXPECT_EQ(svc_->post("/api/approvals/" + approval["id"].get<std::string>(), {{"decision", "allow"}}).json()["ok"],
            true);
  RunLog wrote = follow_to_end(rid);
  EXPECT_EQ(wrote.statuses().back(), "done");
  EXPECT_EQ(read_file(workspace() + "/notes/todo.txt"), "第一行");
  Json answer = wrote.of("assistant_message")[0];
  std::string content = answer["content"].get<std::string>();
  EXPECT_EQ(content.rfind("本地工具 `write_file` 执行结果（成功）：\n\n```\n", 0), 0u) << content;
  EXPECT_EQ(content.substr(content.size() - 4), "\n```");
  EXPECT_EQ(keys_of(answer["meta"]), (std::vector<std::string>{"offline", "elapsed", "model", "run_id", "artifacts"}));
  EXPECT_EQ(answer["meta"]["artifacts"][0]["path"], "notes/todo.txt");

  // Plain requests: a listing, and the help text for anything the recogniser does not know.
  std::string lid = chat(sid, "帮我列出文件");
  Json listed = follow_to_end(lid).of("assistant_message")[0];
  EXPECT_EQ(listed["content"].get<std::string>().rfind("本地工具 `list_files` 执行结果（成功）", 0), 0u);
  EXPECT_NE(listed["content"].get<std::string>().find("notes"), std::string::npos);
  std::string hid = chat(sid, "你好，帮我写一首诗");
  RunLog helped = follow_to_end(hid);
  EXPECT_EQ(helped.of("assistant_message")[0]["content"], HELP);
  EXPECT_TRUE(helped.of("tool_call").empty());
  EXPECT_EQ(messages(sid).back()["content"], HELP);
}

TEST_F(OfflineTest, AnOfflinePlanCarriesItsToolUntilApproved) {
  write_file(workspace() + "/readme.txt", "离线也能读");
  std::string sid = new_session("plan");
  std::string rid = chat(sid, "读取：readme.txt");
  RunLog planned = follow_to(rid, "plan");
  EXPECT_EQ(planned.of("plan")[0]["plan"], Json({{"goal", "读取：readme.txt"},
                                                 {"offline", true},
                                                 {"steps", Json::array({{{"title", "本地工具：read_file"},
                                                                         {"detail", R"({"path": "readme.txt"})"},
                                                                         {"status", "pending"}}})},
                                                 {"intent", Json::array({"read_file", {{"path", "readme.txt"}}})}}));
  EXPECT_TRUE(planned.of("tool_call").empty());
  approve_plan(rid);
  RunLog log = follow_to_end(rid);
  Json answer = log.of("assistant_message")[0];
  EXPECT_NE(answer["content"].get<std::string>().find("离线也能读"), std::string::npos);
  EXPECT_EQ(answer["meta"]["offline"], true);
}

TEST_F(OfflineTest, WhenEveryPlannerCallFailsTheApprovedPlanRunsOffline) {
  add_model("A", 0, true);
  fake_.set_default(Reply::error(400, R"({"error":{"message":"无效请求"}})"));
  std::string sid = new_session("plan");
  std::string rid = chat(sid, "/ls");
  RunLog planned = follow_to(rid, "plan");
  Json plan = planned.of("plan")[0]["plan"];
  EXPECT_EQ(plan["offline"], true);
  EXPECT_EQ(plan["steps"], Json::array());
  EXPECT_EQ(plan["intent"], Json::array({"list_files", {{"path", "."}}}));
  EXPECT_FALSE(plan["error"].get<std::string>().empty());
  approve_plan(rid);
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.statuses().back(), "done");
  Json answer = log.of("assistant_message")[0];
  EXPECT_EQ(answer["content"].get<std::string>().rfind("本地工具 `list_files` 执行结果（成功）", 0), 0u);
  EXPECT_EQ(answer["meta"]["offline"], true);
  EXPECT_EQ(fake_.request_count(), 1u);  // the planner only
}
