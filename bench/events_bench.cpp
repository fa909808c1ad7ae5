// Event bus and stream costs, with the real service running in this process on 127.0.0.1: the
// publisher's cost per event, fan-out to reading streams over HTTP (and what a stalled stream costs
// the others), route latency with many streams open, and bootstrap on a large store.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_facts.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/time.h"
#include "db/connection.h"
#include "db/projects_conversations.h"
#include "db/records.h"
#include "db/store.h"
#include "platform/log_file.h"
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

// Writing one event's stream text (the envelope of delta_payload) into a reused buffer: argument 0 with
// the JSON library's serializer, as the delivery thread wrote every envelope before; 1 with the bus's
// own writer, as publish() writes it now (the time per iteration is the time per event).
void BM_EventText(benchmark::State& state) {
  const Json data = delta_payload();
  const std::string kind = "assistant_delta";
  const double ts = now();
  std::string out;
  nlohmann::detail::serializer<Json> library(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             Json::error_handler_t::replace);
  for (auto _ : state) {
    out.clear();
    if (state.range(0) == 0) {
      out += "data: {\"type\":\"assistant_delta\",\"data\":";
      library.dump(data, false, false, 0);
      out += ",\"ts\":";
      library.dump(Json(ts), false, false, 0);
      out += "}\n\n";
    } else {
      server::append_event_text(out, kind, data, ts);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EventText)->Arg(0)->Arg(1)->ArgName("own_writer");  // EVENT_TEXT (the anchor build lacks the writer)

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
  double deliveries = 0, elapsed = 0, publishing = 0;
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
      auto p0 = Clock::now();
      for (int i = 0; i < BURST; ++i) server::BUS().publish("assistant_delta", delta_payload());
      publishing += seconds_since(p0);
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
  // The share of the time the benchmark's thread spent making and publishing the events.
  state.counters["publishing_share"] = publishing / elapsed;
  state.counters["load1"] = bench::load_average();
}
BENCHMARK(BM_FanOut)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("stalled")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);

// 100000 events in bursts of 4000 to 4 reading streams while 996 more streams are open whose clients
// never read (1000 in all). `events_per_s` counts deliveries to the 4 readers. A stream that never
// reads costs its fill once (its queue, and what the kernel's socket buffers take): a warm-up of 5
// bursts fills them before the measurement, and `fill_ms` is how long that took.
void BM_FanOutManyStreams(benchmark::State& state) {
  constexpr int READERS = 4, IDLE = 996, TOTAL = 100000, BURST = 4000, WARM_UP = 5;
  double deliveries = 0, elapsed = 0;
  Streams streams(READERS, IDLE);
  if (!streams.ok) {
    state.SkipWithError("streams did not open");
    return;
  }
  auto fill0 = Clock::now();
  for (int b = 0; b < WARM_UP; ++b) {
    std::vector<uint64_t> base;
    for (auto& r : streams.readers) base.push_back(r->messages());
    for (int i = 0; i < BURST; ++i) server::BUS().publish("assistant_delta", delta_payload());
    wait_until([&] {
      for (size_t k = 0; k < streams.readers.size(); ++k)
        if (streams.readers[k]->messages() - base[k] < static_cast<uint64_t>(BURST)) return false;
      return true;
    });
  }
  std::this_thread::sleep_for(200ms);
  state.counters["fill_ms"] = seconds_since(fill0) * 1e3;
  for (auto _ : state) {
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
  state.counters["load1"] = bench::load_average();
}
BENCHMARK(BM_FanOutManyStreams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

// ---- memory of a burst ----------------------------------------------------------------------------

double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A burst of 100000 events to 4 reading streams: published at once (argument 0: the streams get what
// their 4000-event queues take) or in bursts of 4000 each waited for (argument 4000). Resident memory
// with the streams open before, its peak while publishing and delivering (sampled every millisecond),
// and after the streams closed and the service was idle for a second: `rss_kept_mb` is what the burst
// left behind.
void BM_BurstMemory(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  constexpr int READERS = 4, TOTAL = 100000;
  double before = 0, peak = 0, after = 0, received = 0;
  for (auto _ : state) {
    size_t subscribers = server::BUS().subscriber_count();
    auto t0 = Clock::now();
    {
      Streams streams(READERS, 0);
      if (!streams.ok) {
        state.SkipWithError("streams did not open");
        return;
      }
      std::this_thread::sleep_for(200ms);
      before = resident_mb();
      peak = before;
      std::atomic<bool> sampling{true};
      std::thread sampler([&] {
        while (sampling) {
          peak = std::max(peak, resident_mb());
          std::this_thread::sleep_for(1ms);
        }
      });
      std::vector<uint64_t> base;
      for (auto& r : streams.readers) base.push_back(r->messages());
      auto delivered = [&] {
        uint64_t least = UINT64_MAX;
        for (size_t k = 0; k < streams.readers.size(); ++k)
          least = std::min(least, streams.readers[k]->messages() - base[k]);
        return least;
      };
      if (burst == 0) {
        for (int i = 0; i < TOTAL; ++i) server::BUS().publish("assistant_delta", delta_payload());
        // Done once nothing more arrives for a while.
        uint64_t last = 0;
        do {
          last = delivered();
          std::this_thread::sleep_for(200ms);
        } while (delivered() != last);
      } else {
        for (int sent = 0; sent < TOTAL; sent += burst) {
          for (int i = 0; i < burst; ++i) server::BUS().publish("assistant_delta", delta_payload());
          uint64_t want = static_cast<uint64_t>(sent + burst);
          wait_until([&] { return delivered() >= want; });
        }
      }
      received = static_cast<double>(delivered());
      sampling = false;
      sampler.join();
    }
    wait_until([&] { return server::BUS().subscriber_count() <= subscribers; });
    std::this_thread::sleep_for(1s);
    after = resident_mb();
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_peak_mb"] = peak;
  state.counters["rss_after_mb"] = after;
  state.counters["rss_kept_mb"] = after - before;
  state.counters["received_per_stream"] = received;
  state.counters["load1"] = bench::load_average();
}
// Run each in a process of its own (as bench/events_bench.sh does): a heap already grown by other
// benchmarks hides what a burst takes.
BENCHMARK(BM_BurstMemory)
    ->Arg(0)
    ->Arg(4000)
    ->ArgName("burst")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
BENCHMARK(BM_HealthWith32Streams)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("busy")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

// ---- bootstrap on large stores ------------------------------------------------------------------

// The stores bootstrap is measured on, each a file of its own that the service in this process is
// pointed at in turn. Contents are written straight into the tables, in one transaction, with one
// prepared insert per conversation that writes all its messages.
struct StoreShape {
  const char* name;
  int projects;
  int sessions_per_project;
  int first_project_sessions;  // conversations of the project bootstrap lists (the most recent one)
  int64_t messages;
  size_t content_bytes;
};

constexpr StoreShape BASE{"base", 200, 10, 10, 100000, 200};
constexpr StoreShape WIDE{"wide", 200, 10, 10000, 100000, 200};
constexpr StoreShape DEEP{"deep", 200, 10, 10, 10000000, 40};

void fill_store(const StoreShape& shape) {
  db::init_db();
  db::write_transaction([&](db::Connection& conn) {
    // Later than the seeded project, so the last one written here is the first of the list.
    double t = now() + 1;
    std::string text(shape.content_bytes, 'm');
    int64_t sessions =
        static_cast<int64_t>(shape.projects - 1) * shape.sessions_per_project + shape.first_project_sessions;
    int64_t per_session = shape.messages / sessions, extra = shape.messages % sessions;
    for (int p = 0; p < shape.projects; ++p) {
      std::string pid = new_id("proj-", 10);
      conn.execute("INSERT INTO projects (id, name, root, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                   {pid, "project " + std::to_string(p), "/tmp/bench/" + pid, t + p * 1000.0});
      int count = p == shape.projects - 1 ? shape.first_project_sessions : shape.sessions_per_project;
      for (int s = 0; s < count; ++s) {
        std::string sid = new_id("sess-", 12);
        conn.execute(
            "INSERT INTO sessions (id, project_id, title, mode, model_id, summary, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 'plan', '', '', ?4, ?4)",
            {sid, pid, "conversation " + std::to_string(s), t + p * 1000.0 + s * 0.01});
        int64_t n = per_session + (extra-- > 0 ? 1 : 0);
        conn.execute(
            "WITH RECURSIVE seq(i) AS (SELECT 1 WHERE ?4 > 0 UNION ALL SELECT i + 1 FROM seq WHERE i < ?4) "
            "INSERT INTO messages (session_id, role, content, meta, created_at) "
            "SELECT ?1, CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, ?2, '{}', ?3 + i * 0.001 FROM seq",
            {sid, text, t + p * 1000.0, n});
      }
    }
  });
}

// The 10-million-message store takes a while to write and about 1 GB: it is made once below /tmp and
// kept for later runs (never part of the repository). A store left incomplete is made again.
std::filesystem::path deep_store_path() {
  std::filesystem::path dir = "/tmp/nimbra-bench-store";
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "deep-10m.db";
  db::set_database_path(file);
  bool ready = false;
  try {
    ready = std::filesystem::exists(file) &&
            db::stats()["messages"].get<int64_t>() == DEEP.messages + 1 &&  // with the seeded welcome
            db::list_projects().size() == static_cast<size_t>(DEEP.projects + 1);
  } catch (const std::exception&) {
  }
  if (!ready) {
    db::set_database_path({});
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    db::set_database_path(file);
    std::fprintf(stderr, "writing the 10-million-message store to %s (once)...\n", file.c_str());
    auto t0 = Clock::now();
    fill_store(DEEP);
    db::connect().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    std::fprintf(stderr, "written in %.1f s\n", seconds_since(t0));
  }
  return file;
}

std::map<std::string, double> bootstrap_medians;  // by store, for the side-by-side ratio

// GET /api/bootstrap on one of the stores. `vs_base` is this store's median over the base store's,
// measured in the same run (the base store runs first).
// A kept-alive HTTP/1.1 client that reads each answer whole into one large buffer, so a big answer
// costs the client little next to the service (a general client reading 4 KB at a time spends about
// as long receiving two megabytes as the service takes to write them).
class PlainClient {
 public:
  PlainClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(PORT));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    buf_.resize(1 << 22);
  }
  ~PlainClient() { ::close(fd_); }
  // The status of GET `path` (0 when the connection failed); `body` receives the body.
  int get(const std::string& path, std::string& body) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!ok_ || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    size_t have = 0, head_end = std::string::npos;
    while (head_end == std::string::npos) {
      if (!fill(have)) return 0;
      std::string_view seen(buf_.data(), have);
      head_end = seen.find("\r\n\r\n");
    }
    std::string_view head(buf_.data(), head_end);
    size_t cl = head.find("Content-Length: ");
    if (head.size() < 12 || cl == std::string::npos) return 0;
    size_t length = std::strtoul(head.data() + cl + 16, nullptr, 10), start = head_end + 4;
    while (have < start + length)
      if (!fill(have)) return 0;
    body.assign(buf_.data() + start, length);
    int status = std::atoi(head.data() + 9);
    // Anything after the body would belong to a later answer; none is asked for.
    return have == start + length ? status : 0;
  }

 private:
  bool fill(size_t& have) {
    if (have == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t got = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::vector<char> buf_;
};

// GET /api/bootstrap on one of the stores. `vs_base` is this store's median over the base store's,
// measured in the same run (the base store runs first).
void BM_Bootstrap(benchmark::State& state, const StoreShape& shape) {
  std::filesystem::path file;
  if (std::string_view(shape.name) == DEEP.name) {
    file = deep_store_path();
  } else {
    // Filled once per run; the file itself may appear earlier (any thread that touches the store,
    // such as the scheduler's, creates it).
    static std::set<std::string> filled;
    file = std::filesystem::path(std::getenv("NIMBRA_DATA_DIR")) / (std::string(shape.name) + ".db");
    db::set_database_path(file);
    if (filled.insert(shape.name).second) fill_store(shape);
  }
  PlainClient cli;
  std::vector<double> samples;
  std::string body;
  cli.get("/api/bootstrap", body);  // the pool's connections open before the first measured answer
  for (auto _ : state) {
    auto t0 = Clock::now();
    int status = cli.get("/api/bootstrap", body);
    double d = seconds_since(t0);
    if (status != 200) {
      // What the service logged goes with the failure.
      log::flush();
      std::ifstream logged(std::filesystem::path(std::getenv("NIMBRA_DATA_DIR")) / "logs" / "nimbra.log");
      std::string text((std::istreambuf_iterator<char>(logged)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s\n", text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
      state.SkipWithError(("bootstrap failed, status " + std::to_string(status)).c_str());
      break;
    }
    samples.push_back(d);
    state.SetIterationTime(d);
  }
  double median = percentile(samples, 0.5) * 1e3;
  bootstrap_medians[shape.name] = median;
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = percentile(samples, 0.9) * 1e3;
  state.counters["answer_bytes"] = static_cast<double>(body.size());
  state.counters["load1"] = bench::load_average();
  if (std::string_view(shape.name) != BASE.name && bootstrap_medians.count(BASE.name))
    state.counters["vs_base"] = median / bootstrap_medians[BASE.name];
  db::set_database_path({});
}
BENCHMARK_CAPTURE(BM_Bootstrap, base, BASE)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK_CAPTURE(BM_Bootstrap, wide, WIDE)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_Bootstrap, deep, DEEP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // What the figures were taken on, printed with them.
  bench::add_machine_facts();
  // A fresh data folder and key folder for this run; the service starts in this process.
  bench::DataFolder folder;
  if (!folder.ok()) return 1;
  platform::setup_log(folder.data() + "/logs");  // what a failed answer logged is reported with the failure
  // 1000 streams take two descriptors each in this process (client and service side).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  PORT = server::free_port();
  auto handle = server::start_server(PORT);
  if (!handle->started) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  handle->stop();
  folder.remove();
  std::_Exit(0);
}
