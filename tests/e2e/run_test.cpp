// Chat messages run end to end against the fake chat endpoint: streaming, tool calls fed back,
// approvals, plan mode, stops, model failures and fallback, runs without models, and the chat checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "e2e/agent_runs.h"
#include "e2e/harness.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;
namespace fs = std::filesystem;

namespace {

// The shared agent-run fixture, with the chat answer checked in full and the messages route's whole answer.
class RunTest : public AgentRunTest {
 protected:
  // Posts a chat message and answers the run id ("" when refused).
  std::string chat(const std::string& sid, const std::string& text, Json extra = Json::object()) {
    Json body = {{"session_id", sid}, {"text", text}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    Json r = svc_->post("/api/chat", body).json();
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["status"], "running");
    EXPECT_EQ(r["session_id"], sid);
    return r.value("run_id", "");
  }

  Json messages(const std::string& sid) { return svc_->get("/api/sessions/" + sid + "/messages").json(); }
};

// Tool names offered in a recorded chat request.
std::set<std::string> offered_tools(const Json& request) {
  std::set<std::string> out;
  if (request.contains("tools"))
    for (const auto& t : request["tools"]) out.insert(t["function"]["name"].get<std::string>());
  return out;
}

}  // namespace

TEST_F(RunTest, DirectAnswerStreamsStoresAndNamesTheConversation) {
  add_model("A", 0, true);
  fake_.push(Reply::stream()
                 .reasoning("想一想")
                 .content("你好，世界", 3)
                 .finish("stop")
                 .usage({{"prompt_tokens", 123}, {"completion_tokens", 5}, {"total_tokens", 128}})
                 .done());
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "  第一行\n第二行：这条消息足够长，会被截断成二十八个字符作为标题  ");
  RunLog log = follow_to_end(rid);

  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"running", "done"}));
  EXPECT_EQ(log.joined("assistant_delta"), "你好，世界");
  EXPECT_EQ(log.of("assistant_delta").size(), 3u);
  EXPECT_EQ(log.joined("assistant_reasoning"), "想一想");
  auto used = log.of("model_used");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0]["model"], "A");
  EXPECT_EQ(used[0]["model_id"], "A");
  auto usage = log.of("model_usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["prompt_tokens"], 123);
  EXPECT_EQ(usage[0]["cached_tokens"], 0);
  EXPECT_EQ(usage[0]["total_tokens"], 128);

  // The run's emitter puts the run context first, then the event's own keys in their order.
  using Keys = std::vector<std::string>;
  const std::map<std::string, Keys> payload_keys = {
      {"run_status", {"status"}},
      {"assistant_delta", {"text", "agent_id", "agent_name"}},
      {"assistant_reasoning", {"text", "agent_id", "agent_name"}},
      {"model_used", {"model", "model_id"}},
      {"model_usage", {"model", "model_id", "prompt_tokens", "completion_tokens", "cached_tokens", "total_tokens"}},
      {"assistant_message", {"message_id", "content", "meta"}},
  };
  for (const auto& e : log.events) {
    EXPECT_EQ(e["data"]["session_id"], sid) << e.dump();
    EXPECT_EQ(e["data"]["project_id"], "proj-default") << e.dump();
    auto expected = payload_keys.find(e["type"].get<std::string>());
    ASSERT_NE(expected, payload_keys.end()) << e.dump();
    Keys want = {"run_id", "session_id", "project_id"};
    want.insert(want.end(), expected->second.begin(), expected->second.end());
    EXPECT_EQ(keys_of(e["data"]), want) << e.dump();
  }
  auto stored = log.of("assistant_message");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["content"], "你好，世界");
  Json meta = stored[0]["meta"];
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"elapsed", "model", "run_id", "reasoning"}));
  EXPECT_EQ(meta["model"], "A");
  EXPECT_EQ(meta["run_id"], rid);
  EXPECT_EQ(meta["reasoning"], "想一想");

  Json m = messages(sid);
  ASSERT_EQ(m["messages"].size(), 2u);
  EXPECT_EQ(m["messages"][0]["role"], "user");
  EXPECT_EQ(m["messages"][0]["meta"], Json({{"kind", "user"}}));
  EXPECT_EQ(m["messages"][1]["role"], "assistant");
  EXPECT_EQ(m["messages"][1]["id"], stored[0]["message_id"]);
  EXPECT_EQ(m["session"]["title"], "第一行 第二行：这条消息足够长，会被截断成二十八个字符作");
  EXPECT_EQ(m["session"]["mode"], "auto");
  EXPECT_EQ(m["session"]["last_prompt_tokens"], 123);
  EXPECT_EQ(run_record(rid)["status"], "done");
  // The run list filters by project and limit; a limit that is not a number is refused by the frame.
  EXPECT_EQ(svc_->get("/api/runs?project_id=proj-default&limit=1").json()["runs"].size(), 1u);
  EXPECT_TRUE(svc_->get("/api/runs?project_id=proj-other").json()["runs"].empty());
  EXPECT_EQ(svc_->get("/api/runs?limit=abc").status, 422);

  // The model saw the system prompt first and the user's message last, with the full catalogue.
  ASSERT_EQ(fake_.requests().size(), 1u);
  Json req = fake_.requests()[0].json;
  EXPECT_EQ(req["messages"][0]["role"], "system");
  EXPECT_EQ(req["messages"].back()["role"], "user");
  // The 17 built-in tools and the tool of the built-in system-information extension.
  EXPECT_EQ(offered_tools(req).size(), 18u);
  EXPECT_EQ(offered_tools(req).count("ext__system-info__system_info"), 1u);

  // The context meter reads the size the model reported.
  Json meter = svc_->get("/api/sessions/" + sid + "/context").json();
  EXPECT_EQ(meter["ok"], true);
  EXPECT_EQ(meter["exact"], true);
  EXPECT_EQ(meter["used_tokens"], 123);
  EXPECT_EQ(meter["window"], 32768);
  EXPECT_EQ(meter["model_id"], "A");
  EXPECT_EQ(svc_->get("/api/sessions/sess-nope/context").json()["error"], "会话不存在");

  // A stop for a finished run answers ok and leaves its status alone.
  Json stop = svc_->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(stop["ok"], true);
  EXPECT_EQ(stop["forced"], true);
  EXPECT_EQ(run_record(rid)["status"], "done");
}

TEST_F(RunTest, ToolCallsRunAndTheirResultsGoBackToTheModel) {
  add_model("A", 0, true);
  // Step 1: text with two calls without ids; step 2: the answer.
  fake_.push(Reply::stream()
                 .content("先看看")
                 .tool_call(0, "", "read_file", R"({"path":"README.md"})")
                 .tool_call(1, "", "list_files", R"({"path":"nope-missing"})")
                 .finish("tool_calls")
                 .done());
  fake_.push(Reply::text("读完了"));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "读一下说明");
  RunLog log = follow_to_end(rid);

  EXPECT_EQ(log.statuses().back(), "done");
  auto calls = log.of("tool_call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["name"], "read_file");
  auto results = log.of("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ok"], true);
  // The text that came with the calls is announced after they ran.
  auto types = log.types();
  long note = -1, last_result = -1;
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] == "assistant_note" && note < 0) note = static_cast<long>(i);
    if (types[i] == "tool_result") last_result = static_cast<long>(i);
  }
  ASSERT_GE(note, 0);
  EXPECT_GT(note, last_result);
  EXPECT_EQ(log.of("assistant_note")[0]["text"], "先看看");
  EXPECT_EQ(log.of("assistant_message")[0]["content"], "读完了");

  ASSERT_TRUE(fake_.wait_for_requests(2));
  Json second = fake_.requests()[1].json["messages"];
  ASSERT_GE(second.size(), 4u);
  const Json& turn = second[second.size() - 3];
  EXPECT_EQ(turn["role"], "assistant");
  EXPECT_EQ(turn["content"], "先看看");
  ASSERT_EQ(turn["tool_calls"].size(), 2u);
  EXPECT_EQ(turn["tool_calls"][0]["id"], "call_1_0");
  EXPECT_EQ(turn["tool_calls"][1]["id"], "call_1_1");
  EXPECT_EQ(turn["tool_calls"][0]["type"], "function");
  EXPECT_EQ(turn["tool_calls"][0]["function"]["arguments"], R"({"path": "README.md"})");
  const Json& read = second[second.size() - 2];
  EXPECT_EQ(read["role"], "tool");
  EXPECT_EQ(read["tool_call_id"], "call_1_0");
  EXPECT_NE(read["content"].get<std::string>().find("Welcome to Nimbra"), std::string::npos);
  const Json& failed = second.back();
  EXPECT_EQ(failed["tool_call_id"], "call_1_1");
  EXPECT_FALSE(failed["content"].get<std::string>().empty());
}

TEST_F(RunTest, WriteWaitsForApprovalThenWritesTheFile) {
  add_model("A", 0, true);
  fake_.push(Reply::tool("c1", "write_file", R"({"path":"out/hello.txt","content":"你好"})"));
  fake_.push(Reply::text("写好了"));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "写一个文件");
  RunLog asked = follow(rid, [](const Json& e) { return e["type"] == "approval"; });
  ASSERT_FALSE(asked.of("approval").empty());
  Json approval = asked.of("approval")[0];
  EXPECT_EQ(approval["kind"], "write");
  EXPECT_EQ(approval["session_id"], sid);
  EXPECT_EQ(approval["project_id"], "proj-default");
  EXPECT_TRUE(approval.contains("diff"));
  EXPECT_TRUE(approval.contains("diff_rows"));
  std::string file = workspace() + "/out/hello.txt";
  EXPECT_FALSE(file_exists(file));

  Json decided = svc_->post("/api/approvals/" + approval["id"].get<std::string>(), {{"decision", "allow"}}).json();
  EXPECT_EQ(decided["ok"], true);
  RunLog rest = follow_to_end(rid);
  EXPECT_EQ(rest.statuses().back(), "done");
  EXPECT_EQ(read_file(file), "你好");
  Json meta = rest.of("assistant_message")[0]["meta"];
  ASSERT_TRUE(meta.contains("artifacts"));
  EXPECT_EQ(meta["artifacts"][0]["path"], "out/hello.txt");
  EXPECT_EQ(meta["artifacts"][0]["action"], "created");
}

TEST_F(RunTest, StopDuringAPendingApprovalDeniesIt) {
  add_model("A", 0, true);
  fake_.push(Reply::tool("c1", "write_file", R"({"path":"never.txt","content":"x"})"));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "写一个文件");
  follow(rid, [](const Json& e) { return e["type"] == "approval"; });
  Json stop = svc_->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(stop["ok"], true);
  EXPECT_EQ(stop["approvals"], 1);
  EXPECT_EQ(stop["asks"], 0);
  RunLog log = follow(rid, [](const Json& e) { return e["type"] == "tool_result"; });
  EXPECT_EQ(log.of("tool_result")[0]["error"], "写入被拒绝：用户已停止运行");
  EXPECT_TRUE(eventually([&] { return run_record(rid)["status"] == "cancelled"; }));
  EXPECT_FALSE(file_exists(workspace() + "/never.txt"));
  // The run asks the model nothing more and stores no answer.
  EXPECT_TRUE(eventually([&] { return messages(sid)["messages"].size() == 1; }));
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(RunTest, PlanModeWaitsForApprovalThenExecutesThePlan) {
  add_model("A", 0, true);
  fake_.push(
      Reply::text(R"(计划如下 {"goal": "读说明", "steps": [{"title": "读取", "detail": "打开 README.md"}]} 完)"));
  fake_.push(Reply::text("执行完毕"));
  std::string sid = new_session("plan");
  std::string rid = chat(sid, "看看说明");
  RunLog planned = follow(rid, [](const Json& e) { return e["type"] == "plan"; });
  Json ev = planned.of("plan")[0];
  EXPECT_EQ(ev["multi"], false);
  EXPECT_EQ(ev["auto_approved"], false);
  EXPECT_EQ(ev["plan"]["goal"], "读说明");
  EXPECT_EQ(ev["plan"]["offline"], false);
  EXPECT_EQ(ev["plan"]["model"], "A");
  EXPECT_EQ(run_record(rid)["plan_json"], ev["plan"]);
  // The planner was asked once, with the single-agent prompt.
  ASSERT_EQ(fake_.request_count(), 1u);
  std::string prompt = fake_.requests()[0].json["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(prompt.rfind("你是任务规划器。请把用户目标拆解为3-6 个可验证步骤", 0), 0u);
  EXPECT_NE(prompt.find("\n用户目标：看看说明"), std::string::npos);

  EXPECT_EQ(svc_->post("/api/runs/" + rid + "/approve_plan", {{"approved", true}}).json()["ok"], true);
  RunLog rest = follow_to_end(rid);
  EXPECT_EQ(rest.statuses().back(), "done");
  EXPECT_EQ(rest.of("assistant_message")[0]["content"], "执行完毕");
  ASSERT_TRUE(fake_.wait_for_requests(2));
  Json sent = fake_.requests()[1].json["messages"];
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 2]["content"], "计划已获用户批准。请按计划执行，并在完成后给出结果摘要。");
  EXPECT_EQ(sent.back()["role"], "system");
  EXPECT_EQ(sent.back()["content"], "已批准计划：\n[{\"title\": \"读取\", \"detail\": \"打开 README.md\"}]");
}

TEST_F(RunTest, PlanRejectedWithFeedbackEndsCancelled) {
  add_model("A", 0, true);
  fake_.push(Reply::text(R"({"goal": "g", "steps": []})"));
  std::string sid = new_session("plan");
  std::string rid = chat(sid, "做点什么");
  follow(rid, [](const Json& e) { return e["type"] == "plan"; });
  EXPECT_EQ(
      svc_->post("/api/runs/" + rid + "/approve_plan", {{"approved", false}, {"feedback", "换个方案"}}).json()["ok"],
      true);
  RunLog rest = follow_to_end(rid);
  EXPECT_EQ(rest.statuses().back(), "cancelled");
  EXPECT_EQ(rest.of("assistant_message")[0]["content"], "计划未获批准，未执行任何操作。换个方案");
  EXPECT_EQ(run_record(rid)["status"], "cancelled");
  EXPECT_EQ(fake_.request_count(), 1u);
  // Plan decisions and stops for unknown runs.
  EXPECT_EQ(svc_->post("/api/runs/run-nope/approve_plan", {{"approved", true}}).json()["error"], "运行不存在");
  EXPECT_EQ(svc_->post("/api/runs/run-nope/cancel").json()["error"], "运行不存在");
}

TEST_F(RunTest, StopWhileThePlanWaitsEndsCancelledWithoutAnswer) {
  add_model("A", 0, true);
  fake_.push(Reply::text(R"({"goal": "g", "steps": [{"title": "t", "detail": "d"}]})"));
  std::string sid = new_session("plan");
  std::string rid = chat(sid, "规划一下");
  follow(rid, [](const Json& e) { return e["type"] == "plan"; });
  Json stop = svc_->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(stop,
            Json({{"ok", true}, {"forced", true}, {"streams", 0}, {"processes", 0}, {"approvals", 0}, {"asks", 0}}));
  // The stop route's "cancelled", then the run's own end; nothing is stored and the model is not asked again.
  int seen = 0;
  RunLog log = follow(
      rid, [&](const Json& e) { return is_final_status(e) && ++seen == 2; }, 5);
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"cancelled", "cancelled"}));
  EXPECT_TRUE(log.of("assistant_message").empty());
  EXPECT_EQ(run_record(rid)["status"], "cancelled");
  EXPECT_EQ(messages(sid)["messages"].size(), 1u);
  EXPECT_EQ(fake_.request_count(), 1u);
  // The live state stays: a late decision still finds the run.
  EXPECT_EQ(svc_->post("/api/runs/" + rid + "/approve_plan", {{"approved", true}}).json(), Json({{"ok", true}}));
}

TEST_F(RunTest, StopDuringAStalledStreamEndsCancelledWithoutAnswer) {
  add_model("A", 0, true);
  fake_.push(Reply::stream().content("半截").stall(60));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "慢慢说");
  follow(rid, [](const Json& e) { return e["type"] == "assistant_delta"; });
  Json stop = svc_->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(stop["ok"], true);
  EXPECT_EQ(stop["streams"], 1);
  EXPECT_EQ(stop["processes"], 0);
  // The stop route announces "cancelled", and the run's own end follows within a short bound.
  int seen = 0;
  RunLog log = follow(
      rid, [&](const Json& e) { return is_final_status(e) && ++seen == 2; }, 3);
  for (const auto& s : log.statuses()) EXPECT_EQ(s, "cancelled");
  EXPECT_TRUE(log.of("assistant_message").empty());
  EXPECT_EQ(run_record(rid)["status"], "cancelled");
  EXPECT_EQ(messages(sid)["messages"].size(), 1u);
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(RunTest, EveryModelFailingStoresTheErrorAnswer) {
  add_model("A", 0, true);
  add_model("B", 1, false);
  fake_.push(Reply::error(400, R"({"error":"bad A"})"));
  fake_.push(Reply::error(400, R"({"error":"bad B"})"));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "你好");
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.statuses().back(), "error");
  EXPECT_EQ(log.notices("silent"), (std::vector<std::string>{"A 暂不可用，已自动切换到 B"}));
  ASSERT_EQ(log.notices("warn").size(), 1u);
  EXPECT_EQ(log.notices("warn")[0].rfind("模型 B 调用失败：模型返回 HTTP 400", 0), 0u);
  ASSERT_EQ(log.notices("error").size(), 1u);
  std::string error = log.notices("error")[0];
  EXPECT_EQ(error.rfind("所有模型均不可用。最后一次错误：B: 模型返回 HTTP 400", 0), 0u);
  Json answer = log.of("assistant_message")[0];
  EXPECT_EQ(answer["content"], "模型调用失败，未能完成任务。失败原因：\n\n" + error +
                                   "\n\n你可以在「设置 → 模型」中检查密钥/地址，或切换回退模型。");
  EXPECT_EQ(answer["meta"]["error"], error);
  EXPECT_EQ(answer["meta"]["model"], "");
  EXPECT_EQ(run_record(rid)["status"], "error");
}

TEST_F(RunTest, FallbackMovesToTheNextModelWithASilentNotice) {
  add_model("A", 0, true);
  add_model("B", 1, false);
  for (int i = 0; i < 3; ++i) fake_.push(Reply::error(500, R"({"error":"down"})"));
  fake_.push(Reply::text("B 来回答"));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "你好");
  RunLog log = follow_to_end(rid, 30);
  EXPECT_EQ(log.statuses().back(), "done");
  EXPECT_EQ(log.notices("silent"), (std::vector<std::string>{"A 暂不可用，已自动切换到 B"}));
  EXPECT_TRUE(log.notices("warn").empty());
  ASSERT_EQ(log.of("model_used").size(), 1u);
  EXPECT_EQ(log.of("model_used")[0]["model"], "B");
  EXPECT_EQ(log.of("assistant_message")[0]["meta"]["model"], "B");
  EXPECT_EQ(fake_.request_count(), 4u);
  EXPECT_EQ(fake_.requests()[3].json["model"], "m-B");
}

TEST_F(RunTest, AnUnknownModeIsStoredAndRunsLikeAuto) {
  add_model("A", 0, true);
  fake_.push(Reply::text("直接回答"));
  std::string sid = new_session("plan");
  std::string rid = chat(sid, "你好", {{"mode", "whatever"}});
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"running", "done"}));
  EXPECT_TRUE(log.of("plan").empty());
  EXPECT_EQ(offered_tools(fake_.requests()[0].json).size(), 18u);  // as in auto: built-ins and extension tools
  EXPECT_EQ(messages(sid)["session"]["mode"], "whatever");
  EXPECT_EQ(run_record(rid)["mode"], "whatever");
}

TEST_F(RunTest, ABrokenStreamIsResetAndAnsweredAgain) {
  add_model("A", 0, true);
  fake_.push(Reply::stream().content("半截").drop());
  fake_.push(Reply::text("完整回答"));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "你好");
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.types(),
            (std::vector<std::string>{"run_status", "assistant_delta", "assistant_reset", "assistant_delta",
                                      "model_used", "assistant_message", "run_status"}));
  Json reset = log.of("assistant_reset")[0];
  EXPECT_EQ(keys_of(reset), (std::vector<std::string>{"run_id", "session_id", "project_id", "reason"}));
  EXPECT_EQ(reset["reason"], "网络波动，正在重连");
  EXPECT_EQ(log.of("assistant_message")[0]["content"], "完整回答");
}

TEST_F(RunTest, ReadOnlyModeOffersOnlyReadingTools) {
  add_model("A", 0, true);
  fake_.push(Reply::tool("c1", "write_file", R"({"path":"x.txt","content":"x"})"));
  fake_.push(Reply::text("不能写"));
  std::string sid = new_session("readonly");
  std::string rid = chat(sid, "写文件", {{"multi_agent", true}});
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.statuses().back(), "done");
  EXPECT_TRUE(log.of("plan").empty());
  EXPECT_TRUE(log.of("approval").empty());
  EXPECT_EQ(offered_tools(fake_.requests()[0].json),
            (std::set<std::string>{"list_files", "read_file", "search_code", "git_diff", "ask_user"}));
  Json tool_msg = fake_.requests()[1].json["messages"].back();
  EXPECT_EQ(tool_msg["content"], "写入被拒绝：只读模式禁止写入、执行与网络访问；请切换模式或权限等级。");
  EXPECT_FALSE(file_exists(workspace() + "/x.txt"));
}

TEST_F(RunTest, RunsWithoutModelsFinishDone) {
  // Direct mode: the offline answer with its metadata.
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "/ls");
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"running", "done"}));
  EXPECT_EQ(log.notices("info"), (std::vector<std::string>{"未配置模型：已切换到离线本地命令模式"}));
  Json answer = log.of("assistant_message")[0];
  EXPECT_EQ(answer["content"].get<std::string>().rfind("本地工具 `list_files` 执行结果（成功）", 0), 0u);
  EXPECT_EQ(answer["meta"]["offline"], true);
  EXPECT_TRUE(answer["meta"].contains("elapsed"));
  EXPECT_EQ(run_record(rid)["status"], "done");

  // Multi-agent without models: the offline answer at once, no plan.
  std::string mrid = chat(sid, "/ls", {{"multi_agent", true}});
  RunLog multi = follow_to_end(mrid);
  EXPECT_EQ(multi.statuses(), (std::vector<std::string>{"running", "done"}));
  EXPECT_TRUE(multi.of("plan").empty());
  EXPECT_EQ(multi.of("assistant_message")[0]["meta"], Json({{"offline", true}, {"model", ""}, {"run_id", mrid}}));

  // Plan mode: an offline plan is offered, and approving it gives the offline answer.
  std::string psid = new_session("plan");
  std::string prid = chat(psid, "随便做点什么");
  RunLog planned = follow(prid, [](const Json& e) { return e["type"] == "plan"; });
  EXPECT_EQ(planned.of("plan")[0]["plan"],
            Json({{"goal", "随便做点什么"}, {"offline", true}, {"steps", Json::array()}, {"intent", nullptr}}));
  svc_->post("/api/runs/" + prid + "/approve_plan", {{"approved", true}});
  RunLog rest = follow_to_end(prid);
  EXPECT_EQ(rest.statuses().back(), "done");
  Json meta = rest.of("assistant_message")[0]["meta"];
  EXPECT_EQ(meta["offline"], true);
  EXPECT_FALSE(meta.contains("elapsed"));
}

TEST_F(RunTest, ChatChecksComeBeforeAnythingIsStored) {
  std::string sid = new_session("auto");
  std::string png = "data:image/png;base64,AAAA";
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back(png);
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"session_id", sid}, {"text", "   "}}, "消息为空"},
      {{{"session_id", "sess-nope"}, {"text", "hi"}}, "会话不存在"},
      {{{"session_id", sid}, {"text", "hi"}, {"images", "x"}}, "图片参数格式无效"},
      {{{"session_id", sid}, {"text", "hi"}, {"images", five}}, "一次最多上传 4 张图片"},
      {{{"session_id", sid}, {"images", Json::array({{{"name", "a.txt"}, {"data", "data:text/plain,x"}}})}},
       "仅支持 PNG / JPG / WEBP / GIF 图片"},
      {{{"session_id", sid}, {"images", Json::array({png})}},
       "当前模型 不支持图片输入。请在设置中为该模型启用「多模态」并确认服务商支持视觉，或切换到支持图片的模型。"},
  };
  for (const auto& c : cases) {
    Json r = svc_->post("/api/chat", c.body).json();
    EXPECT_EQ(r["ok"], false) << c.body.dump();
    EXPECT_EQ(r["error"], c.error) << c.body.dump();
  }
  Json m = messages(sid);
  EXPECT_TRUE(m["messages"].empty());
  EXPECT_EQ(m["session"]["title"], "新的对话");
  EXPECT_TRUE(svc_->get("/api/runs").json()["runs"].empty());

  // A model without image support is named in the refusal.
  add_model("A", 0, true);
  Json r = svc_->post("/api/chat", {{"session_id", sid}, {"images", Json::array({png})}}).json();
  EXPECT_EQ(r["error"].get<std::string>().rfind("A 不支持图片输入。", 0), 0u);
}

TEST_F(RunTest, ImageOnlyMessageNamesTheConversation) {
  Json vision = {{"id", "V"}, {"name", "V"}, {"model", "vision"}, {"supports_vision", true}};
  ASSERT_EQ(svc_->add_model(fake_.base_url(), vision)["ok"], true);
  std::string sid = new_session("auto");
  std::string png = "data:image/png;base64,AAAA";
  std::string rid = chat(sid, "", {{"images", Json::array({png, {{"name", "b.png"}, {"data", png}}})}});
  follow_to_end(rid);
  Json m = messages(sid);
  EXPECT_EQ(m["session"]["title"], "图片消息（2 张）");
  EXPECT_EQ(m["messages"][0]["meta"]["images"],
            Json::array({{{"name", "image.png"}, {"data", png}}, {{"name", "b.png"}, {"data", png}}}));
}

TEST_F(RunTest, MultiAgentPlanIsAskedForBeforeTheTeamRuns) {
  add_model("A", 0, true);
  // First run: rejected. Second run: approved; its four agents and the summary get the default answer.
  std::string team =
      R"({"goal": "g", "agents": [{"name": "甲"}, {"name": "乙"}, {"name": "丙"}, {"name": "丁"}, {"name": "戊"}]})";
  fake_.push(Reply::text(team));
  fake_.push(Reply::text(team));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "分工做事", {{"multi_agent", true}});
  Json plan = follow(rid, [](const Json& e) { return e["type"] == "plan"; }).of("plan")[0];
  EXPECT_EQ(plan["multi"], true);
  EXPECT_EQ(plan["plan"]["agents"].size(), 4u);
  std::string prompt = fake_.requests()[0].json["messages"][0]["content"].get<std::string>();
  EXPECT_NE(prompt.find("可并行执行的多个智能体任务（2-4 个）"), std::string::npos);
  svc_->post("/api/runs/" + rid + "/approve_plan", {{"approved", false}, {"feedback", "不用了"}});
  RunLog rejected = follow_to_end(rid);
  EXPECT_EQ(rejected.statuses().back(), "cancelled");
  EXPECT_EQ(rejected.of("assistant_message")[0]["content"], "已取消：计划未获批准。不用了");

  std::string rid2 = chat(sid, "再分工一次", {{"multi_agent", true}});
  follow(rid2, [](const Json& e) { return e["type"] == "plan"; });
  svc_->post("/api/runs/" + rid2 + "/approve_plan", {{"approved", true}});
  RunLog done = follow_to_end(rid2);
  EXPECT_EQ(done.statuses().back(), "done");
  Json answer = done.of("assistant_message")[0];
  EXPECT_EQ(
      answer["content"],
      "好的\n\n---\n\n**智能体明细**\n\n### 甲（）\n好的\n\n### 乙（）\n好的\n\n### 丙（）\n好的\n\n### 丁（）\n好的");
  EXPECT_EQ(answer["meta"]["multi_agent"], true);
  EXPECT_EQ(fake_.request_count(), 2u + 4 + 1);
}

TEST_F(RunTest, UnrestrictedRunsExecuteThePlanWithoutWaiting) {
  add_model("A", 0, true);
  add_model("B", 1, false);
  ASSERT_EQ(svc_->post("/api/settings", {{"permission_level", "unrestricted"}}).status, 200);
  // The planner fails on every model: an offline plan with the last error.
  fake_.push(Reply::text("{坏的 JSON}"));
  fake_.push(Reply::text("不是 JSON"));
  std::string sid = new_session("plan");
  std::string rid = chat(sid, "做事");
  RunLog log = follow_to_end(rid);
  Json plan = log.of("plan")[0];
  EXPECT_EQ(keys_of(plan),
            (std::vector<std::string>{"run_id", "session_id", "project_id", "plan", "multi", "auto_approved"}));
  EXPECT_EQ(plan["auto_approved"], true);
  EXPECT_EQ(plan["multi"], false);
  EXPECT_EQ(plan["plan"], Json({{"goal", "做事"},
                                {"offline", true},
                                {"steps", Json::array()},
                                {"intent", nullptr},
                                {"error", "规划器未返回 JSON"}}));
  auto silent = log.notices("silent");
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_EQ(silent[0].rfind("规划模型 A 失败：", 0), 0u);
  EXPECT_EQ(silent[1], "规划模型 B 失败：规划器未返回 JSON");
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(log.statuses().back(), "done");
  EXPECT_EQ(log.of("assistant_message")[0]["meta"]["offline"], true);
}

TEST_F(RunTest, StopDuringACommandKillsItsProcessTree) {
  add_model("A", 0, true);
  ASSERT_EQ(svc_->post("/api/settings", {{"permission_level", "full"}}).status, 200);
  std::string marker = "nimbra-run-test-" + std::to_string(::getpid());
  fake_.push(Reply::tool("c1", "run_command",
                         Json({{"command", "echo started; sleep 30 & sleep 31; echo " + marker}}).dump()));
  std::string sid = new_session("auto");
  std::string rid = chat(sid, "跑个命令");
  // Once the command has printed, its process is registered with the run.
  follow(rid, [](const Json& e) {
    return e["type"] == "tool_output" && e["data"]["text"].get<std::string>().find("started") == 0;
  });
  Json stop = svc_->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(stop["processes"], 1);
  RunLog log = follow(rid, [](const Json& e) { return e["type"] == "tool_result"; });
  for (const auto& out : log.of("tool_output"))  // the echo after the sleeps never ran
    EXPECT_EQ(out["text"].get<std::string>().find(marker), std::string::npos);
  EXPECT_TRUE(eventually([&] { return run_record(rid)["status"] == "cancelled"; }));
  EXPECT_EQ(fake_.request_count(), 1u);
}

// A plan nobody decides on comes back not approved once the wait's bound passes.
class PlanTimeoutTest : public RunTest {
 protected:
  std::map<std::string, std::string> env() const override {
    auto e = RunTest::env();
    e["NIMBRA_TEST_PLAN_TIMEOUT"] = "0.3";
    return e;
  }
};

TEST_F(PlanTimeoutTest, AnUndecidedPlanEndsTheRunCancelled) {
  std::string sid = new_session("plan");
  std::string rid = chat(sid, "等等看");
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.of("plan").size(), 1u);
  EXPECT_EQ(log.statuses().back(), "cancelled");
  EXPECT_EQ(log.of("assistant_message")[0]["content"], "计划未获批准，未执行任何操作。等待计划审批超时");
}
