// The run's own logic: the JSON form plans and tool arguments take, the planner prompt, and the tool
// loop against the fake chat endpoint with hooks the test controls (call ids, result cuts, stops
// between tool calls, fallback in every step).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/run.h"
#include "common/text.h"
#include "db/db.h"
#include "fakes/chat_server.h"
#include "tools/dispatch.h"
#include "unit/support/temp_store.h"  // the data and configuration folders below a temporary root

namespace fs = std::filesystem;
using nimbra::Json;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;
namespace agent = nimbra::agent;
namespace db = nimbra::db;
namespace tools = nimbra::tools;

namespace {

// Retries back off a hundred times faster, so fallback tests stay quick.
const bool fast_backoff = (::setenv("NIMBRA_LLM_BACKOFF_SCALE", "0.01", 1), true);

// Hooks the test controls: events are recorded, approvals answered by `approve`, the stop flag is
// `stopped`.
struct Recorder {
  // Guards `events`, which the emit hook appends to and of() reads.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::atomic<bool> stopped{false};
  // A test may replace this even after the run is built, because the hook looks the function up on
  // each request. Granting is the default.
  std::function<tools::Decision(const Json&)> approve = [](const Json&) { return tools::Decision{true, "用户批准"}; };

  // The hooks keep a pointer to this recorder, so it has to outlive the run that receives them. In
  // the fixture it is a member, while the run is a local variable of the test body.
  agent::RunHooks hooks() {
    agent::RunHooks h;
    h.emit = [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(kind, payload);
    };
    // The mutex is not held while `approve` runs, so a replacement may itself call of() without
    // blocking.
    h.request_approval = [this](const Json& p) { return approve(p); };
    h.wait_plan = [](const std::string&, const Json&) { return agent::PlanAnswer{true, ""}; };
    h.cancel = [this] { return stopped.load(); };
    return h;
  }
  // Returns copies in the order of arrival, so the caller can inspect them without holding the
  // lock.
  std::vector<Json> of(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Json> out;
    for (const auto& [k, p] : events)
      if (k == kind) out.push_back(p);
    return out;
  }
};

class ToolLoop : public ::testing::Test {
 protected:
  // The database is set up once for the suite, not per test, so rows left by one test are visible
  // to the next.
  static void SetUpTestSuite() { db::init_db(); }

  void SetUp() override {
    // Models left over from an earlier test would join the fallback order and take replies meant
    // for others.
    for (const auto& m : db::list_models()) db::delete_model(m["id"].get<std::string>());
  }

  // Lower priority is tried first. All models share one fake server, and the "m-" prefix keeps the
  // model name sent in a request distinct from the record's id: model B is seen there as m-B.
  void add_model(const std::string& id, int64_t priority, const std::string& key = "k") {
    db::ModelInput in;
    in.id = id;
    in.name = id;
    in.base_url = fake.base_url();
    in.api_key = key;
    in.model = "m-" + id;
    in.priority = priority;
    in.context_window = 32768;
    db::upsert_model(in);
  }

  std::unique_ptr<agent::AgentRun> make_run(const std::string& mode = "auto") {
    Json session = db::create_session("proj-default", "t", mode, "");
    Json run = db::create_run(session["id"], "proj-default", mode, "hi");
    return std::make_unique<agent::AgentRun>(run, db::get_session(session["id"]), rec.hooks());
  }

  // A new list for each call, since tool_loop appends the assistant and tool messages to the one
  // it is given.
  static Json user_messages() { return Json::array({{{"role", "user"}, {"content", "hi"}}}); }

  ChatServer fake;
  Recorder rec;
};

// Collects just the call ids of the tool messages, each followed by ";", so one comparison covers
// both their order and their number.
std::string ids_and_tool_contents(const Json& messages) {
  std::string out;
  for (const auto& m : messages)
    if (m["role"] == "tool") out += m["tool_call_id"].get<std::string>() + ";";
  return out;
}

}  // namespace

// "path" stays ahead of "n", so keys keep their insertion order and are not sorted. Quotes and
// line breaks are escaped, Chinese text is not.
TEST(SpacedJson, WritesOneLineWithSpacesAndUnescapedText) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json({{"path", "说明.md"}, {"n", 3}}), R"({"path": "说明.md", "n": 3})"},
      {Json::array({1, "a\"b\n", nullptr, true, Json::array({2.5})}), R"([1, "a\"b\n", null, true, [2.5]])"},
      {Json({{"steps", Json::array({{{"title", "读"}, {"detail", "x"}}})}}),
       R"({"steps": [{"title": "读", "detail": "x"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::spaced_json(c.value), c.text);
}

// Braces are not balanced: in the first row the stretch runs on to the stray "}" after 后记, so the
// result need not be valid JSON. With a bracket missing, or the last close before the first open,
// there is no result.
TEST(JsonStretch, TakesFirstOpenToLastClose) {
  EXPECT_EQ(agent::json_stretch("前言 {\"a\": {\"b\": 1}} 后记 }", '{', '}'), "{\"a\": {\"b\": 1}} 后记 }");
  EXPECT_EQ(agent::json_stretch("```json\n{\n}\n```", '{', '}'), "{\n}");
  EXPECT_FALSE(agent::json_stretch("没有 JSON", '{', '}'));
  EXPECT_FALSE(agent::json_stretch("} 反了 {", '{', '}'));
}

TEST(PlannerPrompt, NamesTheShapeForEachKind) {
  std::string single = agent::planner_prompt("目标", false);
  EXPECT_EQ(single,
            "你是任务规划器。请把用户目标拆解为3-6 个可验证步骤，严格输出 JSON（不要 markdown 代码块），结构："
            "{\"goal\": \"一句话目标\", \"steps\": [{\"title\": \"步骤标题\", \"detail\": \"具体动作与验证方式\"}]}"
            "。步骤必须能在当前工作区通过文件/命令/检索工具完成。若目标本身只是问答，给出 1-2 个分析步骤即可。\n"
            "用户目标：目标");
  // For several agents just the differing parts are checked: the number of tasks and the
  // depends_on field.
  std::string multi = agent::planner_prompt("目标", true);
  EXPECT_NE(multi.find("可并行执行的多个智能体任务（2-4 个）"), std::string::npos);
  EXPECT_NE(multi.find("\"depends_on\": []}]}"), std::string::npos);
}

// Every queued reply answers one request. The first two steps bring their own ids; the third
// leaves them empty, so they are built from the step, counted from 1, and the position in the
// reply, counted from 0: call_3_0 and call_3_1.
TEST_F(ToolLoop, CallIdsFollowTheStepAndResultsAreCutOrMarkedEmpty) {
  add_model("A", 0);
  std::string long_output(20000, 'x');
  tools::register_tool("git_diff", [](tools::ToolContext&, const Json&) { return tools::tool_ok(""); });
  tools::register_tool("run_tests",
                       [long_output](tools::ToolContext&, const Json&) { return tools::tool_ok(long_output); });
  fake.push(Reply::tool("own-1", "git_diff", "{}"));
  fake.push(Reply::tool("own-2", "git_diff", "{}"));
  fake.push(Reply::stream()
                .tool_call(0, "", "run_tests", "{}")
                .tool_call(1, "", "no_such_tool", R"({"a":"甲"})")
                .finish("tool_calls")
                .done());
  fake.push(Reply::text(""));
  auto run = make_run();
  Json messages = user_messages();
  // The last reply has neither text nor tool calls. It ends the loop, and a placeholder is
  // returned in place of an empty answer.
  EXPECT_EQ(run->tool_loop(messages), "（模型未返回内容）");
  EXPECT_EQ(ids_and_tool_contents(messages), "own-1;own-2;call_3_0;call_3_1;");
  // One user message, then two steps of a call and its result, then one call message with two
  // results: eight in all. The third step's call message is therefore at index 5 and its results
  // are at 6 and 7.
  ASSERT_EQ(messages.size(), 1u + 2 + 2 + 3);
  EXPECT_EQ(messages[2]["content"], "（无输出）");
  EXPECT_EQ(messages[6]["content"], std::string(12000, 'x'));
  // An unknown tool does not end the loop; the model receives the error as that call's result.
  EXPECT_EQ(messages[7]["content"], "未知工具：no_such_tool");
  // The arguments arrived without a space after the colon and go into the history in the form
  // spaced_json writes.
  EXPECT_EQ(messages[5]["tool_calls"][1]["function"]["arguments"], R"({"a": "甲"})");
  EXPECT_EQ(messages[5]["content"], "");
  EXPECT_TRUE(rec.of("assistant_note").empty());
  EXPECT_EQ(fake.request_count(), 4u);
}

TEST_F(ToolLoop, StopWhileTheFirstCallWaitsSkipsTheRest) {
  add_model("A", 0);
  std::atomic<int> later_calls{0};
  tools::register_tool("git_diff", [&](tools::ToolContext&, const Json&) {
    ++later_calls;
    return tools::tool_ok("diff");
  });
  // Raising the flag inside the approval puts the stop exactly between the first call and the
  // second, with no timing involved.
  rec.approve = [&](const Json&) {
    rec.stopped = true;  // the user stops the run while the approval waits
    return tools::Decision{false, "用户已停止运行"};
  };
  fake.push(Reply::stream()
                .tool_call(0, "a", "write_file", R"({"path":"stop.txt","content":"x"})")
                .tool_call(1, "b", "git_diff", "{}")
                .tool_call(2, "c", "git_diff", "{}")
                .finish("tool_calls")
                .done());
  auto run = make_run();
  Json messages = user_messages();
  EXPECT_EQ(run->tool_loop(messages), "");
  EXPECT_EQ(later_calls.load(), 0);
  // The refused call still gets its result message, but calls b and c get none and their tool
  // never runs.
  EXPECT_EQ(ids_and_tool_contents(messages), "a;");
  EXPECT_EQ(messages.back()["content"], "写入被拒绝：用户已停止运行");
  // One reply was queued and one request made, so the model is not asked again after the stop.
  EXPECT_EQ(fake.request_count(), 1u);
}

// A fails in both steps, which gives two notices. Staying on B after the first switch would give
// just one.
TEST_F(ToolLoop, EveryStepStartsAgainAtTheActiveModel) {
  add_model("A", 0, "");  // no key: fails before any connection
  add_model("B", 1);
  tools::register_tool("git_diff", [](tools::ToolContext&, const Json&) { return tools::tool_ok("diff"); });
  fake.push(Reply::tool("c1", "git_diff", "{}"));
  // The usage names the prompt tokens and the cached part alone. The other counts are reported as
  // 0; the total is not worked out from the 77.
  fake.push(Reply::stream()
                .content("答案")
                .finish("stop")
                .usage({{"prompt_tokens", 77}, {"prompt_tokens_details", {{"cached_tokens", 7}}}})
                .done());
  auto run = make_run();
  Json messages = user_messages();
  EXPECT_EQ(run->tool_loop(messages), "答案");
  auto notices = rec.of("notice");
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& n : notices) {
    EXPECT_EQ(n["level"], "silent");
    EXPECT_EQ(n["message"], "A 暂不可用，已自动切换到 B");
  }
  // Model A's name never reaches the server, which shows that it failed before a request was sent.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.json["model"], "m-B");
  auto usage = rec.of("model_usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0], Json({{"model", "B"},
                            {"model_id", "B"},
                            {"prompt_tokens", 77},
                            {"completion_tokens", 0},
                            {"cached_tokens", 7},
                            {"total_tokens", 0},
                            {"run_id", run->run_id}}));
  // The prompt size is also saved on the session, so it is read back from the database here, not
  // from the event.
  EXPECT_EQ(db::get_session(run->session_id)["last_prompt_tokens"], 77);
  EXPECT_EQ(run->used_model_now(), "B");
}

TEST_F(ToolLoop, WithoutModelsTheCallFailsAsNotConfigured) {
  auto run = make_run();
  Json messages = user_messages();
  // A plain try block is used because the message is checked as well as the type. FAIL covers the
  // case where nothing is thrown.
  try {
    run->tool_loop(messages);
    FAIL() << "expected LLMError";
  } catch (const nimbra::llm::LLMError& e) {
    EXPECT_STREQ(e.what(), "尚未配置模型");
  }
}
