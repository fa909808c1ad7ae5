// The HTTP frame's connections, driven over real sockets with a small application of its own: framing
// and limits of request heads and bodies, deadlines, the worker pool, pushed and generated streams,
// file answers, and that idle connections and open streams hold no thread. Also target decoding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "server/http_io.h"
#include "server/static_files.h"

using namespace nimbra;
using namespace nimbra::server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Linux lists one directory under /proc/self/task for each live thread of the process, so counting
// the entries counts the threads, the test's own included.
size_t thread_count() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Polls the predicate every 5 ms. The clock is looked at after a failed try, so the predicate runs
// at least once even when the limit has already passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One answer as the client read it.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<std::string> chunks;  // the body's chunks, when chunked
  // The name must be given in lower case, as Client::answer() stores it. A header that is absent
  // reads as "", the same as one sent empty.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A plain socket client that sends exactly the bytes it is given.
class Client {
 public:
  // A failed connect is recorded, not thrown. Success means that the kernel finished the
  // handshake, which can happen before the server accepts the connection.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // One ::send may take part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
  // write to a closed connection into an error return; without it SIGPIPE would end the whole test
  // process. True says that the kernel took the bytes, not that the server has read them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next answer, body included (by length, or chunks up to the last one; streamed answers stop at
  // `max_chunks`); nothing when the connection ends or nothing whole comes within the timeout.
  std::optional<Answer> answer(std::chrono::milliseconds timeout = 5s, size_t max_chunks = SIZE_MAX) {
    // One deadline covers head and body together. Bytes past this answer stay in buf_, which is
    // how pipelined answers are read by calling answer() again.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    Answer a;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    // "HTTP/1.1 " is nine characters long, so the digits of the status begin at offset 9 and atoi
    // stops at the space behind them.
    a.status = std::atoi(head.c_str() + 9);
    size_t pos = head.find("\r\n");
    // `pos` stands at the line break before a header, so the header's text starts at pos + 2. For
    // the last header no further break is found and the line runs to the end of the head.
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts two characters after the colon, which expects exactly one space there. A
      // header sent twice keeps its later value.
      a.headers[name] = line.substr(colon + 2);
      pos = next;
    }
    // These answers end with their head, whatever length they declare. A 100 comes back as an
    // answer of its own, and the final one takes a second call. For HEAD the bytes alone can't
    // tell, so the test has to say it through expect_head_only().
    if (a.status < 200 || a.status == 304 || a.status == 204 || head_only_) return a;
    if (a.header("transfer-encoding") == "chunked") {
      // Stopping at max_chunks leaves the rest of the stream unread, closing chunk included;
      // chunk() goes on from there.
      while (a.chunks.size() < max_chunks) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill(deadline)) return std::nullopt;
        // The chunk size is hexadecimal. A whole chunk is the size line, its break, the data and
        // another break: "6\r\nhello\n\r\n" has le = 1 and len = 6, so 1 + 2 + 6 + 2 = 11 bytes
        // must be there before any are taken.
        size_t len = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + len + 2)
          if (!fill(deadline)) return std::nullopt;
        std::string data = buf_.substr(le + 2, len);
        buf_.erase(0, le + 2 + len + 2);
        // The closing "0\r\n\r\n" has been removed from the buffer by now, so the next answer on
        // the connection starts at the front of buf_. It is not added to `chunks`.
        if (len == 0) break;
        a.chunks.push_back(data);
        a.body += data;
      }
      return a;
    }
    // Without a Content-Length the body counts as empty; a body that runs until the connection
    // closes is not read here.
    size_t len = a.headers.count("content-length") ? std::stoul(a.header("content-length")) : 0;
    while (buf_.size() < len)
      if (!fill(deadline)) return std::nullopt;
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return a;
  }

  // The next chunk of a chunked body being streamed.
  std::optional<std::string> chunk(std::chrono::milliseconds timeout = 5s) {
    // The closing chunk comes back as an empty string, while nothing at all means a timeout or an
    // ended connection. On a timeout the partial chunk stays in the buffer, so a later call can
    // still complete it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t le;
    while ((le = buf_.find("\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    size_t len = std::stoul(buf_.substr(0, le), nullptr, 16);
    while (buf_.size() < le + 2 + len + 2)
      if (!fill(deadline)) return std::nullopt;
    std::string data = buf_.substr(le + 2, len);
    buf_.erase(0, le + 2 + len + 2);
    return data;
  }

  // True when the server ends the connection within the timeout (whatever it still sends is read).
  bool closed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    // The loop also ends when time runs out, so the answer comes from eof_ and not from the failed
    // read.
    return eof_;
  }

  // Stays in force until switched back, so a test must clear it before it reads a GET answer on
  // the same connection.
  void expect_head_only(bool v) { head_only_ = v; }

 private:
  // Waits once and reads once, adding whatever has come to buf_. True promises some new bytes and
  // not a whole answer, so callers loop until they find what they need. False means the end or the
  // deadline; eof_ tells which.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // An error counts as the end just like an orderly close. A server that closes with unread
    // input can make the kernel send a reset, and closed() has to accept that too.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Stays set once the end was seen. Bytes that are already in buf_ can still be parsed
  // afterwards, since the readers search the buffer before they ask for more.
  bool eof_ = false;
  bool head_only_ = false;
  // Received bytes that no answer or chunk has used yet.
  std::string buf_;
};

// A pushed stream the test feeds: queue() adds messages, wake() rings the frame like the bus does.
class TestPush : public PushSource {
 public:
  explicit TestPush(std::chrono::milliseconds idle) : idle_(idle) {}
  // The callback is kept under the lock because wake() and started() look at it from the test's
  // thread.
  void start(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = std::move(wake);
  }
  // The first call gives the greeting alone, and queued messages wait for the next call. Later
  // calls hand over the whole queue at once, or one ping when the queue is empty and the frame
  // asks because of silence. False ends the stream; as ended_ is checked before the queue,
  // messages still queued at that moment are not sent.
  bool next(std::vector<SharedText>& out, bool idle) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!greeted_) {
      greeted_ = true;
      out.push_back(std::make_shared<const std::string>("hello\n"));
      return true;
    }
    if (ended_) return false;
    for (auto& m : queue_) out.push_back(std::make_shared<const std::string>(m));
    queue_.clear();
    if (out.empty() && idle) out.push_back(std::make_shared<const std::string>("ping\n"));
    return true;
  }
  void finish() override { finished = true; }
  std::chrono::milliseconds idle_after() const override { return idle_; }

  // Stores the message without ringing. It goes out at the next wake() or when the frame next asks
  // by itself, which lets a test gather several messages for one write.
  void queue(const std::string& m) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(m);
  }
  void end() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  // The callback is copied under the lock and called after the lock is released. If it came back
  // into next() on the same thread while mu_ was held, the thread would wait for itself. Before
  // start() there is no callback and the call does nothing.
  void wake() {
    std::function<void()> w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      w = wake_;
    }
    if (w) w();
  }
  bool started() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(wake_);
  }
  std::atomic<bool> finished{false};

 private:
  std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::function<void()> wake_;
  std::deque<std::string> queue_;
  bool greeted_ = false, ended_ = false;
};

// A gate a pool handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is not lowered when a handler leaves.
  int waiting = 0;
  // The arrival is announced before the wait, so reached() can see it. The 20 s cap lets a worker
  // go even if the test fails before it opens the gate.
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return open; });
  }
  // The gate stays open from here on: handlers that arrive later pass straight through, and a
  // second call from TearDown() changes nothing.
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns at the first arrival. A test that needs two blocked handlers has to read `waiting`
  // itself, under the lock.
  bool reached() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return waiting > 0; });
  }
};

// The application under test. Paths:
//   /echo           answers on the I/O thread: method, path, query pairs and body size (body if short)
//   /pool/echo      the same on a worker
//   /pool/gate      waits at the gate on a worker, then answers
//   /push           a TestPush stream (the latest one is kept in `push`)
//   /gen?n=N        a generator on a worker writing "0", "1", ... N pieces (N = 0: until the client goes)
//   /file           the fixture's file
class FrameTest : public ::testing::Test {
 protected:
  // Sets up the server and runs it on a thread of its own. The number of I/O threads is fixed at
  // two, whatever the caller passes; the other limits are kept.
  void start(FrameLimits limits = {}) {
    limits.io_threads = 2;
    FrameApp app;
    // Returning nothing here passes the request on to `answer`, the path for work that may block.
    // /gen goes that way because its generator sleeps between writes.
    app.answer_inline = [this](Request& req) -> std::optional<Response> {
      if (req.path.rfind("/pool/", 0) == 0 || req.path == "/gen") return std::nullopt;
      return answer(req);
    };
    app.answer = [this](Request& req) { return answer(req); };
    server_ = std::make_unique<HttpServer>(app, limits);
    // Port 0 leaves the choice of a free port to the system, so parallel runs don't collide; the
    // real number is read back for the clients. Listening comes before the thread starts, so
    // `port` is set by the time start() returns.
    server_->listen(0);
    port = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }

  // The order matters. Opening the gate first frees any handler still blocked there, which could
  // otherwise hold up the shutdown for as long as its 20 s. Then the server is stopped, the thread
  // inside run() is joined, and only after that is the object it was using destroyed.
  void TearDown() override {
    gate.release();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    std::error_code ec;
    if (!file_path.empty()) fs::remove(file_path, ec);
  }

  // Runs on I/O threads as well as on workers, at times for several requests at once, so what it
  // shares with the test is atomic or behind a mutex.
  Response answer(Request& req) {
    if (req.path == "/echo" || req.path == "/pool/echo") {
      Json q = Json::array();
      // An array of pairs, not an object, so a repeated name and the order of the pairs stay
      // visible to the test.
      for (const auto& [k, v] : req.query) q.push_back({k, v});
      Json j = {{"method", req.method}, {"path", req.path}, {"query", q}, {"body_size", req.body.size()}};
      if (req.body.size() < 100) j["body"] = req.body;
      return json_response(j);
    }
    if (req.path == "/pool/gate") {
      gate.pass();
      return json_response({{"ok", true}});
    }
    if (req.path == "/push") {
      Response r;
      r.content_type = "text/event-stream";
      auto p = std::make_shared<TestPush>(push_idle);
      {
        // The pointer is stored before the response is returned, so a test that has read the
        // stream's greeting finds that very stream in latest_push().
        std::lock_guard<std::mutex> lock(push_mu);
        push = p;
      }
      r.push = p;
      return r;
    }
    if (req.path == "/gen") {
      long long n = req.query_int("n").value_or(3);
      Response r;
      r.content_type = "text/plain";
      // A failed write is how the generator learns that its client has gone, and with n = 0 it is
      // the loop's one way out. The pause keeps the endless case from flooding the connection.
      r.stream = [this, n](StreamWriter& out) {
        for (long long i = 0; n == 0 || i < n; ++i) {
          if (!out.write(std::to_string(i))) break;
          if (n == 0) std::this_thread::sleep_for(5ms);
        }
        // Stored before gen_done is set, so a test that has seen gen_done can rely on this value.
        // For a counted run it is simply true.
        gen_alive_after = n == 0 ? out.alive() : true;
        gen_done = true;
      };
      return r;
    }
    if (req.path == "/file") {
      Response r;
      r.content_type = "application/octet-stream";
      r.file = file_path;
      return r;
    }
    return json_response({{"detail", "Not Found"}}, 404);
  }

  std::shared_ptr<TestPush> latest_push() {
    std::lock_guard<std::mutex> lock(push_mu);
    return push;
  }

  int port = 0;
  Gate gate;
  // Read when a /push request is answered, so a test must set it before it opens the stream. At
  // ten seconds the default stays out of the way of tests that don't expect pings.
  std::chrono::milliseconds push_idle = 10s;
  std::mutex push_mu;
  std::shared_ptr<TestPush> push;
  // gen_alive_after starts as true, so a false seen by a test must come from an endless generator
  // that lost its client.
  std::atomic<bool> gen_done{false}, gen_alive_after{true};
  fs::path file_path;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

const std::string HOST = "Host: 127.0.0.1\r\n";

}  // namespace

// An HTTP request with neither header has no body. A server that waited for one would sit until a
// timeout or a close, which the two-second limit on the answer catches.
TEST_F(FrameTest, RequestWithoutBodyFramingHasAnEmptyBodyAndIsAnsweredAtOnce) {
  start();
  Client c(port);
  // What a command-line client sends for a POST without data: no Content-Length, no Transfer-Encoding.
  ASSERT_TRUE(c.send("POST /pool/echo HTTP/1.1\r\n" + HOST + "Accept: */*\r\n\r\n"));
  auto a = c.answer(2s);
  ASSERT_TRUE(a) << "no answer without a body length";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(Json::parse(a->body)["body_size"], 0);
  // The connection goes on: a body with a length on the same connection.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\n" + HOST + "Content-Length: 5\r\n\r\nhello"));
  a = c.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(Json::parse(a->body)["body"], "hello");
}

TEST_F(FrameTest, MalformedHeadsAreRefusedAtOnceAndTheConnectionEnds) {
  start();
  struct Case {
    const char* what;
    // A std::string, because two requests hold a raw NUL. They are built with explicit lengths (21
    // and 30 bytes); without these the literal would end at the NUL and the case would test
    // something else.
    std::string request;
  } cases[] = {
      {"negative length", "POST /echo HTTP/1.1\r\n" + HOST + "Content-Length: -1\r\n\r\n"},
      {"length not a number", "POST /echo HTTP/1.1\r\n" + HOST + "Content-Length: abc\r\n\r\n"},
      {"length past 64 bits", "POST /echo HTTP/1.1\r\n" + HOST + "Content-Length: 99999999999999999999999\r\n\r\n"},
      {"two different lengths", "POST /echo HTTP/1.1\r\n" + HOST + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\n" + HOST + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\n" + HOST + "Transfer-Encoding: gzip\r\n\r\n"},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"},
      {"two equal hosts", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n"},
      {"raw NUL in path", std::string("GET /ec\0ho HTTP/1.1\r\n", 21) + HOST + "\r\n"},
      {"raw NUL in a header", std::string("GET /echo HTTP/1.1\r\nX-A: a\0b\r\n", 30) + HOST + "\r\n"},
      {"escaped NUL in path", "GET /assets/index.html%00.js HTTP/1.1\r\n" + HOST + "\r\n"},
      {"escaped NUL in a query name", "GET /echo?a%00=1 HTTP/1.1\r\n" + HOST + "\r\n"},
      {"escaped NUL in a query value", "GET /echo?a=1%00 HTTP/1.1\r\n" + HOST + "\r\n"},
      {"long-form escaped NUL", "GET /echo?a=%u0000 HTTP/1.1\r\n" + HOST + "\r\n"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"not HTTP", "HELLO\r\n\r\n"},
  };
  // Each case needs a connection of its own, since the refusal is expected to end it.
  for (const auto& c : cases) {
    Client cl(port);
    ASSERT_TRUE(cl.send(c.request)) << c.what;
    auto a = cl.answer(2s);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, 400) << c.what;
    EXPECT_EQ(a->header("connection"), "close") << c.what;
    EXPECT_EQ(a->header("x-content-type-options"), "nosniff") << c.what;
    EXPECT_TRUE(cl.closed(2s)) << c.what;
  }
  // What passes: one Host, escapes that are not NUL.
  Client ok(port);
  // "%41" is A, "%2B" a literal plus and the bare "+" a space, which gives "A+ b". Decoding "+"
  // after the escapes would wrongly turn the escaped plus into a space as well.
  ASSERT_TRUE(ok.send("GET /echo?a=%41%2B+b HTTP/1.1\r\n" + HOST + "\r\n"));
  auto a = ok.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(Json::parse(a->body)["query"], Json::parse(R"([["a","A+ b"]])"));
}

TEST_F(FrameTest, BodiesPastTheCapAreRefusedWhateverTheFraming) {
  FrameLimits limits;
  limits.max_body = 1 << 20;
  start(limits);
  const std::string cap_plus_one(limits.max_body + 1, 'x');
  // Frames a body as chunks of at most `piece` bytes with hexadecimal sizes. The body one byte
  // past the cap, 1048577 bytes in pieces of 65536, becomes sixteen chunks of size "10000" and one
  // of size "1", so no single chunk is past the cap and only a running total shows the excess.
  auto chunked = [](const std::string& body, size_t piece) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += piece) {
      std::string part = body.substr(i, piece);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", part.size());
      out += len + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    int status;
  } cases[] = {
      {"declared length past the cap", "Content-Length: " + std::to_string(cap_plus_one.size()) + "\r\n", cap_plus_one,
       413},
      {"chunked past the cap", "Transfer-Encoding: chunked\r\n", chunked(cap_plus_one, 65536), 413},
      {"one huge chunk", "Transfer-Encoding: chunked\r\n", "fffffffff\r\n", 413},
      {"declared length at the cap", "Content-Length: " + std::to_string(limits.max_body) + "\r\n",
       std::string(limits.max_body, 'y'), 200},
      {"chunked to the cap", "Transfer-Encoding: chunked\r\n", chunked(std::string(limits.max_body, 'z'), 100000), 200},
  };
  // The result of sending the body is not checked, since a server that has refused may close while
  // bytes are still on their way. The "one huge chunk" case sends a size line and no data, so the
  // announced size alone must bring the refusal.
  for (const auto& c : cases) {
    Client cl(port);
    ASSERT_TRUE(cl.send("POST /pool/echo HTTP/1.1\r\n" + HOST + c.head + "\r\n")) << c.what;
    // The client keeps sending what it meant to send; the refusal still reaches it.
    cl.send(c.body);
    auto a = cl.answer(5s);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(a->body)["body_size"], limits.max_body) << c.what;
    } else {
      EXPECT_EQ(a->header("connection"), "close") << c.what;
      EXPECT_TRUE(cl.closed(5s)) << c.what;
    }
  }
}

TEST_F(FrameTest, HeadsPastTheLimitAre431) {
  start();
  auto request_with = [](const std::string& headers) { return "GET /echo HTTP/1.1\r\n" + HOST + headers + "\r\n"; };
  std::string many;
  // Each header is short, but 800 of them add up to 76690 bytes, so this case needs a limit on the
  // head as a whole and not just on a single line.
  for (int i = 0; i < 800; ++i) many += "X-Header-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"one long header", request_with("X-Big: " + std::string(70000, 'a') + "\r\n"), 431},
      {"many headers", request_with(many), 431},
      {"long target", "GET /echo?q=" + std::string(70000, 'a') + " HTTP/1.1\r\n" + HOST + "\r\n", 431},
      {"a large head within the limit", request_with("X-Big: " + std::string(60000, 'a') + "\r\n"), 200},
  };
  for (const auto& c : cases) {
    Client cl(port);
    ASSERT_TRUE(cl.send(c.request)) << c.what;
    auto a = cl.answer(2s);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
  }
}

TEST_F(FrameTest, OneDeadlineForTheHeadAndAnIdleTimeout) {
  FrameLimits limits;
  // Both are far below the waits used further down, and the two differ so that the deadline for a
  // head can be told from the idle limit.
  limits.head_timeout = 300ms;
  limits.idle_timeout = 600ms;
  start(limits);
  // A head dripped a byte at a time is cut at its deadline, however steadily the bytes come.
  {
    Client drip(port);
    // The head is 249 bytes long, so at 10 ms a byte it takes about 2.5 s against a deadline of
    // 300 ms. A timer restarted by each byte would not fire, as the gaps are much shorter than
    // that.
    std::string head = "GET /echo HTTP/1.1\r\n" + HOST + "X-Slow: " + std::string(200, 's') + "\r\n\r\n";
    bool cut = false;
    for (char ch : head) {
      if (!drip.send(std::string(1, ch))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
      if (drip.closed(0ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut || drip.closed(1s)) << "a dripping head outlived its deadline";
    EXPECT_FALSE(drip.answer(100ms)) << "no answer to a head that never completed in time";
  }
  // A connection that sends nothing, and one kept alive after an answer, are closed when idle.
  Client silent(port);
  EXPECT_TRUE(silent.closed(5s));
  Client kept(port);
  ASSERT_TRUE(kept.send("GET /echo HTTP/1.1\r\n" + HOST + "\r\n"));
  ASSERT_TRUE(kept.answer(2s));
  EXPECT_TRUE(kept.closed(5s));
  // A handler that takes longer than both is not cut short.
  Client slow(port);
  ASSERT_TRUE(slow.send("GET /pool/gate HTTP/1.1\r\n" + HOST + "\r\n"));
  // Makes sure that the handler is running before the sleep starts, so that the full second (600 +
  // 400 ms) counts against a request already in progress.
  ASSERT_TRUE(gate.reached());
  std::this_thread::sleep_for(limits.idle_timeout + 400ms);
  gate.release();
  auto a = slow.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST_F(FrameTest, IdleConnectionsAndOpenStreamsHoldNoThread) {
  start();
  // Warm up: a worker and a stream once, so what runs on demand has started.
  {
    Client w(port);
    ASSERT_TRUE(w.send("GET /pool/echo HTTP/1.1\r\n" + HOST + "\r\n"));
    ASSERT_TRUE(w.answer());
  }
  // Taken after the first pool request, so a worker started for it is part of the baseline and
  // does not look like a thread held by a connection.
  size_t threads = thread_count();
  // Held by pointer: a vector of Clients would copy them as it grows, and destroying the old ones
  // would close the descriptors that the copies still use.
  std::vector<std::unique_ptr<Client>> idle, streams;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 50; ++i) {
    streams.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(streams.back()->send("GET /push HTTP/1.1\r\n" + HOST + "\r\n"));
    auto a = streams.back()->answer(5s, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->chunks, std::vector<std::string>{"hello\n"});
  }
  // connect() can succeed before the server accepts, so the thread count means something only once
  // all 200 idle connections and 50 streams are known to the server. More than 250 is fine, as the
  // warm-up client may still be counted.
  ASSERT_TRUE(eventually([&] { return server_->open_connections() >= 250; }));
  EXPECT_EQ(thread_count(), threads);
  // Everything else still answers.
  Client c(port);
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n" + HOST + "\r\n"));
  auto a = c.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST_F(FrameTest, BlockingHandlersHoldUpNeitherConnectionsNorStreams) {
  push_idle = 10s;
  start();
  Client stream(port);
  ASSERT_TRUE(stream.send("GET /push HTTP/1.1\r\n" + HOST + "\r\n"));
  ASSERT_TRUE(stream.answer(5s, 1));
  // Two handlers blocked on workers.
  Client b1(port), b2(port);
  ASSERT_TRUE(b1.send("GET /pool/gate HTTP/1.1\r\n" + HOST + "\r\n"));
  ASSERT_TRUE(b2.send("GET /pool/gate HTTP/1.1\r\n" + HOST + "\r\n"));
  // Both handlers must be at the gate before the checks begin. Gate::reached() would be content
  // with one, hence the count read under the gate's own lock.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(gate.mu);
    return gate.waiting == 2;
  }));
  // Meanwhile: answers on the I/O thread and on other workers, and the stream moves.
  Client c(port);
  for (const char* path : {"/echo", "/pool/echo"}) {
    ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.1\r\n" + HOST + "\r\n"));
    auto a = c.answer(5s);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->status, 200) << path;
  }
  auto p = latest_push();
  p->queue("event\n");
  p->wake();
  EXPECT_EQ(stream.chunk(5s), "event\n");
  gate.release();
  EXPECT_TRUE(b1.answer(5s));
  EXPECT_TRUE(b2.answer(5s));
}

TEST_F(FrameTest, PushedStreamWritesOncePerWakeUpPingsWhenIdleAndEndsWithItsClient) {
  push_idle = 300ms;
  start();
  auto cl = std::make_unique<Client>(port);
  ASSERT_TRUE(cl->send("GET /push HTTP/1.1\r\n" + HOST + "\r\n"));
  auto a = cl->answer(5s, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("transfer-encoding"), "chunked");
  EXPECT_EQ(a->header("content-type"), "text/event-stream");
  EXPECT_EQ(a->chunks, std::vector<std::string>{"hello\n"});
  auto p = latest_push();
  // wake() does nothing until the frame has handed over its callback, so without this check the
  // wake-ups below could be lost.
  ASSERT_TRUE(p && p->started());
  // Everything queued before a wake-up goes out as one write; many wake-ups for it change nothing.
  for (int i = 0; i < 3; ++i) p->queue("m" + std::to_string(i) + "\n");
  // All three messages are queued before the first ring, so the first call of next() takes them
  // together. The calls after it find an empty queue and, not being idle calls, add nothing.
  for (int i = 0; i < 5; ++i) p->wake();
  EXPECT_EQ(cl->chunk(5s), "m0\nm1\nm2\n");
  // Silence brings the idle message, again and again.
  EXPECT_EQ(cl->chunk(5s), "ping\n");
  EXPECT_EQ(cl->chunk(5s), "ping\n");
  // A client that goes away ends the stream.
  EXPECT_FALSE(p->finished);
  // Destroying the client closes its socket, and the frame must notice that although the test
  // queues nothing more for this stream.
  cl.reset();
  EXPECT_TRUE(eventually([&] { return p->finished.load(); }));
  // A source that ends closes the body with its last chunk; the connection serves on.
  Client c2(port);
  ASSERT_TRUE(c2.send("GET /push HTTP/1.1\r\n" + HOST + "\r\n"));
  ASSERT_TRUE(c2.answer(5s, 1));
  auto p2 = latest_push();
  p2->end();
  // end() only sets a flag that next() looks at, so the ring makes the frame ask now instead of
  // after the idle time.
  p2->wake();
  EXPECT_EQ(c2.chunk(5s), "");  // the last chunk
  EXPECT_TRUE(eventually([&] { return p2->finished.load(); }));
  ASSERT_TRUE(c2.send("GET /echo HTTP/1.1\r\n" + HOST + "\r\n"));
  auto next = c2.answer(2s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// Queues and rings from a second thread while the frame is writing, so wake-ups land at every
// stage of a write. A lost one would leave messages behind and a doubled one would repeat them.
TEST_F(FrameTest, PushedStreamKeepsEveryMessageOnceAndInOrderUnderRapidWakeUps) {
  start();
  Client cl(port);
  ASSERT_TRUE(cl.send("GET /push HTTP/1.1\r\n" + HOST + "\r\n"));
  ASSERT_TRUE(cl.answer(5s, 1));
  auto p = latest_push();
  constexpr int N = 20000;
  std::thread producer([&] {
    for (int i = 0; i < N; ++i) {
      p->queue(std::to_string(i) + "\n");
      p->wake();
    }
  });
  std::string got;
  int next = 0;
  bool in_order = true;
  while (next < N) {
    auto chunk = cl.chunk(5s);
    if (!chunk) break;
    // Chunk borders follow the timing and not the messages, so the text is gathered and split at
    // line breaks: a chunk "5\n6\n7\n" counts as three messages. Pings can't get in between,
    // because the default idle time is longer than the 5 s wait for a chunk.
    got += *chunk;
    size_t nl;
    while ((nl = got.find('\n')) != std::string::npos) {
      if (std::stoi(got.substr(0, nl)) != next) in_order = false;
      ++next;
      got.erase(0, nl + 1);
    }
    if (!in_order) break;
  }
  // Joined before the checks and on each way out of the loop; destroying a thread that is still
  // joinable would end the process.
  producer.join();
  EXPECT_TRUE(in_order) << "message " << next << " came out of order or twice";
  EXPECT_EQ(next, N);
}

TEST_F(FrameTest, GeneratedStreamsRunOnTheWorkersAndStopWhenTheClientGoes) {
  start();
  Client c(port);
  ASSERT_TRUE(c.send("GET /gen?n=3 HTTP/1.1\r\n" + HOST + "\r\n"));
  auto a = c.answer(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chunks, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n" + HOST + "\r\n"));
  EXPECT_TRUE(c.answer(2s)) << "the connection serves on after a generated body";
  // The counted run has already set the flag. Left as it is, the wait below would succeed before
  // the endless generator had stopped.
  gen_done = false;
  {
    // The block's end destroys the client in the middle of its stream, which is what the generator
    // has to notice.
    Client endless(port);
    ASSERT_TRUE(endless.send("GET /gen?n=0 HTTP/1.1\r\n" + HOST + "\r\n"));
    ASSERT_TRUE(endless.answer(5s, 3));
  }
  EXPECT_TRUE(eventually([&] { return gen_done.load(); }));
  EXPECT_FALSE(gen_alive_after);
}

TEST_F(FrameTest, PipelinedHttp10AndContinueRequests) {
  start();
  Client c(port);
  // Three requests in one send: the first and third are answered on an I/O thread, the second on a
  // worker. The answers must still come in the order of the requests, so the quick third one may
  // not overtake the second.
  ASSERT_TRUE(c.send("GET /echo?n=1 HTTP/1.1\r\n" + HOST + "\r\nGET /pool/echo?n=2 HTTP/1.1\r\n" + HOST +
                     "\r\nPOST /echo?n=3 HTTP/1.1\r\n" + HOST + "Content-Length: 2\r\n\r\nok"));
  for (const char* n : {"1", "2", "3"}) {
    auto a = c.answer(2s);
    ASSERT_TRUE(a) << n;
    EXPECT_EQ(Json::parse(a->body)["query"][0][1], n);
  }
  Client old(port);
  // HTTP/1.0 asks for no Host header and closes after the answer unless the client requests
  // keep-alive.
  ASSERT_TRUE(old.send("GET /echo HTTP/1.0\r\n\r\n"));
  auto a = old.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("connection"), "close");
  EXPECT_TRUE(old.closed(2s));
  Client kept(port);
  ASSERT_TRUE(kept.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  a = kept.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("connection"), "keep-alive");
  ASSERT_TRUE(kept.send("GET /echo HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(kept.answer(2s));
  // A client that waits for "100 Continue" before its body gets it, then the answer.
  Client waits(port);
  ASSERT_TRUE(waits.send("POST /echo HTTP/1.1\r\n" + HOST + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this answer is read, so a server that waited for the body first
  // would fail here with a timeout.
  a = waits.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 100);
  ASSERT_TRUE(waits.send("data"));
  a = waits.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(Json::parse(a->body)["body"], "data");
}

TEST_F(FrameTest, FileAnswersHonourRangesAndHead) {
  // The process id keeps test runs at the same time from sharing a file. TearDown() removes it
  // through file_path.
  file_path = fs::temp_directory_path() / ("nimbra-frame-" + std::to_string(::getpid()) + ".bin");
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the server starts.
  std::ofstream(file_path, std::ios::binary) << content;
  start();
  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* content_range;
  } cases[] = {
      {"", 200, content, ""},
      {"bytes=10-19", 206, content.substr(10, 10), "bytes 10-19/1000"},
      {"bytes=990-", 206, content.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, content.substr(995), "bytes 995-999/1000"},
      {"bytes=995-5000", 206, content.substr(995), "bytes 995-999/1000"},
      {"bytes=2000-", 416, "", "bytes */1000"},
      {"bytes=0-1,5-6", 200, content, ""},  // several ranges: the whole file
      {"items=1-2", 200, content, ""},
  };
  Client c(port);
  for (const auto& cs : cases) {
    // An empty `range` sends no Range header at all, which is the plain download.
    std::string range = *cs.range ? std::string("Range: ") + cs.range + "\r\n" : "";
    ASSERT_TRUE(c.send("GET /file HTTP/1.1\r\n" + HOST + range + "\r\n")) << cs.range;
    auto a = c.answer(2s);
    ASSERT_TRUE(a) << cs.range;
    EXPECT_EQ(a->status, cs.status) << cs.range;
    if (cs.status != 416) {
      EXPECT_EQ(a->body, cs.body) << cs.range;
    }
    EXPECT_EQ(a->header("content-range"), cs.content_range) << cs.range;
    if (cs.status == 416) {  // the refusal ends nothing
      ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n" + HOST + "\r\n"));
      ASSERT_TRUE(c.answer(2s));
    }
  }
  Client head(port);
  // The answer declares the file's 1000 bytes but must not send them, so the client is told not to
  // wait for a body.
  head.expect_head_only(true);
  ASSERT_TRUE(head.send("HEAD /file HTTP/1.1\r\n" + HOST + "\r\n"));
  auto a = head.answer(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("content-length"), "1000");
  head.expect_head_only(false);
  ASSERT_TRUE(head.send("GET /echo HTTP/1.1\r\n" + HOST + "\r\n"));
  // Had the HEAD answer carried file bytes, they would stand in front of this answer and its
  // status would not read as 200.
  a = head.answer(2s);
  ASSERT_TRUE(a) << "a HEAD answer carries no body";
  EXPECT_EQ(a->status, 200);
}

TEST(FrameTarget, QueryDecodingAndRepeats) {
  struct Case {
    const char* target;
    const char* path;
    std::vector<std::pair<std::string, std::string>> query;
  } cases[] = {
      {"/a/b", "/a/b", {}},
      {"/a%20b/%2e%2e", "/a b/..", {}},
      {"/a+b?x=a+b", "/a+b", {{"x", "a b"}}},  // "+" is a space in the query only
      {"/p?x=%41%zz%", "/p", {{"x", "A%zz%"}}},
      {"/p?x=%u4F60%u597d", "/p", {{"x", "你好"}}},
      {"/p?a=1&a=2&b=&c", "/p", {{"a", "1"}, {"a", "2"}, {"b", ""}, {"c", ""}}},
      {"/p?a=1&a=1", "/p", {{"a", "1"}}},  // a pair repeated exactly is kept once
      {"/p?&&a=1&&", "/p", {{"a", "1"}}},
      {"/p?a=b=c", "/p", {{"a", "c"}}},
      {"/p?x=%3D%26", "/p", {{"x", "=&"}}},
      {"/p?", "/p", {}},
  };
  for (const auto& c : cases) {
    std::string path;
    std::multimap<std::string, std::string> query;
    ASSERT_TRUE(parse_target(c.target, path, query)) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
    // A multimap sorts by name and keeps equal names in the order they were added, so the expected
    // lists are written in that order too.
    std::vector<std::pair<std::string, std::string>> got(query.begin(), query.end());
    EXPECT_EQ(got, c.query) << c.target;
  }
  std::string path;
  std::multimap<std::string, std::string> query;
  // An escaped NUL is refused in the path, in a value and in a name, and in the "%u" form as well.
  for (const char* bad : {"/a%00", "/p?a=%00", "/p?%00=1", "/p?a=%u0000"})
    EXPECT_FALSE(parse_target(bad, path, query)) << bad;
}

// Checks both directions against one known pair, then a round trip. The refused texts include two
// with the right shape: one has a zone other than GMT, the other a day that no month has.
TEST(FrameTarget, HttpDates) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date(http_date(1700000000)), 1700000000);
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 32 Nov 1994 08:49:37 GMT"})
    EXPECT_FALSE(parse_http_date(bad)) << bad;
}
