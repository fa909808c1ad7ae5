// The event stream (server-sent events) and, for end-to-end tests only, a way to publish many events.
#include <cstdlib>
#include <string_view>

#include "common/time.h"
#include "server/events.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

constexpr auto SILENCE = std::chrono::seconds(15);  // a ping after this long without an event

const SharedText PING = std::make_shared<const std::string>(": ping\n\n");

// One open event stream, pushed by the frame without a thread of its own: the bus's delivery wakes it
// when events reach its empty queue, and each wake-up sends everything queued as one write.
class EventPush : public PushSource {
 public:
  explicit EventPush(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}
  ~EventPush() override { BUS().unsubscribe(sub_); }

  void start(std::function<void()> wake) override { sub_->set_waker(std::move(wake)); }

  bool next(std::vector<SharedText>& out, bool idle) override {
    if (!greeted_) {
      greeted_ = true;
      std::string greeting = "retry: 1500\n\ndata: ";
      greeting += dump_json({{"type", "hello"}, {"data", {{"ts", now()}}}});
      greeting += "\n\n";
      out.push_back(std::make_shared<const std::string>(std::move(greeting)));
      return true;
    }
    switch (sub_->poll(out)) {
      case Subscription::Wait::Closed:
        return false;
      case Subscription::Wait::Events:
        return true;
      case Subscription::Wait::Timeout:
        if (idle) out.push_back(PING);
        return true;
    }
    return true;
  }

  void finish() override { BUS().unsubscribe(sub_); }

  std::chrono::milliseconds idle_after() const override { return SILENCE; }

 private:
  std::shared_ptr<Subscription> sub_;
  bool greeted_ = false;
};

Response events(const Request&) {
  // Subscribed before the answer starts, so nothing published from here on is missed.
  Response r;
  r.content_type = "text/event-stream; charset=utf-8";
  r.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  r.push = std::make_shared<EventPush>(BUS().subscribe());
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
  RouteTable t = {
      {"GET", "/api/events", events, "The event stream (server-sent events) of every run and change", {}, {}, true}};
  if (test_hooks_enabled())
    t.push_back({"POST",
                 "/api/test/publish",
                 test_publish,
                 "Publishes numbered events (end-to-end tests only)",
                 {},
                 {{"count", "integer", false, "how many (default 1)"},
                  {"kind", "string", false, "event type (default \"test\")"},
                  {"pad", "integer", false, "characters of padding per event"},
                  {"start", "integer", false, "first number (default 0)"}}});
  return t;
}

}  // namespace nimbra::server
