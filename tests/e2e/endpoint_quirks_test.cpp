// Endpoints that bend the chat-completions protocol, driven through the running service: streams that
// never name a finish reason, failures reported inside a 200 stream, answers that ignore `stream: true`,
// and stored keys that no longer decrypt after the per-user key file was lost or replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "e2e/agent_runs.h"
#include "e2e/harness.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;
namespace fs = std::filesystem;

namespace {

// Fixture with one model already pointing at the fake endpoint. A test queues or sets the fake's
// replies, calls run() and then picks the returned events apart with the static helpers.
class EndpointQuirks : public AgentRunTest {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so without this check the
    // next statement could use a service that never started.
    if (HasFatalFailure()) return;
    ASSERT_EQ(svc_->add_model(fake_.base_url())["ok"], true);
  }

  // Sends a message in a new conversation and collects the run's events up to its final status.
  std::vector<Json> run(const std::string& text) { return follow_to_end(chat(svc_->open_session(), text), 20).events; }

  // Keeps the payloads in arrival order, so back() is the latest event of that type and index 0
  // the first.
  static std::vector<Json> of(const std::vector<Json>& events, const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e["data"]);
    return out;
  }
  static std::string final_status(const std::vector<Json>& events) {
    auto statuses = of(events, "run_status");
    // A run can report several statuses and the last one counts. With no status at all the result
    // is an empty string, which fails the comparison instead of calling back() on an empty vector.
    return statuses.empty() ? "" : statuses.back()["status"].get<std::string>();
  }
  static std::string answer(const std::vector<Json>& events) {
    auto stored = of(events, "assistant_message");
    // Takes the last stored message, so a run that goes through a tool call is judged by its
    // closing answer.
    return stored.empty() ? "" : stored.back()["content"].get<std::string>();
  }
};

}  // namespace

TEST_F(EndpointQuirks, AStreamEndingWithDoneButNoFinishReasonIsAskedOnce) {
  fake_.push(Reply::text("没有结束原因的回答", 3, ""));
  auto events = run("你好");
  EXPECT_EQ(final_status(events), "done");
  EXPECT_EQ(answer(events), "没有结束原因的回答");
  // No reset event and a single request together show that the first stream was accepted as it
  // stood, not discarded and asked for again.
  EXPECT_TRUE(of(events, "assistant_reset").empty());
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(EndpointQuirks, AWrongKeyReportedInsideTheStreamIsFinal) {
  // Set as the default rather than pushed once, so a retry would meet the same error and show up
  // in the request count below.
  fake_.set_default(Reply::stream().error_member(
      {{"message", "Incorrect API key provided"}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}));
  auto events = run("你好");
  EXPECT_EQ(final_status(events), "error");
  // The 401 in this text does not come from the HTTP status of the reply; the service reports it
  // for an error member whose code is invalid_api_key.
  const std::string error = "所有模型均不可用。最后一次错误：A: 模型返回 HTTP 401：Incorrect API key provided";
  // The failure is also stored as the assistant's message, so the conversation itself tells the
  // user the reason.
  EXPECT_EQ(answer(events), "模型调用失败，未能完成任务。失败原因：\n\n" + error +
                                "\n\n你可以在「设置 → 模型」中检查密钥/地址，或切换回退模型。");
  EXPECT_EQ(fake_.request_count(), 1u);

  // Another failure inside the stream is still retried.
  fake_.clear_requests();
  fake_.set_default(Reply::text("恢复了"));
  // The pushed reply is used up by the first request; the retry then falls through to the default
  // set above.
  fake_.push(Reply::stream().error_member({{"message", "overloaded"}, {"type", "server_error"}}));
  events = run("再试");
  EXPECT_EQ(final_status(events), "done");
  EXPECT_EQ(answer(events), "恢复了");
  // One failed request plus one retry, counted from zero because the recorded requests were
  // cleared.
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(EndpointQuirks, AJsonAnswerToAStreamedRequestIsReadWhole) {
  // The protocol carries the arguments as a string holding JSON, not as a nested object, hence the
  // raw literal.
  Json calls = Json::array({{{"id", "call_1"},
                             {"type", "function"},
                             {"function", {{"name", "read_file"}, {"arguments", R"({"path":"README.md"})"}}}}});
  // One message carries text, reasoning, a tool call and usage together, so the checks below can
  // tell whether each part was picked up from the plain JSON body.
  fake_.push(Reply::completion_message(
      {{"role", "assistant"}, {"content", "先看看"}, {"reasoning_content", "要读说明"}, {"tool_calls", calls}},
      "tool_calls", {{"prompt_tokens", 321}, {"completion_tokens", 4}, {"total_tokens", 325}}));
  fake_.push(Reply::completion_message({{"role", "assistant"}, {"content", "读完了"}}));
  auto events = run("读一下说明");

  EXPECT_EQ(final_status(events), "done");
  EXPECT_EQ(answer(events), "读完了");
  auto called = of(events, "tool_call");
  ASSERT_EQ(called.size(), 1u);
  EXPECT_EQ(called[0]["name"], "read_file");
  auto results = of(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["ok"], true);
  auto reasoning = of(events, "assistant_reasoning");
  ASSERT_EQ(reasoning.size(), 1u);
  EXPECT_EQ(reasoning[0]["text"], "要读说明");
  auto usage = of(events, "model_usage");
  // The second turn may report usage as well, so only a minimum is required; the first entry
  // belongs to the first reply, with its 321 prompt tokens.
  ASSERT_GE(usage.size(), 1u);
  EXPECT_EQ(usage[0]["prompt_tokens"], 321);

  // The call went back to the model with its result.
  ASSERT_EQ(fake_.request_count(), 2u);
  Json second = fake_.requests()[1].json["messages"];
  // Guards the unsigned subtraction below: with fewer than two messages, size() - 2 would wrap
  // around.
  ASSERT_GE(second.size(), 2u);
  // The order matters to the protocol: the assistant message with the call comes second to last,
  // and the tool message answering the same id follows it.
  EXPECT_EQ(second[second.size() - 2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(second.back()["role"], "tool");
  EXPECT_EQ(second.back()["tool_call_id"], "call_1");
}

// A key saved under one per-user key file, then the file lost or replaced before the next start.
TEST(LostKeys, AKeyThatNoLongerDecryptsIsListedAsNotSetAndNamedAtStart) {
  struct Case {
    const char* what;
    // Applied to the key file after the first service has stopped and before the second one
    // starts.
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& key) { fs::remove(key); }},
      {"replaced", [](const fs::path& key) { write_file(key.string(), std::string(32, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so the second case does not inherit the store, log or key of the
    // first.
    TempDir tmp;
    ServiceOptions o;
    o.data_dir = tmp.file("data");
    // The key sits beside the data folder, not in it: for "data" it is
    // data-config/nimbra/secret.key. The stored model therefore survives the loss of the key.
    fs::path key_file = fs::path(o.data_dir + "-config") / "nimbra" / "secret.key";
    std::string id;
    {
      // The inner block destroys this service before the key file is touched, and the second one
      // then opens the same data folder.
      Service first(o);
      Json saved = first
                       .post("/api/models", {{"name", "Lost One"},
                                             {"base_url", "http://127.0.0.1:9/v1"},
                                             {"api_key", "sk-lost-secret-value"},
                                             {"model", "m"},
                                             {"context_window", 8192}})
                       .json();
      ASSERT_EQ(saved["model"]["api_key_set"], true) << saved;
      id = saved["model"]["id"].get<std::string>();
    }
    // Removing a path that does not exist is no error, so a wrong path here would let the
    // "removed" case pass on to a key that was never lost.
    ASSERT_TRUE(fs::exists(key_file));
    c.change(key_file);

    ChatServer fake;
    Service second(o);
    EXPECT_EQ(second.get("/api/models").json()["models"][0]["api_key_set"], false);
    EXPECT_EQ(second.get("/api/bootstrap").json()["models"][0]["api_key_set"], false);
    std::string log = read_file(o.data_dir + "/logs/nimbra.log");
    const std::string warning = "cannot be decrypted with the key file";
    size_t at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "logged more than once";
    size_t line_end = log.find('\n', at);
    // Cuts out the whole line around the match. If the match is on the first line, rfind gives
    // npos, and npos + 1 wraps to 0, the start of the text.
    std::string line = log.substr(0, line_end).substr(log.rfind('\n', at) + 1);
    EXPECT_NE(line.find("Lost One (" + id + ")"), std::string::npos) << line;
    // Searches the whole log, not just the warning line, for the key in plain text.
    EXPECT_EQ(log.find("sk-lost-secret-value"), std::string::npos);

    // Entering the key again makes the model usable.
    Json again = second
                     .post("/api/models", {{"id", id},
                                           {"name", "Lost One"},
                                           {"base_url", fake.base_url()},
                                           {"api_key", "sk-entered-again"},
                                           {"model", "m"},
                                           {"context_window", 8192}})
                     .json();
    EXPECT_EQ(again["model"]["api_key_set"], true) << again;
    EXPECT_EQ(second.post("/api/models/test", {{"id", id}}).json()["ok"], true);
    ASSERT_TRUE(fake.wait_for_requests(1, 5));
    // Proves that the key just entered is the one sent, not merely that the flag changed.
    EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer sk-entered-again");
  }
}
