// Memory extraction against the fake chat endpoint: when a model is asked at all, the request it gets,
// which of its items become project memories, and failures that change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "agent/memory.h"
#include "agent/run.h"
#include "common/text.h"
#include "db/db.h"
#include "fakes/chat_server.h"
#include "unit/support/temp_store.h"

using nimbra::Json;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;
namespace agent = nimbra::agent;
namespace db = nimbra::db;

namespace {

// The comma expression calls setenv while the file's constants are initialised, ahead of the
// tests, and then yields true as the constant's value. The final 1 replaces a value already
// present in the environment.
const bool fast_backoff = (::setenv("NIMBRA_LLM_BACKOFF_SCALE", "0.01", 1), true);

// n counts copies of the piece, not bytes. For a piece of one Chinese character it equals the
// length in characters, while the string takes three times as many bytes.
std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A user text of exactly 40 characters: long enough to be looked at.
const std::string TEXT = repeat("我习惯用", 10);

class Memory : public nimbra::test::FreshStore {
 protected:
  void add_model(const std::string& id, int64_t priority) {
    db::ModelInput in;
    // The id also goes into the model name, as "m-" + id, so a recorded request shows which
    // configured model was asked.
    in.id = id;
    in.name = id;
    in.base_url = fake.base_url();
    in.api_key = "k";
    in.model = "m-" + id;
    in.priority = priority;
    db::upsert_model(in);
  }

  std::unique_ptr<agent::AgentRun> make_run() {
    Json session = db::create_session("proj-default", "t", "auto", "");
    Json run = db::create_run(session["id"], "proj-default", "auto", "x");
    agent::RunHooks h;
    // The hook captures the fixture and appends to `added` under the lock, so the run must not
    // outlive the test. Other kinds of events are ignored.
    h.emit = [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      if (kind == "memory_added") added.push_back(payload);
    };
    h.cancel = [] { return true; };  // the run has ended as stopped: extraction does not look at it
    return std::make_unique<agent::AgentRun>(run, db::get_session(session["id"]), h);
  }

  // Contents of the stored memories, oldest first.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    // The list comes newest first, so it is walked backwards to give the order in which the items
    // were stored.
    Json all = db::list_memories("proj-default");
    for (auto it = all.rbegin(); it != all.rend(); ++it) out.push_back((*it)["content"].get<std::string>());
    return out;
  }

  ChatServer fake;
  std::mutex mu;
  std::vector<Json> added;
};

}  // namespace

TEST_F(Memory, AsksTheFirstModelWithTheExchangeAndStoresFittingItems) {
  add_model("A", 0);
  add_model("B", 1);
  const std::string c499 = repeat("长", 499);
  // Only the first three items count, and a rejected one still uses up its place. The second has 4
  // characters and is refused, yet the fourth, which would fit, does not move up. The 499
  // characters of the third take 1497 bytes, so the limit must be measured in characters.
  Json items = Json::array({{{"content", "  偏好用中文回答  "}, {"tags", "沟通"}},
                            {{"content", "四个字符"}, {"tags", "x"}},
                            {{"content", c499}, {"tags", Json::array({"a", "b"})}},
                            {{"content", "第四条不再看了"}},
                            {{"content", "第五条也不看"}}});
  // The array is wrapped in prose and a code fence, so the extraction has to find it inside the
  // answer instead of parsing the whole text.
  fake.push(Reply::text("好的：\n```json\n" + items.dump() + "\n```"));
  auto run = make_run();
  const std::string long_answer = repeat("答", 1200);
  // Both texts are longer than what is sent: 2040 characters of user text are cut to 2000 and 1200
  // of the answer to 1000.
  run->maybe_extract_memory(TEXT + repeat("多", 2000), long_answer);

  ASSERT_EQ(fake.request_count(), 1u);
  const Json body = fake.requests()[0].json;
  EXPECT_EQ(body["model"], "m-A");
  EXPECT_EQ(body["max_tokens"], 400);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"],
            "从下面一轮对话中提取最多 3 条值得跨会话记住的用户事实或偏好（如技术栈、项目约束、沟通偏好）。"
            "只输出 JSON 数组，每项 {\"content\": \"...\", \"tags\": \"...\"}；没有可提取的就输出 []。"
            "\n\n用户：" +
                nimbra::utf8_head(TEXT + repeat("多", 2000), 2000) + "\n助手：" + repeat("答", 1000));

  EXPECT_EQ(stored(), (std::vector<std::string>{"偏好用中文回答", c499}));
  Json all = db::list_memories("proj-default");
  for (const auto& m : all) {
    EXPECT_EQ(m["scope"], "project");
    EXPECT_EQ(m["id"].get<std::string>().rfind("mem-", 0), 0u);
  }
  // Newest first, so the last entry is the item stored first.
  EXPECT_EQ(all[all.size() - 1]["tags"], "沟通");
  // A list of tags is stored as its JSON text, whereas a plain string is stored as it is.
  EXPECT_EQ(all[0]["tags"], R"(["a","b"])");
  // The event carries the stored text and the tags as the model gave them.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0], Json({{"content", "偏好用中文回答"}, {"tags", "沟通"}, {"run_id", run->run_id}}));
  EXPECT_EQ(added[1]["tags"], Json::array({"a", "b"}));
}

TEST_F(Memory, NothingIsAskedForShortTextsOrWithTheSettingOff) {
  add_model("A", 0);
  auto run = make_run();
  // One character below the minimum of 40. The next call uses a text that is long enough, so there
  // only the setting can be what stops it.
  run->maybe_extract_memory(repeat("短", 39), "答");
  run->settings["auto_memory"] = false;
  run->maybe_extract_memory(TEXT, "答");
  EXPECT_EQ(fake.request_count(), 0u);

  // Without models nothing is asked either.
  db::delete_model("A");
  // A new run is needed: the earlier one still has auto_memory switched off, and its silence would
  // prove nothing about the missing model.
  auto offline = make_run();
  offline->maybe_extract_memory(TEXT, "答");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Memory, UnusableAnswersAndFailuresStoreOnlyWhatCameBefore) {
  add_model("A", 0);
  add_model("B", 1);
  // An entry that is not an object ends the processing but keeps what was stored before it, so the
  // valid third item after the 5 is lost. An object without fitting content is merely skipped:
  // after 500 characters and a missing content, the number 12345 is still taken, as text of five
  // characters.
  struct Case {
    Reply reply;
    std::vector<std::string> stored;
  } cases[] = {
      {Reply::text("[]"), {}},
      {Reply::text("没有可以记住的内容"), {}},
      {Reply::text("[不是 JSON]"), {}},
      {Reply::text(R"([{"content": "五个字符呀"}, 5, {"content": "第三条不会存"}])"), {"五个字符呀"}},
      {Reply::text(R"(["字符串不是对象", {"content": "这一条也不存"}])"), {}},
      {Reply::text(R"([{"content": ")" + repeat("满", 500) + R"("}, {"tags": "没有内容"}, {"content": 12345}])"),
       {"12345"}},
      {Reply::error(400, R"({"error":{"message":"坏了"}})"), {}},
  };
  for (auto& c : cases) {
    // The fixture prepares the store once per test, not per case, so the memories of the previous
    // case have to go. The request list is cleared for the same reason, which makes the count of 1
    // below hold for each case.
    for (const auto& m : db::list_memories()) db::delete_memory(m["id"].get<std::string>());
    fake.clear_requests();
    fake.push(std::move(c.reply));
    auto run = make_run();
    run->maybe_extract_memory(TEXT, "答");
    EXPECT_EQ(stored(), c.stored) << c.stored.size();
    // Only the first model is ever asked.
    for (const auto& r : fake.requests()) EXPECT_EQ(r.json["model"], "m-A");
    // This also covers the error reply: a 400 is neither retried nor passed on to model B.
    EXPECT_EQ(fake.request_count(), 1u);
  }
}

TEST(MemoryBounds, ContentLengthIsStrictlyBetweenFourAndFiveHundred) {
  // Both limits are exclusive and count characters: 4 and 500 are refused, 5 and 499 accepted.
  EXPECT_FALSE(agent::memory_content_fits("四个字符"));
  EXPECT_TRUE(agent::memory_content_fits("五个字符呀"));
  EXPECT_TRUE(agent::memory_content_fits(repeat("字", 499)));
  EXPECT_FALSE(agent::memory_content_fits(repeat("字", 500)));
}
