// The agent team of a multi-agent run against the fake chat endpoint: independent agents really run at
// once, a dependent one follows with their results, results are stored and announced, one failing
// agent leaves the others alone, and the summary falls back to the details when no model writes it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/multi_agent.h"
#include "agent/prompt.h"
#include "agent/run.h"
#include "db/db.h"
#include "fakes/chat_server.h"
#include "unit/support/temp_store.h"

using nimbra::Json;
using nimbra::fakes::ChatServer;
using nimbra::fakes::RecordedRequest;
using nimbra::fakes::Reply;
namespace agent = nimbra::agent;
namespace db = nimbra::db;
namespace tools = nimbra::tools;

namespace {

// Set during initialisation of the constants, ahead of the tests, with the last argument replacing
// an inherited value. The constant itself only gives the call a place to run.
const bool fast_backoff = (::setenv("NIMBRA_LLM_BACKOFF_SCALE", "0.01", 1), true);

// Must match the beginning of the real summary prompt. If the wording there changes, is_summary()
// no longer recognises the request and the handlers answer it as if it came from an agent.
constexpr const char* SUMMARY_START = "你是多智能体团队的汇总者。";

// Lets `n` callers through together; false for a caller that waited `timeout_s` in vain.
class Barrier {
 public:
  // Meant for one use: the count only grows, so once n callers have arrived, later ones pass at
  // once.
  explicit Barrier(size_t n) : n_(n) {}
  bool arrive(double timeout_s = 5) {
    std::unique_lock<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
    // The predicate is checked before waiting and after each wake-up, so the last arrival passes
    // without sleeping and a spurious wake-up lets nobody through early. On a timeout the result
    // is the predicate's final value.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return count_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_;
  size_t count_ = 0;
};

// The task line of an agent's request ("" for other requests).
std::string task_of(const RecordedRequest& r) {
  const Json& m = r.json["messages"];
  // The shape tells the requests apart: an agent sends a system and a user message, the summary a
  // single message.
  if (!m.is_array() || m.size() != 2 || m[0]["role"] != "system") return "";
  std::string user = m[1]["content"].get<std::string>();
  auto at = user.find("你的子任务：");
  if (at == std::string::npos) return "";
  std::string task = user.substr(at + std::string("你的子任务：").size());
  // Cuts at the first line break, because a dependent agent's task continues with the results of
  // the others. "任务D\n\n前置智能体结果：…" becomes "任务D"; without a line break the whole text is kept.
  return task.substr(0, task.find("\n"));
}

bool is_summary(const RecordedRequest& r) {
  const Json& m = r.json["messages"];
  return m.is_array() && m.size() == 1 && m[0]["content"].get<std::string>().rfind(SUMMARY_START, 0) == 0;
}

// The keys come in the object's own order, so comparing the list also checks the order in which an
// event's fields are written.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class Team : public nimbra::test::FreshStore {
 protected:
  void add_model(const std::string& id, int64_t priority) {
    db::ModelInput in;
    in.id = id;
    in.name = id;
    in.base_url = fake.base_url();
    in.api_key = "k";
    in.model = "m-" + id;
    in.priority = priority;
    in.context_window = 32768;
    db::upsert_model(in);
  }

  std::unique_ptr<agent::AgentRun> make_run() {
    Json session = db::create_session("proj-default", "t", "auto", "");
    Json run = db::create_run(session["id"], "proj-default", "auto", "x");
    agent::RunHooks h;
    // Agents running at the same time may emit together, so events are appended under the lock,
    // and of() and kinds() copy them under the same lock.
    h.emit = [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(kind, payload);
    };
    // Approves every request, so a tool call would not hold up an agent.
    h.request_approval = [](const Json&) { return tools::Decision{true, "用户批准"}; };
    h.cancel = [] { return false; };
    return std::make_unique<agent::AgentRun>(run, db::get_session(session["id"]), h);
  }

  std::vector<Json> of(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Json> out;
    for (const auto& [k, p] : events)
      if (k == kind) out.push_back(p);
    return out;
  }
  std::vector<std::string> kinds() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& [k, p] : events) out.push_back(k);
    return out;
  }

  // Reads the results back from the database instead of from the run object, so the checks cover
  // what was really saved. An unknown run gives null, which fails the comparison.
  Json stored_agents(const std::string& run_id) {
    for (const auto& r : db::list_runs())
      if (r["id"] == run_id) return r["agents_json"];
    return nullptr;
  }

  ChatServer fake;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

Json plan_of(Json agents) { return {{"goal", "g"}, {"agents", std::move(agents)}, {"offline", false}}; }

}  // namespace

TEST_F(Team, IndependentAgentsRunAtOnceAndTheDependentOneGetsTheirResults) {
  add_model("A", 0);
  Barrier three(3);
  std::mutex seen_mu;
  std::map<std::string, bool> met;  // independent task → all three were in flight together
  // The handler has to be able to run for several requests at once, as three of them block in the
  // barrier. Were the agents run one after another, A and B would each wait five seconds in vain
  // and be marked false, while C would arrive third and pass.
  fake.set_handler([&](const RecordedRequest& r) -> std::optional<Reply> {
    if (is_summary(r)) return Reply::text("  团队完成了任务  ");
    std::string task = task_of(r);
    if (task == "任务D") return Reply::text("结果D");
    bool together = three.arrive();
    {
      // Taken only after arrive() has returned. Holding it while waiting would keep the other
      // handlers from reaching the barrier.
      std::lock_guard<std::mutex> lock(seen_mu);
      met[task] = together;
    }
    return Reply::text("结果" + task.substr(task.size() - 1), 2);
  });
  auto run = make_run();
  // Covers the optional fields: the third agent has no name and becomes "Agent 3" from its
  // position. The last one depends on a name that does not exist, yet it waits for all independent
  // agents and gets all their results: here a non-empty depends_on is enough to make an agent
  // dependent.
  Json plan = plan_of(
      Json::array({{{"name", "甲"}, {"role", "调研"}, {"task", "任务A"}, {"depends_on", Json::array()}},
                   {{"name", "乙"}, {"role", "编码"}, {"task", "任务B"}},
                   {{"role", "测试"}, {"task", "任务C"}},
                   {{"name", "丁"}, {"role", "汇总"}, {"task", "任务D"}, {"depends_on", Json::array({"不存在的"})}}}));
  std::string answer = run->run_multi("团队目标", plan);

  EXPECT_EQ(met, (std::map<std::string, bool>{{"任务A", true}, {"任务B", true}, {"任务C", true}}));

  // Each agent's messages: the run's system prompt with its part, then the goal and its task.
  std::vector<RecordedRequest> requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string prompt = agent::system_prompt(run->prompt_inputs());
  // The three independent requests may arrive in any order, so the one for task B is searched for
  // instead of being taken by index. Positions 3 and 4 are fixed, since the dependent agent and
  // the summary each wait for what comes before.
  for (const auto& r : requests) {
    if (task_of(r) != "任务B") continue;
    EXPECT_EQ(
        r.json["messages"][0]["content"],
        prompt +
            "\n\n你是多智能体团队中的「乙」，职责：编码。只负责你的子任务，完成后给出简洁、可验证的结果，不要重复他人的工作。");
    EXPECT_EQ(r.json["messages"][1]["content"], "团队总目标：团队目标\n\n你的子任务：任务B");
  }
  // The dependent agent asks last but one, after all three answered, with their results in its task.
  const std::string d_task = "任务D\n\n前置智能体结果：\n[甲] 结果A\n\n[乙] 结果B\n\n[Agent 3] 结果C";
  EXPECT_EQ(requests[3].json["messages"][1]["content"], "团队总目标：团队目标\n\n你的子任务：" + d_task);
  EXPECT_TRUE(is_summary(requests[4]));

  // Results: independent agents first in plan order, then the dependent one.
  Json expected = Json::array({
      {{"id", "agent-0"}, {"name", "甲"}, {"role", "调研"}, {"task", "任务A"}, {"status", "done"}, {"output", "结果A"}},
      {{"id", "agent-1"}, {"name", "乙"}, {"role", "编码"}, {"task", "任务B"}, {"status", "done"}, {"output", "结果B"}},
      {{"id", "agent-2"},
       {"name", "Agent 3"},
       {"role", "测试"},
       {"task", "任务C"},
       {"status", "done"},
       {"output", "结果C"}},
      {{"id", "agent-3"}, {"name", "丁"}, {"role", "汇总"}, {"task", d_task}, {"status", "done"}, {"output", "结果D"}},
  });
  EXPECT_EQ(stored_agents(run->run_id), expected);

  // Announcements: running then done per agent, the dependent one starting after the others ended.
  auto status = of("agent_status");
  ASSERT_EQ(status.size(), 8u);
  EXPECT_EQ(keys_of(status[0]), (std::vector<std::string>{"agent_id", "name", "status", "role", "progress", "run_id"}));
  // Counts the agents finished so far while walking the events in order. When agent-3 starts, the
  // count must already be 3; a lower number would mean it did not wait.
  int ended = 0;
  for (const auto& s : status) {
    if (s["agent_id"] == "agent-3" && s["status"] == "running") {
      EXPECT_EQ(ended, 3);
    }
    if (s["status"] == "done") {
      ++ended;
      EXPECT_EQ(keys_of(s),
                (std::vector<std::string>{"agent_id", "name", "status", "role", "progress", "output", "run_id"}));
      EXPECT_EQ(s["progress"], 100);
    } else {
      EXPECT_EQ(s["progress"], 0);
    }
  }
  auto complete = of("agents_complete");
  ASSERT_EQ(complete.size(), 1u);
  // The closing event lists the agents without task and output, which are found in the stored
  // results.
  EXPECT_EQ(complete[0]["agents"][2],
            Json({{"id", "agent-2"}, {"name", "Agent 3"}, {"role", "测试"}, {"status", "done"}}));
  EXPECT_EQ(kinds().back(), "agents_complete");  // the summary call publishes nothing on success

  // Streamed fragments name their agent.
  std::map<std::string, std::string> streamed;  // agent id → its fragments joined
  // Fragments of parallel agents can be interleaved, so they are joined per agent id before
  // comparing. The map ends up with exactly the four agents, so the summary text is not streamed
  // under an id of its own.
  for (const auto& d : of("assistant_delta")) {
    if (d["agent_id"] == "agent-2") {
      EXPECT_EQ(d["agent_name"], "Agent 3");
    }
    streamed[d["agent_id"].get<std::string>()] += d["text"].get<std::string>();
  }
  EXPECT_EQ(streamed, (std::map<std::string, std::string>{
                          {"agent-0", "结果A"}, {"agent-1", "结果B"}, {"agent-2", "结果C"}, {"agent-3", "结果D"}}));

  // The summary: its request and the answer it gives.
  const std::string details =
      "### 甲（调研）\n结果A\n\n### 乙（编码）\n结果B\n\n### Agent 3（测试）\n结果C\n\n### 丁（汇总）\n结果D";
  const Json& summary = requests[4].json;
  EXPECT_EQ(summary["messages"][0]["content"],
            "你是多智能体团队的汇总者。基于各成员结果，输出面向用户的最终交付说明：完成了什么、关键证据、仍存在的风险。"
            "不要重复冗长细节，禁止编造未出现的结果。\n\n" +
                details);
  EXPECT_EQ(summary["max_tokens"], 1500);
  EXPECT_DOUBLE_EQ(summary["temperature"].get<double>(), 0.2);
  // The summary is trimmed and placed before the details, so the user still gets each agent's full
  // result below it.
  EXPECT_EQ(answer, "团队完成了任务\n\n---\n\n**智能体明细**\n\n" + details);
  EXPECT_EQ(run->used_model_now(), "A");
}

TEST_F(Team, AFailingAgentLeavesTheOthersAndAFailedSummaryGivesAllDetails) {
  add_model("A", 0);
  // Longer than the 4000 characters an end announcement may carry, so a cut in the stored result
  // or in the final answer would show.
  const std::string long_output(9000, 'x');
  fake.set_handler([&](const RecordedRequest& r) -> std::optional<Reply> {
    if (is_summary(r)) return Reply::error(400, R"({"error":{"message":"汇总不可用"}})");
    std::string task = task_of(r);
    if (task == "坏") return Reply::error(400, R"({"error":{"message":"坏了"}})");
    if (task == "长") return Reply::text(long_output);
    return Reply::text("好");
  });
  auto run = make_run();
  // The third agent depends on the one that fails. It still runs and is given the failure text as
  // a predecessor's result. None of them has a role, hence the empty brackets in the answer's
  // headings.
  const Json team = Json::array({{{"name", "甲"}, {"task", "坏"}},
                                 {{"name", "乙"}, {"task", "长"}},
                                 {{"name", "丙"}, {"task", "好"}, {"depends_on", Json::array({"甲"})}}});
  std::string answer = run->run_multi("目标", plan_of(team));
  Json results = stored_agents(run->run_id);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["status"], "error");
  std::string failure = results[0]["output"].get<std::string>();
  // Only the beginning is compared, up to the id of the model that failed last; the wording after
  // it comes from the model error.
  EXPECT_EQ(failure.rfind("执行失败：所有模型均不可用。最后一次错误：A: ", 0), 0u) << failure;
  EXPECT_EQ(results[1]["status"], "done");
  EXPECT_EQ(results[2]["status"], "done");
  EXPECT_NE(results[2]["task"].get<std::string>().find("[甲] 执行失败："), std::string::npos);
  // The end announcement carries only the first 4000 characters; the stored result all of them.
  for (const auto& s : of("agent_status")) {
    if (s["agent_id"] == "agent-1" && s["status"] == "done") {
      EXPECT_EQ(s["output"], std::string(4000, 'x'));
    }
  }
  EXPECT_EQ(results[1]["output"], long_output);

  std::vector<std::string> silent;
  for (const auto& n : of("notice"))
    if (n["level"] == "silent") silent.push_back(n["message"].get<std::string>());
  // A single silent notice: the failed summary is reported this way, while the failed agent shows
  // in its status and output.
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].rfind("汇总模型失败：", 0), 0u) << silent[0];
  // Without a summary the answer is a heading followed by the details. The failed agent appears
  // with its error and the long output is not shortened.
  EXPECT_EQ(answer,
            "## 多智能体汇总\n\n### 甲（）\n" + failure + "\n\n### 乙（）\n" + long_output + "\n\n### 丙（）\n好");
}

TEST_F(Team, AnEmptyTeamStillAsksForASummary) {
  add_model("A", 0);
  fake.push(Reply::text("没有成员"));
  auto run = make_run();
  // The plan has no agents field at all, only steps. It is treated like an empty list: no agent
  // starts, but the results are still stored, the closing event is sent and the summary is asked
  // for with empty details.
  std::string answer = run->run_multi("目标", {{"goal", "g"}, {"offline", true}, {"steps", Json::array()}});
  EXPECT_EQ(answer, "没有成员\n\n---\n\n**智能体明细**\n\n");
  EXPECT_EQ(stored_agents(run->run_id), Json::array());
  EXPECT_EQ(of("agents_complete"), (std::vector<Json>{{{"agents", Json::array()}, {"run_id", run->run_id}}}));
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].json["messages"][0]["content"].get<std::string>(), agent::team_summary_prompt(""));
  EXPECT_TRUE(of("agent_status").empty());
}

TEST_F(Team, WithoutModelsEveryAgentFailsAndTheDetailsAreTheAnswer) {
  auto run = make_run();
  std::string answer = run->run_multi("目标", plan_of(Json::array({{{"name", "甲"}, {"role", "r"}, {"task", "t"}}})));
  // Both the agent and the summary lack a model. The agent's failure becomes its output and the
  // summary falls back to the details, so the caller gets a readable answer instead of an
  // exception, and no request leaves the run.
  EXPECT_EQ(answer, "## 多智能体汇总\n\n### 甲（r）\n执行失败：尚未配置模型");
  EXPECT_EQ(fake.request_count(), 0u);
}
