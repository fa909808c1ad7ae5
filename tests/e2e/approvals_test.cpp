// Approvals and questions through the running service: the pending lists, one decision per request,
// "remember" reaching the settings, and an unanswered approval timing out.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;

namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A service with one model at the fake, and a conversation in the default project.
class ApprovalsTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    env["NIMBRA_LLM_BACKOFF_SCALE"] = "0.01";
    ServiceOptions o;
    o.env = env;
    svc_ = std::make_unique<Service>(o);
    sse_ = svc_->events();
    ASSERT_TRUE(sse_->connected());
    ASSERT_TRUE(sse_->wait_for("hello", 5));
    ASSERT_EQ(svc_->add_model(fake_.base_url())["ok"], true);
    sid_ = svc_->open_session();
  }

  // Starts a run whose model asks to write a file; answers the run id and the `approval` event.
  std::pair<std::string, Json> run_until_approval(const std::string& path) {
    fake_.push(Reply::tool("c1", "write_file", R"({"path":")" + path + R"(","content":"x"})"));
    fake_.push(Reply::text("好了"));
    Json r = svc_->post("/api/chat", {{"session_id", sid_}, {"text", "写文件"}}).json();
    EXPECT_EQ(r["ok"], true) << r;
    std::string rid = r.value("run_id", "");
    auto ev = sse_->wait_for("approval", 15);
    EXPECT_TRUE(ev.has_value());
    return {rid, ev ? (*ev)["data"] : Json::object()};
  }

  bool run_ends(const std::string& rid, const std::string& status) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = sse_->next(0.2);
      if (!e || (*e)["type"] != "run_status" || (*e)["data"].value("run_id", "") != rid) continue;
      std::string s = (*e)["data"].value("status", "");
      if (s == "done" || s == "error" || s == "cancelled") return s == status;
    }
    return false;
  }

  Json pending() { return svc_->get("/api/approvals/pending").json()["approvals"]; }

  ChatServer fake_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<SseReader> sse_;
  std::string sid_;
};

}  // namespace

TEST_F(ApprovalsTest, PendingUntilDecidedOnceAndRemembered) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto [rid, approval] = run_until_approval("a.txt");
  std::string aid = approval.value("id", "");
  ASSERT_EQ(aid.rfind("ap-", 0), 0u) << approval;

  // Listed as the event showed it, id first and without created_at.
  Json list = pending();
  ASSERT_EQ(list.size(), 1u) << list;
  Json expected = Json::object();
  expected["id"] = aid;
  for (auto it = approval.begin(); it != approval.end(); ++it)
    if (it.key() != "id" && it.key() != "created_at") expected[it.key()] = it.value();
  EXPECT_EQ(list[0], expected);
  EXPECT_EQ(keys_of(list[0])[0], "id");
  EXPECT_EQ(list[0]["run_id"], rid);
  EXPECT_EQ(list[0]["session_id"], sid_);

  EXPECT_EQ(svc_->post("/api/approvals/" + aid, {{"decision", "maybe"}}).json(),
            (Json{{"ok", false}, {"error", "decision 必须是 allow / deny"}}));
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_EQ(svc_->post("/api/approvals/" + aid, {{"decision", "allow"}, {"remember", true}}).json(),
            (Json{{"ok", true}}));
  // The first decision wins: a late click is refused and changes nothing.
  EXPECT_EQ(svc_->post("/api/approvals/" + aid, {{"decision", "deny"}}).json(),
            (Json{{"ok", false}, {"error", "审批请求不存在或已过期"}}));
  EXPECT_TRUE(run_ends(rid, "done"));
  EXPECT_EQ(read_file(svc_->get("/api/projects").json()["projects"][0]["root"].get<std::string>() + "/a.txt"), "x");
  EXPECT_EQ(pending(), Json::array());
  EXPECT_EQ(svc_->get("/api/settings").json()["settings"]["auto_approve"], Json::array({"write"}));

  // Questions: nothing pending, and an answer to an unknown one is refused.
  EXPECT_EQ(svc_->get("/api/asks/pending").json(), (Json{{"asks", Json::array()}}));
  EXPECT_EQ(svc_->post("/api/asks/ask-0000000000", {{"answer", "x"}}).json(),
            (Json{{"ok", false}, {"error", "该提问已结束或不存在"}}));
}

TEST_F(ApprovalsTest, UnansweredApprovalTimesOutAndIsDenied) {
  start({{"NIMBRA_TEST_APPROVAL_TIMEOUT", "0.5"}});
  ASSERT_FALSE(HasFatalFailure());
  auto [rid, approval] = run_until_approval("late.txt");
  std::string aid = approval.value("id", "");
  EXPECT_TRUE(eventually([&] { return pending().empty(); }, 10));
  EXPECT_TRUE(run_ends(rid, "done"));
  EXPECT_EQ(svc_->post("/api/approvals/" + aid, {{"decision", "allow"}}).json()["error"], "审批请求不存在或已过期");
  // The denial with its reason went back to the model as the tool's result.
  ASSERT_TRUE(fake_.wait_for_requests(2, 5));
  Json messages = fake_.requests()[1].json["messages"];
  std::string tool_result = messages.back()["content"].get<std::string>();
  EXPECT_NE(tool_result.find("等待审批超时"), std::string::npos) << tool_result;
  EXPECT_FALSE(file_exists(svc_->get("/api/projects").json()["projects"][0]["root"].get<std::string>() + "/late.txt"));
}
