// The schedule runner's tick against the store with a fake trigger and a set clock: which schedules
// fire, in which order and how far apart, what is recorded, and how failures stay contained. Then the
// thread itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/records.h"
#include "scheduler/scheduler.h"
#include "unit/support/temp_store.h"

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

// Sets the local time zone for the scope of a test.
struct LocalZone {
  explicit LocalZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

struct Fired {
  std::string id;
  std::chrono::steady_clock::time_point at;
};

class Tick : public nimbra::test::FreshStore {
 protected:
  // Starts "run-<id>" for every schedule, except those listed to throw or to find their project gone.
  scheduler::Scheduler make(double clock_time, std::chrono::milliseconds pause = 0ms) {
    t = clock_time;
    scheduler::Timing timing;
    timing.pause = pause;
    // The call is noted before the failure is thrown, so called() also lists attempts that failed.
    // An id in missing gets its status and next_run written here and returns an empty run id,
    // which tells the scheduler to leave the record alone.
    auto trigger = [this](const Json& s) -> std::string {
      std::string id = s["id"].get<std::string>();
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back({id, std::chrono::steady_clock::now()});
      if (failing.count(id)) throw std::runtime_error("store locked");
      if (missing.count(id)) {
        db::update_schedule(id, {{"last_status", "project-missing"}, {"next_run", t + 3600}});
        return "";
      }
      return "run-" + id;
    };
    auto emit = [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      if (emit_fails) throw std::runtime_error("bus gone");
      events.push_back({{"type", kind}, {"data", payload}});
    };
    // The clock reads t through this, so the scheduler must not outlive the fixture.
    return scheduler::Scheduler(trigger, emit, timing, [this] { return t; });
  }

  // A schedule with the given fields written over the created ones.
  std::string schedule(const std::string& name, const Json& fields, int64_t interval = 5,
                       const std::string& daily = "") {
    std::string id =
        db::create_schedule(name, "prompt " + name, "proj-default", interval, daily)["id"].get<std::string>();
    // Written after creation, so a given next_run replaces whatever creation stored.
    db::update_schedule(id, fields);
    std::this_thread::sleep_for(2ms);  // distinct created_at, so the order is known
    return id;
  }

  Json stored(const std::string& id) {
    for (const Json& s : db::list_schedules())
      if (s["id"] == id) return s;
    return Json();
  }

  std::vector<std::string> called() {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.id);
    return out;
  }

  double t = 0;
  std::mutex mu;
  std::vector<Fired> calls;
  std::vector<Json> events;
  std::set<std::string> failing, missing;
  bool emit_fails = false;
};

// The half second is exact in a double, so T, T + 300 and T + 3600 suffer no rounding that could
// blur the comparisons.
constexpr double T = 1800000000.5;

}  // namespace

// Of six schedules four fire: next_run 0, a past time, exactly T (the limit counts as due) and an
// empty text. T + 1 is not due yet, and "off" is disabled although its time has passed. They are
// created from zero to empty, so newest first gives empty, now, past, zero.
TEST_F(Tick, DueEnabledSchedulesFireNewestFirstAndAreRecorded) {
  std::string zero = schedule("zero", {{"next_run", 0}});
  std::string past = schedule("past", {{"next_run", T - 10}});
  std::string now_exactly = schedule("now", {{"next_run", T}});
  std::string future = schedule("future", {{"next_run", T + 1}});
  std::string off = schedule("off", {{"next_run", 1}, {"enabled", 0}});
  std::string empty = schedule("empty", {{"next_run", ""}}, 0, "");

  auto s = make(T, 60ms);
  scheduler::TickReport report = s.tick();
  EXPECT_EQ(report.fired, 4);
  EXPECT_EQ(report.failed, 0);
  EXPECT_EQ(called(), (std::vector<std::string>{empty, now_exactly, past, zero}));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, 60ms);

  Json p = stored(past);
  EXPECT_DOUBLE_EQ(p["last_run"].get<double>(), T);
  // The interval is in minutes, 5 by default here, and counts from the tick, not from the old
  // next_run: T + 300, not T - 10 + 300.
  EXPECT_DOUBLE_EQ(p["next_run"].get<double>(), T + 300);
  EXPECT_EQ(p["last_status"], "triggered:run-" + past);
  // Neither interval nor daily time: an hour later.
  EXPECT_DOUBLE_EQ(stored(empty)["next_run"].get<double>(), T + 3600);
  EXPECT_EQ(stored(future)["last_status"], "");
  EXPECT_EQ(stored(off)["last_run"], 0.0);

  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(
      events[2].dump(),
      Json({{"type", "schedule_fired"}, {"data", {{"id", past}, {"name", "past"}, {"run_id", "run-" + past}}}}).dump());

  // Nothing is due any more at the same time.
  calls.clear();
  EXPECT_EQ(s.tick().fired, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Tick, DailyScheduleIsNextDueTheFollowingDayAtTheSameTime) {
  // POSIX zone strings count hours west of UTC as positive, so "CST-8" is eight hours ahead of it.
  LocalZone zone("CST-8");
  // 08:00:20 local on 2024-05-10 is 00:00:20 UTC.
  const double tick_time = 1715299220.0;
  std::string id = schedule("daily", {{"next_run", tick_time - 20}}, 0, "08:00");
  auto s = make(tick_time);
  s.tick();
  // The old next_run was 08:00:00 sharp; the 20 seconds by which the tick came late are not
  // carried into the next day.
  EXPECT_DOUBLE_EQ(stored(id)["next_run"].get<double>(), tick_time - 20 + 86400);
}

TEST_F(Tick, OneFailingScheduleLeavesTheOthersOfTheTick) {
  std::string good = schedule("good", {{"next_run", 0}});
  std::string bad = schedule("bad", {{"next_run", T - 5}});  // newer: handled first
  failing.insert(bad);
  auto s = make(T);
  scheduler::TickReport report = s.tick();
  EXPECT_EQ(called(), (std::vector<std::string>{bad, good}));
  EXPECT_EQ(report.failed, 1);
  EXPECT_EQ(report.fired, 1);
  EXPECT_EQ(stored(good)["last_status"], "triggered:run-" + good);
  // The failed one is unchanged and still due: it is tried again on the next tick.
  Json b = stored(bad);
  EXPECT_DOUBLE_EQ(b["next_run"].get<double>(), T - 5);
  EXPECT_EQ(b["last_status"], "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["id"], good);

  failing.clear();
  calls.clear();
  s.tick();
  // The first tick moved good to T + 300, so bad alone is due.
  EXPECT_EQ(called(), std::vector<std::string>{bad});
}

// emit throws after the trigger has started the run, and the firing counts as failed. next_run
// must already be stored by then (T + 300), or the second tick would find the schedule due and
// start a second run.
TEST_F(Tick, AFiringStartsOneRunEvenWhenALaterStepFails) {
  std::string id = schedule("once", {{"next_run", 0}});
  emit_fails = true;
  auto s = make(T);
  EXPECT_EQ(s.tick().failed, 1);
  EXPECT_DOUBLE_EQ(stored(id)["next_run"].get<double>(), T + 300);
  s.tick();
  EXPECT_EQ(called(), std::vector<std::string>{id});
}

TEST_F(Tick, ProjectMissingIsLeftAsTheTriggerRecordedIt) {
  std::string id = schedule("gone", {{"next_run", 0}});
  missing.insert(id);
  auto s = make(T);
  s.tick();
  Json g = stored(id);
  EXPECT_EQ(g["last_status"], "project-missing");
  EXPECT_DOUBLE_EQ(g["next_run"].get<double>(), T + 3600);
  // With an empty run id the scheduler writes nothing over the record; a normal firing would have
  // set last_run to T and next_run to T + 300. The event still goes out, with an empty run_id.
  EXPECT_EQ(g["last_run"], 0.0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["run_id"], "");
}

TEST_F(Tick, AStoreThatCannotBeReadEndsTheTickQuietly) {
  // The parent folder does not exist, so no database can be opened or created there; the tick must
  // return a report instead of throwing.
  db::set_database_path(dir / "missing-folder" / "nimbra.db");
  auto s = make(T);
  scheduler::TickReport report = s.tick();
  EXPECT_EQ(report.fired, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Tick, TheThreadTicksAtOnceUntilStopped) {
  schedule("threaded", {{"next_run", 0}});
  std::atomic<int> ticks{0};
  std::string thread_name;
  scheduler::Timing timing;
  timing.tick = 20ms;
  timing.pause = 0ms;
  scheduler::Scheduler s(
      [&](const Json& sch) {
        // Written on the first tick alone, before ticks goes up; the test thread reads the name
        // after it has seen the atomic counter rise, so the two do not race.
        if (ticks == 0) {
          char name[32] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          thread_name = name;
        }
        db::update_schedule(sch["id"].get<std::string>(), {{"next_run", 0}});  // due again next tick
        ++ticks;
        return std::string();
      },
      nullptr, timing, [] { return T; });
  s.start();
  s.start();  // already running: nothing more
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ticks < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks.load(), 3);
  // Linux keeps 15 characters plus the closing NUL, and "nimbra-scheduler" has 16.
  EXPECT_EQ(thread_name, "nimbra-schedule");  // "nimbra-scheduler" as far as the system keeps names
  s.stop();
  // The wait allows for a thread still finishing its tick when stop() returns.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (s.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(s.running());
  // 60 ms would hold about three ticks of 20 ms, so a thread still at work would show up in the
  // count.
  int after = ticks;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks.load(), after);
}
