// The event stream end to end: framing and headers, settings events, fan-out order, the per-stream
// bound with a client that reads nothing, pings and noticing a client that went away, many open streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/harness.h"

using namespace nimbra;
using namespace nimbra::test;

namespace {

ServiceOptions with_hooks() {
  ServiceOptions o;
  o.env["NIMBRA_TEST_HOOKS"] = "1";
  return o;
}

// Publishes `count` test events numbered from `start`; answers the hook's reply.
Json publish(const Service& svc, int count, int start = 0, int pad = 0) {
  auto r = svc.post("/api/test/publish", {{"count", count}, {"start", start}, {"pad", pad}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

size_t subscribers(const Service& svc) { return publish(svc, 0)["subscribers"].get<size_t>(); }

// The next `count` events of type "test", in arrival order (their `n`).
std::vector<int> read_numbers(SseReader& sse, size_t count, double timeout_s = 20) {
  std::vector<int> out;
  while (out.size() < count) {
    auto e = sse.wait_for("test", timeout_s);
    if (!e) break;
    out.push_back((*e)["data"]["n"].get<int>());
  }
  return out;
}

// Body bytes of a chunked answer (after its header block); stops at an incomplete chunk.
std::string dechunk(const std::string& raw) {
  size_t p = raw.find("\r\n\r\n");
  if (p == std::string::npos) return "";
  std::string in = raw.substr(p + 4), out;
  size_t i = 0;
  while (true) {
    size_t le = in.find("\r\n", i);
    if (le == std::string::npos) break;
    size_t len = std::stoul(in.substr(i, le - i), nullptr, 16);
    if (len == 0 || in.size() < le + 2 + len) break;
    out.append(in, le + 2, len);
    i = le + 2 + len + 2;
  }
  return out;
}

// A client that opens the event stream and then reads nothing, with a small receive buffer so the
// service's writes back up soon.
class StalledStream {
 public:
  explicit StalledStream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StalledStream() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True once the answer has begun (the stream has subscribed); reads nothing.
  bool started(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }
  // Reads until nothing has come for `quiet_ms`; everything received so far, as raw bytes.
  const std::string& read_all(int quiet_ms = 1000) {
    char buf[65536];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) != 1) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw_.append(buf, static_cast<size_t>(n));
    }
    return raw_;
  }
  // The `n` of every test event received so far.
  std::vector<int> numbers() const {
    std::vector<int> out;
    std::string body = dechunk(raw_);
    size_t pos = 0;
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
      size_t end = body.find('\n', pos);
      Json e = Json::parse(body.substr(pos + 6, end - pos - 6));
      if (e["type"] == "test") out.push_back(e["data"]["n"].get<int>());
      pos = end;
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string raw_;
};

}  // namespace

TEST(Events, StreamFramingAndHeaders) {
  Service svc;
  auto sse = svc.events();
  auto hello = sse->next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(sse->status(), 200);
  std::vector<std::string> keys;
  for (auto it = hello->begin(); it != hello->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "data"}));  // no top-level ts
  EXPECT_EQ((*hello)["type"], "hello");
  ASSERT_TRUE((*hello)["data"].is_object());
  EXPECT_EQ((*hello)["data"].size(), 1u);
  EXPECT_TRUE((*hello)["data"]["ts"].is_number());
  // The blank line after the greeting may be read just after the greeting itself.
  ASSERT_TRUE(eventually([&] { return sse->lines().size() >= 4; }));
  auto lines = sse->lines();
  EXPECT_EQ(lines[0], "retry: 1500");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].rfind("data: {\"type\":\"hello\"", 0), 0u);
  EXPECT_EQ(lines[3], "");

  // Headers, read with a plain client that gives up after the first bytes.
  StalledStream raw(svc.port());
  ASSERT_TRUE(raw.started());
  std::string head = raw.read_all(300);
  head = head.substr(0, head.find("\r\n\r\n"));
  for (const char* h : {"HTTP/1.1 200", "Content-Type: text/event-stream; charset=utf-8", "Cache-Control: no-cache",
                        "X-Accel-Buffering: no", "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer"})
    EXPECT_NE(head.find(h), std::string::npos) << h << "\n" << head;
  // The guard stands in front of the stream too.
  EXPECT_EQ(svc.get("/api/events", {{"Origin", "http://evil.example"}}).status, 403);
}

TEST(Events, SettingsSaveEmitsOneSettingsChanged) {
  Service svc;
  auto sse = svc.events();
  ASSERT_TRUE(sse->wait_for("hello"));
  auto r = svc.post("/api/settings", {{"patch", {{"theme", "dark"}, {"not_a_setting", 1}}}});
  ASSERT_EQ(r.json()["ok"], true);
  auto e = sse->wait_for("settings_changed");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["data"]["settings"], r.json()["settings"]);
  EXPECT_EQ((*e)["data"]["settings"]["theme"], "dark");
  EXPECT_FALSE((*e)["data"]["settings"].contains("not_a_setting"));
  EXPECT_TRUE((*e)["ts"].is_number());
  EXPECT_FALSE(sse->next(0.5)) << "one event per save";
  // The bare form is taken as the patch.
  svc.post("/api/settings", {{"language", "en"}});
  e = sse->wait_for("settings_changed");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["data"]["settings"]["language"], "en");
  EXPECT_EQ((*e)["data"]["settings"]["theme"], "dark");
}

TEST(Events, StreamsSeeTheSameEventsInOrderAndOnlyLaterOnes) {
  Service svc(with_hooks());
  publish(svc, 5, 1000);  // before any stream: seen by none
  auto a = svc.events();
  auto b = svc.events();
  ASSERT_TRUE(a->wait_for("hello") && b->wait_for("hello"));
  constexpr int N = 3000;
  for (int start = 0; start < N; start += 1000) {
    publish(svc, 1000, start);
    svc.post("/api/settings", {{"theme", start % 2000 ? "dark" : "light"}});
  }
  std::vector<std::string> seq_a, seq_b;
  for (auto* s : {a.get(), b.get()}) {
    auto& seq = s == a.get() ? seq_a : seq_b;
    while (seq.size() < N + 3) {
      auto e = s->next(10);
      if (!e) break;
      seq.push_back((*e)["type"].get<std::string>() + ":" +
                    ((*e)["type"] == "test" ? std::to_string((*e)["data"]["n"].get<int>()) : std::string()));
    }
  }
  ASSERT_EQ(seq_a.size(), static_cast<size_t>(N + 3));
  EXPECT_EQ(seq_a, seq_b);
  EXPECT_EQ(seq_a[0], "test:0");
  EXPECT_EQ(seq_a[1000], "settings_changed:");
  EXPECT_EQ(seq_a[1001], "test:1000");
}

TEST(Events, StalledStreamLosesWhatPassesItsBoundWhileOthersGetAll) {
  Service svc(with_hooks());
  StalledStream stalled(svc.port());
  ASSERT_TRUE(stalled.started());
  auto live = svc.events();
  ASSERT_TRUE(live->wait_for("hello"));
  ASSERT_EQ(subscribers(svc), 2u);
  // About 10 MB in bursts the live stream keeps up with; far more than socket buffers and the
  // stalled stream's queue of 4000 can hold.
  constexpr int N = 40000, BURST = 2000;
  std::vector<int> got;
  for (int start = 0; start < N; start += BURST) {
    publish(svc, BURST, start, 200);
    auto part = read_numbers(*live, BURST);
    got.insert(got.end(), part.begin(), part.end());
    ASSERT_EQ(got.size(), static_cast<size_t>(start + BURST));
  }
  for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], i);

  stalled.read_all();
  auto kept = stalled.numbers();
  RecordProperty("stalled_kept", static_cast<int>(kept.size()));
  EXPECT_GE(kept.size(), 4000u);
  EXPECT_LT(kept.size(), static_cast<size_t>(N));
  // It gets the earliest events; what it loses is lost for it alone, and what it gets stays in order
  // (its socket may take more later, as the system grows its buffers).
  for (size_t i = 0; i < 4000; ++i) ASSERT_EQ(kept[i], static_cast<int>(i));
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_LT(kept[i - 1], kept[i]);
  // The stalled stream is still open and receives again once it reads.
  publish(svc, 1, N);
  stalled.read_all();
  auto after = stalled.numbers();
  ASSERT_EQ(after.size(), kept.size() + 1);
  EXPECT_EQ(after.back(), N);
  EXPECT_EQ(read_numbers(*live, 1), std::vector<int>{N});
}

TEST(Events, SilenceBringsPingsGoneClientsAreDroppedAndPausedOnesKept) {
  Service svc(with_hooks());
  // A client that pauses reading: far more is published than its socket takes, so the service's write
  // to it stays blocked through the quiet period below.
  StalledStream paused(svc.port());
  ASSERT_TRUE(paused.started());
  constexpr int N = 40000, BURST = 4000;
  for (int start = 0; start < N; start += BURST) publish(svc, BURST, start, 200);

  auto sse = svc.events();
  ASSERT_TRUE(sse->wait_for("hello"));
  {
    StalledStream gone(svc.port());
    ASSERT_TRUE(gone.started());
    ASSERT_EQ(subscribers(svc), 3u);
  }                      // closed without a word
  auto has_ping = [&] {  // the comment line and the line after it
    auto lines = sse->lines();
    auto it = std::find(lines.begin(), lines.end(), ": ping");
    return it != lines.end() && it + 1 != lines.end();
  };
  ASSERT_TRUE(eventually(has_ping, 20)) << "no ping after 15 s of silence";
  auto lines = sse->lines();
  auto it = std::find(lines.begin(), lines.end(), ": ping");
  EXPECT_EQ(*(it + 1), "");
  // The client that went away is noticed at the latest by its own ping.
  EXPECT_TRUE(eventually([&] { return subscribers(svc) == 2; }, 5));
  // The remaining stream still works.
  publish(svc, 1, N);
  EXPECT_EQ(read_numbers(*sse, 1), std::vector<int>{N});

  // The paused client, after more than 15 s of not reading, still has its stream: the earliest
  // events in order; what came while its queue was full (event N included) is lost for it alone;
  // and once it reads again the stream goes on.
  paused.read_all();
  auto kept = paused.numbers();
  ASSERT_GE(kept.size(), 4000u);
  for (size_t i = 0; i < 4000; ++i) ASSERT_EQ(kept[i], static_cast<int>(i));
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_LT(kept[i - 1], kept[i]);
  EXPECT_LT(kept.back(), N);
  publish(svc, 1, N + 1);
  paused.read_all();
  EXPECT_EQ(paused.numbers().back(), N + 1);
}

TEST(Events, ManyOpenStreamsDoNotHoldUpOtherRoutes) {
  Service svc(with_hooks());
  std::vector<std::unique_ptr<SseReader>> streams;
  for (int i = 0; i < 40; ++i) streams.push_back(svc.events());
  for (auto& s : streams) ASSERT_TRUE(s->wait_for("hello"));
  EXPECT_EQ(subscribers(svc), 40u);
  for (int i = 0; i < 20; ++i) {
    auto r = http_request(svc.port(), "GET", "/api/health", "", {}, "", 2);
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_EQ(svc.get("/api/bootstrap").status, 200);
  publish(svc, 1, 42);
  for (auto& s : streams) EXPECT_EQ(read_numbers(*s, 1), std::vector<int>{42});
}

TEST(Events, TestHooksAreOffByDefault) {
  Service svc;
  EXPECT_EQ(svc.post("/api/test/publish", {{"count", 1}}).status, 404);
}
