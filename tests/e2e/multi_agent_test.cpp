// Multi-agent runs end to end against the fake chat endpoint: the approved team's independent agents
// ask the model at the same time, the dependent one waits for their results, the summary becomes the
// stored answer; a stop ends every agent at once, streams and processes alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "e2e/agent_runs.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::RecordedRequest;
using nimbra::fakes::Reply;

namespace {

constexpr const char* PLANNER_START = "你是任务规划器。";
constexpr const char* SUMMARY_START = "你是多智能体团队的汇总者。";
constexpr const char* MEMORY_START = "从下面一轮对话中提取";

// The task line of an agent's request ("" for the planner's and the summary's).
std::string task_of(const RecordedRequest& r) {
  const Json& m = r.json["messages"];
  if (!m.is_array() || m.size() != 2 || m[1]["content"].is_null()) return "";
  std::string user = m[1]["content"].get<std::string>();
  const std::string marker = "你的子任务：";
  auto at = user.find(marker);
  if (at == std::string::npos) return "";
  std::string task = user.substr(at + marker.size());
  return task.substr(0, task.find('\n'));
}

bool starts(const RecordedRequest& r, const char* prefix) { return first_content(r).rfind(prefix, 0) == 0; }

// Counts arrivals; each arrival waits (bounded) until `n` have come.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
  bool arrive(size_t n, double timeout_s = 5) {
    std::unique_lock<std::mutex> lock(mu);
    ++count;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return count >= n; });
  }
};

using MultiAgentTest = AgentRunTest;

}  // namespace

TEST_F(MultiAgentTest, IndependentAgentsOverlapTheDependentOneWaitsAndTheSummaryIsStored) {
  add_model("A", 0, true);
  const Json team = {
      {"goal", "分工"},
      {"agents",
       Json::array({{{"name", "前端"}, {"role", "界面"}, {"task", "做界面"}},
                    {{"name", "后端"}, {"role", "接口"}, {"task", "做接口"}},
                    {{"name", "测试"}, {"role", "验证"}, {"task", "写测试"}},
                    {{"name", "文档"}, {"role", "说明"}, {"task", "写文档"}, {"depends_on", Json::array({"前端"})}}})}};
  Gate three;
  std::mutex mu;
  std::map<std::string, bool> together;
  fake_.set_handler([&](const RecordedRequest& r) -> std::optional<Reply> {
    if (starts(r, PLANNER_START)) return Reply::text(team.dump());
    if (starts(r, SUMMARY_START)) return Reply::text("团队交付说明");
    std::string task = task_of(r);
    if (task == "写文档") return Reply::text("文档写好了");
    if (task.empty()) return std::nullopt;
    bool met = three.arrive(3);
    {
      std::lock_guard<std::mutex> lock(mu);
      together[task] = met;
    }
    return Reply::text(task + "完成", 3);
  });

  std::string sid = new_session("auto");
  // Long enough for memory extraction, which a multi-agent run never does.
  const std::string text =
      "请把这个小项目拆给几个智能体并行完成：界面、接口、测试，最后再补一份说明文档给团队成员阅读。";
  std::string rid = chat(sid, text, true);
  RunLog planned = follow_to(rid, "plan");
  EXPECT_EQ(planned.of("plan")[0]["multi"], true);
  approve_plan(rid);
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"done"}));

  EXPECT_EQ(together, (std::map<std::string, bool>{{"做界面", true}, {"做接口", true}, {"写测试", true}}));

  // Agent announcements carry the run context, then their own keys.
  auto status = log.of("agent_status");
  ASSERT_EQ(status.size(), 8u);
  std::set<std::string> ended;
  for (const auto& s : status) {
    std::vector<std::string> keys = {"run_id", "session_id", "project_id", "agent_id",
                                     "name",   "status",     "role",       "progress"};
    if (s["status"] != "running") keys.push_back("output");
    EXPECT_EQ(keys_of(s), keys) << s.dump();
    if (s["status"] == "running" && s["agent_id"] == "agent-3") {
      EXPECT_EQ(ended.size(), 3u);
    }
    if (s["status"] == "done") ended.insert(s["agent_id"].get<std::string>());
  }
  EXPECT_EQ(ended.size(), 4u);
  auto complete = log.of("agents_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(keys_of(complete[0]), (std::vector<std::string>{"run_id", "session_id", "project_id", "agents"}));
  EXPECT_EQ(complete[0]["agents"][3],
            Json({{"id", "agent-3"}, {"name", "文档"}, {"role", "说明"}, {"status", "done"}}));

  // The dependent agent was asked after the three had answered, with their results in its task.
  std::vector<RecordedRequest> requests = fake_.requests();
  ASSERT_EQ(requests.size(), 6u);  // plan, four agents, summary: no memory extraction
  const RecordedRequest& doc = requests[4];
  ASSERT_EQ(task_of(doc), "写文档");
  EXPECT_EQ(
      doc.json["messages"][1]["content"],
      "团队总目标：" + text +
          "\n\n你的子任务：写文档\n\n前置智能体结果：\n[前端] 做界面完成\n\n[后端] 做接口完成\n\n[测试] 写测试完成");
  EXPECT_TRUE(starts(requests[5], SUMMARY_START));
  for (const auto& r : requests) EXPECT_FALSE(starts(r, MEMORY_START));

  // The stored answer and its metadata; the run record keeps the results.
  const std::string details =
      "### 前端（界面）\n做界面完成\n\n### 后端（接口）\n做接口完成\n\n### 测试（验证）\n写测试完成\n\n### 文档（说明）\n文档写好了";
  Json answer = log.of("assistant_message")[0];
  EXPECT_EQ(answer["content"], "团队交付说明\n\n---\n\n**智能体明细**\n\n" + details);
  EXPECT_EQ(answer["meta"], Json({{"multi_agent", true}, {"model", "A"}, {"run_id", rid}}));
  Json stored = messages(sid).back();
  EXPECT_EQ(stored["content"], answer["content"]);
  Json agents = run_record(rid)["agents_json"];
  ASSERT_EQ(agents.size(), 4u);
  EXPECT_EQ(agents[0], Json({{"id", "agent-0"},
                             {"name", "前端"},
                             {"role", "界面"},
                             {"task", "做界面"},
                             {"status", "done"},
                             {"output", "做界面完成"}}));
  EXPECT_EQ(agents[3]["task"],
            "写文档\n\n前置智能体结果：\n[前端] 做界面完成\n\n[后端] 做接口完成\n\n[测试] 写测试完成");
}

TEST_F(MultiAgentTest, AStopEndsEveryAgentAtOnce) {
  add_model("A", 0, true);
  set({{"permission_level", "full"}});  // the command runs without asking
  const std::string marker = "nimbra-multi-stop-" + std::to_string(::getpid());
  const Json team = {{"goal", "g"},
                     {"agents", Json::array({{{"name", "甲"}, {"task", "流一"}},
                                             {{"name", "乙"}, {"task", "流二"}},
                                             {{"name", "丙"}, {"task", "命令"}}})}};
  fake_.set_handler([&](const RecordedRequest& r) -> std::optional<Reply> {
    if (starts(r, PLANNER_START)) return Reply::text(team.dump());
    std::string task = task_of(r);
    if (task == "命令")
      return Reply::tool("c1", "run_command",
                         Json({{"command", "echo started; sleep 30 & sleep 31; echo " + marker}}).dump());
    if (task.rfind("流", 0) == 0) return Reply::stream().content("一半").stall();
    return Reply::text("不该问到这里");
  });

  std::string sid = new_session("auto");
  std::string rid = chat(sid, "三个智能体一起干", true);
  follow_to(rid, "plan");
  approve_plan(rid);
  // Both streams have started and the command has printed.
  RunLog before = follow(rid, [](const Json& e) {
    return e["type"] == "tool_output" && e["data"]["text"].get<std::string>().find("started") == 0;
  });
  ASSERT_TRUE(fake_.wait_for_requests(4, 5));  // the plan and three agents
  ASSERT_TRUE(eventually([&] { return fake_.active() >= 2; }));

  Json stop = svc_->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(stop["ok"], true);
  EXPECT_EQ(stop["streams"], 2);
  EXPECT_EQ(stop["processes"], 1);
  auto stopped_at = std::chrono::steady_clock::now();

  RunLog after = follow_to(rid, "agents_complete", 5);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
  EXPECT_LT(took, 3.0);  // nobody waited for the stalled streams or the sleeping command
  int ended = 0;
  for (const RunLog* part : {&before, &after})
    for (const auto& s : part->of("agent_status")) ended += s["status"] != "running";
  EXPECT_EQ(ended, 3);
  for (const RunLog* part : {&before, &after})  // the echo after the sleeps never ran (the "$ " line is the command)
    for (const auto& out : part->of("tool_output"))
      EXPECT_EQ(out["text"].get<std::string>().rfind(marker, 0), std::string::npos) << out.dump();

  EXPECT_TRUE(eventually([&] { return run_record(rid)["status"] == "cancelled"; }));
  EXPECT_TRUE(fake_.wait_idle(5));
  // No summary was asked for and no answer stored.
  EXPECT_EQ(fake_.request_count(), 4u);
  EXPECT_EQ(messages(sid).size(), 1u);
}
