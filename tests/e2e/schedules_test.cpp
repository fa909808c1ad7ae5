// Schedules through the running service: creation rules, enabling and disabling, running one at once
// (also a disabled one, or one whose project is gone), a schedule that fell due while the service was
// stopped firing once at the next start, a second process on the same data folder leaving schedules
// alone, and the statistics route.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "common/time.h"
#include "db/connection.h"
#include "db/records.h"
#include "e2e/agent_runs.h"

using namespace nimbra;
using namespace nimbra::test;
namespace fs = std::filesystem;

namespace {

// The tests drive a real service process over HTTP and judge it by the JSON it returns. The tests
// on the Schedules fixture share one service and re-read the stored list after each change, so a
// result is checked in storage as well as in the answer. The restart tests build their own
// services on one data folder and move a schedule's next_run straight in the database file.
// find_by_id gives null when no entry matches, which the tests use as the sign of a deleted
// schedule.
Json find_by_id(const Json& list, const std::string& id) {
  for (const auto& e : list)
    if (e["id"] == id) return e;
  return Json();
}

class Schedules : public AgentRunTest {
 protected:
  // Returns the body whether the schedule was accepted or refused, so a refusal can be compared as
  // a whole object.
  Json create(const Json& body) { return svc_->post("/api/schedules", body).json(); }
  // Asks the service again on each call, so two calls around a change show the state before and
  // after it.
  Json stored(const std::string& id) { return find_by_id(svc_->get("/api/schedules").json()["schedules"], id); }
};

}  // namespace

TEST_F(Schedules, CreationRulesAndEnabling) {
  const Json refused = {{"ok", false}, {"error", "请设置间隔分钟数或每日时间"}};
  EXPECT_EQ(create(Json::object()), refused);
  EXPECT_EQ(create({{"interval_minutes", -1}}), refused);
  // Empty strings count as not set, so this gets the same refusal as a body without the keys.
  EXPECT_EQ(create({{"interval_minutes", ""}, {"daily_at", ""}}), refused);
  EXPECT_EQ(svc_->post("/api/schedules", {{"interval_minutes", "abc"}}).status, 500);
  EXPECT_EQ(svc_->request("POST", "/api/schedules", "[1]").status, 500);

  // Read before the request, so the computed firing time must be later than this value.
  double before = now();
  Json daily = create({{"daily_at", "07:30"}, {"prompt", "早报"}, {"project_id", "proj-default"}});
  ASSERT_EQ(daily["ok"], true) << daily;
  Json d = daily["schedule"];
  EXPECT_EQ(d["name"], "定时任务");
  EXPECT_EQ(d["enabled"], 1);
  EXPECT_EQ(d["interval_minutes"], 0);
  double next = d["next_run"].get<double>();
  EXPECT_GT(next, before);
  // The bound is 25 hours, not 24: a local day lasts 25 hours when the clocks go back, so the next
  // 07:30 can be up to 90000 seconds away.
  EXPECT_LE(next, before + 86400 + 3600);
  time_t next_t = static_cast<time_t>(next);
  std::tm local{};
  // The conversion uses this process's time zone, so the check holds only while the service runs
  // in the same zone.
  localtime_r(&next_t, &local);
  EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 7 * 60 + 30);
  EXPECT_EQ(local.tm_sec, 0);

  // The interval is sent as text and still counts as a number: "5" minutes puts next_run at
  // created_at + 300 seconds. The near-exact comparison needs both values to come from the same
  // clock reading.
  Json every = create({{"interval_minutes", "5"}, {"name", "五分钟"}, {"prompt", "p"}})["schedule"];
  EXPECT_DOUBLE_EQ(every["next_run"].get<double>(), every["created_at"].get<double>() + 300);
  std::string id = every["id"].get<std::string>();
  EXPECT_EQ(svc_->get("/api/schedules").json()["schedules"][0]["id"], id);  // newest first

  // Disabling leaves the next firing; enabling moves it a minute ahead; without the key nothing changes.
  EXPECT_EQ(svc_->patch("/api/schedules/" + id, {{"enabled", false}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(stored(id)["enabled"], 0);
  EXPECT_EQ(stored(id)["next_run"], every["next_run"]);
  // Sent while the schedule is disabled, so a missing key that was read as "enabled" would show up
  // as a 1 in the next check.
  EXPECT_EQ(svc_->patch("/api/schedules/" + id, Json::object()).json(), (Json{{"ok", true}}));
  EXPECT_EQ(stored(id)["enabled"], 0);
  EXPECT_EQ(svc_->patch("/api/schedules/" + id, {{"enabled", true}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(stored(id)["enabled"], 1);
  // The interval is 5 minutes, so a value near 60 seconds shows that enabling does not add a full
  // interval. The tolerance covers the time the requests take.
  EXPECT_NEAR(stored(id)["next_run"].get<double>(), now() + 60, 5);
  EXPECT_EQ(svc_->patch("/api/schedules/sch-0000000000", {{"enabled", true}}).json(), (Json{{"ok", true}}));

  EXPECT_EQ(svc_->del("/api/schedules/" + id).json(), (Json{{"ok", true}}));
  EXPECT_TRUE(stored(id).is_null());
}

TEST_F(Schedules, RunNowStartsARunInANewConversation) {
  add_model("A", 1, true);
  Json s = create(
      {{"name", "日报"}, {"prompt", "写日报"}, {"project_id", "proj-default"}, {"interval_minutes", 60}})["schedule"];
  std::string id = s["id"].get<std::string>();
  svc_->patch("/api/schedules/" + id, {{"enabled", false}});
  // Taken after disabling, so the comparison after the run covers the whole record, including
  // enabled staying 0 and the last run's fields staying untouched.
  Json before = stored(id);

  // Disabled or not, it runs; its own times stay as they were.
  Json r = svc_->post("/api/schedules/" + id + "/run").json();
  ASSERT_EQ(r["ok"], true) << r;
  std::string rid = r["run_id"].get<std::string>();
  // rfind with position 0 can match only at the start, so 0 means "begins with run-".
  ASSERT_EQ(rid.rfind("run-", 0), 0u);
  auto note = sse_->wait_for("notification", 10);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ((*note)["data"], (Json{{"level", "info"}, {"title", "定时任务已触发"}, {"message", "日报 → " + rid}}));
  RunLog log = follow_to_end(rid);
  EXPECT_EQ(log.statuses().back(), "done");
  EXPECT_EQ(stored(id), before);

  Json run = run_record(rid);
  EXPECT_EQ(run["prompt"], "写日报");
  EXPECT_EQ(run["mode"], "auto");
  Json sessions = svc_->get("/api/projects/proj-default/sessions").json()["sessions"];
  // The conversation is reached through the run's own session_id, which proves that the run and
  // the titled conversation belong together.
  Json session = find_by_id(sessions, run["session_id"].get<std::string>());
  EXPECT_EQ(session["title"], "定时 · 日报");
  EXPECT_EQ(session["mode"], "auto");

  EXPECT_EQ(svc_->post("/api/schedules/sch-nothing/run").json(), (Json{{"ok", false}, {"error", "定时任务不存在"}}));

  // A project that is gone: no run, and the schedule waits an hour.
  std::string gone = create({{"name", "孤儿"}, {"project_id", "proj-gone"}, {"interval_minutes", 5}})["schedule"]["id"];
  EXPECT_EQ(svc_->post("/api/schedules/" + gone + "/run").json(), (Json{{"ok", true}, {"run_id", ""}}));
  EXPECT_EQ(stored(gone)["last_status"], "project-missing");
  // With a 5 minute interval a normal step would be 300 seconds; 3600 shows the separate wait for
  // a missing project.
  EXPECT_NEAR(stored(gone)["next_run"].get<double>(), now() + 3600, 5);

  // The statistics: counters and the newest runs, plans parsed.
  Json stats = svc_->get("/api/stats").json();
  EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"stats", "runs"}));
  // Only the first schedule's run is listed; the attempt with the missing project left no run
  // behind.
  ASSERT_EQ(stats["runs"].size(), 1u);
  EXPECT_EQ(stats["runs"][0]["id"], rid);
  EXPECT_TRUE(stats["runs"][0]["plan_json"].is_object());
  EXPECT_EQ(stats["stats"]["sessions"], 2);
}

TEST(SchedulesAcrossRestarts, ADueScheduleFiresOnceAtTheNextStart) {
  TempDir dir;
  fakes::ChatServer fake;
  ServiceOptions o;
  o.data_dir = dir.file("data");
  std::string id;
  {
    Service a(o);
    Json model = a.post("/api/models", {{"name", "A"},
                                        {"base_url", fake.base_url()},
                                        {"api_key", "k"},
                                        {"model", "m"},
                                        {"context_window", 32768},
                                        {"is_default", true}})
                     .json();
    ASSERT_EQ(model["ok"], true) << model;
    id = a.post("/api/schedules",
                {{"name", "补跑"}, {"prompt", "补跑一次"}, {"project_id", "proj-default"}, {"interval_minutes", 60}})
             .json()["schedule"]["id"];
    // The process must have ended before the database is edited from here, or its own scheduler
    // could act on the change before the second service starts.
    a.stop();
  }
  // While the service was down the schedule fell due, several times over.
  db::set_database_path(fs::path(o.data_dir) / "nimbra.db");
  // Three hours back with a 60 minute interval means the times at -3h, -2h and -1h were all
  // missed, so firing once per missed time would give several runs.
  db::update_schedule(id, {{"next_run", now() - 3 * 3600}});
  db::set_database_path({});

  Service b(o);
  // Lives outside the polling lambda, so the last answer seen is there for the failure message and
  // for the checks that follow.
  Json s;
  ASSERT_TRUE(eventually(
      [&] {
        s = find_by_id(b.get("/api/schedules").json()["schedules"], id);
        return s["last_status"].get<std::string>().rfind("triggered:", 0) == 0;
      },
      10))
      << s;
  // Cuts the prefix off, leaving the run id: "triggered:run-x" becomes "run-x".
  std::string rid = s["last_status"].get<std::string>().substr(std::string("triggered:").size());
  EXPECT_NEAR(s["last_run"].get<double>(), now(), 10);
  // The next time counts from the actual firing, not from the missed time, which would still lie
  // in the past.
  EXPECT_DOUBLE_EQ(s["next_run"].get<double>(), s["last_run"].get<double>() + 3600);
  // Leaves time for a wrongly repeated firing to appear before the runs are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int runs = 0;
  const Json all = b.get("/api/runs").json()["runs"];
  for (const auto& r : all)
    if (r["prompt"] == "补跑一次") {
      ++runs;
      EXPECT_EQ(r["id"], rid);
    }
  EXPECT_EQ(runs, 1) << all;
}

TEST(SchedulesAcrossRestarts, ASecondProcessLeavesSchedulesToTheFirst) {
  TempDir dir;
  ServiceOptions o;
  o.data_dir = dir.file("data");
  Service first(o);  // its first tick has passed; the next one is 30 seconds away
  // The project does not exist, so a firing would set last_status to "project-missing" and move
  // next_run an hour ahead. Both fields are checked at the end, and no model is needed.
  std::string id =
      first.post("/api/schedules", {{"name", "双开"}, {"project_id", "proj-gone"}, {"interval_minutes", 5}})
          .json()["schedule"]["id"];
  db::set_database_path(fs::path(o.data_dir) / "nimbra.db");
  // Zero makes the schedule long overdue, so a scheduler starting in the second process would take
  // it up at once.
  db::update_schedule(id, {{"next_run", 0}});
  db::set_database_path({});

  Service second(o);
  EXPECT_TRUE(
      eventually([&] { return second.log_tail(20000).find("schedules are not started") != std::string::npos; }));
  // The log line shows the decision; the pause then gives a tick that ran anyway time to change
  // the record.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Json s = find_by_id(second.get("/api/schedules").json()["schedules"], id);
  EXPECT_EQ(s["last_status"], "");
  EXPECT_EQ(s["next_run"], 0);
}
