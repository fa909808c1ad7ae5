// The event bus: envelopes, order, late subscribers, drop-on-full per subscriber, unsubscribe, and
// delivery starting only with the loop.
#include <gtest/gtest.h>

#include <thread>

#include "server/events.h"

using namespace nimbra;
using namespace nimbra::server;
using namespace std::chrono_literals;

namespace {

// The envelope inside one "data: {...}\n\n" text.
Json envelope(const EventText& text) {
  const std::string& s = *text;
  EXPECT_EQ(s.rfind("data: ", 0), 0u) << s;
  EXPECT_EQ(s.substr(s.size() - 2), "\n\n");
  EXPECT_EQ(s.find('\n'), s.size() - 2) << "one line per message";
  return Json::parse(s.substr(6, s.size() - 8));
}

// Takes events until `count` arrived or nothing comes for a while.
std::vector<Json> drain(Subscription& sub, size_t count, std::chrono::milliseconds quiet = 500ms) {
  std::vector<Json> out;
  while (out.size() < count) {
    std::vector<EventText> batch;
    if (sub.take(batch, quiet) != Subscription::Wait::Events) break;
    for (auto& t : batch) out.push_back(envelope(t));
  }
  return out;
}

}  // namespace

TEST(EventBus, EnvelopeAndOrderAcrossSubscribers) {
  EventBus bus;
  bus.set_loop();
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  double before = 0;
  {
    using namespace std::chrono;
    before = duration<double>(system_clock::now().time_since_epoch()).count();
  }
  bus.publish("notice", {{"level", "info"}, {"message", "你好"}});
  bus.publish("run_status");                 // no payload
  bus.publish("run_status", Json());         // null payload
  bus.publish("run_status", Json::array());  // an empty payload of another kind
  for (int i = 0; i < 500; ++i) bus.publish("n", {{"i", i}});
  auto got_a = drain(*a, 504);
  auto got_b = drain(*b, 504);
  ASSERT_EQ(got_a.size(), 504u);
  EXPECT_EQ(got_a, got_b);
  std::vector<std::string> keys;
  for (auto it = got_a[0].begin(); it != got_a[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "data", "ts"}));
  EXPECT_EQ(got_a[0]["data"]["message"], "你好");
  EXPECT_GE(got_a[0]["ts"].get<double>(), before - 1);
  EXPECT_EQ(got_a[1]["data"], Json::object());
  EXPECT_EQ(got_a[2]["data"], Json::object());
  EXPECT_EQ(got_a[3]["data"], Json::object());
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got_a[4 + i]["data"]["i"], i);
  std::vector<EventText> none;
  EXPECT_EQ(a->take(none, 50ms), Subscription::Wait::Timeout);
  // Non-ASCII text is written as it is, not escaped.
  bus.publish("notice", {{"message", "你好"}});
  std::vector<EventText> raw;
  ASSERT_EQ(a->take(raw, 2s), Subscription::Wait::Events);
  EXPECT_NE(raw[0]->find("\"message\":\"你好\""), std::string::npos) << *raw[0];
}

TEST(EventBus, EventsFromManyThreadsKeepEachThreadsOrder) {
  EventBus bus;
  bus.set_loop();
  auto sub = bus.subscribe();
  constexpr int THREADS = 4, EACH = 800;  // 3200 in all: below the queue bound
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) bus.publish("x", {{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  auto got = drain(*sub, THREADS * EACH);
  ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * EACH));
  std::vector<int> next(THREADS, 0);
  for (const auto& e : got) {
    int t = e["data"]["t"], i = e["data"]["i"];
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

TEST(EventBus, FullQueueDropsForThatSubscriberOnly) {
  EventBus bus;
  bus.set_loop();
  auto stalled = bus.subscribe();
  auto reader = bus.subscribe();
  constexpr int TOTAL = 10000;
  std::vector<Json> read;
  std::thread consumer([&] { read = drain(*reader, TOTAL, 2000ms); });
  // Published in steps the reading subscriber keeps up with; the stalled one never reads.
  for (int i = 0; i < TOTAL; ++i) {
    bus.publish("x", {{"i", i}});
    if (i % 1000 == 999) std::this_thread::sleep_for(20ms);
  }
  consumer.join();
  ASSERT_EQ(read.size(), static_cast<size_t>(TOTAL));
  for (int i = 0; i < TOTAL; ++i) ASSERT_EQ(read[i]["data"]["i"], i);

  EXPECT_EQ(stalled->queued(), EventBus::QUEUE_LIMIT);
  EXPECT_EQ(stalled->dropped(), TOTAL - EventBus::QUEUE_LIMIT);
  auto kept = drain(*stalled, TOTAL, 100ms);
  ASSERT_EQ(kept.size(), EventBus::QUEUE_LIMIT);
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i]["data"]["i"], static_cast<int>(i));  // the first ones
  // Once read, the queue takes events again.
  bus.publish("after");
  auto later = drain(*stalled, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["type"], "after");
}

TEST(EventBus, LateSubscriberSeesOnlyLaterEvents) {
  EventBus bus;
  bus.set_loop();
  auto early = bus.subscribe();
  for (int i = 0; i < 200; ++i) bus.publish("before", {{"i", i}});
  auto late = bus.subscribe();  // while earlier events may still wait for delivery
  bus.publish("after");
  auto got_early = drain(*early, 201);
  EXPECT_EQ(got_early.size(), 201u);
  auto got_late = drain(*late, 1);
  ASSERT_EQ(got_late.size(), 1u);
  EXPECT_EQ(got_late[0]["type"], "after");
  EXPECT_EQ(drain(*late, 1, 100ms).size(), 0u);
}

TEST(EventBus, UnsubscribeClosesAndIsIdempotent) {
  EventBus bus;
  bus.set_loop();
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  EXPECT_EQ(bus.subscriber_count(), 2u);
  // A reader blocked in take() wakes up when its subscription is removed.
  std::atomic<bool> closed{false};
  std::thread waiter([&] {
    std::vector<EventText> batch;
    closed = a->take(batch, 10s) == Subscription::Wait::Closed;
  });
  std::this_thread::sleep_for(50ms);
  bus.unsubscribe(a);
  waiter.join();
  EXPECT_TRUE(closed);
  bus.unsubscribe(a);
  bus.unsubscribe(nullptr);
  EXPECT_EQ(bus.subscriber_count(), 1u);
  bus.publish("x");
  EXPECT_EQ(drain(*b, 1).size(), 1u);
  std::vector<EventText> batch;
  EXPECT_EQ(a->take(batch, 10ms), Subscription::Wait::Closed);
  EXPECT_EQ(a->queued(), 0u);
}

TEST(EventBus, NothingIsDeliveredWithoutTheLoop) {
  EventBus bus;
  auto sub = bus.subscribe();
  bus.publish("lost");
  bus.set_loop();
  bus.set_loop();  // a second start changes nothing
  bus.publish("kept");
  auto got = drain(*sub, 2, 200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "kept");
  // Closing ends every stream and drops what follows; the loop can be started again.
  bus.close_loop();
  EXPECT_FALSE(bus.delivering());
  std::vector<EventText> batch;
  EXPECT_EQ(sub->take(batch, 10ms), Subscription::Wait::Closed);
  EXPECT_EQ(bus.subscriber_count(), 0u);
  bus.publish("dropped");
  bus.set_loop();
  auto again = bus.subscribe();
  bus.publish("back");
  auto back = drain(*again, 2, 200ms);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["type"], "back");
}

TEST(EventBus, ProcessBusAndEventHelper) {
  BUS().set_loop();
  auto sub = BUS().subscribe();
  event("settings_changed", {{"settings", {{"theme", "dark"}}}});
  auto got = drain(*sub, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "settings_changed");
  EXPECT_EQ(got[0]["data"]["settings"]["theme"], "dark");
  BUS().unsubscribe(sub);
}

TEST(EventBus, WaitForRoomHoldsOnlyWhileDeliveryLagsBehind) {
  EventBus bus;
  // No delivery at all: nothing to wait for, whatever the patience.
  auto t0 = std::chrono::steady_clock::now();
  bus.wait_for_room(0, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // A burst far beyond the bound: the wait ends as soon as the delivery thread has taken it, long
  // before the patience, and every event still arrives.
  bus.set_loop();
  auto sub = bus.subscribe();
  for (int i = 0; i < 3000; ++i) bus.publish("burst", {{"n", i}});
  t0 = std::chrono::steady_clock::now();
  bus.wait_for_room(0, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(drain(*sub, 3000).size(), 3000u);
}
