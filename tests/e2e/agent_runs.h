#pragma once
// What the agent's end-to-end tests share: the service with an open event stream, models pointed at
// the fake chat endpoint, chat messages posted like the front end posts them, and the events of one
// run collected in order. Header-only; for the test's main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "fakes/chat_server.h"

namespace nimbra::test {

// The events of one run, in arrival order.
struct RunLog {
  std::vector<Json> events;

  std::vector<Json> of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e["data"]);
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }
  // The texts of one type's events, joined.
  std::string joined(const std::string& type) const {
    std::string out;
    for (const auto& d : of(type)) out += d["text"].get<std::string>();
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& d : of("run_status")) out.push_back(d["status"].get<std::string>());
    return out;
  }
  // The notices' messages of one level.
  std::vector<std::string> notices(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& d : of("notice"))
      if (d["level"] == level) out.push_back(d["message"].get<std::string>());
    return out;
  }
};

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

inline bool is_final_status(const Json& e) {
  if (e["type"] != "run_status") return false;
  std::string s = e["data"]["status"].get<std::string>();
  return s == "done" || s == "error" || s == "cancelled";
}

// The text of a recorded chat request's first message ("" when it has none).
inline std::string first_content(const fakes::RecordedRequest& r) {
  if (!r.json.is_object() || !r.json.contains("messages")) return "";
  const Json& m = r.json["messages"];
  if (!m.is_array() || m.empty() || !m[0].is_object() || !m[0].contains("content")) return "";
  const Json& c = m[0]["content"];
  return c.is_string() ? c.get<std::string>() : "";
}

class AgentRunTest : public ::testing::Test {
 protected:
  // Environment of the service under test.
  virtual std::map<std::string, std::string> env() const { return {{"NIMBRA_LLM_BACKOFF_SCALE", "0.01"}}; }

  void SetUp() override {
    ServiceOptions o;
    o.env = env();
    svc_ = std::make_unique<Service>(o);
    sse_ = svc_->events();
    ASSERT_TRUE(sse_->connected());
    ASSERT_TRUE(sse_->wait_for("hello", 5));
  }

  // A model at the fake; the first one added with `active` becomes the active model.
  void add_model(const std::string& id, int priority, bool active, const std::string& key = "k") {
    svc_->add_model(fake_.base_url(), {{"id", id},
                                       {"name", id},
                                       {"api_key", key},
                                       {"model", "m-" + id},
                                       {"priority", priority},
                                       {"is_default", active}});
  }

  void set(const Json& settings) { ASSERT_EQ(svc_->post("/api/settings", settings).status, 200); }

  std::string new_session(const std::string& mode) { return svc_->open_session(mode); }

  std::string workspace() const {
    const Json projects = svc_->get("/api/projects").json()["projects"];
    for (const auto& p : projects)
      if (p["id"] == "proj-default") return p["root"].get<std::string>();
    return "";
  }

  // Posts a chat message; the run id.
  std::string chat(const std::string& sid, const std::string& text, bool multi_agent = false) {
    Json r = svc_->post("/api/chat", {{"session_id", sid}, {"text", text}, {"multi_agent", multi_agent}}).json();
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("run_id", "");
  }

  // Reads the run's events until `until` holds for one of them (that one included).
  RunLog follow(const std::string& run_id, const std::function<bool(const Json&)>& until, double timeout_s = 15) {
    RunLog log;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = sse_->next(0.2);
      if (!e || !(*e)["data"].is_object() || (*e)["data"].value("run_id", "") != run_id) continue;
      log.events.push_back(*e);
      if (until(*e)) return log;
    }
    ADD_FAILURE() << "run " << run_id << " did not reach the expected event; got " << log.events.size();
    return log;
  }
  RunLog follow_to_end(const std::string& run_id, double timeout_s = 15) {
    return follow(run_id, is_final_status, timeout_s);
  }
  RunLog follow_to(const std::string& run_id, const std::string& type, double timeout_s = 15) {
    return follow(
        run_id, [type](const Json& e) { return e["type"] == type; }, timeout_s);
  }

  Json run_record(const std::string& run_id) {
    const Json runs = svc_->get("/api/runs").json()["runs"];
    for (const auto& r : runs)
      if (r["id"] == run_id) return r;
    return Json();
  }

  Json messages(const std::string& sid) { return svc_->get("/api/sessions/" + sid + "/messages").json()["messages"]; }

  void approve_plan(const std::string& run_id) {
    EXPECT_EQ(svc_->post("/api/runs/" + run_id + "/approve_plan", {{"approved", true}}).json()["ok"], true);
  }

  fakes::ChatServer fake_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<SseReader> sse_;
};

}  // namespace nimbra::test
