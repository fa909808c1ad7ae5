// The event bus: the stream text against the JSON library's own writer, envelopes, order, late
// subscribers, drop-on-full per subscriber, unsubscribe, and delivery starting only with the loop.
#include <gtest/gtest.h>

#include <limits>
#include <random>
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

// The envelope as the library's serializer writes it (compact, non-ASCII kept, invalid UTF-8 replaced):
// the bytes every stream received before the bus wrote its texts itself.
std::string library_text(const std::string& kind, const Json& data, double ts) {
  Json envelope = {{"type", kind}, {"data", truthy(data) ? data : Json::object()}, {"ts", ts}};
  return "data: " + envelope.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int c : list) s += static_cast<char>(c);
  return s;
}

}  // namespace

// Every string goes in as a value, as a key and as the event's kind, next to plain ASCII on both sides,
// so runs of every length before and after a special byte are covered.
TEST(EventText, SameBytesAsTheLibraryWriter) {
  std::vector<std::string> strings = {
      "",
      "plain",
      "exactly8",
      "a longer plain ASCII run that crosses several eight-byte words",
      "quote \" and backslash \\ and slash / inside",
      "\"",
      "\\",
      "tab\tnewline\ncr\rbackspace\bformfeed\f",
      bytes({0x00}),
      std::string("nul\0inside", 10),
      bytes({0x01, 0x02, 0x1e, 0x1f, 0x20, 0x7f, 0x7e}),
      "你好，世界：事件流",
      "mixed 漢字 and ASCII, 한국어, Ελληνικά, emoji 😀🎉 at the end 😀",
      "€",
      bytes({0xF0, 0x9F, 0x98, 0x80}),
      bytes({0xF4, 0x8F, 0xBF, 0xBF}),  // U+10FFFF
      bytes({0xEF, 0xBF, 0xBD}),        // U+FFFD itself
      // Not UTF-8: lone continuation bytes, cut sequences (in the middle and at the end), overlong forms,
      // surrogates, past U+10FFFF, bytes that never occur.
      bytes({0x80}),
      bytes({'a', 0xBF, 'b'}),
      bytes({0xC3}),
      bytes({'x', 0xE4, 0xBD}),
      bytes({0xE4, 0xBD, 'y', 'z'}),
      bytes({0xF0, 0x9F, 0x98}),
      bytes({0xC0, 0x80}),
      bytes({0xC1, 0xBF}),
      bytes({0xE0, 0x80, 0x80}),
      bytes({0xE0, 0x9F, 0xBF}),
      bytes({0xED, 0xA0, 0x80}),
      bytes({0xED, 0xBF, 0xBF}),
      bytes({0xF0, 0x80, 0x80, 0x80}),
      bytes({0xF4, 0x90, 0x80, 0x80}),
      bytes({0xF5, 0x80, 0x80, 0x80}),
      bytes({0xFE, 0xFF}),
      bytes({'o', 'k', 0xFF, '"', '\n', 0xE4, 0xBD, 0xA0, 0x80, 0x01}),
  };
  std::vector<Json> numbers = {0,
                               -1,
                               42,
                               std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<uint64_t>::max(),
                               0.0,
                               -0.0,
                               1.0,
                               0.1,
                               -2.5e-8,
                               1e300,
                               5e-324,
                               1766290000.123456,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()};
  std::vector<Json> values = {Json(), true, false, Json::object(), Json::array(), Json::array({1, "two", nullptr})};
  for (const auto& n : numbers) values.push_back(n);
  for (const auto& s : strings) {
    values.push_back(s);
    values.push_back(Json{{s, s}, {std::string("k").append(s).append("k"), {{"nested", Json::array({s, 1, s + s})}}}});
  }
  values.push_back(Json::binary({1, 2, 3}, 7));
  Json everything = Json::object();
  for (size_t i = 0; i < values.size(); ++i) everything[std::string("v").append(std::to_string(i))] = values[i];
  values.push_back(everything);

  for (const auto& v : values) {
    std::string mine;
    append_json(mine, v);
    EXPECT_EQ(mine, dump_json(v));
    for (double ts : {1766290000.5, 0.0, 1e-7}) {
      for (const std::string& kind : {std::string("assistant_delta"), std::string("odd kind \" 你 ") + bytes({0xFF})}) {
        std::string text;
        append_event_text(text, kind, v, ts);
        ASSERT_EQ(text, library_text(kind, v, ts)) << dump_json(v);
      }
    }
  }
  for (const auto& s : strings) {
    std::string text;
    append_event_text(text, s, {{"s", s}}, 1.25);
    EXPECT_EQ(text, library_text(s, {{"s", s}}, 1.25));
  }
}

// Random strings from pieces that matter to the writer (plain runs, escapes, whole and broken UTF-8).
TEST(EventText, SameBytesAsTheLibraryWriterOnRandomText) {
  const std::vector<std::string> pieces = {"a",
                                           "plain text ",
                                           "0123456789abcdef",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\t",
                                           bytes({0x00}),
                                           bytes({0x1f}),
                                           bytes({0x7f}),
                                           "/",
                                           "你",
                                           "😀",
                                           "é",
                                           bytes({0x80}),
                                           bytes({0xC3}),
                                           bytes({0xE4, 0xBD}),
                                           bytes({0xF0, 0x9F}),
                                           bytes({0xED, 0xA0, 0x80}),
                                           bytes({0xFF}),
                                           bytes({0xC0, 0xAF})};
  std::mt19937 rng(20261221);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    int count = static_cast<int>(rng() % 24);
    for (int i = 0; i < count; ++i) s += pieces[rng() % pieces.size()];
    Json v = {{"text", s}, {s, static_cast<int>(round)}};
    std::string mine;
    append_json(mine, v);
    ASSERT_EQ(mine, dump_json(v)) << "round " << round;
  }
}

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
  // What a stream receives is the library's text of the same envelope, its time included.
  Json sent = {{"message", "line\u0001 \"quoted\" \\ 你好"}, {"n", 1.5}};
  bus.publish("notice", sent);
  raw.clear();
  ASSERT_EQ(a->take(raw, 2s), Subscription::Wait::Events);
  EXPECT_EQ(*raw[0], library_text("notice", sent, envelope(raw[0])["ts"].get<double>()));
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
  std::atomic<size_t> progress{0};
  std::thread consumer([&] {
    while (read.size() < static_cast<size_t>(TOTAL)) {
      std::vector<EventText> batch;
      if (reader->take(batch, 5s) != Subscription::Wait::Events) break;
      for (auto& t : batch) read.push_back(envelope(t));
      progress = read.size();
    }
  });
  // Published in steps of 1000 that the reading subscriber has taken before the next one comes (its
  // queue never fills, however slow the machine); the stalled one never reads.
  for (int i = 0; i < TOTAL; ++i) {
    bus.publish("x", {{"i", i}});
    if (i % 1000 == 999) {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (progress < static_cast<size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    }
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

// Texts are written into storage recycled from texts no stream holds any more: one still held must keep
// its bytes however many events follow, small and large ones alike.
TEST(EventBus, HeldTextsStayIntactWhileLaterEventsReuseStorage) {
  EventBus bus;
  bus.set_loop();
  auto holder = bus.subscribe();
  auto reader = bus.subscribe();
  std::string big(5000, 'b');
  for (int i = 0; i < 300; ++i) bus.publish("held", {{"i", i}, {"pad", i % 50 == 0 ? big : std::string("p")}});
  std::vector<EventText> held;
  while (held.size() < 300) ASSERT_EQ(holder->take(held, 2s), Subscription::Wait::Events);
  std::vector<std::string> copies;
  for (const auto& t : held) copies.push_back(*t);
  bus.unsubscribe(holder);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 500; ++i) bus.publish("later", {{"i", i}, {"text", "x"}});
    auto got = drain(*reader, round == 0 ? 800 : 500);
    ASSERT_EQ(got.size(), round == 0 ? 800u : 500u);
    EXPECT_EQ(got.back()["data"]["i"], 499);
  }
  for (size_t k = 0; k < held.size(); ++k) {
    ASSERT_EQ(*held[k], copies[k]);
    EXPECT_EQ(envelope(held[k])["data"]["i"], static_cast<int>(k));
  }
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
