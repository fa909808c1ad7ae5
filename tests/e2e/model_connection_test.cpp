// POST /api/models/test through the running service against the fake chat endpoint.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;

TEST(ModelConnection, AnswersOfTheTestRoute) {
  ChatServer fake;
  Service svc;
  Json body = {{"name", "fake"}, {"base_url", fake.base_url()}, {"api_key", "sk-test-1"}, {"model", "m1"}};

  fake.push(Reply::text("  连接正常，一切好  "));
  auto r = svc.post("/api/models/test", body).json();
  EXPECT_EQ(r, (Json{{"ok", true}, {"reply", "连接正常，一切好"}}));
  ASSERT_TRUE(fake.wait_for_requests(1, 5));
  EXPECT_EQ(fake.requests()[0].json["messages"][0]["content"], "只回复：连接正常");
  EXPECT_EQ(fake.requests()[0].json["max_tokens"], 128);

  fake.push(Reply::text(""));
  EXPECT_EQ(svc.post("/api/models/test", body).json()["reply"], "连接正常");

  // One exchange only: a 429 fails at once with the status message.
  size_t before = fake.requests().size();
  fake.push(Reply::error(429, R"({"error":{"message":"slow down"}})"));
  r = svc.post("/api/models/test", body).json();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("模型返回 HTTP 429", 0), 0u) << r;
  EXPECT_EQ(fake.requests().size(), before + 1);

  // Official models are not tested; a missing key fails before anything is sent.
  EXPECT_EQ(svc.post("/api/models/test", {{"id", "official-x"}}).json(),
            (Json{{"ok", false}, {"error", "官方内置模型由 Nimbra 云端托管，密钥与接口不可见，也无需测试"}}));
  before = fake.requests().size();
  r = svc.post("/api/models/test", {{"base_url", fake.base_url()}, {"model", "m1"}}).json();
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "模型缺少 API Key，请在设置中补全"}}));
  EXPECT_EQ(fake.requests().size(), before);
}

TEST(ModelConnection, StoredKeyGoesOnlyToTheStoredAddress) {
  ChatServer stored_endpoint, other_endpoint;
  Service svc;
  auto saved = svc.post("/api/models", {{"name", "mine"},
                                        {"base_url", stored_endpoint.base_url() + "/"},
                                        {"api_key", "sk-stored-secret"},
                                        {"model", "m1"},
                                        {"context_window", 32768}})
                   .json();
  ASSERT_EQ(saved["ok"], true) << saved;
  std::string id = saved["model"]["id"];

  // The stored record completes the body: its key goes to its own address.
  auto r = svc.post("/api/models/test", {{"id", id}}).json();
  EXPECT_EQ(r["ok"], true) << r;
  ASSERT_TRUE(stored_endpoint.wait_for_requests(1, 5));
  EXPECT_EQ(stored_endpoint.requests()[0].header("Authorization"), "Bearer sk-stored-secret");

  // Another address in the body never receives the stored key.
  r = svc.post("/api/models/test", {{"id", id}, {"base_url", other_endpoint.base_url()}}).json();
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "模型缺少 API Key，请在设置中补全"}}));
  EXPECT_TRUE(other_endpoint.requests().empty());
  r = svc.post("/api/models/test", {{"id", id}, {"base_url", other_endpoint.base_url()}, {"api_key", "sk-body"}})
          .json();
  EXPECT_EQ(r["ok"], true) << r;
  ASSERT_TRUE(other_endpoint.wait_for_requests(1, 5));
  EXPECT_EQ(other_endpoint.requests()[0].header("Authorization"), "Bearer sk-body");
}

TEST(ModelConnection, EndpointsThatAnswerJsonOrFailInsideTheStream) {
  ChatServer fake;
  Service svc;
  Json body = {{"name", "fake"}, {"base_url", fake.base_url()}, {"api_key", "sk-test-1"}, {"model", "m1"}};

  // It ignores `stream: true` and answers one JSON completion.
  fake.push(Reply::completion("JSON 也连接正常"));
  EXPECT_EQ(svc.post("/api/models/test", body).json(), (Json{{"ok", true}, {"reply", "JSON 也连接正常"}}));

  // A wrong key reported inside a 200 answer, as JSON or inside the stream, fails the test.
  fake.push(Reply::json({{"error", {{"message", "Incorrect API key provided"}, {"code", "invalid_api_key"}}}}));
  fake.push(Reply::stream().error_member({{"message", "no such model"}, {"code", "model_not_found"}}));
  EXPECT_EQ(svc.post("/api/models/test", body).json(),
            (Json{{"ok", false}, {"error", "模型返回 HTTP 401：Incorrect API key provided"}}));
  EXPECT_EQ(svc.post("/api/models/test", body).json(),
            (Json{{"ok", false}, {"error", "模型返回 HTTP 404：no such model"}}));
  EXPECT_EQ(fake.request_count(), 3u);
}
