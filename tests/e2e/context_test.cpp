// A conversation that outgrows a small context window through the running service: its older part is
// summarised after an answer, the meter reports the compression, and the next run sends the summary
// instead of the old messages.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/agent_runs.h"
#include "e2e/harness.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::RecordedRequest;
using nimbra::fakes::Reply;

namespace {

const std::string SUMMARY_PROMPT_START = "你负责压缩 Nimbra 的对话上下文。";

class ContextTest : public AgentRunTest {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    // Summaries get a fixed text, memory extraction nothing, every chat turn a short answer.
    fake_.set_handler([](const RecordedRequest& r) -> std::optional<Reply> {
      std::string first = first_content(r);
      if (first.rfind(SUMMARY_PROMPT_START, 0) == 0) return Reply::text("历史摘要");
      if (first.rfind("从下面一轮对话中提取", 0) == 0) return Reply::text("[]");
      return Reply::text("答");
    });
    ASSERT_EQ(svc_->add_model(fake_.base_url(), {{"context_window", 4000}, {"priority", 0}})["ok"], true);
    // Memory extraction would ask the model once more after each answer, before the run's own
    // compression check; this test follows compression alone.
    ASSERT_EQ(svc_->post("/api/settings", {{"auto_memory", false}}).status, 200);
  }

  // Runs one chat message in auto mode to its end; answers the events of that run.
  std::vector<Json> run(const std::string& sid, const std::string& text) {
    auto ended = [](const Json& e) { return e["type"] == "run_status" && e["data"]["status"] != "running"; };
    return follow(chat(sid, text), ended).events;
  }
};

}  // namespace

TEST_F(ContextTest, LongHistoryIsSummarisedAndReplacedBySummary) {
  Json s = svc_->post("/api/sessions", {{"project_id", "proj-default"}, {"mode", "auto"}}).json();
  const std::string sid = s["session"]["id"].get<std::string>();

  // Each user text costs 1058 tokens, each answer 9. The fourth run starts with seven stored messages
  // worth 4259 tokens, above the floor of 4096: the two oldest exchanges are summarised, and the third
  // exchange and the new question (reached back to from the 1200-token budget) are kept.
  std::vector<Json> compressed;
  for (char c : std::string("wxyz")) {
    std::vector<Json> events = run(sid, std::string(6000, c));
    bool running = false;
    for (const auto& e : events) {
      if (e["type"] == "run_status" && e["data"]["status"] == "running") running = true;
      if (e["type"] != "context_compressed") continue;
      compressed.push_back(e["data"]);
      EXPECT_EQ(c, 'z');
      EXPECT_FALSE(running) << "the stored history is compressed before the run reports running";
    }
  }
  ASSERT_EQ(compressed.size(), 1u);
  const Json& ev = compressed[0];
  EXPECT_EQ(ev["scope"], "history");
  EXPECT_EQ(ev["summary"], "历史摘要");
  EXPECT_EQ(ev["dropped"], 4);
  EXPECT_EQ(ev["kept"], 3);
  EXPECT_EQ(ev["window"], 4000);
  EXPECT_EQ(ev["threshold"], 0.72);

  Json meter = svc_->get("/api/sessions/" + sid + "/context").json();
  EXPECT_EQ(meter["ok"], true);
  EXPECT_GT(meter["compressed_upto"].get<int64_t>(), 0);
  EXPECT_EQ(meter["summary_chars"], 10);  // "【压缩段】\n历史摘要"
  EXPECT_EQ(meter["window"], 4000);

  // The next run sends the summary as a system message and none of the summarised texts.
  fake_.clear_requests();
  run(sid, "继续");
  std::vector<RecordedRequest> chats;
  for (const auto& r : fake_.requests())
    if (first_content(r).rfind(SUMMARY_PROMPT_START, 0) != 0) chats.push_back(r);
  ASSERT_FALSE(chats.empty());
  const Json& messages = chats[0].json["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1],
            (Json{{"role", "system"},
                  {"content", "早前对话摘要（由系统压缩生成，仅包含已发生的事实）：\n【压缩段】\n历史摘要"}}));
  const std::string sent = messages.dump();
  EXPECT_EQ(sent.find(std::string(100, 'w')), std::string::npos);
  EXPECT_EQ(sent.find(std::string(100, 'x')), std::string::npos);
  EXPECT_NE(sent.find(std::string(100, 'z')), std::string::npos);
}
