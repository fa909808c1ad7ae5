// The stop signal: a waiter wakes at once on a request from another thread, a wait without one lasts
// its full time, an attached polled source ends a wait within its poll step, and reset starts over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/stop.h"

using namespace std::chrono_literals;
using nimbra::StopSignal;
using Clock = std::chrono::steady_clock;

namespace {

TEST(StopSignal, RequestWakesEveryWaiterAtOnce) {
  StopSignal stop;
  EXPECT_FALSE(stop.requested());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (stop.wait_for(30s)) ++woken;
    });
  std::this_thread::sleep_for(50ms);
  stop.request();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_LT(Clock::now() - start, 10s) << "the waiters slept on after the request";
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.wait_for(30s)) << "a wait after the request returns at once";
}

TEST(StopSignal, TimeoutWithoutRequest) {
  StopSignal stop;
  const auto start = Clock::now();
  EXPECT_FALSE(stop.wait_for(80ms));
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_FALSE(stop.wait_until(Clock::now() - 1s)) << "a deadline already past";
  EXPECT_FALSE(stop.wait_for(0ms));
  EXPECT_FALSE(stop.wait_for(-5s));
}

TEST(StopSignal, PolledSourceEndsTheWait) {
  std::atomic<bool> flag{false};
  std::atomic<int> asked{0};
  StopSignal stop(
      [&] {
        ++asked;
        return flag.load();
      },
      10ms);
  EXPECT_FALSE(stop.wait_for(40ms));
  EXPECT_GE(asked.load(), 2) << "the source is asked while waiting, not only at the start";
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    flag = true;
  });
  const auto start = Clock::now();
  EXPECT_TRUE(stop.wait_for(30s));
  setter.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(stop.requested());
  // A request still wakes at once, whatever the source says.
  flag = false;
  stop.request();
  EXPECT_TRUE(stop.wait_for(30s));
}

TEST(StopSignal, ResetStartsOver) {
  StopSignal stop;
  stop.request();
  stop.reset();
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(stop.wait_for(10ms));
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    stop.request();
  });
  EXPECT_TRUE(stop.wait_for(30s));
  later.join();
}

}  // namespace
