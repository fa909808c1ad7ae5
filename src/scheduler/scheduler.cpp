/*
 * Runs due schedules from one background thread, which repeats a tick and a wait until a stop is
 * requested. Each tick reads the due records, moves a schedule's next_run on in the store, calls
 * the trigger, then saves the outcome and emits an event. The store carries the state between
 * ticks, so a schedule whose trigger threw gets its old next_run back and comes up again. Errors
 * are caught per schedule, which keeps one bad record from ending the tick.
 */
#include "scheduler/scheduler.h"

#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "db/records.h"
#include "platform/threads.h"

namespace nimbra::scheduler {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.scheduler"); }

const std::string THREAD_NAME = "nimbra-scheduler";

// A stored number that may come as text; 0 for null, "" and anything unreadable.
double number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    if (s.empty()) return 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must parse: "12" gives 12, while "12x" and "inf" give 0.
    return end && *end == '\0' && std::isfinite(d) ? d : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

int64_t whole_of(const Json& v) {
  double d = number_of(v);
  // Casting a double outside the int64_t range is undefined, hence the bound. Fractions are cut
  // towards zero, so 90.7 becomes 90.
  return std::isfinite(d) && std::fabs(d) < 9e15 ? static_cast<int64_t>(d) : 0;
}

}  // namespace

Scheduler::Scheduler(Trigger trigger, Emit emit, Timing timing, ClockFn clock)
    : trigger_(std::move(trigger)), emit_(std::move(emit)), timing_(timing), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return now(); };
}

Scheduler::~Scheduler() {
  // The request has to come before the join, or the loop would never end and the join would block
  // forever.
  stop();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_.load()) return;
  // Assigning to a std::thread that is still joinable terminates the process, so the finished one
  // is joined first.
  if (thread_.joinable()) thread_.join();  // an earlier loop that has ended
  stop_.reset();
  // Set before the thread exists: set afterwards, it could overwrite the false that a quickly
  // ending loop stores.
  running_ = true;
  thread_ = std::thread([this] {
    platform::set_thread_name(THREAD_NAME);  // the system keeps 15 characters
    loop();
    running_ = false;
  });
  logger()->info("scheduler started");
}

void Scheduler::stop() { stop_.request(); }

void Scheduler::loop() {
  while (!stop_.requested()) {
    tick();
    if (stop_.wait_for(timing_.tick)) return;
  }
}

TickReport Scheduler::tick() {
  TickReport report;
  const double t = clock_();
  Json due;
  try {
    due = db::due_schedules(t);
  } catch (const std::exception& e) {
    log::with_trace(logger(), spdlog::level::err, "scheduler tick failed", e);
    return report;
  }
  for (const Json& s : due) {
    if (!truthy(s.value("enabled", Json(0)))) continue;
    const Json previous_next = s.value("next_run", Json(0));
    // A next_run equal to t is due, and a missing or null one reads as 0, which is due as well.
    if (number_of(previous_next) > t) continue;
    const std::string sid = read_text(s, "id");
    try {
      // The next firing is recorded before the run starts: a failure after the start can never make
      // the same firing start a second run on the next tick.
      double next = db::compute_next(whole_of(s.value("interval_minutes", Json(0))), read_text(s, "daily_at"), t);
      db::update_schedule(sid, {{"next_run", next}});
      std::string run_id;
      try {
        run_id = trigger_(s);
      } catch (...) {
        // No run started: the schedule stays due and is tried again on the next tick.
        try {
          // Null goes back as 0, which still counts as due.
          db::update_schedule(sid, {{"next_run", previous_next.is_null() ? Json(0) : previous_next}});
        } catch (const std::exception& e) {
          logger()->error("schedule {} could not be put back: {}", sid, e.what());
        }
        throw;
      }
      // An empty id means no run started without an error: next_run stays moved on, last_run is
      // left alone, and the event below carries the empty id.
      if (!run_id.empty()) {
        try {
          db::update_schedule(sid, {{"last_run", t}, {"next_run", next}, {"last_status", "triggered:" + run_id}});
        } catch (const std::exception& e) {
          log::with_trace(logger(), spdlog::level::err, "schedule " + sid + " fired but its status was not saved", e);
        }
      }
      ++report.fired;
      if (emit_) emit_("schedule_fired", {{"id", sid}, {"name", read_text(s, "name")}, {"run_id", run_id}});
    } catch (const std::exception& e) {
      ++report.failed;
      log::with_trace(logger(), spdlog::level::err, "scheduler tick failed: schedule " + sid, e);
    } catch (...) {
      ++report.failed;
      logger()->error("scheduler tick failed: schedule {}", sid);
    }
    // Skipped records bypass this pause through continue. With the default 500 ms, three handled
    // schedules add at least 1.5 seconds to the tick.
    std::this_thread::sleep_for(timing_.pause);
  }
  return report;
}

}  // namespace nimbra::scheduler
