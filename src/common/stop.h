#pragma once
// A stop request that can be polled and waited on: request() wakes every waiter at once, so a loop that
// sleeps "until stopped or the time is up" ends as soon as it is asked to. A source that cannot wake
// anyone (a flag read through a function) may be attached; it is asked again every poll step while
// waiting. Any thread may request, poll and wait at the same time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace nimbra {

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration DEFAULT_POLL = std::chrono::milliseconds(50);

  StopSignal() = default;
  // Also stopped once `polled` answers true; while waiting it is asked at least every `poll_every`.
  explicit StopSignal(std::function<bool()> polled, Clock::duration poll_every = DEFAULT_POLL);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the request (it stays set until reset) and wakes every waiter.
  void request();
  // Clears the request, for an owner that starts its loop again; nobody may be waiting then.
  void reset();
  // True once requested, or when the attached source says so.
  bool requested() const;

  // Sleeps until a stop or the deadline; true when stopped (at once when already stopped).
  bool wait_until(Clock::time_point deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) const {
    return wait_until(deadline_in(std::chrono::duration_cast<Clock::duration>(limit)));
  }

 private:
  static Clock::time_point deadline_in(Clock::duration limit);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> requested_{false};
  std::function<bool()> polled_;
  Clock::duration poll_every_ = DEFAULT_POLL;
};

}  // namespace nimbra
