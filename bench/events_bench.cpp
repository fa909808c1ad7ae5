// Event bus and stream costs, with the real service running in this process on 127.0.0.1: the
// publisher's cost per event, fan-out to reading streams over HTTP (and what a stalled stream costs
// the others), route latency with many streams open, and bootstrap on a large store.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <httplib.h>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/time.h"
#include "db/connection.h"
#include "server/events.h"
#include "server/service.h"

using namespace nimbra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int PORT = 0;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A typical streamed-answer event; its stream line is about 130 bytes.
Json delta_payload() {
  return {{"text", "the model streams its answer in many small pieces like this one"},
          {"agent_id", "main"},
          {"agent_name", "Nimbra"}};
}

// An event stream client on its own thread that counts the messages it receives (the hello greeting
// included). `read` false: it connects and never reads, with a small receive buffer (a stalled tab).
class StreamClient {
 public:
  explicit StreamClient(bool read = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!read) {
      int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(PORT));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    if (read) thread_ = std::thread([this] { run(); });
  }
  ~StreamClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint64_t messages() const { return count_.load(std::memory_order_acquire); }

 private:
  // Every message ends with "}\n\n" (pings and the retry line do not), and a write never splits one.
  void run() {
    std::vector<char> buf(1 << 20);
    char prev[2] = {0, 0};  // the last two bytes of the previous read
    while (true) {
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got <= 0) return;
      size_t n = static_cast<size_t>(got);
      auto at = [&](size_t i, size_t back) -> char { return i >= back ? buf[i - back] : prev[2 + i - back]; };
      uint64_t found = 0;
      const char* base = buf.data();
      for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', n - (p - base)))); ++p) {
        size_t i = static_cast<size_t>(p - base);
        if (at(i, 1) == '\n' && at(i, 2) == '}') ++found;
      }
      prev[0] = at(n, 2);
      prev[1] = at(n, 1);
      if (found) count_.fetch_add(found, std::memory_order_release);
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> count_{0};
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

// Opens `n` reading streams (and `stalled` ones) and waits until every one has subscribed.
struct Streams {
  std::vector<std::unique_ptr<StreamClient>> readers, stalled;
  bool ok = true;
  Streams(int n, int n_stalled) {
    size_t before = server::BUS().subscriber_count();
    for (int i = 0; i < n; ++i) readers.push_back(std::make_unique<StreamClient>(true));
    for (int i = 0; i < n_stalled; ++i) stalled.push_back(std::make_unique<StreamClient>(false));
    ok = wait_until([&] {
      if (server::BUS().subscriber_count() < before + n + n_stalled) return false;
      for (auto& r : readers)
        if (r->messages() < 1) return false;
      return true;
    });
  }
  ~Streams() {
    size_t gone = readers.size() + stalled.size();
    size_t target = server::BUS().subscriber_count() - gone;
    readers.clear();
    stalled.clear();
    // A closed client is noticed at its next write; one event makes every closed stream write.
    wait_until([&] {
      server::BUS().publish("bench_flush");
      std::this_thread::sleep_for(5ms);
      return server::BUS().subscriber_count() <= target;
    });
  }
};

// ---- publisher cost ---------------------------------------------------------------------------

// Time spent in publish() on the publishing thread, 4 subscribers draining their queues. Each
// iteration publishes a burst of 1000 events one by one, each timed; the burst's delivery is waited
// for outside the measurement.
void BM_PublishCost(benchmark::State& state) {
  auto& bus = server::BUS();
  std::vector<std::shared_ptr<server::Subscription>> subs;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> drains;
  for (int i = 0; i < 4; ++i) {
    subs.push_back(bus.subscribe());
    drains.emplace_back([&, s = subs.back()] {
      std::vector<server::EventText> batch;
      while (!stop) {
        if (s->take(batch, 20ms) == server::Subscription::Wait::Closed) return;
        taken += batch.size();
        batch.clear();
      }
    });
  }
  constexpr int BURST = 1000;
  std::vector<double> samples;
  samples.reserve(1 << 20);
  std::vector<Json> payloads(BURST);
  uint64_t published = 0;
  for (auto _ : state) {
    for (auto& p : payloads) p = delta_payload();
    double burst_s = 0;
    for (int i = 0; i < BURST; ++i) {
      auto t0 = Clock::now();
      bus.publish("assistant_delta", std::move(payloads[i]));
      double d = seconds_since(t0);
      burst_s += d;
      if (samples.size() < samples.capacity()) samples.push_back(d);
    }
    published += BURST;
    state.SetIterationTime(burst_s);
    wait_until([&] { return taken.load() >= published * 4; });
  }
  stop = true;
  for (auto& t : drains) t.join();
  for (auto& s : subs) bus.unsubscribe(s);
  state.counters["median_ns"] = percentile(samples, 0.5) * 1e9;
  state.counters["p99_ns"] = percentile(samples, 0.99) * 1e9;
  double total = 0;
  for (double d : samples) total += d;
  state.counters["mean_ns"] = samples.empty() ? 0 : total / static_cast<double>(samples.size()) * 1e9;
}
BENCHMARK(BM_PublishCost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The bus alone: 100000 events in bursts of 4000 to 4 in-process subscribers that drain their queues,
// without HTTP. The ceiling for the fan-out below; `events_per_s` counts deliveries (4 per event).
void BM_DeliveryInProcess(benchmark::State& state) {
  auto& bus = server::BUS();
  constexpr int SUBS = 4, TOTAL = 100000, BURST = 4000;
  double deliveries = 0, elapsed = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<server::Subscription>> subs;
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> counts;
    std::vector<std::thread> drains;
    for (int i = 0; i < SUBS; ++i) {
      subs.push_back(bus.subscribe());
      counts.push_back(std::make_unique<std::atomic<uint64_t>>(0));
      drains.emplace_back([s = subs.back(), c = counts.back().get()] {
        std::vector<server::EventText> batch;
        while (s->take(batch, 1s) != server::Subscription::Wait::Closed) {
          *c += batch.size();
          batch.clear();
        }
      });
    }
    auto t0 = Clock::now();
    for (int sent = 0; sent < TOTAL; sent += BURST) {
      for (int i = 0; i < BURST; ++i) bus.publish("assistant_delta", delta_payload());
      uint64_t want = static_cast<uint64_t>(sent + BURST);
      wait_until([&] {
        for (auto& c : counts)
          if (c->load() < want) return false;
        return true;
      });
    }
    double t = seconds_since(t0);
    state.SetIterationTime(t);
    elapsed += t;
    deliveries += static_cast<double>(TOTAL) * SUBS;
    for (auto& s : subs) bus.unsubscribe(s);
    for (auto& d : drains) d.join();
  }
  state.counters["events_per_s"] = deliveries / elapsed;
}
BENCHMARK(BM_DeliveryInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

// ---- fan-out over HTTP --------------------------------------------------------------------------

// 100000 events in bursts of 4000 to 4 reading streams; argument 1 adds a fifth stream that never
// reads. `events_per_s` counts deliveries to the reading streams (4 per event).
void BM_FanOut(benchmark::State& state) {
  const bool with_stalled = state.range(0) != 0;
  constexpr int READERS = 4, TOTAL = 100000, BURST = 4000;
  double deliveries = 0, elapsed = 0;
  for (auto _ : state) {
    Streams streams(READERS, with_stalled ? 1 : 0);
    if (!streams.ok) {
      state.SkipWithError("streams did not open");
      return;
    }
    std::vector<uint64_t> base;
    for (auto& r : streams.readers) base.push_back(r->messages());
    auto t0 = Clock::now();
    for (int sent = 0; sent < TOTAL; sent += BURST) {
      for (int i = 0; i < BURST; ++i) server::BUS().publish("assistant_delta", delta_payload());
      uint64_t want = static_cast<uint64_t>(sent + BURST);
      bool arrived = wait_until([&] {
        for (size_t k = 0; k < streams.readers.size(); ++k)
          if (streams.readers[k]->messages() - base[k] < want) return false;
        return true;
      });
      if (!arrived) {
        state.SkipWithError("events did not arrive");
        return;
      }
    }
    double t = seconds_since(t0);
    state.SetIterationTime(t);
    elapsed += t;
    deliveries += static_cast<double>(TOTAL) * READERS;
  }
  state.counters["events_per_s"] = deliveries / elapsed;
}
BENCHMARK(BM_FanOut)->Arg(0)->Arg(1)->ArgName("stalled")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3)->Repetitions(5);

// ---- routes with many streams open --------------------------------------------------------------

// GET /api/health latency with 32 streams open; argument 1 keeps events flowing to all of them
// (bursts of 400 every 10 ms) while the requests are made.
void BM_HealthWith32Streams(benchmark::State& state) {
  Streams streams(32, 0);
  if (!streams.ok) {
    state.SkipWithError("streams did not open");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread publisher;
  if (state.range(0)) {
    publisher = std::thread([&] {
      while (!stop) {
        for (int i = 0; i < 400; ++i) server::BUS().publish("assistant_delta", delta_payload());
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  httplib::Client cli("127.0.0.1", PORT);
  cli.set_keep_alive(true);
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = cli.Get("/api/health");
    double d = seconds_since(t0);
    if (!r || r->status != 200) {
      state.SkipWithError("health failed");
      break;
    }
    samples.push_back(d);
    state.SetIterationTime(d);
  }
  stop = true;
  if (publisher.joinable()) publisher.join();
  state.counters["median_ms"] = percentile(samples, 0.5) * 1e3;
  state.counters["p99_ms"] = percentile(samples, 0.99) * 1e3;
}
BENCHMARK(BM_HealthWith32Streams)->Arg(0)->Arg(1)->ArgName("busy")->UseManualTime()
    ->Unit(benchmark::kMicrosecond)->Iterations(2000);

// ---- bootstrap on a large store -----------------------------------------------------------------

// 200 projects, 10 conversations each, 50 messages per conversation (100000 in all). Written in one
// transaction straight into the tables: 100000 separate commits would take minutes.
void fill_store() {
  db::write_transaction([](db::Connection& conn) {
    double t = now() - 100000;
    std::string text(200, 'm');
    for (int p = 0; p < 200; ++p) {
      std::string pid = new_id("proj-", 10);
      conn.execute("INSERT INTO projects (id, name, root, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                   {pid, "project " + std::to_string(p), "/tmp/bench/" + pid, t + p});
      for (int s = 0; s < 10; ++s) {
        std::string sid = new_id("sess-", 12);
        conn.execute(
            "INSERT INTO sessions (id, project_id, title, mode, model_id, summary, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 'plan', '', '', ?4, ?4)",
            {sid, pid, "conversation " + std::to_string(s), t + p + s * 0.01});
        for (int m = 0; m < 50; ++m)
          conn.execute("INSERT INTO messages (session_id, role, content, meta, created_at) VALUES (?1, ?2, ?3, '{}', ?4)",
                       {sid, m % 2 ? "assistant" : "user", text, t + p});
      }
    }
  });
}

void BM_Bootstrap(benchmark::State& state) {
  static bool filled = [] {
    fill_store();
    return true;
  }();
  (void)filled;
  httplib::Client cli("127.0.0.1", PORT);
  cli.set_keep_alive(true);
  std::vector<double> samples;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = cli.Get("/api/bootstrap");
    double d = seconds_since(t0);
    if (!r || r->status != 200) {
      state.SkipWithError("bootstrap failed");
      break;
    }
    bytes = r->body.size();
    samples.push_back(d);
    state.SetIterationTime(d);
  }
  state.counters["median_ms"] = percentile(samples, 0.5) * 1e3;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Bootstrap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A fresh data folder and key folder for this run; the service starts in this process.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbra-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  ::setenv("NIMBRA_DATA_DIR", (tmpl + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
  PORT = server::free_port();
  auto handle = server::start_server(PORT);
  if (!handle->started) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  handle->stop();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  std::_Exit(0);
}
