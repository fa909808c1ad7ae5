// The HTTP frame of the real service, spoken to byte by byte: requests without a body length, bodies
// past the cap in every framing, malformed heads, the head's deadline, and thousands of idle
// connections and hundreds of open event streams that cost the service no thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/harness.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;
namespace fs = std::filesystem;

namespace {

// A plain socket client: sends exactly what it is given, reads what comes.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `done` holds for what came, the connection ends, or the timeout passes.
  const std::string& read_until(const std::function<bool(const std::string&)>& done, double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    char buf[65536];
    while (!eof_ && !done(in_)) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) != 1) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }
  // The status of the first answer (0 when none came within the timeout).
  int status(double timeout_s = 5) {
    read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, timeout_s);
    return in_.size() > 12 && in_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in_.c_str() + 9) : 0;
  }
  // The whole first answer (head and a body with a length).
  std::string answer(double timeout_s = 5) {
    read_until(
        [](const std::string& s) {
          size_t end = s.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          size_t cl = s.find("Content-Length: ");
          return cl != std::string::npos && cl < end && s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
        },
        timeout_s);
    return in_;
  }
  // True when the service ends the connection within the timeout.
  bool closed(double timeout_s) {
    read_until([](const std::string&) { return false; }, timeout_s);
    return eof_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string in_;
};

std::string body_of(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The service's process id: the running program whose environment names its data folder.
pid_t service_pid(const Service& svc) {
  std::string marker = "NIMBRA_DATA_DIR=" + svc.data_dir();
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = read_file(e.path().string() + "/environ");
    size_t p = env.find(marker);
    if (p != std::string::npos && (p == 0 || env[p - 1] == '\0') &&
        (p + marker.size() == env.size() || env[p + marker.size()] == '\0') &&
        fs::equivalent(fs::read_symlink(e.path() / "exe"), NIMBRA_BINARY))
      return std::stoi(name);
  }
  return -1;
}

size_t thread_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); it != fs::directory_iterator();
       ++it)
    ++n;
  return n;
}

// Enough descriptors for this test and for the service it starts (which inherits the limit).
void raise_descriptor_limit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

rlim_t descriptor_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

const std::string HOST = "Host: 127.0.0.1\r\n";

}  // namespace

TEST(Frame, PostWithoutABodyLengthIsAnsweredAtOnceAndStopsTheRun) {
  ChatServer fake;
  Service svc;
  auto sse = svc.events();
  ASSERT_TRUE(sse->wait_for("hello"));
  ASSERT_EQ(svc.add_model(fake.base_url(), {{"priority", 0}})["ok"], true);
  fake.set_default(Reply::stream().content("半截").stall(60));  // every call the run makes stalls
  std::string sid = svc.open_session();
  std::string rid =
      svc.post("/api/chat", {{"session_id", sid}, {"text", "慢慢说"}}).json()["run_id"].get<std::string>();
  ASSERT_TRUE(sse->wait_for("assistant_delta", 10));

  // What `curl -X POST .../cancel` sends: neither Content-Length nor Transfer-Encoding.
  Raw stop(svc.port());
  ASSERT_TRUE(stop.send("POST /api/runs/" + rid + "/cancel HTTP/1.1\r\n" + HOST +
                        "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"));
  std::string answer = stop.answer(5);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  Json j = Json::parse(body_of(answer));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["streams"], 1) << [&] {
    std::string seen;
    for (const auto& r : fake.requests()) seen += r.path + " " + r.json.dump().substr(0, 300) + "\n";
    return seen;
  }();
  auto status = sse->wait_for("run_status", 5);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["data"]["status"], "cancelled");
  Json runs;
  EXPECT_TRUE(eventually(
      [&] {
        runs = svc.get("/api/runs").json()["runs"];
        for (const auto& r : runs)
          if (r["id"] == rid) return r["status"] == "cancelled";
        return false;
      },
      5))
      << runs.dump();
}

TEST(Frame, BodiesPastTheCapAreRefusedInEveryFramingAndNothingIsStored) {
  Service svc;
  auto theme = [&] { return svc.get("/api/settings").json()["settings"]["theme"]; };
  Json before = theme();
  // 70 MiB in 1 MiB chunks: refused with 413 while it is still coming.
  {
    Raw big(svc.port());
    ASSERT_TRUE(big.send("POST /api/settings HTTP/1.1\r\n" + HOST +
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string first = R"({"theme": "dark", "pad": ")";
    std::string chunk(1 << 20, 'x');
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", first.size());
    big.send(len + first + "\r\n");
    std::snprintf(len, sizeof len, "%zx\r\n", chunk.size());
    for (int i = 0; i < 70; ++i)
      if (!big.send(len + chunk + "\r\n")) break;
    EXPECT_EQ(big.status(10), 413);
    EXPECT_TRUE(big.closed(10));
  }
  // A declared length past the cap is refused before any of the body is sent.
  {
    Raw declared(svc.port());
    ASSERT_TRUE(declared.send("POST /api/settings HTTP/1.1\r\n" + HOST +
                              "Content-Length: " + std::to_string(64ull * 1024 * 1024 + 1) + "\r\n\r\n"));
    EXPECT_EQ(declared.status(5), 413);
  }
  EXPECT_EQ(theme(), before);
  // A chunked body within the cap is read like any other.
  Raw small(svc.port());
  ASSERT_TRUE(small.send("POST /api/settings HTTP/1.1\r\n" + HOST +
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\n{\"the\r\n10\r\nme\": \"dark\"}    \r\n0\r\n\r\n"));
  std::string answer = small.answer(5);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(Json::parse(body_of(answer))["settings"]["theme"], "dark");
  EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(Frame, MalformedRequestsAreRefusedAtOnce) {
  Service svc;
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"negative length", "POST /api/settings HTTP/1.1\r\n" + HOST + "Content-Length: -1\r\n\r\n", 400},
      {"length not a number", "POST /api/settings HTTP/1.1\r\n" + HOST + "Content-Length: 12ab\r\n\r\n", 400},
      {"two hosts", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"escaped NUL in a static path", "GET /assets/index.html%00.js HTTP/1.1\r\n" + HOST + "\r\n", 400},
      {"escaped NUL in a route path", "GET /api/health%00 HTTP/1.1\r\n" + HOST + "\r\n", 400},
      {"escaped NUL in the query", "GET /api/logs?lines=5%00 HTTP/1.1\r\n" + HOST + "\r\n", 400},
      {"raw NUL in the path", std::string("GET /assets/index.html\0.js HTTP/1.1\r\n", 37) + HOST + "\r\n", 400},
      {"head past 64 KiB", "GET /api/health HTTP/1.1\r\n" + HOST + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    Raw raw(svc.port());
    ASSERT_TRUE(raw.send(c.request)) << c.what;
    std::string answer = raw.answer(5);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.what << "\n" << answer.substr(0, 200);
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.what;
    EXPECT_TRUE(raw.closed(5)) << c.what;
  }
  // The same file without the NUL is served.
  EXPECT_EQ(svc.get("/assets/index.html").status, 200);
}

TEST(Frame, TheRequestHeadHasOneDeadline) {
  Service svc;
  Raw silent(svc.port());  // connects and never sends a byte
  ASSERT_TRUE(silent.ok());
  Raw drip(svc.port());
  ASSERT_TRUE(drip.ok());
  std::string head = "GET /api/health HTTP/1.1\r\n" + HOST + "X-Slow: " + std::string(100, 's') + "\r\n\r\n";
  // One byte every 0.4 s: each read is quick, the head as a whole is not.
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : head) {
    if (!drip.send(std::string(1, ch)) || drip.closed(0.4)) {
      cut = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
  }
  EXPECT_TRUE(cut) << "the head was still being read after 20 s";
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 9.0) << "cut before its deadline";
  EXPECT_EQ(drip.status(0.1), 0) << "no answer to a head that never came whole";
  // A new connection's first head is due within the same deadline, counted from its accept.
  EXPECT_TRUE(silent.closed(3));
  EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(Frame, IdleConnectionsAndOpenStreamsCostNoThread) {
  raise_descriptor_limit(8192);
  if (descriptor_limit() < 8192) GTEST_SKIP() << "needs 8192 open descriptors, the limit is " << descriptor_limit();
  Service svc;
  pid_t pid = service_pid(svc);
  ASSERT_GT(pid, 0);
  // Warm up: a stream and a routed request, so what starts on demand has started.
  {
    auto warm = svc.events();
    ASSERT_TRUE(warm->wait_for("hello"));
    ASSERT_EQ(svc.get("/api/bootstrap").status, 200);
  }
  size_t threads = thread_count(pid);
  // More idle connections than the old frame had threads for, each having asked once.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 3000; ++i) {
    idle.push_back(std::make_unique<Raw>(svc.port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
    if (i % 10 == 0) {
      ASSERT_TRUE(idle.back()->send("GET /api/health HTTP/1.1\r\n" + HOST + "\r\n"));
      ASSERT_EQ(idle.back()->status(5), 200) << i;
    }
  }
  std::vector<std::unique_ptr<Raw>> streams;
  for (int i = 0; i < 300; ++i) {
    streams.push_back(std::make_unique<Raw>(svc.port()));
    ASSERT_TRUE(streams.back()->send("GET /api/events HTTP/1.1\r\n" + HOST + "\r\n"));
  }
  for (auto& s : streams)
    s->read_until([](const std::string& in) { return in.find("\"hello\"") != std::string::npos; }, 10);
  for (auto& s : streams) ASSERT_EQ(s->status(1), 200);
  EXPECT_EQ(thread_count(pid), threads);
  auto r = http_request(svc.port(), "GET", "/api/health", "", {}, "", 5);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(svc.get("/api/bootstrap").status, 200);
}
