// Approvals, questions and plan decisions: threads play the run side, the test plays the user.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "server/approvals.h"
#include "server/events.h"
#include "unit/support/temp_store.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbra::Json;
namespace db = nimbra::db;
namespace server = nimbra::server;

namespace {

// Events the broker published, in order; waits are bounded so a lost event fails instead of hanging.
class Captured {
 public:
  // Runs on the threads that publish. The inner block frees the mutex before the notify, so a
  // woken waiter need not block on it at once.
  void push(const std::string& kind, const Json& payload) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({{"type", kind}, {"data", payload}});
    }
    cv_.notify_all();
  }
  // The n-th event (0-based) once it has arrived.
  Json nth(size_t n) {
    // Also finds an event that came before the call, as the condition is tested before sleeping.
    // After 5 seconds the failure is recorded and an empty object returned, so the test goes on;
    // ASSERT macros cannot be used in a function that returns a value. The event is copied while
    // the lock is held, since a push may move the vector's storage.
    std::unique_lock<std::mutex> lock(mu_);
    bool ok = cv_.wait_for(lock, 5s, [&] { return events_.size() > n; });
    if (!ok) {
      ADD_FAILURE() << "event " << n << " never published";
      return Json::object();
    }
    return events_[n];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// The order of the keys matters, since tests compare the key lists of the published and pending
// objects. The session and project ids turn up again in the audit row.
Json approval_request(const std::string& run_id, const std::string& kind = "write") {
  return {{"kind", kind},           {"title", "写入文件 a.txt"}, {"detail", "将写入 3 字符（新建文件）"},
          {"dangerous", false},     {"run_id", run_id},          {"path", "a.txt"},
          {"session_id", "sess-1"}, {"project_id", "proj-1"}};
}

// Iteration order is kept, so comparing the result checks the order of the keys along with their
// names.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

class Broker : public nimbra::test::FreshStore {
 protected:
  server::WaitBounds bounds(std::chrono::milliseconds each = 10s) { return {each, each, each}; }

  // Declared before broker, so it is built first and destroyed last; the broker's callback pushes
  // into it.
  Captured events;
  server::ApprovalBroker broker{[this](const std::string& k, const Json& p) { events.push(k, p); }, bounds()};

  // Starts a run-side approval and waits until it is published; returns the future and the event data.
  std::pair<std::future<nimbra::tools::Decision>, Json> ask_approval(const Json& request, size_t nth) {
    // std::launch::async gives the wait a thread of its own; a deferred call would not start until
    // get(), and the event awaited below would never come. The request is captured by value
    // because the thread may outlast the caller's argument. The returned future blocks in its
    // destructor until the call ends, so a test that leaves a wait open pays for the full bound.
    auto fut = std::async(std::launch::async, [this, request] { return broker.request_approval(request); });
    // nth counts published events from 0, approvals and questions alike; answers and stops add
    // none, so a test counts just its own requests.
    Json ev = events.nth(nth);
    EXPECT_EQ(ev["type"], "approval");
    return {std::move(fut), ev["data"]};
  }
  std::pair<std::future<Json>, Json> ask_question(const Json& question, size_t nth) {
    auto fut = std::async(std::launch::async, [this, question] { return broker.request_user_input(question); });
    Json ev = events.nth(nth);
    EXPECT_EQ(ev["type"], "ask_user");
    return {std::move(fut), ev["data"]};
  }
  static Json newest_audit() {
    // Audit rows come newest first, so a limit of 1 gives the latest. Tests call this after
    // fut.get(), when the run side has returned and its row is written.
    Json rows = db::list_audit(1);
    return rows.empty() ? Json::object() : rows[0];
  }
  static Json auto_approve() { return db::settings_now()["auto_approve"]; }
};

}  // namespace

// ---- Approvals ----

TEST_F(Broker, DecisionWakesTheRunAndIsAudited) {
  struct Case {
    std::string decision;
    bool allowed;
    std::string reason, status;
  };
  size_t n = 0;
  for (const Case& c : {Case{"allow", true, "用户批准", "approved"}, Case{"deny", false, "用户拒绝", "denied"}}) {
    SCOPED_TRACE(c.decision);
    auto [fut, data] = ask_approval(approval_request("run-a"), n++);
    // The event: the request's keys unchanged, then id and created_at.
    EXPECT_EQ(keys(data), (std::vector<std::string>{"kind", "title", "detail", "dangerous", "run_id", "path",
                                                    "session_id", "project_id", "id", "created_at"}));
    std::string id = data["id"];
    EXPECT_EQ(id.rfind("ap-", 0), 0u);
    EXPECT_EQ(id.size(), 13u);
    EXPECT_TRUE(data["created_at"].is_number());

    // Pending: id first, then the request's keys, no created_at.
    Json pending = broker.pending_approvals();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(keys(pending[0]), (std::vector<std::string>{"id", "kind", "title", "detail", "dangerous", "run_id",
                                                          "path", "session_id", "project_id"}));
    EXPECT_EQ(pending[0]["id"], id);

    EXPECT_EQ(broker.decide_approval(id, c.decision), Json({{"ok", true}}));
    auto got = fut.get();
    EXPECT_EQ(got.allowed, c.allowed);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_TRUE(broker.pending_approvals().empty());

    Json row = newest_audit();
    EXPECT_EQ(row["action"], "approval");
    EXPECT_EQ(row["target"], "写入文件 a.txt");
    EXPECT_EQ(row["detail"], c.reason);
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(row["session_id"], "sess-1");
    EXPECT_EQ(row["project_id"], "proj-1");
    EXPECT_EQ(row["actor"], "agent");

    // Finished: a further decision finds nothing.
    EXPECT_EQ(broker.decide_approval(id, "allow"), Json({{"ok", false}, {"error", "审批请求不存在或已过期"}}));
  }
}

TEST_F(Broker, UnknownIdAndBadDecisionAreRefused) {
  EXPECT_EQ(broker.decide_approval("ap-0000000000", "allow"),
            Json({{"ok", false}, {"error", "审批请求不存在或已过期"}}));
  // An absent request is reported as absent even with a bad decision.
  EXPECT_EQ(broker.decide_approval("ap-0000000000", "maybe")["error"], "审批请求不存在或已过期");

  auto [fut, data] = ask_approval(approval_request("run-a"), 0);
  std::string id = data["id"];
  // The match is exact: upper case and the empty text are refused as well. The route differs in
  // one point, since a POST that leaves the decision out denies.
  for (const char* bad : {"maybe", "", "ALLOW"}) {
    EXPECT_EQ(broker.decide_approval(id, bad), Json({{"ok", false}, {"error", "decision 必须是 allow / deny"}})) << bad;
  }
  EXPECT_EQ(broker.pending_approvals().size(), 1u);  // still waiting
  // The short wait shows that the refused decisions did not wake the run.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(broker.decide_approval(id, "allow")["ok"], true);
  EXPECT_TRUE(fut.get().allowed);
}

TEST_F(Broker, RememberAddsNonExecKindsOnce) {
  db::update_settings([](Json& s) { s["auto_approve"] = Json::array({"network"}); });
  struct Case {
    std::string kind, decision;
    bool remember;
    Json expected;
  };
  // Each case builds on the list the earlier ones left, so their order matters. Starting from
  // network, the first allow adds write and the second finds it there. Delete allowed without
  // remember, or denied with it, adds nothing, nor do exec and an empty kind. The last case adds
  // delete, which sorts to the front.
  const std::vector<Case> cases = {
      {"write", "allow", true, Json::array({"network", "write"})},
      {"write", "allow", true, Json::array({"network", "write"})},  // once, not twice
      {"delete", "allow", false, Json::array({"network", "write"})},
      {"delete", "deny", true, Json::array({"network", "write"})},
      {"exec", "allow", true, Json::array({"network", "write"})},  // never remembered
      {"", "allow", true, Json::array({"network", "write"})},
      {"delete", "allow", true, Json::array({"delete", "network", "write"})},  // kept sorted
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.decision);
    auto [fut, data] = ask_approval(approval_request("run-r", c.kind), n++);
    EXPECT_EQ(broker.decide_approval(data["id"], c.decision, c.remember)["ok"], true);
    fut.get();
    EXPECT_EQ(auto_approve(), c.expected);
  }
}

TEST_F(Broker, UnansweredApprovalTimesOut) {
  // Set before the request, so that its wait runs with the 80 ms.
  broker.set_bounds(bounds(80ms));
  auto [fut, data] = ask_approval(approval_request("run-t"), 0);
  EXPECT_EQ(broker.pending_approvals().size(), 1u);
  auto got = fut.get();
  EXPECT_FALSE(got.allowed);
  EXPECT_EQ(got.reason, "等待审批超时");
  EXPECT_TRUE(broker.pending_approvals().empty());
  Json row = newest_audit();
  EXPECT_EQ(row["action"], "approval");
  EXPECT_EQ(row["detail"], "等待用户审批超时");
  EXPECT_EQ(row["status"], "timeout");
  EXPECT_EQ(broker.decide_approval(data["id"], "allow")["error"], "审批请求不存在或已过期");
}

TEST_F(Broker, StopReleasesOnlyThatRunsWaits) {
  auto [a1, d1] = ask_approval(approval_request("run-x"), 0);
  auto [a2, d2] = ask_approval(approval_request("run-x", "exec"), 1);
  auto [other, d3] = ask_approval(approval_request("run-y"), 2);
  auto [q1, dq] =
      ask_question({{"question", "用哪个？"}, {"options", {"A", "B"}}, {"context", ""}, {"run_id", "run-x"}}, 3);

  server::Released r = broker.release_run("run-x");
  EXPECT_EQ(r.approvals, 2);
  EXPECT_EQ(r.asks, 1);
  for (auto* f : {&a1, &a2}) {
    auto got = f->get();
    EXPECT_FALSE(got.allowed);
    EXPECT_EQ(got.reason, "用户已停止运行");
  }
  // A stop is told apart from a timeout by via "cancelled"; an expired question carries "timeout":
  // true and no via.
  EXPECT_EQ(q1.get(), Json({{"answer", ""}, {"via", "cancelled"}}));

  // The released approvals are audited as denied with the stop's reason.
  Json rows = db::list_audit(10);
  int denied = 0;
  // The released waits end on separate threads in no fixed order, so matching rows are counted
  // rather than read by position.
  for (const Json& row : rows)
    if (row["action"] == "approval" && row["status"] == "denied" && row["detail"] == "用户已停止运行") ++denied;
  EXPECT_EQ(denied, 2);

  // The other run still waits; a second stop of run-x finds nothing left.
  Json pending = broker.pending_approvals();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["run_id"], "run-y");
  server::Released again = broker.release_run("run-x");
  EXPECT_EQ(again.approvals + again.asks, 0);
  // Deciding run-y here lets its thread end now; left open, it would hold the test until the 10 s
  // bound.
  broker.decide_approval(d3["id"], "deny");
  EXPECT_FALSE(other.get().allowed);
}

TEST_F(Broker, FirstDecisionWinsOverALateOne) {
  // A click that lands right after a stop (or after another decision) must not flip the outcome,
  // whether or not the waiting thread has woken yet.
  size_t n = 0;
  // Even rounds end the wait by a stop, odd ones by a denial. Whether the waiting thread has woken
  // by the time of the late allow depends on scheduling, and twenty rounds give both orders a
  // chance. So the outcome has to be fixed, and the request closed, at the moment of the first
  // decision, not when the thread wakes.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [fut, data] = ask_approval(approval_request("run-late"), n++);
    std::string id = data["id"];
    if (round % 2 == 0) {
      EXPECT_EQ(broker.release_run("run-late").approvals, 1);
    } else {
      EXPECT_EQ(broker.decide_approval(id, "deny")["ok"], true);
    }
    // remember is set so that a late allow taken by mistake would also leave "write" in
    // auto_approve, which the last check would see.
    EXPECT_EQ(broker.decide_approval(id, "allow", true), Json({{"ok", false}, {"error", "审批请求不存在或已过期"}}));
    EXPECT_FALSE(fut.get().allowed);
  }
  EXPECT_EQ(auto_approve(), Json::array());  // the refused "remember" changed nothing
}

// ---- Questions ----

TEST_F(Broker, QuestionAnswers) {
  struct Case {
    std::string answer, via;
    Json expected;
  };
  // White space goes from both ends of the answer: "  方案 B \n" becomes "方案 B". The space inside
  // stays, and via is passed through as given. A blank answer is still accepted as an answer, not
  // refused as an error.
  const std::vector<Case> cases = {
      {"  方案 B \n", "option", {{"answer", "方案 B"}, {"via", "option"}}},
      {"   ", "", {{"answer", ""}, {"via", ""}}},  // blank: skipped
      {"", "text", {{"answer", ""}, {"via", "text"}}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Json question = {{"question", "选哪个方案？"}, {"options", {"方案 A", "方案 B"}}, {"context", "说明"},
                     {"run_id", "run-q"},          {"session_id", "sess-q"},          {"project_id", "proj-q"}};
    auto [fut, data] = ask_question(question, n++);
    EXPECT_EQ(keys(data), (std::vector<std::string>{"question", "options", "context", "run_id", "session_id",
                                                    "project_id", "id", "created_at"}));
    std::string id = data["id"];
    EXPECT_EQ(id.rfind("ask-", 0), 0u);
    EXPECT_EQ(id.size(), 14u);
    Json pending = broker.pending_asks();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(keys(pending[0]),
              (std::vector<std::string>{"id", "question", "options", "context", "run_id", "session_id", "project_id"}));

    EXPECT_EQ(broker.answer_user_input(id, c.answer, c.via), Json({{"ok", true}}));
    // One answer per question: a second one finds it ended, whether or not the run has woken.
    EXPECT_EQ(broker.answer_user_input(id, "另一个"), Json({{"ok", false}, {"error", "该提问已结束或不存在"}}));
    EXPECT_EQ(fut.get(), c.expected);
    EXPECT_TRUE(broker.pending_asks().empty());

    Json row = newest_audit();
    EXPECT_EQ(row["action"], "ask");
    EXPECT_EQ(row["target"], "选哪个方案？");
    EXPECT_EQ(row["detail"], "已收到用户回答");
    // A blank answer gets the same row, "ok" with the same detail, so the audit does not show that
    // a question was skipped.
    EXPECT_EQ(row["status"], "ok");
    EXPECT_EQ(row["session_id"], "sess-q");
    EXPECT_EQ(row["project_id"], "proj-q");
  }
  EXPECT_EQ(broker.answer_user_input("ask-0000000000", "x")["error"], "该提问已结束或不存在");
}

TEST_F(Broker, UnansweredQuestionTimesOut) {
  broker.set_bounds(bounds(80ms));
  std::string zh;  // 250 characters; the audit target keeps 200
  for (int i = 0; i < 250; ++i) zh += "问";
  auto [fut, data] = ask_question({{"question", zh}, {"options", Json::array()}, {"context", ""}}, 0);
  EXPECT_EQ(fut.get(), Json({{"answer", ""}, {"timeout", true}}));
  Json row = newest_audit();
  EXPECT_EQ(row["action"], "ask");
  EXPECT_EQ(row["detail"], "等待用户回答超时");
  EXPECT_EQ(row["status"], "timeout");
  // "问" takes three bytes in UTF-8, so zh has 750. Cutting at 200 bytes would split a character
  // (66 whole ones make 198); cutting by characters leaves 600 bytes.
  std::string target = row["target"];
  EXPECT_EQ(target.size(), 200u * 3);  // 200 characters of three bytes each
  EXPECT_EQ(broker.answer_user_input(data["id"], "迟到")["error"], "该提问已结束或不存在");
}

// ---- Plan decisions ----

TEST_F(Broker, PlanDecisions) {
  broker.set_bounds(bounds(100ms));
  auto plan = std::make_shared<server::PlanDecision>();

  // A decision made before the wait is seen at once, and consumed by it.
  plan->decide(true, "");
  EXPECT_EQ(broker.wait_plan(plan), Json({{"approved", true}, {"feedback", ""}}));
  // Nothing new was decided, so this wait runs out after 100 ms. Were the decision not consumed,
  // the old yes would approve here a second time.
  EXPECT_EQ(broker.wait_plan(plan), Json({{"approved", false}, {"feedback", "等待计划审批超时"}}));

  // A decision from another thread wakes the wait.
  broker.set_bounds(bounds(10s));
  auto fut = std::async(std::launch::async, [&] { return broker.wait_plan(plan); });
  // The pause gives the thread time to block, so that a wake-up is what gets tested. The decision
  // would be seen without it as well, as the first case shows.
  std::this_thread::sleep_for(20ms);
  plan->decide(false, "请先写测试");
  EXPECT_EQ(fut.get(), Json({{"approved", false}, {"feedback", "请先写测试"}}));

  // A stop rejects the plan.
  auto stopped = std::async(std::launch::async, [&] { return broker.wait_plan(plan); });
  std::this_thread::sleep_for(20ms);
  plan->release();
  EXPECT_EQ(stopped.get(), Json({{"approved", false}, {"feedback", "用户已停止"}}));

  // A run that is no longer live.
  EXPECT_EQ(broker.wait_plan(nullptr), Json({{"approved", false}, {"feedback", "运行已结束"}}));
}

// ---- Routes ----

namespace {

// Takes the place of the HTTP server: finds the route by method and literal pattern and fills in
// aid by hand. path holds the pattern itself, braces included, so a handler has to take the id
// from path_params. An empty aid is not set at all.
server::Response call(const server::RouteTable& table, const std::string& method, const std::string& pattern,
                      const std::string& body = "", const std::string& aid = "") {
  for (const auto& route : table) {
    if (route.method == method && route.pattern == pattern) {
      server::Request req;
      req.method = method;
      req.path = pattern;
      req.body = body;
      if (!aid.empty()) req.path_params["aid"] = aid;
      return route.handler(req);
    }
  }
  ADD_FAILURE() << "no route " << method << " " << pattern;
  return {};
}

Json body_of(const server::Response& r) { return Json::parse(r.body); }

}  // namespace

TEST_F(Broker, RoutesDecideAndList) {
  server::RouteTable table = server::approval_routes(broker);

  // POST without a decision denies.
  auto [f1, d1] = ask_approval(approval_request("run-h"), 0);
  Json listed = body_of(call(table, "GET", "/api/approvals/pending"));
  ASSERT_EQ(listed["approvals"].size(), 1u);
  EXPECT_EQ(listed["approvals"][0]["id"], d1["id"]);
  EXPECT_EQ(body_of(call(table, "POST", "/api/approvals/{aid}", "", d1["id"])), Json({{"ok", true}}));
  EXPECT_EQ(f1.get().reason, "用户拒绝");

  // Truthy remember values remember; falsy ones do not.
  struct Case {
    std::string kind, body;
    Json expected;
  };
  // auto_approve starts empty and carries over between cases: 0 and "" leave it so, "yes" adds
  // network, and 1 adds write behind it.
  const std::vector<Case> cases = {
      {"network", R"({"decision":"allow","remember":0})", Json::array()},
      {"network", R"({"decision":"allow","remember":""})", Json::array()},
      {"network", R"({"decision":"allow","remember":"yes"})", Json::array({"network"})},
      {"write", R"({"decision":"allow","remember":1})", Json::array({"network", "write"})},
  };
  // f1 took event 0; the four cases take 1 to 4, f2 takes 5 and the question 6.
  size_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [fut, data] = ask_approval(approval_request("run-h", c.kind), n++);
    EXPECT_EQ(body_of(call(table, "POST", "/api/approvals/{aid}", c.body, data["id"])), Json({{"ok", true}}));
    EXPECT_TRUE(fut.get().allowed);
    EXPECT_EQ(auto_approve(), c.expected);
  }

  // A decision that is not text is refused as a bad decision, and the request stays.
  auto [f2, d2] = ask_approval(approval_request("run-h"), n++);
  EXPECT_EQ(body_of(call(table, "POST", "/api/approvals/{aid}", R"({"decision":1})", d2["id"]))["error"],
            "decision 必须是 allow / deny");
  EXPECT_EQ(body_of(call(table, "POST", "/api/approvals/{aid}", R"({"decision":"deny"})", "ap-missing"))["error"],
            "审批请求不存在或已过期");
  // The refused number left the request open, so a stop ends it; without that, f2.get() would wait
  // for the bound.
  broker.release_run("run-h");
  EXPECT_FALSE(f2.get().allowed);
  EXPECT_EQ(body_of(call(table, "GET", "/api/approvals/pending")), Json({{"approvals", Json::array()}}));

  // Questions: missing answer reads as "", via as given.
  auto [q, dq] = ask_question({{"question", "继续吗？"}, {"run_id", "run-h"}}, n++);
  Json asks = body_of(call(table, "GET", "/api/asks/pending"));
  ASSERT_EQ(asks["asks"].size(), 1u);
  EXPECT_EQ(asks["asks"][0], Json({{"id", dq["id"]}, {"question", "继续吗？"}, {"run_id", "run-h"}}));
  EXPECT_EQ(body_of(call(table, "POST", "/api/asks/{aid}", R"({"via":"skip"})", dq["id"])), Json({{"ok", true}}));
  EXPECT_EQ(q.get(), Json({{"answer", ""}, {"via", "skip"}}));
  EXPECT_EQ(body_of(call(table, "POST", "/api/asks/{aid}", R"({"answer":"x"})", dq["id"])),
            Json({{"ok", false}, {"error", "该提问已结束或不存在"}}));
  EXPECT_EQ(body_of(call(table, "GET", "/api/asks/pending")), Json({{"asks", Json::array()}}));
}

// The process-wide broker publishes on the event bus.
TEST_F(Broker, ProcessBrokerPublishesOnTheBus) {
  server::BUS().set_loop();
  // Subscribed before the request starts, so that the event cannot be published while nobody
  // listens.
  auto sub = server::BUS().subscribe();
  // Goes through the free functions and not the fixture's broker, which would not know this id;
  // the decision below must take the same way.
  auto fut = std::async(std::launch::async, [] { return server::request_approval(approval_request("run-bus")); });

  std::vector<server::EventText> got;
  Json ev;
  // Up to 50 turns of 100 ms, about 5 s in all, so an event that does not come ends in a failure
  // and not a hang. Other kinds of events on the bus are passed over.
  for (int i = 0; i < 50 && ev.is_null(); ++i) {
    sub->take(got, 100ms);
    for (const auto& text : got) {
      // The JSON may have framing text in front of it, so parsing starts at the first brace.
      std::string line = *text;
      auto brace = line.find('{');
      Json parsed = Json::parse(line.substr(brace));
      if (parsed["type"] == "approval") ev = parsed;
    }
    got.clear();
  }
  server::BUS().unsubscribe(sub);
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["data"]["run_id"], "run-bus");
  EXPECT_EQ(server::decide_approval(ev["data"]["id"], "allow"), Json({{"ok", true}}));
  EXPECT_TRUE(fut.get().allowed);
}
