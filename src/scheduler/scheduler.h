#pragma once
// The schedule runner: a background thread ("nimbra-scheduler") that wakes every 30 seconds, starts a
// run for every enabled schedule that is due, records when it fires next and reports it.
//
// Threads: start, stop and tick may be called from any thread; the callbacks run on the scheduler's
// thread (or the caller's, for tick). stop returns at once; the current tick finishes first.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/stop.h"

namespace nimbra::scheduler {

// Starts the run of a schedule record; the run id, or "" when it started none (the trigger has then
// recorded why). Throws when the start fails.
using Trigger = std::function<std::string(const Json& schedule)>;
// Publishes an event (kind, payload).
using Emit = std::function<void(const std::string& kind, const Json& payload)>;
// The current time in seconds since the Unix epoch.
using ClockFn = std::function<double()>;

struct Timing {
  std::chrono::milliseconds tick{30000};  // between the end of one tick and the start of the next
  std::chrono::milliseconds pause{500};   // after each schedule handled in a tick
};

// What one tick did.
struct TickReport {
  int fired = 0;   // schedules handed to the trigger that answered (run started or not)
  int failed = 0;  // schedules whose handling failed; the others of the tick went on
};

class Scheduler {
 public:
  Scheduler(Trigger trigger, Emit emit, Timing timing = {}, ClockFn clock = {});
  // Stops the loop and waits for the current tick to end.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread unless it is already running; the first tick runs at once.
  void start();
  // Sets the stop flag and returns at once.
  void stop();
  bool running() const { return running_.load(); }

  // One pass over the schedules due at the clock's time: for each in the store's order (newest
  // first), next_run is moved on before the trigger runs, so one firing starts at most one run; a
  // failing schedule is logged (its next_run put back, so it stays due) and the rest go on. After a
  // started run: last_run, next_run and last_status "triggered:<run id>"; then schedule_fired {id,
  // name, run_id}. A failure to read the schedules is logged as "scheduler tick failed".
  TickReport tick();

 private:
  void loop();

  Trigger trigger_;
  Emit emit_;
  Timing timing_;
  ClockFn clock_;
  std::mutex mu_;  // start against start
  StopSignal stop_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace nimbra::scheduler
