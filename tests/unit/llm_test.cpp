// The chat-completions client, the stream registry, the fallback chain and the connection test,
// against the fake chat endpoint on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

#include "common/text.h"
#include "fakes/chat_server.h"
#include "llm/client.h"
#include "llm/fallback.h"
#include "llm/streams.h"
#include "net/http.h"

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

// Members of `extra` replace the defaults of the same name or are added to them: {"id":
// "official-m"} turns the client into an official one that still talks to the fake server.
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
    // -1 cannot be confused with an HTTP status, nor with 0, which an LLMError carries when no
    // HTTP status is behind it.
    EXPECT_STREQ(e.what(), "已取消");
    return {e.what(), -1};
  } catch (const LLMError& e) {
    return {e.what(), e.status()};
  }
  // ADD_FAILURE is used because the ASSERT and FAIL macros return without a value and so do not
  // compile in a function that returns one. The test goes on with an empty message and status 0.
  ADD_FAILURE() << "no LLMError";
  return {"", 0};
}

// The mark of a stopped run stays in a registry shared by the whole process, so a reused id could
// be refused from the start. The counter is shared by all tags, which keeps ids apart even when a
// tag is used twice.
std::string unique_run(const std::string& tag) {
  static std::atomic<int> n{0};
  return "run-test-" + tag + "-" + std::to_string(++n);
}

// The keys come out in the object's own order, so ElementsAre checks the order of the members as
// well as their names.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Each test gets its own fake server, with its own replies and request log. The back-off scale is
// shared by the process: 0.01 turns the waits of 2 and 3 seconds into 20 and 30 milliseconds. It
// is set again after each test because some tests raise it.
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
  // Trailing slashes go first, so ".../v1///" is treated as ".../v1". An address that already ends
  // in /chat/completions is kept, one that ends in /v1 gets /chat/completions, and others get
  // /v1/chat/completions, as ".../api" shows.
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
  // A record without an address is accepted when the client is built; the failure comes when the
  // endpoint is asked for. Its status is 0 because no server answered.
  auto [msg, status] = llm_error([] { LLMClient::from_record(Json::object()).endpoint(); });
  EXPECT_EQ(msg, "未配置 base_url");
  EXPECT_EQ(status, 0);

  // The id and the address are separate signs of the official channel, and either is enough: the
  // first record has no address, the second no id.
  EXPECT_TRUE(LLMClient::from_record({{"id", "official-qwen3.6-flash"}}).is_official());
  EXPECT_TRUE(LLMClient::from_record({{"base_url", "https://c.test/nimbra/api/llm/v1"}}).is_official());
  EXPECT_FALSE(LLMClient::from_record({{"id", "model-1"}, {"base_url", "https://c.test/v1"}}).is_official());
}

TEST(LlmClient, FieldsFromARecord) {
  // Several values arrive in another form than the one read back: the window as text, the list of
  // efforts as JSON text, vision as the number 1, and the effort with blanks and a capital. The
  // record has no name, so the model stands in for it.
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
  // Without an id the model also serves as the model id. The context window is then 0 and vision
  // is off, so callers have to be ready for a window of 0.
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
  // The effort is trimmed and lower-cased, then has to be a known word, then has to be in the
  // accepted list if that list has any entries. " High " becomes "high" and is sent; "turbo" fails
  // the second step even without a list; "medium" fails the third.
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
    // An effort that is not sent leaves the member out altogether; an empty value in the body
    // would be wrong too.
    EXPECT_EQ(body.contains("reasoning_effort"), !c.sent.empty());
  }
}

TEST_F(Llm, RequestWireFormat) {
  Json tools =
      Json::array({{{"type", "function"},
                    {"function", {{"name", "read_file"}, {"description", "d"}, {"parameters", Json::object()}}}}});
  llm::ChatOptions o;
  o.tools = tools;
  o.temperature = 0.3;
  o.max_tokens = 100;
  // The first call sets all options and an effort. The second relies on the defaults and uses an
  // official id, so the differences between the two bodies show which members depend on what.
  client_for(fake, {{"reasoning_effort", "HIGH"}}).chat(user("你好"), o);
  client_for(fake, {{"id", "official-m"}}).complete(user("hi"));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
  // tools and tool_choice are there because tools were given, and reasoning_effort because "HIGH"
  // was accepted as "high". There is no stream_options, since this client is not official.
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

  // The official id adds stream_options, which asks for the token usage. Without tools and effort
  // their members are missing, not null.
  EXPECT_THAT(keys_of(reqs[1].json),
              ElementsAre("model", "messages", "stream", "temperature", "max_tokens", "stream_options"));
  EXPECT_EQ(reqs[1].json["stream_options"], Json({{"include_usage", true}}));
  // 0.2 and 2048 are what complete() sends when it is called without options.
  EXPECT_DOUBLE_EQ(reqs[1].json["temperature"].get<double>(), 0.2);
  EXPECT_EQ(reqs[1].json["max_tokens"], 2048);
}

TEST_F(Llm, MissingKeyFailsBeforeAnyConnection) {
  const std::string official = "官方账号未登录或登录已失效：请点击右上角「官方账号」重新登录后使用官方内置模型";
  struct Case {
    Json record;
    std::string message;
  };
  // The key is checked before the address. The third record has an ordinary id, but its address is
  // that of the official channel, so it gets the message about signing in and not the one about
  // the settings.
  const std::vector<Case> cases = {
      {{{"id", "model-1"}, {"base_url", fake.base_url()}}, "模型缺少 API Key，请在设置中补全"},
      {{{"id", "official-x"}, {"base_url", fake.base_url()}}, official},
      {{{"id", "model-2"}, {"base_url", fake.origin() + "/nimbra/api/llm/v1"}}, official},
      {{{"id", "model-3"}}, "模型缺少 API Key，请在设置中补全"},  // no address either: the key is reported
  };
  for (const auto& c : cases) {
    auto [msg, status] = llm_error([&] { LLMClient::from_record(c.record).chat(user("x")); });
    EXPECT_EQ(msg, c.message);
    // The status is 401, as if a server had refused the key, although nothing was sent; the
    // request count below confirms that.
    EXPECT_EQ(status, 401);
  }
  EXPECT_EQ(fake.request_count(), 0u);
  // A key without an address fails with the address message, before any connection.
  auto [msg, status] = llm_error([] { LLMClient::from_record({{"api_key", "k"}}).complete(user("x")); });
  // The missing address is reported here because the key check before it passed. The status is 0,
  // not 401, since the key is not the cause.
  EXPECT_EQ(msg, "未配置 base_url");
  EXPECT_EQ(status, 0);
}

TEST_F(Llm, EffortRefusedWithA400IsDroppedOnce) {
  // The fake gives the queued replies in the order they were pushed: the refusal meets the request
  // with the effort, the good answer the one without it.
  fake.push(Reply::error(400, R"({"error":"unknown parameter reasoning_effort"})"));
  fake.push(Reply::text("好"));
  auto client = client_for(fake, {{"reasoning_effort", "high"}});
  EXPECT_EQ(client.chat(user("x")).content, "好");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json["reasoning_effort"], "high");
  EXPECT_FALSE(reqs[1].json.contains("reasoning_effort"));
  // The second request differs by the effort alone; the conversation is sent again unchanged.
  EXPECT_EQ(reqs[1].json["messages"], user("x"));

  // A second 400 fails at once, without a retry; the next call sends the effort again.
  fake.clear_requests();
  fake.push(Reply::error(400, "bad"));
  fake.push(Reply::error(400, "still bad"));
  // The first 400 makes the client drop the effort and ask again, and the second ends the call.
  // The message quotes the second body, and it lacks the prefix about retries because dropping the
  // effort does not count as one.
  auto [msg, status] = llm_error([&] { client.chat(user("x")); });
  EXPECT_EQ(msg, "模型返回 HTTP 400：still bad");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(fake.request_count(), 2u);
  // Nothing is queued for this call, so the fake falls back to its default reply. What matters is
  // the request: the effort was dropped for one call and not forgotten by the client.
  client.chat(user("again"));
  EXPECT_EQ(fake.requests().back().json["reasoning_effort"], "high");

  // Without an effort a 400 is not sent again; the body is cut to 800 characters.
  fake.clear_requests();
  fake.push(Reply::error(400, std::string(2000, 'e')));
  // This client has no effort to drop, so the 400 is final after one request. Of the 2000
  // characters in the body, 800 reach the message.
  auto [msg2, status2] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_EQ(msg2, "模型返回 HTTP 400：" + std::string(800, 'e'));
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(Llm, TransientStatusesAreAskedThreeTimesInAll) {
  // A larger scale than the fixture's makes the waits long enough to measure: 2 and 3 seconds
  // become 0.2 and 0.3.
  llm::set_backoff_scale(0.1);
  for (int i = 0; i < 3; ++i) fake.push(Reply::error(429, "慢一点"));
  auto [msg, status] = llm_error([&] { client_for(fake).chat(user("x")); });
  // The first request and two retries use up the three replies. The message puts a prefix before
  // the last failure, and the status of that failure is kept.
  EXPECT_EQ(msg, "网络连接中断，已自动重试 2 次仍失败：模型返回 HTTP 429：慢一点");
  EXPECT_EQ(status, 429);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Waits of 2 and 3 seconds, scaled by 0.1.
  EXPECT_GE(reqs[1].received_at - reqs[0].received_at, 0.19);
  // The lower bounds lie 10 milliseconds under the planned waits of 0.2 and 0.3 seconds to allow
  // for timing differences. There is no upper bound, because a busy machine may take longer.
  EXPECT_GE(reqs[2].received_at - reqs[1].received_at, 0.29);

  // A non-transient status passes up at once; a transient one followed by success succeeds.
  fake.clear_requests();
  fake.push(Reply::error(401, "denied"));
  auto [msg401, status401] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_EQ(msg401, "模型返回 HTTP 401：denied");
  EXPECT_EQ(status401, 401);
  EXPECT_EQ(fake.request_count(), 1u);
  // One 503 uses up one retry, and the caller sees nothing of it but the good answer.
  fake.push(Reply::error(503, "busy"));
  fake.push(Reply::text("ok"));
  EXPECT_EQ(client_for(fake).chat(user("x")).content, "ok");
}

TEST_F(Llm, ConnectionAndStreamFailuresAreRetried) {
  int port;
  {
    // The server lives only as long as this block. Afterwards its port is a local address at which
    // nothing is expected to listen, so connecting fails quickly.
    ChatServer gone;
    port = gone.port();
  }
  auto dead =
      LLMClient::from_record({{"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"}, {"api_key", "k"}});
  auto [msg, status] = llm_error([&] { dead.chat(user("x")); });
  EXPECT_THAT(msg, StartsWith("网络连接中断，已自动重试 2 次仍失败：连接模型失败："));
  EXPECT_EQ(status, 0);
  // complete() asks once, so its message begins with the connection failure itself, without the
  // prefix about retries.
  EXPECT_THAT(llm_error([&] { dead.complete(user("x")); }).first, StartsWith("连接模型失败："));

  // The connection breaks mid-answer every time.
  for (int i = 0; i < 3; ++i) fake.push(Reply::stream().content("半").drop());
  // The status line was a good one, so the break is reported without an HTTP status. The text that
  // had already arrived does not turn the failure into a result.
  auto [broken, broken_status] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_THAT(broken, StartsWith("网络连接中断，已自动重试 2 次仍失败：ConnectionBroken: "));
  EXPECT_EQ(broken_status, 0);
  EXPECT_EQ(fake.request_count(), 3u);

  // An error member inside the stream, and a chunk that is JSON but not an object.
  for (int i = 0; i < 3; ++i) fake.push(Reply::stream().error_member({{"message", "overloaded"}}));
  auto [inner, inner_status] = llm_error([&] { client_for(fake).chat(user("x")); });
  // The error member names no final cause, so it is retried like a lost connection. Its JSON text,
  // not just its message, ends up in the failure.
  EXPECT_EQ(inner, R"(网络连接中断，已自动重试 2 次仍失败：{"message":"overloaded"})");
  EXPECT_EQ(inner_status, 0);
  // The payload is valid JSON but a list. That is a format failure and is retried, while a payload
  // that is not JSON at all is skipped, as StreamParsing shows.
  for (int i = 0; i < 3; ++i) fake.push(Reply::stream().raw("data: [1,2]\n\n").done());
  EXPECT_THAT(llm_error([&] { client_for(fake).chat(user("x")); }).first,
              StartsWith("网络连接中断，已自动重试 2 次仍失败：StreamFormatError: "));
}

TEST_F(Llm, IncompleteStreamIsRequestedAgainWithReset) {
  auto client = client_for(fake);
  std::string shown;
  int resets = 0;
  llm::ChatOptions o;
  // Fragments are passed on as they arrive, before it is known whether the answer will be
  // complete. A caller that shows them must therefore also handle on_reset and throw away what it
  // has shown.
  o.on_delta = [&](const std::string& s) { shown += s; };
  o.on_reset = [&] {
    ++resets;
    shown.clear();
  };
  // Cut off once (no finish reason, no [DONE]), then complete.
  fake.push(Reply::stream().content("前半"));
  fake.push(Reply::text("完整回答"));
  // "前半" reaches the screen text first. The reset clears it before the second answer streams in;
  // without that the two would be joined.
  auto r = client.chat(user("x"), o);
  EXPECT_EQ(r.content, "完整回答");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(shown, "完整回答");
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(fake.request_count(), 2u);

  // Always cut off: two retries with a reset before each, then the incomplete result as it is.
  fake.clear_requests();
  resets = 0;
  for (int i = 0; i < 3; ++i)
    fake.push(Reply::stream().content("半").tool_call(0, "c1", "list_dir", R"({"path":"."})"));
  // When the last attempt is cut off too, chat() returns what it has and does not throw. Callers
  // recognise such a result by its empty finish reason; its tool calls are included.
  auto cut = client.chat(user("x"), o);
  EXPECT_EQ(fake.request_count(), 3u);
  // Three requests but two resets: a reset comes before a repeated request, not before the first.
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

TEST_F(Llm, DoneWithoutFinishReasonIsComplete) {
  int resets = 0;
  llm::ChatOptions o;
  o.on_delta = [](const std::string&) {};
  o.on_reset = [&] { ++resets; };
  // The empty third argument leaves the finish reason out, so [DONE] is the only sign that the
  // answer is complete.
  fake.push(Reply::text("没有结束原因", 3, ""));
  auto r = client_for(fake).chat(user("x"), o);
  EXPECT_EQ(r.content, "没有结束原因");
  EXPECT_EQ(r.finish_reason, "");
  EXPECT_TRUE(r.done);
  fake.push(Reply::stream().tool_call(0, "c1", "list_dir", R"({"path":"."})").done());
  auto t = client_for(fake).chat(user("x"), o);
  ASSERT_EQ(t.tool_calls.size(), 1u);
  EXPECT_EQ(t.tool_calls[0].arguments, Json({{"path", "."}}));
  // Two requests for two calls: neither answer was taken for one that was cut off, so there was no
  // retry and no reset.
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(resets, 0);
}

TEST_F(Llm, ErrorsInsideTheStreamThatNameAFinalCause) {
  struct Case {
    Json error;
    int status;           // 0: not final, asked three times in all
    std::string message;  // the message of a final failure
  };
  // An error may name its cause in code, type or status, as a word or a number, and the more exact
  // sign wins: type "invalid_request_error" gives 401 with code "invalid_api_key", 404 with
  // "model_not_found" and 400 with "context_length_exceeded". Rate limits, server errors and a
  // code such as 1002, which is no HTTP status, are not final and are retried.
  const std::vector<Case> cases = {
      {{{"message", "Incorrect API key provided"}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}},
       401,
       "模型返回 HTTP 401：Incorrect API key provided"},
      {{{"type", "authentication_error"}, {"message", "bad key"}}, 401, "模型返回 HTTP 401：bad key"},
      {{{"code", 401}, {"message", "no"}, {"status", "UNAUTHENTICATED"}}, 401, "模型返回 HTTP 401：no"},
      {{{"code", "InvalidApiKey"}, {"message", "无效的密钥"}}, 401, "模型返回 HTTP 401：无效的密钥"},
      {{{"status", "401"}}, 401, R"(模型返回 HTTP 401：{"status":"401"})"},  // no message: the member's text
      {{{"type", "permission_error"}, {"message", "denied"}}, 403, "模型返回 HTTP 403：denied"},
      {{{"code", 403}, {"status", "PERMISSION_DENIED"}, {"message", "denied"}}, 403, "模型返回 HTTP 403：denied"},
      {{{"message", "The model `m` does not exist"}, {"type", "invalid_request_error"}, {"code", "model_not_found"}},
       404,
       "模型返回 HTTP 404：The model `m` does not exist"},
      {{{"type", "not_found_error"}, {"message", "gone"}}, 404, "模型返回 HTTP 404：gone"},
      {{{"code", "context_length_exceeded"}, {"type", "invalid_request_error"}, {"message", "too long"}},
       400,
       "模型返回 HTTP 400：too long"},
      {{{"code", 400}, {"status", "INVALID_ARGUMENT"}, {"message", "bad"}}, 400, "模型返回 HTTP 400：bad"},
      {{{"message", "overloaded"}}, 0, ""},
      {{{"code", "rate_limit_exceeded"}, {"type", "requests"}, {"message", "slow"}}, 0, ""},
      {{{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}, {"message", "slow"}}, 0, ""},
      {{{"type", "server_error"}, {"message", "boom"}}, 0, ""},
      {{{"code", 1002}, {"message", "busy"}}, 0, ""},
      {"upstream failed", 0, ""},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    // A default reply is used instead of queued ones because a case takes one request or three.
    // Unused queued replies would be left over for the next case. The text before the error shows
    // that a failure can still come after part of an answer.
    fake.set_default(Reply::stream().content("前").error_member(c.error));
    auto [msg, status] = llm_error([&] { client_for(fake).chat(user("x")); });
    if (c.status) {
      EXPECT_EQ(msg, c.message) << c.error.dump();
      EXPECT_EQ(fake.request_count(), 1u) << c.error.dump();
    } else {
      // An error given as plain text is quoted as it is; an object is quoted as its JSON text.
      EXPECT_EQ(msg, "网络连接中断，已自动重试 2 次仍失败：" +
                         (c.error.is_string() ? c.error.get<std::string>() : c.error.dump()))
          << c.error.dump();
      EXPECT_EQ(fake.request_count(), 3u) << c.error.dump();
    }
    EXPECT_EQ(status, c.status) << c.error.dump();
  }
  // The message is cut like an HTTP error body.
  fake.set_default(Reply::stream().error_member({{"code", "invalid_api_key"}, {"message", std::string(900, 'm')}}));
  // This goes through complete(), so the classification is shared by both calls. Of the 900
  // characters in the message 800 are kept.
  EXPECT_EQ(llm_error([&] { client_for(fake).complete(user("x")); }).first,
            "模型返回 HTTP 401：" + std::string(800, 'm'));
}

TEST_F(Llm, AWholeJsonAnswerIsOneCompleteResult) {
  // The two calls carry their arguments in different forms: the first as JSON text, the second as
  // an object. Both must end up as the same kind of parsed value.
  Json calls = Json::array({{{"id", "call_a"},
                             {"type", "function"},
                             {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}},
                            {{"id", "call_b"},
                             {"type", "function"},
                             {"function", {{"name", "list_files"}, {"arguments", {{"path", "."}}}}}}});
  Json usage = {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}};
  fake.push(Reply::completion_message(
      {{"role", "assistant"}, {"content", "先读文件"}, {"reasoning_content", "想一想"}, {"tool_calls", calls}},
      "tool_calls", usage));
  std::vector<std::string> deltas, thoughts;
  llm::ChatOptions o;
  o.on_delta = [&](const std::string& s) { deltas.push_back(s); };
  o.on_reasoning = [&](const std::string& s) { thoughts.push_back(s); };
  // The server sends one JSON object and no stream. The callbacks are still used, each getting its
  // whole text as a single fragment, so a caller needs no second path for such endpoints.
  auto r = client_for(fake).chat(user("x"), o);
  EXPECT_EQ(r.content, "先读文件");
  EXPECT_THAT(deltas, ElementsAre("先读文件"));
  EXPECT_EQ(r.reasoning, "想一想");
  EXPECT_THAT(thoughts, ElementsAre("想一想"));
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.usage, usage);
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "call_a");
  EXPECT_EQ(r.tool_calls[0].arguments, Json({{"path", "a.txt"}}));
  EXPECT_EQ(r.tool_calls[1].name, "list_files");
  EXPECT_EQ(r.tool_calls[1].arguments, Json({{"path", "."}}));
  EXPECT_EQ(fake.request_count(), 1u);

  // Told apart by the body as well as by the label: a JSON object sent as an event stream (over
  // several lines), and event lines labelled JSON.
  struct Case {
    Reply reply;
    std::string content;
  };
  // Reply::error with status 200 is used here simply to send a chosen body under a chosen label.
  // The indent of 2 spreads the object over several lines, so the parser has to collect them
  // before it can read it. In the last case the body begins with a stream comment, which must not
  // be taken for the start of a JSON answer.
  std::vector<Case> cases;
  cases.push_back({Reply::completion_message({{"role", "assistant"}, {"content", "无结束原因"}}, ""), "无结束原因"});
  cases.push_back({Reply::error(200, dump_json(Json({{"choices", {{{"message", {{"content", "多行"}}}}}}}), 2),
                                "text/event-stream"),
                   "多行"});
  cases.push_back({Reply::text("事件流", 2).content_type("application/json"), "事件流"});
  cases.push_back(
      {Reply::stream().raw(": ping\n\n").content("带注释").finish().done().content_type("application/json"), "带注释"});
  for (auto& c : cases) {
    fake.clear_requests();
    fake.push(c.reply);
    EXPECT_EQ(client_for(fake).chat(user("x")).content, c.content);
    EXPECT_EQ(fake.request_count(), 1u) << c.content;
  }

  // An error member in the answer is handled as inside a stream; reasoning alone completes.
  fake.clear_requests();
  // The code "invalid_api_key" makes this final, so one request is enough even though the HTTP
  // status was 200.
  fake.push(Reply::json({{"error", {{"message", "wrong key"}, {"code", "invalid_api_key"}}}}));
  auto [msg, status] = llm_error([&] { client_for(fake).chat(user("x")); });
  EXPECT_EQ(msg, "模型返回 HTTP 401：wrong key");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(fake.request_count(), 1u);
  fake.push(Reply::completion_message({{"role", "assistant"}, {"content", ""}, {"reasoning", "只有思考"}}));
  // The content is empty, so complete() returns the reasoning, which may also come under the name
  // "reasoning".
  EXPECT_EQ(client_for(fake).complete(user("x")), "只有思考");

  // A body labelled JSON that is not JSON fails like a broken stream.
  fake.clear_requests();
  // The reply is set as the default because the failure counts as transient and is met three
  // times.
  fake.set_default(Reply::error(200, "<html>oops</html>", "application/json"));
  EXPECT_THAT(llm_error([&] { client_for(fake).chat(user("x")); }).first,
              StartsWith("网络连接中断，已自动重试 2 次仍失败：StreamFormatError: answer is not valid JSON: <html>"));
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(Llm, StreamParsing) {
  std::vector<std::string> deltas, thoughts;
  llm::ChatOptions o;
  o.on_delta = [&](const std::string& s) { deltas.push_back(s); };
  o.on_reasoning = [&](const std::string& s) { thoughts.push_back(s); };
  Reply r = Reply::stream().line_end("\r\n");
  // Comments and payloads that are not JSON are skipped. Tool fragments are gathered by index, not
  // by arrival: index 1 gets "{\"x\":" and later "1}", which make {"x":1} only when joined.
  // Nothing after [DONE] is read, so "after done" must not show up in the content.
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
  // The reasoning comes under two member names and also inside an object with a text member. The
  // pieces are joined in the order they arrive, whichever form they have.
  EXPECT_EQ(res.reasoning, "想一想！");
  EXPECT_THAT(thoughts, ElementsAre("想", "一", "想", "！"));
  // A later chunk carries a null finish reason, which must not wipe out the one already received.
  EXPECT_EQ(res.finish_reason, "tool_calls");
  // Usage is replaced, not added up: 3 comes first, the empty object in between does not count,
  // and 9 stays.
  EXPECT_EQ(res.usage, Json({{"total_tokens", 9}}));
  // Four slots were filled, but slot 2 never got a name and is left out. The others are sorted by
  // index, so "first" leads although "second" began earlier.
  ASSERT_EQ(res.tool_calls.size(), 3u);
  EXPECT_EQ(res.tool_calls[0].id, "a");
  EXPECT_EQ(res.tool_calls[0].name, "first");
  EXPECT_EQ(res.tool_calls[0].arguments, Json::object());
  EXPECT_EQ(res.tool_calls[1].name, "second");
  EXPECT_EQ(res.tool_calls[1].arguments, Json({{"x", 1}}));
  // Arguments that are not valid JSON are kept as text under _raw, so the call survives and
  // whoever handles it can see what the model wrote. Blank arguments count as an empty object.
  EXPECT_EQ(res.tool_calls[2].arguments, Json({{"_raw", "{oops"}}));
  EXPECT_EQ(res.to_json()["tool_calls"][1], Json({{"id", "b"}, {"name", "second"}, {"arguments", {{"x", 1}}}}));

  // Arguments assembled from many pieces; invalid UTF-8 is replaced, not fatal.
  fake.push(Reply::tool("call_9", "write_file", R"({"path":"a.txt","content":"第一行\n第二行"})", 9));
  // The arguments arrive in 9 pieces, which are not JSON one by one. They can be parsed only after
  // the last piece has been added.
  auto t = client_for(fake).chat(user("x"));
  ASSERT_EQ(t.tool_calls.size(), 1u);
  EXPECT_EQ(t.tool_calls[0].id, "call_9");
  EXPECT_EQ(t.tool_calls[0].arguments["content"], "第一行\n第二行");
  // The byte 0xFF never occurs in valid UTF-8. It comes back as EF BF BD, the encoding of the
  // replacement character U+FFFD, and the "a" before it is kept.
  fake.push(Reply::stream().raw("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n\n").finish().done());
  EXPECT_EQ(client_for(fake).chat(user("x")).content, "a\xEF\xBF\xBD");
}

TEST_F(Llm, CompleteReturnsContentOrReasoningWithoutRetry) {
  // The blanks around the answer are removed by complete().
  fake.push(Reply::text("  答复  "));
  EXPECT_EQ(client_for(fake).complete(user("x")), "答复");
  fake.push(Reply::stream().reasoning("  只有思考  ").finish().done());
  EXPECT_EQ(client_for(fake).complete(user("x")), "只有思考");
  fake.clear_requests();
  // chat() would ask again after a 429. complete() passes it up after one request, so its message
  // has no prefix about retries.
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
  // One call for each chunk: a fast stream may neither lose fragments nor merge them, however the
  // bytes were split on the way.
  EXPECT_EQ(fragments, 5000u);
  EXPECT_EQ(result.content, expected);
}

TEST_F(Llm, AnEndlessLineIsABrokenAnswerAndRetried) {
  // One byte more than the longest line the reader accepts. The limit is the 16777216 bytes named
  // in the message below.
  const std::string endless(net::MAX_LINE_BYTES + 1, 'x');
  int resets = 0;
  llm::ChatOptions o;
  o.on_delta = [](const std::string&) {};
  o.on_reset = [&] { ++resets; };
  // The connection stays open and no line end ever comes, so the failure has to come from the
  // length of the line. Without the limit the reader would go on waiting.
  fake.push(Reply::stream().content("前").raw("data: " + endless).stall(60));
  fake.push(Reply::text("完整"));
  auto r = client_for(fake).chat(user("x"), o);
  EXPECT_EQ(r.content, "完整");
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(fake.request_count(), 2u);

  fake.clear_requests();
  // Here the long line does not even begin with "data:". The limit applies while the line is being
  // read, before its content is looked at.
  for (int i = 0; i < 3; ++i) fake.push(Reply::stream().raw(endless));
  EXPECT_EQ(
      llm_error([&] { client_for(fake).chat(user("x")); }),
      std::make_pair(
          std::string("网络连接中断，已自动重试 2 次仍失败：ConnectionBroken: line longer than 16777216 bytes"), 0));
  EXPECT_EQ(fake.request_count(), 3u);
  fake.release_stalls();
}

namespace {

// What a parser made of some lines: the fragments passed on, then the result or the failure.
std::string reading(const std::vector<std::string>& lines) {
  // Everything observable goes into one string, so one comparison covers the fragments, their
  // order and the outcome. Fragments passed on before a failure stay in front of it, which shows
  // up a parser that lets text out of a chunk it then rejects.
  std::string out;
  llm::TextCallback on_delta = [&](const std::string& s) { out += "delta[" + s + "] "; };
  llm::TextCallback on_reasoning = [&](const std::string& s) { out += "reasoning[" + s + "] "; };
  try {
    // The parser is given pointers to the callbacks, so both must live as long as it does.
    llm::ChatStreamParser parser(&on_delta, &on_reasoning);
    for (const auto& line : lines) parser.feed(line);
    // finish() stays inside the try block because a whole JSON answer over several lines can be
    // judged only after its last line.
    out += dump_json(parser.finish().to_json());
  } catch (const LLMError& e) {
    out += "LLMError " + std::to_string(e.status()) + ": " + e.what();
  } catch (const llm::StreamFormatError&) {
    out += "StreamFormatError";  // worded differently for a chunk and for a whole answer
  }
  return out;
}

// A payload read as one streamed chunk.
std::string as_chunk(const std::string& payload) { return reading({"data: " + payload, "data: [DONE]"}); }

// The same object read from its parsed tree, as a whole JSON answer (without choices[0].message, the
// two read alike).
std::string as_tree(const std::string& payload) { return reading({payload}); }

// The same object with a fraction in one more member: the JSON library reads it instead of the fast
// scanner, which leaves fractions to the library.
std::string as_chunk_via_library(const std::string& payload) {
  // The new member goes right behind the first brace, and a comma follows only if the object has
  // members: {"a":1} becomes {"pad":0.5,"a":1} and {} becomes {"pad":0.5}. The payload must be an
  // object.
  size_t brace = payload.find('{');
  std::string rest = payload.substr(brace + 1);
  bool empty = rest.find_first_not_of(" \t\r\n") == rest.find('}');
  return as_chunk(payload.substr(0, brace + 1) + "\"pad\":0.5" + (empty ? "" : ",") + rest);
}

std::string result_of(const std::string& content, const std::string& reasoning = "", const Json& calls = Json::array(),
                      const std::string& finish = "", const Json& usage = Json::object()) {
  // This builds the text reading() gives for a good result, with each text as one fragment. An
  // empty text has no fragment, because the callbacks are not called for it. The members must keep
  // the order in which to_json() writes them.
  std::string out;
  if (!content.empty()) out += "delta[" + content + "] ";
  if (!reasoning.empty()) out += "reasoning[" + reasoning + "] ";
  return out + dump_json({{"content", content},
                          {"tool_calls", calls},
                          {"finish_reason", finish},
                          {"reasoning", reasoning},
                          {"usage", usage}});
}

// Random chunk-shaped JSON: the members the parser reads, holding values of every kind, written with
// random spacing and escapes; some texts are then damaged a little.
class ChunkTexts {
 public:
  // A fixed seed makes a failing text come up again on the next run. The exact sequence can still
  // differ between standard libraries, since they may implement the distribution differently.
  explicit ChunkTexts(unsigned seed) : rnd_(seed) {}

  std::string next() {
    std::string t;
    write_object(t, TOP, 0);
    // About one text in three is damaged; the others remain well-formed JSON.
    if (pick(3) == 0) damage(t);
    return t;
  }

 private:
  // The values index the KEYS table in write_object, so both must keep the same order.
  enum Level { TOP, CHOICE, DELTA, CALL, FUNCTION, ANY };
  // The result lies between 0 and n - 1. n must be at least 1, because 0 - 1 would wrap round to
  // the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rnd_); }
  // The result refers into `v`. Callers that pass a braced list must use it within the same
  // statement, since the temporary vector is gone afterwards.
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  // 0 means that JSON has no short escape for the character; write_string tests for it before
  // using the letter.
  static char short_escape(char32_t cp) {
    switch (cp) {
      case '\b':
        return 'b';
      case '\f':
        return 'f';
      case '\n':
        return 'n';
      case '\r':
        return 'r';
      case '\t':
        return 't';
      default:
        return 0;
    }
  }

  // This writes one four-digit unit. `cp` must not exceed 0xFFFF, because the format sets a
  // minimum width and would print a fifth digit; write_string splits larger values first.
  static std::string escaped(char32_t cp, bool upper) {
    char b[16];
    std::snprintf(b, sizeof b, upper ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(cp));
    return b;
  }

  void space(std::string& t) { t += one_of<std::string>({"", "", "", " ", "\n", "\t", " \r\n "}); }

  void write_string(std::string& t, const std::string& s) {
    t += '"';
    auto cps = utf8_decode(s);
    for (char32_t cp : cps) {
      bool escape = pick(4) == 0;
      // Quotes, backslashes and control characters have to be escaped in JSON. Characters from
      // 0x80 up may be, and are one time in four, so both spellings of the same text reach the
      // parser.
      if (cp == '"' || cp == '\\' || cp < 0x20 || (escape && cp >= 0x80)) {
        if (cp == '"' || cp == '\\') {
          t += '\\';
          t += static_cast<char>(cp);
        } else if (short_escape(cp) && pick(2)) {
          t += '\\';
          t += short_escape(cp);
        } else if (cp >= 0x10000) {
          char32_t v = cp - 0x10000;
          t += escaped(0xD800 + (v >> 10), false) + escaped(0xDC00 + (v & 0x3FF), true);
        } else {
          t += escaped(cp, pick(2));
        }
      } else if (cp == '/' && escape) {
        // JSON allows a slash with or without a backslash, and both mean the same.
        t += "\\/";
      } else {
        utf8_append(t, cp);
      }
    }
    t += '"';
  }

  void write_scalar(std::string& t) {
    switch (pick(4)) {
      case 0:
        write_string(t, one_of<std::string>({"tok", "", " ", "中文", "😀", "a\"b\\c", "第一行\n第二行", "x/y", "stop",
                                             "{\"a\":1}", "{oops", std::string("nul\0l", 5), "é\t", "\b\f\r\x1f"}));
        break;
      case 1:
        // The numbers lie around the limits of 64-bit integers: 18446744073709551615 is the
        // largest unsigned value, and the 20 nines no longer fit. Fractions and exponents take the
        // path through the library.
        t += one_of<std::string>({"0", "1", "2", "-1", "-0", "1023", "1024", "123456789012345678",
                                  "1234567890123456789012", "18446744073709551615", "99999999999999999999", "0.5",
                                  "-0.5", "2.0", "1e2", "1E-2", "3.99"});
        break;
      case 2:
        t += one_of<std::string>({"null", "true", "false"});
        break;
      default:
        // A nested value starts again at depth 3, so the depth does not end this recursion. Chance
        // does: one scalar in four nests, and a container holds fewer than two values on average.
        if (pick(2)) write_object(t, ANY, 3);
        else write_array(t, ANY, 3);
    }
  }

  void write_value(std::string& t, Level level, const std::string& key, int depth) {
    // Four times in five a key the parser knows gets the container it expects. Otherwise it gets a
    // value of any kind, which checks that members of the wrong type are handled alike on both
    // paths.
    bool shaped = pick(5) != 0 && depth < 6;
    if (shaped && level == TOP && key == "choices") return write_array(t, CHOICE, depth + 1);
    if (shaped && level == TOP && (key == "usage" || key == "error")) return write_object(t, ANY, depth + 1);
    if (shaped && level == CHOICE && key == "delta") return write_object(t, DELTA, depth + 1);
    if (shaped && level == DELTA && key == "tool_calls") return write_array(t, CALL, depth + 1);
    if (shaped && level == DELTA && key.rfind("reasoning", 0) == 0 && pick(3) == 0)
      return write_object(t, ANY, depth + 1);
    if (shaped && level == CALL && key == "function") return write_object(t, FUNCTION, depth + 1);
    if (depth >= 6) {
      t += "null";
      return;
    }
    write_scalar(t);
  }

  void write_object(std::string& t, Level level, int depth) {
    // One row for each Level, in the same order. Keys are drawn independently, so the same key can
    // come twice in an object; the names listed twice make that more likely where it matters.
    static const std::vector<std::vector<std::string>> KEYS = {
        {"id", "choices", "usage", "error", "created", "choices"},
        {"index", "delta", "finish_reason", "logprobs"},
        {"content", "reasoning_content", "reasoning", "tool_calls", "role", "content"},
        {"index", "id", "type", "function"},
        {"name", "arguments", "arguments"},
        {"content", "text", "code", "type", "a"},
    };
    t += '{';
    size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) {
      if (i) t += ',';
      space(t);
      const std::string& key = one_of(KEYS[level]);
      write_string(t, key);
      space(t);
      t += ':';
      space(t);
      write_value(t, level, key, depth);
      space(t);
    }
    t += '}';
  }

  void write_array(std::string& t, Level element, int depth) {
    t += '[';
    size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i) t += ',';
      space(t);
      // About one element in six is of another kind than the list should hold, such as a number
      // among the choices.
      if (element == ANY || pick(6) == 0) write_scalar(t);
      else write_object(t, element, depth + 1);
      space(t);
    }
    t += ']';
  }

  void damage(std::string& t) {
    // The position may equal the length. Inserting there is allowed, while erasing has to be
    // guarded. The text is never empty, as it has at least its two braces.
    size_t at = pick(t.size() + 1);
    switch (pick(6)) {
      case 0:
        if (at < t.size()) t.erase(at, 1);
        break;
      case 5:  // a container closed with the other bracket
        // The first closing bracket at or after the chosen position is swapped for the other kind.
        // If there is none, the text stays as it is.
        if (size_t b = t.find_first_of("}]", at); b != std::string::npos) t[b] = t[b] == '}' ? ']' : '}';
        break;
      case 1:
        // Among the pieces are lone surrogates, a number with a leading zero, a number too large
        // for a double, and bytes that are not valid UTF-8. Inside a string some of them are
        // harmless.
        t.insert(at, one_of<std::string>({",", "}", "]", "\"", ":", "\\", "\\u", "\\ud800", "\\udc00", "0", "01",
                                          "\xff", "\xc0\xaf", "\xed\xa0\x80", "\x01", "1e999", "NaN", "/*"}));
        break;
      case 2:
        t.resize(at);
        break;
      case 3:
        // A byte-order mark in front leaves the text readable, as does the single blank in the
        // last case. Damaged therefore does not always mean invalid, and the test asks the library
        // what to expect.
        t.insert(0, "\xEF\xBB\xBF");
        break;
      default:
        t += one_of<std::string>({" x", ",", "}", " "});
    }
  }

  std::mt19937 rnd_;
};

}  // namespace

TEST(LlmStreamParser, ChunksReadAsTheirParsedTrees) {
  const std::string chunk_head = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)";
  // The expected calls of the tool fragment case below. Index 1 is filled first but comes second;
  // -0.5 is cut to 0 and 2.0 to 2. The fragments with the indexes 18446744073709551615, -3 and
  // 1e300 are dropped. An index that is no number means slot 0, where the last fragment has
  // nothing usable to add.
  const Json calls = Json::array({{{"id", "a"}, {"name", "first"}, {"arguments", Json::object()}},
                                  {{"id", "b"}, {"name", "second"}, {"arguments", {{"x", {1, -2, 0.5}}}}},
                                  {{"id", ""}, {"name", "third"}, {"arguments", Json::object()}}});
  struct Case {
    std::string payload;
    std::string reading;  // what the parser makes of it
  };
  // In the case with arguments 12 neither fragment has an index, so both go to slot 0. The second
  // one's repeated function member hides the name "b" and leaves the arguments "2", which are
  // joined to "1" and read as the number 12. A reasoning_content of 0 counts as empty and lets
  // reasoning step in; 5 does not, and as it is no text nothing is passed on.
  const std::vector<Case> cases = {
      {chunk_head + R"("choices":[{"index":0,"delta":{"content":"tok"},"finish_reason":null}]})", result_of("tok")},
      {R"({"choices":[{"delta":{"content":"a\"b\\c\/d\n\t\u4f60\ud83d\ude00\u00e9 é中\u0000"}}]})",
       result_of(std::string("a\"b\\c/d\n\t你😀é é中\0", 25))},
      {" \t{ \"choices\" :\r\n[ { \"delta\" : { \"content\" : \"x\" } } ] }\n ", result_of("x")},
      {R"({"created":-0,"n":123456789012345678,"big":1234567890123456789012,"f":1.5e3,"e":{},"l":[[],[{}]],)"
       R"("choices":[{"delta":{"content":"x"}}]})",
       result_of("x")},
      // A key that comes twice counts with its last value, at every level.
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", result_of("b")},
      {R"({"choices":[{"delta":{"content":"a","content":null}}]})", result_of("")},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", result_of("")},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"reasoning_content":"r"}}]})", result_of("", "r")},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":5}]})", result_of("")},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a","arguments":"1"}},)"
       R"({"function":{"name":"b"},"function":{"arguments":"2"}}]}}]})",
       result_of("", "", Json::array({{{"id", ""}, {"name", "a"}, {"arguments", 12}}}))},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a"}}],"tool_calls":[]}}]})", result_of("")},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"first"}},)"
       R"({"index":1,"index":"x","function":{"name":"zero"}}]}}]})",
       result_of("", "", Json::array({{{"id", ""}, {"name", "zero"}, {"arguments", Json::object()}}}))},
      {R"({"choices":[],"usage":{"prompt_tokens":3,"big":99999999999999999999,"more":{"a":[1,-2,"x",null,true]},)"
       R"("prompt_tokens":4}})",
       result_of("", "", Json::array(), "",
                 {{"prompt_tokens", 4}, {"big", 1e20}, {"more", {{"a", {1, -2, "x", nullptr, true}}}}})},
      // Only the first choice, and only when it is an object with an object delta.
      {R"({"choices":[1,{"delta":{"content":"a"}}]})", result_of("")},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", result_of("a")},
      {R"({"choices":{"delta":{"content":"a"}}})", result_of("")},
      {R"({"choices":[{"delta":"x","finish_reason":"length"}]})", result_of("", "", Json::array(), "length")},
      {R"({"choices":[{"delta":{"content":5,"role":"assistant"}}]})", result_of("")},
      // The reasoning fragment.
      {R"({"choices":[{"delta":{"reasoning_content":0,"reasoning":"r"}}]})", result_of("", "r")},
      {R"({"choices":[{"delta":{"reasoning_content":5,"reasoning":"r"}}]})", result_of("")},
      {R"({"choices":[{"delta":{"reasoning":{"content":"","text":"t"}}}]})", result_of("", "t")},
      {R"({"choices":[{"delta":{"reasoning_content":{"content":{"x":1},"text":"t"}}}]})", result_of("")},
      {R"({"choices":[{"delta":{"reasoning_content":{"text":"t","text":"u"}}}]})", result_of("", "u")},
      {R"({"choices":[{"delta":{"content":null,"reasoning_content":"想"}}]})", result_of("", "想")},
      // Tool call fragments: indexes of every kind, elements that are no objects, odd members.
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"second",)"
       R"("arguments":{"x":[1,-2,0.5]}}},"skip",{"index":-0.5,"id":"a","function":{"name":"first",)"
       R"("arguments":"{}"}},{"index":2.0,"type":"function","function":{"name":"third"}},)"
       R"({"index":18446744073709551615,"function":{"name":"huge"}},{"index":-3,"function":{"name":"neg"}},)"
       R"({"index":1e300,"function":{"name":"far"}},{"index":"3","id":5,"function":"no"}]}}]})",
       result_of("", "", calls)},
      // An error member fails the chunk before anything of it is passed on; an empty one does not.
      {R"({"choices":[{"delta":{"content":"a"}}],"error":{"code":"invalid_api_key","message":"bad"}})",
       "LLMError 401: 模型返回 HTTP 401：bad"},
      {R"({"error":"boom"})", "LLMError 0: boom"},
      {R"({"error":{"message":"x","code":[1,{"a":null}]}})", R"(LLMError 0: {"message":"x","code":[1,{"a":null}]})"},
      {R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", result_of("a")},
      {R"({"error":{},"usage":null})", result_of("")},
      {R"({"error":{"message":"x"},"error":0})", result_of("")},
  };
  // Each payload is read in three ways: by the fast scanner where it can, by the JSON library, and
  // as a whole answer. One expected text for all three keeps the paths from drifting apart.
  for (const auto& c : cases) {
    EXPECT_EQ(as_chunk(c.payload), c.reading) << c.payload;
    EXPECT_EQ(as_chunk_via_library(c.payload), c.reading) << c.payload;
    EXPECT_EQ(as_tree(c.payload), c.reading) << c.payload;
  }
}

TEST(LlmStreamParser, ChunksThatAreNoObjectOrNoJson) {
  const std::string nothing = result_of("");
  const std::string content = R"("choices":[{"delta":{"content":"x"}}])";
  // The object itself is the first level, so levels - 1 lists are put inside it: nested(512) is an
  // object around 511 lists and is still read, while nested(513) is skipped.
  auto nested = [&](size_t levels) {  // `content` beside lists nested to `levels` in all
    return "{\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "," + content + "}";
  };
  struct Case {
    std::string payload;
    std::string reading;
  };
  // Valid JSON that is no object is an error, while text that is not JSON is skipped and leaves an
  // empty result. Several of the skipped payloads contain a complete choices member, so a scanner
  // that passes text on before it has checked the whole payload would be noticed.
  const std::vector<Case> cases = {
      {"[1,2]", "StreamFormatError"},
      {R"("text")", "StreamFormatError"},
      {"null", "StreamFormatError"},
      {"5", "StreamFormatError"},
      // Not JSON: skipped.
      {"", nothing},
      {"{" + content + ",}", nothing},
      {R"({"choices":[{"delta":{"content":"x"}}}})", nothing},
      {"{" + content + "} x", nothing},
      {"{" + content, nothing},
      {"{\"n\":01," + content + "}", nothing},
      {"{\"n\":1e999," + content + "}", nothing},
      {"{\"n\":NaN," + content + "}", nothing},
      {"{/* c */" + content + "}", nothing},
      {"{'n':1," + content + "}", nothing},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", nothing},  // a raw tab inside a text
      {R"({"choices":[{"delta":{"content":"\x"}}]})", nothing},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", nothing},
      {R"({"choices":[{"delta":{"content":"a\udc00b"}}]})", nothing},
      {R"({"choices":[{"delta":{"content":"\ud800\u0041"}}]})", nothing},
      {R"({"choices":[{"delta":{"content":"\u12"}}]})", nothing},
      {nested(513), nothing},
      // Read: nesting at the bound, a byte-order mark, invalid UTF-8 (replaced).
      {nested(512), result_of("x")},
      {"\xEF\xBB\xBF{" + content + "}", result_of("x")},
  };
  for (const auto& c : cases) EXPECT_EQ(as_chunk(c.payload), c.reading) << c.payload;
  // Overlong forms, surrogates, code points past U+10FFFF, cut sequences: replaced, then read.
  for (std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x80\x80\xAF", "\xF4\x90\x80\x80",
                          "\xF5\x80\x80\x80", "\xE4\xB8", "\x80", "\xFF"}) {
    // Valid letters on both sides show that the repair does not swallow the neighbours of the bad
    // bytes. The expected text comes from utf8_repair, so the parser has to put in the same number
    // of replacement characters.
    std::string text = "a" + bad + "b";
    EXPECT_EQ(as_chunk(R"({"choices":[{"delta":{"content":")" + text + "\"}}]}"), result_of(utf8_repair(text))) << text;
  }
}

TEST(LlmStreamParser, RandomChunksReadAsTheirParsedTrees) {
  ChunkTexts texts(20240611);
  const std::string nothing = result_of("");
  for (int i = 0; i < 4000; ++i) {
    std::string text = texts.next();
    // The library decides what each text means, so no expected values have to be written down for
    // the random texts.
    Json tree = parse_json_or_discarded(text);
    // The repair is tried only after the text has failed to parse and is known to hold invalid
    // UTF-8. Text that is broken in another way stays unreadable.
    if (tree.is_discarded() && !utf8_valid(text)) tree = parse_json_or_discarded(utf8_repair(text));
    // Three outcomes: not JSON is skipped, JSON that is no object is an error, and an object is
    // written out again and read as a whole answer. The generator never writes a "message" key, so
    // a whole answer and a chunk are read by the same rules.
    std::string expected = tree.is_discarded() ? nothing
                           : !tree.is_object() ? "StreamFormatError"
                                               : as_tree(dump_json(tree));
    // ASSERT stops at the first difference and prints the text that caused it, instead of
    // repeating the failure for thousands of texts.
    ASSERT_EQ(as_chunk(text), expected) << text;
  }
}

TEST(LlmStreams, RegistryMarksAndCloses) {
  std::string run = unique_run("reg");
  // An empty run id stands for a call without a run. Closing it neither counts nor marks anything,
  // and a stream registered under it is accepted.
  EXPECT_EQ(llm::close_run_streams(""), 0u);
  EXPECT_FALSE(llm::was_aborted(""));
  EXPECT_TRUE(llm::register_stream("", std::make_shared<net::CancelHandle>()));

  auto a = std::make_shared<net::CancelHandle>();
  auto b = std::make_shared<net::CancelHandle>();
  EXPECT_TRUE(llm::register_stream(run, a));
  EXPECT_TRUE(llm::register_stream(run, b));
  EXPECT_EQ(llm::open_stream_count(run), 2u);
  // A stream that has ended takes itself off the list. Closing the run must then leave it alone,
  // which is why `a` is not cancelled below while `b` is.
  llm::unregister_stream(run, a);
  EXPECT_EQ(llm::open_stream_count(run), 1u);
  EXPECT_EQ(llm::close_run_streams(run), 1u);
  EXPECT_TRUE(b->cancelled());
  EXPECT_FALSE(a->cancelled());
  EXPECT_TRUE(llm::was_aborted(run));
  // The first call emptied the list, so there is nothing left to close. The mark stays, as the
  // refused stream below shows.
  EXPECT_EQ(llm::close_run_streams(run), 0u);

  // A stopped run refuses new streams until the mark is lifted.
  auto c = std::make_shared<net::CancelHandle>();
  EXPECT_FALSE(llm::register_stream(run, c));
  // The refused handle is cancelled as well, so a request that already holds it cannot go on. This
  // covers a stop that comes just before a stream is registered.
  EXPECT_TRUE(c->cancelled());
  llm::clear_aborted(run);
  EXPECT_FALSE(llm::was_aborted(run));
  EXPECT_TRUE(llm::register_stream(run, std::make_shared<net::CancelHandle>()));

  // A run with no open stream is still marked.
  std::string idle = unique_run("idle");
  EXPECT_EQ(llm::close_run_streams(idle), 0u);
  // The mark has to be set even with nothing open, because the run may be between two requests and
  // would otherwise start the next one.
  EXPECT_TRUE(llm::was_aborted(idle));
}

TEST_F(Llm, StopEndsEveryStalledStreamOfTheRun) {
  std::string run = unique_run("stop");
  fake.push(Reply::stream().content("一").stall(60));
  fake.push(Reply::stream().content("二").stall(60));
  auto client = client_for(fake);
  auto call = [&] {
    // std::launch::async makes the call run on its own thread at once. With the default policy it
    // might not start until get(), and the wait for the requests would fail. The lambdas refer to
    // `run` and `client`, which outlive both results.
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
  // The number returned is the number of streams closed, so one stop has reached both calls.
  EXPECT_EQ(llm::close_run_streams(run), 2u);
  // Each call ends with LLMCancelled, which llm_error reports as -1. A stream closed from outside
  // must not be taken for a broken connection, since that would be retried.
  EXPECT_EQ(first.get().second, -1);
  EXPECT_EQ(second.get().second, -1);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_EQ(fake.request_count(), 2u);  // no retry
  // The calls take their streams off the list when they end, whether they were stopped or not.
  EXPECT_EQ(llm::open_stream_count(run), 0u);

  // Later calls of the stopped run fail at once, without a request.
  llm::ChatOptions later;
  later.run_id = run;
  // The run is still marked, so the new call is refused when it registers its stream. complete()
  // below follows the same rule.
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
  // The future is kept in a variable on purpose: a temporary one from std::async would block in
  // its destructor until the call had ended.
  auto waiting = std::async(std::launch::async, [&] {
    llm::ChatOptions o;
    o.run_id = run;
    return llm_error([&] { client.chat(user("x"), o); });
  });
  ASSERT_TRUE(fake.wait_for_requests(1, 5));
  auto t0 = Clock::now();
  // One stream is counted although no byte of the answer has arrived, so a call must register
  // before it starts to wait for the server.
  EXPECT_EQ(llm::close_run_streams(run), 1u);
  EXPECT_EQ(waiting.get().second, -1);
  EXPECT_LT(seconds_since(t0), 2.0);
  fake.release_stalls();

  // Only a stop flag (no run id): a silent stream ends at the next look.
  std::atomic<bool> stop{false};
  fake.push(Reply::stream().content("一").stall(60));
  auto flagged = std::async(std::launch::async, [&] {
    llm::ChatOptions o;
    // Without a run id there is no entry that could be closed from outside. The client has to ask
    // this function again and again, even while the server is silent.
    o.cancel = [&] { return stop.load(); };
    return llm_error([&] { client.chat(user("x"), o); });
  });
  // The count is 2 because the request of the first part is still in the log.
  ASSERT_TRUE(fake.wait_for_requests(2, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t1 = Clock::now();
  stop = true;
  EXPECT_EQ(flagged.get().second, -1);
  EXPECT_LT(seconds_since(t1), 2.0);
  fake.release_stalls();

  // During the back-off wait after a failure.
  llm::set_backoff_scale(1.0);
  // At full scale the wait after the first failure lasts 2 seconds, long enough to be interrupted
  // while it is under way.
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
  // The result is not checked, because during the wait no stream has to be open. The mark on the
  // run is what ends the wait.
  llm::close_run_streams(run2);
  EXPECT_EQ(backing.get().second, -1);
  // The stop comes about 0.3 seconds into a wait of 2, so some 1.7 would remain. The limit of 1.5
  // is met only if the wait is cut short.
  EXPECT_LT(seconds_since(t2), 1.5);
  // The retry that was due after the wait must not be sent.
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
  // The chosen model moves to the front and the others keep the order of the list. An id that is
  // unknown or empty changes nothing, so the first model in the list leads.
  EXPECT_THAT(ids(llm::fallback_clients(models, "A")), ElementsAre("A", "B", "C"));
  EXPECT_THAT(ids(llm::fallback_clients(models, "X")), ElementsAre("B", "A", "C"));
  EXPECT_THAT(ids(llm::fallback_clients(models, "")), ElementsAre("B", "A", "C"));
  EXPECT_TRUE(llm::fallback_clients(Json::array(), "A").empty());
  EXPECT_EQ(llm::fallback_clients(models, "A")[0].name(), "ma");  // no name: named by its model

  EXPECT_THAT(ids(llm::fallback_clients(models, "C")), ElementsAre("C", "B", "A"));
  EXPECT_EQ(llm::chain_order(models, "C")[0]["id"], "C");
  EXPECT_EQ(llm::chain_order(models, "C").size(), 3u);
  // A null in place of the list gives an empty chain, not an exception.
  EXPECT_TRUE(llm::chain_order(Json(), "C").empty());
}

TEST_F(Llm, ConnectionTest) {
  auto client = client_for(fake);
  fake.push(Reply::text("连接正常。"));
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", true}, {"reply", "连接正常。"}}));
  auto req = fake.requests().back().json;
  EXPECT_EQ(req["messages"], user("只回复：连接正常"));
  EXPECT_EQ(req["max_tokens"], 128);

  fake.push(Reply::stream().reasoning(std::string(300, 'r')).finish().done());
  // Without content the reply is taken from the reasoning, here cut from 300 to 120 characters.
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", true}, {"reply", std::string(120, 'r')}}));
  fake.push(Reply::text(""));
  // An empty answer still proves that the connection works, so the result is good and a fixed text
  // stands in for the reply.
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", true}, {"reply", "连接正常"}}));

  fake.clear_requests();
  fake.push(Reply::error(429, "slow"));
  // Failures come back as a result with ok set to false, not as an exception. One request is
  // enough: whoever tests a connection should see the first failure without waiting for retries.
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", false}, {"error", "模型返回 HTTP 429：slow"}}));
  EXPECT_EQ(fake.request_count(), 1u);
  fake.push(Reply::stream().content("x").drop());
  Json broken = llm::test_connection(client);
  EXPECT_EQ(broken["ok"], false);
  // A connection that breaks in the middle of an answer counts as a failure even though some text
  // has arrived.
  EXPECT_THAT(broken["error"].get<std::string>(), StartsWith("ConnectionBroken: "));

  // An endpoint that answers JSON is judged like any other.
  fake.push(Reply::completion("连接正常"));
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", true}, {"reply", "连接正常"}}));
  fake.push(Reply::stream().error_member({{"message", "Incorrect API key"}, {"code", "invalid_api_key"}}));
  EXPECT_EQ(llm::test_connection(client), Json({{"ok", false}, {"error", "模型返回 HTTP 401：Incorrect API key"}}));
}

TEST_F(Llm, ModelsApiTestSendsAStoredKeyOnlyToItsOwnAddress) {
  // The stored address ends in "/" on purpose, so that the comparison with the typed address has
  // something to even out.
  Json stored = {{"id", "model-7"},
                 {"name", "Saved"},
                 {"base_url", fake.base_url() + "/"},
                 {"api_key", "secret"},
                 {"model", "sm"},
                 {"context_window", 8192},
                 {"reasoning_effort", "high"},
                 {"reasoning_efforts", {"high"}},
                 {"supports_vision", true}};
  // The official id is refused before the stored record is needed, which is why null can be passed
  // for it. No request is made.
  EXPECT_EQ(llm::test_model_connection({{"id", "official-x"}}, nullptr),
            Json({{"ok", false}, {"error", "官方内置模型由 Nimbra 云端托管，密钥与接口不可见，也无需测试"}}));

  // Same address (trailing "/" and blanks aside): the stored key and values fill in.
  Json rec = llm::connection_test_record({{"id", "model-7"}, {"base_url", " " + fake.base_url() + " "}}, stored);
  // The key is filled in because the two addresses are the same once blanks and the trailing slash
  // are removed. The name does not come from the stored record: it is "test", not "Saved".
  EXPECT_EQ(rec["api_key"], "secret");
  EXPECT_EQ(rec["name"], "test");
  EXPECT_EQ(rec["model"], "sm");
  EXPECT_EQ(rec["context_window"], 8192);
  EXPECT_EQ(rec["reasoning_effort"], "high");
  EXPECT_EQ(rec["supports_vision"], true);
  // No address is given at all, so the stored one is used and the stored key may go with it.
  EXPECT_EQ(llm::test_model_connection({{"id", "model-7"}}, stored)["ok"], true);
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer secret");
  EXPECT_EQ(fake.requests().back().json["model"], "sm");

  // The body's effort wins whenever present, even empty.
  EXPECT_EQ(llm::connection_test_record({{"id", "model-7"}, {"reasoning_effort", ""}}, stored)["reasoning_effort"], "");

  // Another address: never the stored key.
  ChatServer other;
  // The second fake server has another port, which is enough to make it another address although
  // the host is the same.
  Json moved = {{"id", "model-7"}, {"base_url", other.base_url()}};
  EXPECT_EQ(llm::test_model_connection(moved, stored),
            Json({{"ok", false}, {"error", "模型缺少 API Key，请在设置中补全"}}));
  // The call fails for want of a key before anything is sent, so the other server never sees the
  // stored one.
  EXPECT_EQ(other.request_count(), 0u);
  moved["api_key"] = "typed";
  // A key typed in together with the new address is used as it is. The model is still filled in
  // from the stored record, since only the key is tied to the address.
  EXPECT_EQ(llm::test_model_connection(moved, stored)["ok"], true);
  EXPECT_EQ(other.requests().back().header("Authorization"), "Bearer typed");

  // Without an id the stored record is ignored.
  EXPECT_EQ(llm::connection_test_record({{"base_url", fake.base_url()}}, stored)["api_key"], "");
}
