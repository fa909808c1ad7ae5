/*
 * Combines a flag that wakes sleepers with an optional polled source that cannot. request sets the
 * flag and notifies; wait_until sleeps in steps and checks both sources before each one.
 */
#include "common/stop.h"

#include <algorithm>
#include <utility>

namespace nimbra {

// The 1 ms minimum keeps a zero or negative step from turning the wait into a busy loop.
StopSignal::StopSignal(std::function<bool()> polled, Clock::duration poll_every)
    : polled_(std::move(polled)), poll_every_(std::max(poll_every, Clock::duration(std::chrono::milliseconds(1)))) {}

void StopSignal::request() {
  {
    // Set under the lock so that a waiter between its check and its sleep cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mu_);
    requested_ = true;
  }
  cv_.notify_all();
}

void StopSignal::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  requested_ = false;
}

bool StopSignal::requested() const { return requested_.load() || (polled_ && polled_()); }

bool StopSignal::wait_until(Clock::time_point deadline) const {
  for (;;) {
    if (requested()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // With 120 ms left and a 50 ms step, the sleeps are about 50, 50 and 20 ms. Without a source
    // it sleeps straight to the deadline.
    auto until = polled_ && deadline - now > poll_every_ ? now + poll_every_ : deadline;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [this] { return requested_.load(); });
  }
}

StopSignal::Clock::time_point StopSignal::deadline_in(Clock::duration limit) {
  auto now = Clock::now();
  if (limit <= Clock::duration::zero()) return now;
  // Comparing against the remaining range avoids overflow in now + limit for huge limits.
  return limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
}

}  // namespace nimbra
