// Load client for the HTTP frame of a running service on 127.0.0.1 (built and started by
// bench/frame_bench.sh; plain sockets and epoll, nothing of the service linked in).
//
//   frame_load idle <port> <pid> <connections>
//     Opens that many keep-alive connections, each asking /api/health once and then staying idle, and
//     measures /api/health on another connection meanwhile; reports the service's resident memory and
//     thread count before and after.
//   frame_load streams <port> <pid> <streams> <events> <burst>
//     Opens that many event streams, publishes <events> numbered events through the test hook in
//     bursts of <burst>, each burst waited for on every stream, and checks that every stream got every
//     event once and in order; reports the time, deliveries per second and the service's peak memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set once by main from the command line before the first connection; connect_port reads it for
// each socket it opens.
int PORT = 0;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Ends the process with status 1, so the helpers below return only on success and their callers
// check no error codes.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "frame_load: %s\n", what.c_str());
  std::exit(1);
}

// Returns a connected blocking socket that the caller must close. TCP_NODELAY sends each small
// request at once, so Nagle's algorithm adds no delay to the measured latencies.
int connect_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(PORT));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail("connect: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return, which fail can report, instead of a SIGPIPE that would kill the
// process silently.
void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) fail("send: " + std::string(std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
}

// Reads one answer with a Content-Length body; returns its status.
int read_answer(int fd, std::string& body) {
  // Local to the call, so bytes received beyond this answer are dropped. Callers must therefore
  // have only one request outstanding per connection.
  std::string in;
  char buf[8192];
  while (true) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      // The 16 skips "Content-Length: ". The header counts only when it lies before the blank
      // line, so the same text inside a body is ignored; without it the body is taken as empty.
      size_t len = cl != std::string::npos && cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
      // The 4 is the blank line's CRLF CRLF. With the head ending at 100 and a length of 20, the
      // answer is whole at 124 bytes; until then the loop receives more and looks again.
      if (in.size() >= end + 4 + len) {
        body = in.substr(end + 4, len);
        // Skips the 9 characters of "HTTP/1.1 " to reach the status number.
        return std::atoi(in.c_str() + 9);
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) fail("connection ended before a whole answer");
    in.append(buf, static_cast<size_t>(n));
  }
}

const std::string HEALTH = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Memory is in kB, as /proc reports it; the reports divide by 1024 for MB.
struct ProcStat {
  long rss_kb = 0;
  long threads = 0;
};

// Reads the status file word by word and takes the number after each wanted key. Fields stay 0 if
// the file cannot be opened, for example when the process has gone.
ProcStat proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcStat s;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> s.rss_kb;
    if (key == "Threads:") in >> s.threads;
  }
  return s;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Health latencies on one kept-alive connection, and on fresh connections.
void measure_health(const char* label) {
  int fd = connect_port();
  std::string body;
  std::vector<double> kept, fresh;
  for (int i = 0; i < 3000; ++i) {
    auto t = Clock::now();
    send_all(fd, HEALTH);
    if (read_answer(fd, body) != 200) fail("health did not answer 200");
    kept.push_back(ms_since(t));
  }
  ::close(fd);
  for (int i = 0; i < 200; ++i) {
    // The clock starts before the connect, so these samples include the TCP handshake, unlike
    // those of the kept connection.
    auto t = Clock::now();
    int f = connect_port();
    send_all(f, HEALTH);
    if (read_answer(f, body) != 200) fail("health did not answer 200");
    fresh.push_back(ms_since(t));
    ::close(f);
  }
  std::printf("  %-34s kept-alive p50 %.3f ms  p99 %.3f ms  max %.3f ms | new connection p50 %.3f ms  p99 %.3f ms\n",
              label, percentile(kept, 0.5), percentile(kept, 0.99), percentile(kept, 1.0), percentile(fresh, 0.5),
              percentile(fresh, 0.99));
}

int run_idle(int pid, int count) {
  measure_health("health, no other connection:");
  // Taken after the first health run, so memory the service gained while answering it is not
  // counted as the cost of the idle connections.
  ProcStat before = proc_stat(pid);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  auto t0 = Clock::now();
  std::string body;
  // Connections are opened one after another, each answered before the next, so the opening time
  // includes one request round trip per connection.
  for (int i = 0; i < count; ++i) {
    int fd = connect_port();
    send_all(fd, HEALTH);
    if (read_answer(fd, body) != 200) fail("health did not answer 200");
    fds.push_back(fd);
  }
  double open_ms = ms_since(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProcStat after = proc_stat(pid);
  char label[64];
  std::snprintf(label, sizeof label, "health, %d idle connections:", count);
  measure_health(label);
  // Every idle connection is still served.
  for (int fd : fds) send_all(fd, HEALTH);
  // Reading starts only after all the requests are sent, so they are outstanding together; answers
  // not yet read wait in their own sockets.
  for (int fd : fds)
    if (read_answer(fd, body) != 200) fail("an idle connection was not served again");
  std::printf("  opened %d connections in %.0f ms; all still served afterwards\n", count, open_ms);
  std::printf("  service RSS %.1f MB -> %.1f MB with them open; threads %ld -> %ld\n", before.rss_kb / 1024.0,
              after.rss_kb / 1024.0, before.threads, after.threads);
  // Closed only here, because the second memory figure and the second health run both need the
  // connections open.
  for (int fd : fds) ::close(fd);
  return 0;
}

// One event stream being read: de-chunks the body and checks the numbers of the "test" events.
struct Stream {
  // Opened and closed by run_streams; the struct does not close it.
  int fd = -1;
  std::string in;  // raw bytes not yet taken
  bool head_done = false;
  size_t chunk_left = 0;  // data bytes left in the current chunk
  bool in_chunk_crlf = false;
  std::string line;    // current line of the body
  long long next = 0;  // the number expected next
  // Copy of `next` for the publishing thread to poll, since `next` itself belongs to the reader
  // thread until that is joined.
  std::atomic<long long> got{0};
  std::atomic<bool> broken{false};
  std::string why;  // written by the reader before `broken`

  // Lines other than test events are ignored. Only the first mismatch is kept in `why`, then
  // counting resumes from the number received: expecting 5 and getting 7 records "expected 5, got
  // 7" and expects 8 next. An event without a number counts as -1.
  void take_line() {
    // data: {"type":"test","data":{"n":123,"pad":""},"ts":...}
    if (line.rfind("data: {\"type\":\"test\"", 0) == 0) {
      size_t p = line.find("\"n\":");
      long long n = p == std::string::npos ? -1 : std::atoll(line.c_str() + p + 4);
      if (n != next && !broken) {
        why = "expected " + std::to_string(next) + ", got " + std::to_string(n);
        broken = true;
      }
      next = n + 1;
      // Release pairs with the acquire load in run_streams, which waits for this count to reach
      // the end of a burst.
      got.store(next, std::memory_order_release);
    }
    line.clear();
  }

  // Chunk boundaries need not match line ends, so an unfinished tail stays in `line` until a later
  // call brings its newline.
  void body(const char* p, size_t n) {
    while (n > 0) {
      auto* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      if (!nl) {
        line.append(p, n);
        return;
      }
      line.append(p, static_cast<size_t>(nl - p));
      take_line();
      n -= static_cast<size_t>(nl - p) + 1;
      p = nl + 1;
    }
  }

  // Feeds received bytes; false when the stream ended or broke its framing.
  bool feed(const char* p, size_t n) {
    // Bytes may stop anywhere, even inside the head or a chunk size, so what cannot be decoded yet
    // stays in `in` for the next call.
    in.append(p, n);
    size_t at = 0;
    if (!head_done) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (in.compare(0, 12, "HTTP/1.1 200") != 0) {
        why = "status " + in.substr(0, 12);
        broken = true;
        return false;
      }
      head_done = true;
      at = end + 4;
    }
    // Each pass handles one piece: chunk data, the CRLF after it, or a size line. For
    // "5\r\nhello\r\n" the size line sets chunk_left to 5, the data pass hands over "hello" and
    // sets in_chunk_crlf, and the last pass skips two bytes. Data is checked first because
    // chunk_left is nonzero only inside a chunk.
    while (at < in.size()) {
      if (chunk_left > 0) {
        size_t take = std::min(chunk_left, in.size() - at);
        body(in.data() + at, take);
        at += take;
        chunk_left -= take;
        if (chunk_left == 0) in_chunk_crlf = true;
        continue;
      }
      if (in_chunk_crlf) {
        if (in.size() - at < 2) break;
        at += 2;
        in_chunk_crlf = false;
        continue;
      }
      size_t le = in.find("\r\n", at);
      if (le == std::string::npos) break;
      // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the first character
      // that is not a hex digit.
      chunk_left = std::strtoul(in.c_str() + at, nullptr, 16);
      at = le + 2;
      if (chunk_left == 0) return false;  // the last chunk: the stream ended
    }
    // Drops only the decoded bytes; chunk_left and in_chunk_crlf carry the position over to the
    // next call.
    in.erase(0, at);
    return true;
  }
};

// Reader threads, each with its own epoll over a share of the streams.
void read_streams(std::vector<Stream*> mine, std::atomic<bool>& stop) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (Stream* s : mine) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
  }
  std::vector<epoll_event> events(256);
  std::vector<char> buf(1 << 18);
  while (!stop.load()) {
    // The 100 ms timeout lets the loop notice `stop` even when no stream has data.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<Stream*>(events[i].data.ptr);
      // One read per event is enough: epoll is level-triggered here, so data left over is reported
      // again. MSG_DONTWAIT keeps one socket from blocking the others.
      ssize_t got = ::recv(s->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || (got > 0 && !s->feed(buf.data(), got))) {
        // Keeps the reason already recorded by feed or take_line. The socket then leaves the epoll
        // set, since an ended one would be reported as readable on every wait.
        if (!s->broken) {
          s->why = "stream ended";
          s->broken = true;
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, nullptr);
      }
    }
  }
  ::close(ep);
}

// Asks for `count` events numbered from `start` and returns once the hook has answered; delivery
// to the streams is waited for separately.
void publish(int fd, long long count, long long start) {
  std::string body = "{\"count\":" + std::to_string(count) + ",\"start\":" + std::to_string(start) + "}";
  send_all(fd,
           "POST /api/test/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string answer;
  if (read_answer(fd, answer) != 200) fail("the test hook did not answer 200 (NIMBRA_TEST_HOOKS=1?): " + answer);
}

int run_streams(int pid, int count, long long events, long long burst) {
  {
    // The test hook runs on a worker: started before the first figures are taken.
    int warm = connect_port();
    publish(warm, 0, 0);
    ::close(warm);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ProcStat before = proc_stat(pid);
  // Held by pointer because Stream has atomics and cannot be moved, and because the readers keep
  // its address.
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<Stream>();
    s->fd = connect_port();
    send_all(s->fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    streams.push_back(std::move(s));
  }
  std::atomic<bool> stop{false};
  const int readers = 4;
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    std::vector<Stream*> mine;
    // Deals the streams out in turn: with 10 streams, reader 0 takes 0, 4 and 8, and reader 3
    // takes 3 and 7. Each stream has exactly one reader, so its parsing state needs no lock.
    for (size_t i = static_cast<size_t>(r); i < streams.size(); i += readers) mine.push_back(streams[i].get());
    threads.emplace_back(read_streams, mine, std::ref(stop));
  }
  // Every stream has subscribed once the hook counts them all.
  int control = connect_port();
  {
    auto t = Clock::now();
    while (true) {
      std::string body = "{\"count\":0}";
      send_all(control,
               "POST /api/test/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
      std::string answer;
      if (read_answer(control, answer) != 200) fail("the test hook did not answer 200 (NIMBRA_TEST_HOOKS=1?)");
      size_t p = answer.find("\"subscribers\":");
      // The 14 skips the key and its colon. Publishing before this point could lose early events
      // for streams not yet subscribed.
      if (p != std::string::npos && std::atoi(answer.c_str() + p + 14) >= count) break;
      if (ms_since(t) > 30000) fail("the streams did not all subscribe within 30 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ProcStat opened = proc_stat(pid);
  // Starts from the figure with the streams open, so the peak is never below it. Only the sampler
  // writes it, so a plain load and store suffice.
  std::atomic<long> peak{opened.rss_kb};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      long rss = proc_stat(pid).rss_kb;
      if (rss > peak.load()) peak.store(rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto t0 = Clock::now();
  // With 1000 events and bursts of 300, the starts are 0, 300, 600 and 900, and the last burst
  // holds 100. The burst size must be positive for the loop to advance.
  for (long long start = 0; start < events; start += burst) {
    long long n = std::min(burst, events - start);
    publish(control, n, start);
    auto t = Clock::now();
    for (auto& s : streams) {
      // A broken stream is not waited for, so one failure does not hold up the run; it is counted
      // at the end. The 60 s limit covers the whole burst, not each stream.
      while (s->got.load(std::memory_order_acquire) < start + n && !s->broken) {
        if (ms_since(t) > 60000) fail("a burst did not reach every stream within 60 s");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  double took = ms_since(t0);
  sampling = false;
  sampler.join();
  ProcStat after = proc_stat(pid);
  stop = true;
  // The joins must come before the check below, which reads `next` and `why` without locks.
  for (auto& t : threads) t.join();
  int bad = 0;
  for (auto& s : streams)
    if (s->broken || s->next != events) {
      // Counts each bad stream but prints only the first three.
      if (++bad <= 3)
        std::printf("  stream broken: %s (next %lld)\n", s->why.empty() ? "short" : s->why.c_str(), s->next);
    }
  // Events times streams, divided by milliseconds and by 1000, gives millions per second: 1000
  // events on 1000 streams in 500 ms is 2.00 M.
  std::printf("  %d streams, %lld events in bursts of %lld: %s in %.0f ms, %.2f M deliveries/s\n", count, events, burst,
              bad ? "LOST OR DISORDERED EVENTS" : "every stream got every event once, in order", took,
              static_cast<double>(events) * count / took / 1000.0);
  std::printf(
      "  service RSS %.1f MB idle -> %.1f MB with the streams open -> peak %.1f MB while publishing "
      "(extra %.1f MB); threads %ld -> %ld -> %ld\n",
      before.rss_kb / 1024.0, opened.rss_kb / 1024.0, peak.load() / 1024.0, (peak.load() - before.rss_kb) / 1024.0,
      before.threads, opened.threads, after.threads);
  ::close(control);
  for (auto& s : streams) ::close(s->fd);
  // The exit status lets a calling script detect lost or disordered events.
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5)
    fail("usage: frame_load idle <port> <pid> <connections> | streams <port> <pid> <streams> <events> <burst>");
  std::string mode = argv[1];
  PORT = std::atoi(argv[2]);
  int pid = std::atoi(argv[3]);
  if (mode == "idle") return run_idle(pid, std::atoi(argv[4]));
  // With too few arguments this mode falls through to the failure below.
  if (mode == "streams" && argc >= 7)
    return run_streams(pid, std::atoi(argv[4]), std::atoll(argv[5]), std::atoll(argv[6]));
  fail("unknown mode " + mode);
}
