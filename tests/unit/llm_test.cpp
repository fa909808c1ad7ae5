// The chat-completions client, the stream registry, the fallback chain and the connection test,
// against the fake chat endpoint on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fakes/chat_server.h"
#include "llm/client.h"
#include "llm/fallback.h"
#include "llm/streams.h"

using namespace nimbra;
using fakes::ChatServer;
using fakes::Reply;
using llm::LLMCancelled;
using llm::LLMClient;
using llm::LLMError;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Json user(const std::string& text) { return Json::array({{{"role", "user"}, {"content", text}}}); }

LLMClient client_for(const ChatServer& fake, Json extra = Json::object()) {
  Json r = {{"id", "model-1"}, {"name", "Fake"}, {"base_url", fake.base_url()}, {"api_key", "k"}, {"model", "m"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return LLMClient::from_record(r);
}

// Runs fn and returns the message and status of the LLMError it throws; status -1 for LLMCancelled.
template <class F>
std::pair<std::string, int> llm_error(F fn) {
  try {
    fn();
  } catch (const LLMCancelled& e) {
    EXPECT_STREQ(e.what(), "已取消");
    return {e.what(), -1};
  } catch (const LLMError& e) {
    return {e.what(), e.status()};
  }
  ADD_FAILURE() << "no LLMError";
  return {"", 0};
}

std::string unique_run(const std::string& tag) {
  static std::atomic<int> n{0};
  return "run-test-" + tag + "-" + std::to_string(++n);
}

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

class Llm : public ::testing::Test {
 protected:
  void SetUp() override { llm::set_backoff_scale(0.01); }
  void TearDown() override { llm::set_backoff_scale(0.01); }
  ChatServer fake;
};

}  // namespace

TEST(LlmClient, EndpointAndOfficialChannel) {
  struct Case {
    std::string base, endpoint;
  };
  const std::vector<Case> cases = {
      {"https://api.example.test/v1", "https://api.example.test/v1/chat/completions"},
      {"https://api.example.test/v1/", "https://api.example.test/v1/chat/completions"},
      {"https://api.example.test/v1///", "https://api.example.test/v1/chat/completions"},
      {"https://api.example.test/api", "https://api.example.test/api/v1/chat/completions"},
      {"https://api.example.test", "https://api.example.test/v1/chat/completions"},
      {"https://x.test/openai/chat/completions", "https://x.test/openai/chat/completions"},
      {"https://x.test/compatible-mode/v1", "https://x.test/compatible-mode/v1/chat/completions"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LLMClient::from_record({{"base_url", c.base}}).endpoint(), c.endpoint) << c.base;
  auto [msg, status] = llm_error([] { LLMClient::from_record(Json::object()).endpoint(); });
  EXPECT_EQ(msg, "未配置 base_url");
  EXPECT_EQ(status, 0);

  EXPECT_TRUE(LLMClient::from_record({{"id", "official-qwen3.6-flash"}}).is_official());
  EXPECT_TRUE(LLMClient::from_record({{"base_url", "https://c.test/nimbra/api/llm/v1"}}).is_official());
  EXPECT_FALSE(LLMClient::from_record({{"id", "model-1"}, {"base_url", "https://c.test/v1"}}).is_official());
}

TEST(LlmClient, FieldsFromARecord) {
  auto c = LLMClient::from_record({{"id", "model-9"},
                                   {"base_url", "https://h.test/v1/"},
                                   {"model", "qwen"},
                                   {"context_window", "32768"},
                                   {"reasoning_effort", "  High "},
                                   {"reasoning_efforts", R"(["low","high"])"},
                                   {"supports_vision", 1}});
  EXPECT_EQ(c.name(), "qwen");
  EXPECT_EQ(c.model_id(), "model-9");
  EXPECT_EQ(c.base_url(), "https://h.test/v1");
  EXPECT_EQ(c.context_window(), 32768);
  EXPECT_EQ(c.reasoning_effort(), "high");
  EXPECT_THAT(c.reasoning_efforts(), ElementsAre("low", "high"));
  EXPECT_TRUE(c.supports_vision());
  auto bare = LLMClient::from_record({{"model", "m"}});
  EXPECT_EQ(bare.model_id(), "m");
  EXPECT_EQ(bare.context_window(), 0);
  EXPECT_FALSE(bare.supports_vision());
}

TEST(LlmClient, ReasoningEffortRule) {
  struct Case {
    std::string effort;
    Json accepted;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {" High ", Json::array(), "high"},
      {"max", Json::array({"high", "max"}), "max"},
      {"medium", Json::array({"low", "high"}), ""},
      {"high", Json::array({"High"}), ""},    // the accepted list is compared exactly
      {"low", Json::array({"", ""}), "low"},  // empty entries do not count
      {"turbo", Json::array(), ""},
      {"", Json::array(), ""},
  };
  for (const auto& c : cases) {
    auto client = LLMClient::from_record({{"reasoning_effort", c.effort}, {"reasoning_efforts", c.accepted}});
    EXPECT_EQ(client.effort_to_send(), c.sent) << c.effort << " " << c.accepted.dump();
    Json body = client.request_body(user("x"), nullptr, 0.4, 10);
    EXPECT_EQ(body.contains("reasoning_effort"), !c.sent.empty());
  }
}

TEST_F(Llm, RequestWireFormat) {
  Json tools = Json::array({{{"type", "function"},
                             {"function", {{"name", "read_file"}, {"description", "d"}, {"parameters", Json::object()}}}}});
  llm::ChatOptions o;
  o.tools = tools;
  o.temperature = 0.3;
  o.max_tokens = 100;
  client_for(fake, {{"reasoning_effort", "HIGH"}}).chat(user("你好"), o);
  client_for(fake, {{"id", "official-m"}}).complete(user("hi"));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
  EXPECT_THAT(keys_of(reqs[0].json), ElementsAre("model", "messages", "stream", "temperature", "max_tokens", "tools",
                                                 "tool_choice", "reasoning_effort"));
  EXPECT_EQ(reqs[0].json["model"], "m");
  EXPECT_EQ(reqs[0].json["messages"], user("你好"));
  EXPECT_EQ(reqs[0].json["stream"], true);
  EXPECT_DOUBLE_EQ(reqs[0].json["temperature"].get<double>(), 0.3);
  EXPECT_EQ(reqs[0].json["max_tokens"], 100);
  EXPECT_EQ(reqs[0].json["tools"], tools);
  EXPECT_EQ(reqs[0].json["tool_choice"], "auto");
  EXPECT_EQ(reqs[0].json["reasoning_effort"], "high");

  EXPECT_THAT(keys_of(reqs[1].json),
              ElementsAre("model", "messages", "stream", "temperature", "max_tokens", "stream_options"));
  EXPECT_EQ(reqs[1].json["stream_options"], Json({{"include_usage", true}}));
  EXPECT_DOUBLE_EQ(reqs[1].json["temperature"].get<double>(), 0.2);
  EXPECT_EQ(reqs[1].json["max_tokens"], 2048);
}

TEST_F(Llm, MissingKeyFailsBeforeAnyConnection) {
  const std::string official =
      "官方账号未登录或登录已失效：请点击右上角「官方账号」重新登录后使用官方内置模型";
  struct Case {
    Json record;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"id", "model-1"}, {"base_url", fake.base_url()}}, "模型缺少 API Key，请在设置中补全"},
      {{{"id", "official-x"}, {"base_url", fake.base_url()}}, official},
      {{{"id", "model-2"}, {"base_url", fake.origin() + "/nimbra/api/llm/v1"}}, official},
      {{{"id", "model-3"}}, "模型缺少 API Key，请在设置中补全"},  // no address either: the key is reported
  };
  for (const auto& c : cases) {
    auto [msg, status] = llm_error([&] { LLMClient::from_record(c.record).chat(user("x")); });
    EXPECT_EQ(msg, c.message);
    EXPECT_EQ(status, 401);
  }
  EXPECT_EQ(fake.request_count(), 0u);
  // A key without an address fails with the address message, before any connection.
  auto [msg, status] = llm_error([] { LLMClient::from_record({{"api_key", "k"}}).complete(user("x")); });
  EXPECT_EQ(msg, "未配置 base_url");
  EXPECT_EQ(status, 0);
}

TEST_F(Llm, EffortRefusedWithA400IsDroppedOnce) {
  fake.push(Reply::error(400, R"({"error":"unknown parameter reasoning_effort"})"));
  fake.push(Reply::text("好"));
  auto client = client_for(fake, {{"reasoning_effort", "high"}});
  EXPECT_EQ(client.chat(user("x")).content, "好");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json["reasoning_effort"], "high");
  EXPECT_FALSE(reqs[1].json.contains("reasoning_effort"));
  EXPECT_EQ(reqs[1].json["messages"], user("x"));

  // A second 400 fails at once, without a retry; the next call sends the effort again.
  fake.clear_requests();
  fake.push(Reply::error(400, "bad"));
  fake.push(Reply::error(400, "still bad"));
  auto [msg, status] = llm_error([&] { client.chat(user("x")); });
  EXPECT_EQ(msg, "模型返回 HTTP 400：still bad");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(fake.request_count(), 2u);
  client.chat(user("again"));
  EXPECT_EQ(fake.requests().back().json["reasoning_effort"], "high");

  // Without an effort a 400 is not sent again; the body is cut to 800 characters.
  fake.clear_requests();
  fake.push(Reply::error(400, std::string(2000, 'e')));
  auto [msg2, status2] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_EQ(msg2, "模型返回 HTTP 400：" + std::string(800, 'e'));
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(Llm, TransientStatusesAreAskedThreeTimesInAll) {
  llm::set_backoff_scale(0.1);
  for (int i = 0; i < 3; ++i) fake.push(Reply::error(429, "慢一点"));
  auto [msg, status] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_EQ(msg, "网络连接中断，已自动重试 2 次仍失败：模型返回 HTTP 429：慢一点");
  EXPECT_EQ(status, 429);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Waits of 2 and 3 seconds, scaled by 0.1.
  EXPECT_GE(reqs[1].received_at - reqs[0].received_at, 0.19);
  EXPECT_GE(reqs[2].received_at - reqs[1].received_at, 0.29);

  // A non-transient status passes up at once; a transient one followed by success succeeds.
  fake.clear_requests();
  fake.push(Reply::error(401, "denied"));
  auto [msg401, status401] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_EQ(msg401, "模型返回 HTTP 401：denied");
  EXPECT_EQ(status401, 401);
  EXPECT_EQ(fake.request_count(), 1u);
  fake.push(Reply::error(503, "busy"));
  fake.push(Reply::text("ok"));
  EXPECT_EQ(client_for(fake).chat(user("x")).content, "ok");
}

TEST_F(Llm, ConnectionAndStreamFailuresAreRetried) {
  int port;
  {
    ChatServer gone;
    port = gone.port();
  }
  auto dead =
      LLMClient::from_record({{"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"}, {"api_key", "k"}});
  auto [msg, status] = llm_error([&] { dead.chat(user("x")); });
  EXPECT_THAT(msg, StartsWith("网络连接中断，已自动重试 2 次仍失败：连接模型失败："));
  EXPECT_EQ(status, 0);
  EXPECT_THAT(llm_error([&] { dead.complete(user("x")); }).first, StartsWith("连接模型失败："));

  // The connection breaks mid-answer every time.
  for (int i = 0; i < 3; ++i) fake.push(Reply::stream().content("半").drop());
  auto [broken, broken_status] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_THAT(broken, StartsWith("网络连接中断，已自动重试 2 次仍失败：ConnectionBroken: "));
  EXPECT_EQ(broken_status, 0);
  EXPECT_EQ(fake.request_count(), 3u);

  // An error member inside the stream, and a chunk that is JSON but not an object.
  for (int i = 0; i < 3; ++i) fake.push(Reply::stream().error_member({{"message", "overloaded"}}));
  auto [inner, inner_status] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_EQ(inner, R"(网络连接中断，已自动重试 2 次仍失败：{"message":"overloaded"})");
  EXPECT_EQ(inner_status, 0);
  for (int i = 0; i < 3; ++i) fake.push(Reply::stream().raw("data: [1,2]\n\n").done());
  EXPECT_THAT(llm_error([&] { client_for(fake).chat(user("x")); }).first,
              StartsWith("网络连接中断，已自动重试 2 次仍失败：StreamFormatError: "));
}

TEST_F(Llm, IncompleteStreamIsRequestedAgainWithReset) {
  auto client = client_for(fake);
  std::string shown;
  int resets = 0;
  llm::ChatOptions o;
  o.on_delta = [&](const std::string& s) { shown += s; };
  o.on_reset = [&] {
    ++resets;
    shown.clear();
  };
  // Cut off once (no finish reason, no [DONE]), then complete.
  fake.push(Reply::stream().content("前半"));
  fake.push(Reply::text("完整回答"));
  auto r = client.chat(user("x"), o);
  EXPECT_EQ(r.content, "完整回答");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(shown, "完整回答");
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(fake.request_count(), 2u);

  // Always cut off: two retries with a reset before each, then the incomplete result as it is.
  fake.clear_requests();
  resets = 0;
  for (int i = 0; i < 3; ++i) fake.push(Reply::stream().content("半").tool_call(0, "c1", "list_dir", R"({"path":"."})"));
  auto cut = client.chat(user("x"), o);
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(cut.content, "半");
  ASSERT_EQ(cut.tool_calls.size(), 1u);
  EXPECT_EQ(cut.finish_reason, "");

  // Empty and without a finish reason: returned at once.
  fake.clear_requests();
  fake.push(Reply::stream());
  EXPECT_EQ(client.chat(user("x"), o).content, "");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(Llm, StreamParsing) {
  std::vector<std::string> deltas, thoughts;
  llm::ChatOptions o;
  o.on_delta = [&](const std::string& s) { deltas.push_back(s); };
  o.on_reasoning = [&](const std::string& s) { thoughts.push_back(s); };
  Reply r = Reply::stream().line_end("\r\n");
  r.raw(": keep-alive comment\r\n\r\n")
      .raw("data: not json\r\n\r\n")
      .reasoning("想")
      .reasoning("一", "reasoning")
      .reasoning("想", "reasoning_content", true)
      .chunk({{"choices", Json::array({{{"delta", {{"reasoning", {{"text", "！"}}}}}}})}})
      .usage({{"total_tokens", 3}})
      .content("答案", 2)
      // index 1 before index 0; a slot without a name; blank and broken arguments
      .tool_fragment({{"index", 1}, {"id", "b"}, {"function", {{"name", "second"}, {"arguments", "{\"x\":"}}}})
      .tool_fragment({{"index", 0}, {"id", "a"}, {"function", {{"name", "first"}, {"arguments", "  "}}}})
      .tool_fragment({{"index", 1}, {"function", {{"arguments", "1}"}}}})
      .tool_fragment({{"index", 2}, {"function", {{"arguments", "{}"}}}})
      .tool_fragment({{"index", 3}, {"id", "d"}, {"function", {{"name", "broken"}, {"arguments", "{oops"}}}})
      .finish("tool_calls")
      .chunk({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", nullptr}}})},
              {"usage", Json::object()}})
      .usage({{"total_tokens", 9}})
      .done()
      .content("after done");
  fake.push(r);
  auto res = client_for(fake).chat(user("x"), o);
  EXPECT_EQ(res.content, "答案");
  EXPECT_THAT(deltas, ElementsAre("答", "案"));
  EXPECT_EQ(res.reasoning, "想一想！");
  EXPECT_THAT(thoughts, ElementsAre("想", "一", "想", "！"));
  EXPECT_EQ(res.finish_reason, "tool_calls");
  EXPECT_EQ(res.usage, Json({{"total_tokens", 9}}));
  ASSERT_EQ(res.tool_calls.size(), 3u);
  EXPECT_EQ(res.tool_calls[0].id, "a");
  EXPECT_EQ(res.tool_calls[0].name, "first");
  EXPECT_EQ(res.tool_calls[0].arguments, Json::object());
  EXPECT_EQ(res.tool_calls[1].name, "second");
  EXPECT_EQ(res.tool_calls[1].arguments, Json({{"x", 1}}));
  EXPECT_EQ(res.tool_calls[2].arguments, Json({{"_raw", "{oops"}}));
  EXPECT_EQ(res.to_json()["tool_calls"][1], Json({{"id", "b"}, {"name", "second"}, {"arguments", {{"x", 1}}}}));

  // Arguments assembled from many pieces; invalid UTF-8 is replaced, not fatal.
  fake.push(Reply::tool("call_9", "write_file", R"({"path":"a.txt","content":"第一行\n第二行"})", 9));
  auto t = client_for(fake).chat(user("x"));
  ASSERT_EQ(t.tool_calls.size(), 1u);
  EXPECT_EQ(t.tool_calls[0].id, "call_9");
  EXPECT_EQ(t.tool_calls[0].arguments["content"], "第一行\n第二行");
  fake.push(Reply::stream().raw("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n\n").finish().done());
  EXPECT_EQ(client_for(fake).chat(user("x")).content, "a\xEF\xBF\xBD");
}

TEST_F(Llm, CompleteReturnsContentOrReasoningWithoutRetry) {
  fake.push(Reply::text("  答复  "));
  EXPECT_EQ(client_for(fake).complete(user("x")), "答复");
  fake.push(Reply::stream().reasoning("  只有思考  ").finish().done());
  EXPECT_EQ(client_for(fake).complete(user("x")), "只有思考");
  fake.clear_requests();
  fake.push(Reply::error(429, "slow"));
  auto [msg, status] = llm_error([&] { client_for(fake).complete(user("x")); });
  EXPECT_EQ(msg, "模型返回 HTTP 429：slow");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(Llm, LongFastStreamArrivesWhole) {
  Reply r = Reply::stream();
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    std::string piece = "片" + std::to_string(i) + ";";
    expected += piece;
    r.content(piece);
  }
  fake.push(r.finish().done());
  size_t fragments = 0;
  llm::ChatOptions o;
  o.on_delta = [&](const std::string&) { ++fragments; };
  auto result = client_for(fake).chat(user("x"), o);
  EXPECT_EQ(fragments, 5000u);
  EXPECT_EQ(result.content, expected);
}

TEST(LlmStreams, RegistryMarksAndCloses) {
  std::string run = unique_run("reg");
  EXPECT_EQ(llm::close_run_streams(""), 0u);
  EXPECT_FALSE(llm::was_aborted(""));
  EXPECT_TRUE(llm::register_stream("", std::make_shared<net::CancelHandle>()));

  auto a = std::make_shared<net::CancelHandle>();
  auto b = std::make_shared<net::CancelHandle>();
  EXPECT_TRUE(llm::register_stream(run, a));
  EXPECT_TRUE(llm::register_stream(run, b));
  EXPECT_EQ(llm::open_stream_count(run), 2u);
  llm::unregister_stream(run, a);
  EXPECT_EQ(llm::open_stream_count(run), 1u);
  EXPECT_EQ(llm::close_run_streams(run), 1u);
  EXPECT_TRUE(b->cancelled());
  EXPECT_FALSE(a->cancelled());
  EXPECT_TRUE(llm::was_aborted(run));
  EXPECT_EQ(llm::close_run_streams(run), 0u);

  // A stopped run refuses new streams until the mark is lifted.
  auto c = std::make_shared<net::CancelHandle>();
  EXPECT_FALSE(llm::register_stream(run, c));
  EXPECT_TRUE(c->cancelled());
  llm::clear_aborted(run);
  EXPECT_FALSE(llm::was_aborted(run));
  EXPECT_TRUE(llm::register_stream(run, std::make_shared<net::CancelHandle>()));

  // A run with no open stream is still marked.
  std::string idle = unique_run("idle");
  EXPECT_EQ(llm::close_run_streams(idle), 0u);
  EXPECT_TRUE(llm::was_aborted(idle));
}

TEST_F(Llm, StopEndsEveryStalledStreamOfTheRun) {
  std::string run = unique_run("stop");
  fake.push(Reply::stream().content("一").stall(60));
  fake.push(Reply::stream().content("二").stall(60));
  auto client = client_for(fake);
  auto call = [&] {
    return std::async(std::launch::async, [&] {
      llm::ChatOptions o;
      o.run_id = run;
      return llm_error([&] { client.chat(user("x"), o); });
    });
  };
  auto first = call();
  auto second = call();
  ASSERT_TRUE(fake.wait_for_requests(2, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both are reading their stalled stream
  ASSERT_EQ(llm::open_stream_count(run), 2u);
  auto t0 = Clock::now();
  EXPECT_EQ(llm::close_run_streams(run), 2u);
  EXPECT_EQ(first.get().second, -1);
  EXPECT_EQ(second.get().second, -1);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_EQ(fake.request_count(), 2u);  // no retry
  EXPECT_EQ(llm::open_stream_count(run), 0u);

  // Later calls of the stopped run fail at once, without a request.
  llm::ChatOptions later;
  later.run_id = run;
  EXPECT_EQ(llm_error([&] { client.chat(user("x"), later); }).second, -1);
  llm::CompleteOptions later_once;
  later_once.run_id = run;
  EXPECT_EQ(llm_error([&] { client.complete(user("x"), later_once); }).second, -1);
  EXPECT_EQ(fake.request_count(), 2u);
  fake.release_stalls();
}

TEST_F(Llm, StopReachesCallsThatWaitConnectOrBackOff) {
  auto client = client_for(fake);
  // Waiting for the first byte.
  std::string run = unique_run("wait");
  fake.push(Reply::text("late").first_byte_delay(60));
  auto waiting = std::async(std::launch::async, [&] {
    llm::ChatOptions o;
    o.run_id = run;
    return llm_error([&] { client.chat(user("x"), o); });
  });
  ASSERT_TRUE(fake.wait_for_requests(1, 5));
  auto t0 = Clock::now();
  EXPECT_EQ(llm::close_run_streams(run), 1u);
  EXPECT_EQ(waiting.get().second, -1);
  EXPECT_LT(seconds_since(t0), 2.0);
  fake.release_stalls();

  // Only a stop flag (no run id): a silent stream ends at the next look.
  std::atomic<bool> stop{false};
  fake.push(Reply::stream().content("一").stall(60));
  auto flagged = std::async(std::launch::async, [&] {
    llm::ChatOptions o;
    o.cancel = [&] { return stop.load(); };
    return llm_error([&] { client.chat(user("x"), o); });
  });
  ASSERT_TRUE(fake.wait_for_requests(2, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t1 = Clock::now();
  stop = true;
  EXPECT_EQ(flagged.get().second, -1);
  EXPECT_LT(seconds_since(t1), 2.0);
  fake.release_stalls();

  // During the back-off wait after a failure.
  llm::set_backoff_scale(1.0);
  std::string run2 = unique_run("backoff");
  fake.clear_requests();
  fake.push(Reply::error(500, "boom"));
  auto backing = std::async(std::launch::async, [&] {
    llm::ChatOptions o;
    o.run_id = run2;
    return llm_error([&] { client.chat(user("x"), o); });
  });
  ASSERT_TRUE(fake.wait_for_requests(1, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t2 = Clock::now();
  llm::close_run_streams(run2);
  EXPECT_EQ(backing.get().second, -1);
  EXPECT_LT(seconds_since(t2), 1.5);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(LlmFallback, ChainOrder) {
  Json models = Json::array({{{"id", "B"}, {"name", "b"}, {"model", "mb"}},
                             {{"id", "A"}, {"model", "ma"}},
                             {{"id", "C"}, {"name", "c"}, {"model", "mc"}}});
  auto ids = [](const std::vector<LLMClient>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.model_id());
    return out;
  };
  EXPECT_THAT(ids(llm::fallback_clients(models, "A")), ElementsAre("A", "B", "C"));
  EXPECT_THAT(ids(llm::fallback_clients(models, "X")), ElementsAre("B", "A", "C"));
  EXPECT_THAT(ids(llm::fallback_clients(models, "")), ElementsAre("B", "A", "C"));
  EXPECT_TRUE(llm::fallback_clients(Json::array(), "A").empty());
  EXPECT_EQ(llm::fallback_clients(models, "A")[0].name(), "ma");  // no name: named by its model

  Json settings = {{"active_model", "C"}};
  EXPECT_THAT(ids(llm::run_clients(settings, models)), ElementsAre("C", "B", "A"));
  EXPECT_THAT(ids(llm::run_clients(settings, models, "A")), ElementsAre("A", "B", "C"));
}

TEST_F(Llm, ConnectionTest) {
  auto client = client_for(fake);
  fake.push(Reply::text("连接正常。"));
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", true}, {"reply", "连接正常。"}}));
  auto req = fake.requests().back().json;
  EXPECT_EQ(req["messages"], user("只回复：连接正常"));
  EXPECT_EQ(req["max_tokens"], 128);

  fake.push(Reply::stream().reasoning(std::string(300, 'r')).finish().done());
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", true}, {"reply", std::string(120, 'r')}}));
  fake.push(Reply::text(""));
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", true}, {"reply", "连接正常"}}));

  fake.clear_requests();
  fake.push(Reply::error(429, "slow"));
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", false}, {"error", "模型返回 HTTP 429：slow"}}));
  EXPECT_EQ(fake.request_count(), 1u);
  fake.push(Reply::stream().content("x").drop());
  Json broken = llm::test_connection(client);
  EXPECT_EQ(broken["ok"], false);
  EXPECT_THAT(broken["error"].get<std::string>(), StartsWith("ConnectionBroken: "));
}

TEST_F(Llm, ModelsApiTestSendsAStoredKeyOnlyToItsOwnAddress) {
  Json stored = {{"id", "model-7"},
                 {"name", "Saved"},
                 {"base_url", fake.base_url() + "/"},
                 {"api_key", "secret"},
                 {"model", "sm"},
                 {"context_window", 8192},
                 {"reasoning_effort", "high"},
                 {"reasoning_efforts", {"high"}},
                 {"supports_vision", true}};
  EXPECT_EQ(llm::test_model_connection({{"id", "official-x"}}, nullptr),
            Json({{"ok", false}, {"error", "官方内置模型由 Nimbra 云端托管，密钥与接口不可见，也无需测试"}}));

  // Same address (trailing "/" and blanks aside): the stored key and values fill in.
  Json rec = llm::connection_test_record({{"id", "model-7"}, {"base_url", " " + fake.base_url() + " "}}, stored);
  EXPECT_EQ(rec["api_key"], "secret");
  EXPECT_EQ(rec["name"], "test");
  EXPECT_EQ(rec["model"], "sm");
  EXPECT_EQ(rec["context_window"], 8192);
  EXPECT_EQ(rec["reasoning_effort"], "high");
  EXPECT_EQ(rec["supports_vision"], true);
  EXPECT_EQ(llm::test_model_connection({{"id", "model-7"}}, stored)["ok"], true);
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer secret");
  EXPECT_EQ(fake.requests().back().json["model"], "sm");

  // The body's effort wins whenever present, even empty.
  EXPECT_EQ(llm::connection_test_record({{"id", "model-7"}, {"reasoning_effort", ""}}, stored)["reasoning_effort"], "");

  // Another address: never the stored key.
  ChatServer other;
  Json moved = {{"id", "model-7"}, {"base_url", other.base_url()}};
  EXPECT_EQ(llm::test_model_connection(moved, stored),
            Json({{"ok", false}, {"error", "模型缺少 API Key，请在设置中补全"}}));
  EXPECT_EQ(other.request_count(), 0u);
  moved["api_key"] = "typed";
  EXPECT_EQ(llm::test_model_connection(moved, stored)["ok"], true);
  EXPECT_EQ(other.requests().back().header("Authorization"), "Bearer typed");

  // Without an id the stored record is ignored.
  EXPECT_EQ(llm::connection_test_record({{"base_url", fake.base_url()}}, stored)["api_key"], "");
}
