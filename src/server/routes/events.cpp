// The event stream (server-sent events) and, for end-to-end tests only, a way to publish many events.
#include <cstdlib>
#include <string_view>

#include "common/time.h"
#include "server/events.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

constexpr auto SILENCE = std::chrono::seconds(15);  // a ping after this long without an event
constexpr size_t WRITE_CHUNK = 256 * 1024;           // one socket write holds at most about this much

// Removes the subscription when the answer is dropped, also when its generator never ran.
struct SubscriptionGuard {
  explicit SubscriptionGuard(std::shared_ptr<Subscription> s) : sub(std::move(s)) {}
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;
  ~SubscriptionGuard() { BUS().unsubscribe(sub); }
  std::shared_ptr<Subscription> sub;
};

void stream_events(Subscription& sub, StreamWriter& out) {
  std::string greeting = "retry: 1500\n\ndata: ";
  greeting += dump_json({{"type", "hello"}, {"data", {{"ts", now()}}}});
  greeting += "\n\n";
  if (!out.write(greeting)) return;
  std::vector<EventText> batch;
  std::string buf;
  while (true) {
    auto got = sub.take(batch, SILENCE);
    if (got == Subscription::Wait::Closed) return;
    if (got == Subscription::Wait::Timeout) {
      // Two writes: when the client has gone, the first one draws the reset and the second one
      // fails, so a vanished client is noticed at this ping rather than the next.
      if (!out.write(": ping\n") || !out.write("\n")) return;
      continue;
    }
    // Everything queued goes out together: one write per wake-up, cut only when very large.
    buf.clear();
    for (const auto& text : batch) {
      if (!buf.empty() && buf.size() + text->size() > WRITE_CHUNK) {
        if (!out.write(buf)) return;
        buf.clear();
      }
      buf += *text;
    }
    batch.clear();
    if (!buf.empty() && !out.write(buf)) return;
    if (buf.capacity() > 4 * WRITE_CHUNK) std::string().swap(buf);
  }
}

Response events(const Request&) {
  // Subscribed before the answer starts, so nothing published from here on is missed.
  auto guard = std::make_shared<SubscriptionGuard>(BUS().subscribe());
  Response r;
  r.content_type = "text/event-stream; charset=utf-8";
  r.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  r.stream = [guard](StreamWriter& out) {
    stream_events(*guard->sub, out);
    BUS().unsubscribe(guard->sub);
  };
  return r;
}

// POST /api/test/publish {count = 1, kind = "test", pad = 0, start = 0}: publishes `count` events
// {n, pad} with n counting from `start`, and tells how many streams are subscribed. Registered only
// when NIMBRA_TEST_HOOKS is "1", for end-to-end tests that need many events at once.
Response test_publish(const Request& req) {
  Json body = req.json_object();
  long long count = body.value("count", 1LL);
  long long start = body.value("start", 0LL);
  std::string kind = body.value("kind", std::string("test"));
  std::string pad(static_cast<size_t>(std::max(0LL, body.value("pad", 0LL))), 'x');
  for (long long i = 0; i < count; ++i) BUS().publish(kind, {{"n", start + i}, {"pad", pad}});
  return json_response({{"ok", true}, {"published", count}, {"subscribers", BUS().subscriber_count()}});
}

bool test_hooks_enabled() {
  const char* v = std::getenv("NIMBRA_TEST_HOOKS");
  return v && std::string_view(v) == "1";
}

}  // namespace

RouteTable routes_events() {
  RouteTable t = {{"GET", "/api/events", events}};
  if (test_hooks_enabled()) t.push_back({"POST", "/api/test/publish", test_publish});
  return t;
}

}  // namespace nimbra::server
