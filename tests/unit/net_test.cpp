// The HTTP client against real servers on 127.0.0.1: line splitting, JSON requests, redirects,
// time-outs, TLS verification and cancelling from another thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "fakes/chat_server.h"
#include "net/http.h"

using namespace nimbra;
using fakes::ChatServer;
using fakes::Reply;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> all_lines(const std::string& url) {
  auto req = net::make_request("GET", url);
  auto s = net::Stream::open(req);
  std::vector<std::string> lines;
  std::string line;
  while (s->read_line(line) == net::ReadResult::Data) lines.push_back(line);
  return lines;
}

// A port nothing listens on.
int closed_port() {
  ChatServer probe;
  int port = probe.port();
  probe.stop();
  return port;
}

net::ErrorKind kind_of_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const net::NetError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no NetError";
  return net::ErrorKind::Other;
}

}  // namespace

TEST(NetLines, SplitsOnCrLfAndCrLfAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;  // sent separately, 30 ms apart
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\rb\r"}, {"a", "b"}},
      {{"a\r\n\r\nb"}, {"a", "", "b"}},            // empty line kept, last line without an end counts
      {{"a\r", "\nb\n"}, {"a", "b"}},              // CR LF split across pieces: one line end
      {{"a\r", "b\n"}, {"a", "b"}},                // a lone CR at a piece's end
      {{"da", "ta: x", "\n\n"}, {"data: x", ""}},  // a line assembled from pieces
      {{"x\n\r\ny\r\rz"}, {"x", "", "y", "", "z"}},
      {{"中文\n第二行"}, {"中文", "第二行"}},
  };
  ChatServer fake;
  for (const auto& c : cases) {
    Reply r = Reply::stream().status(200);
    for (const auto& p : c.pieces) r.raw(p).pause(0.03);
    fake.push(r);
    EXPECT_EQ(all_lines(fake.origin() + "/lines"), c.lines) << c.pieces[0];
  }
}

TEST(NetLines, ALineLongerThanTheBoundFailsTheStream) {
  const size_t max = net::MAX_LINE_BYTES;
  ChatServer fake;
  // Exactly at the bound: handed out whole, and the stream goes on.
  fake.push(Reply::stream().status(200).raw(std::string(max, 'x') + "\nnext\n"));
  {
    auto s = net::Stream::open(net::make_request("GET", fake.origin() + "/long"));
    std::string line;
    ASSERT_EQ(s->read_line(line), net::ReadResult::Data);
    EXPECT_EQ(line.size(), max);
    ASSERT_EQ(s->read_line(line), net::ReadResult::Data);
    EXPECT_EQ(line, "next");
  }
  // One byte over: broken, whether the line ends, never ends (the server goes silent), or is the last.
  struct Case {
    std::string name;
    Reply reply;
  };
  std::vector<Case> cases = {
      {"ended", Reply::stream().status(200).raw("first\n" + std::string(max + 1, 'y') + "\n")},
      {"endless", Reply::stream().status(200).raw("first\n" + std::string(max + 1, 'y')).stall(60)},
      {"last", Reply::stream().status(200).raw("first\n" + std::string(max + 1, 'y'))},
  };
  for (auto& c : cases) {
    fake.push(c.reply);
    auto s = net::Stream::open(net::make_request("GET", fake.origin() + "/long"));
    std::string line;
    ASSERT_EQ(s->read_line(line, 10), net::ReadResult::Data) << c.name;
    EXPECT_EQ(line, "first");
    EXPECT_EQ(kind_of_failure([&] {
                while (s->read_line(line, 10) == net::ReadResult::Data) {
                }
              }),
              net::ErrorKind::Broken)
        << c.name;
  }
  fake.release_stalls();
}

TEST(NetFetch, SendsJsonAndReadsTheAnswer) {
  ChatServer fake;
  fake.push(Reply::json({{"ok", true}, {"n", 3}}, 201).header("X-Test", "yes"));
  auto req = net::json_request("POST", fake.origin() + "/api/x?q=1", {{"名字", "值"}, {"n", 1}});
  req.headers.emplace_back("Authorization", "Bearer k");
  auto res = net::fetch(req);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header("x-test"), "yes");
  EXPECT_EQ(res.json()["n"], 3);
  auto rec = fake.requests().at(0);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.path, "/api/x");
  EXPECT_EQ(rec.header("content-type"), "application/json");
  EXPECT_EQ(rec.header("authorization"), "Bearer k");
  EXPECT_EQ(rec.header("expect"), "");
  EXPECT_EQ(rec.json["名字"], "值");

  // Error statuses are answers, not failures.
  fake.push(Reply::error(503, "busy", "text/plain"));
  auto busy = net::fetch(net::make_request("GET", fake.origin() + "/busy"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
}

TEST(NetFetch, FollowsRedirectsOnlyWhenAsked) {
  ChatServer fake;
  fake.push(Reply::error(302, "").header("Location", "/final"));
  auto plain = net::fetch(net::make_request("GET", fake.origin() + "/start"));
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.header("Location"), "/final");

  fake.push(Reply::error(302, "").header("Location", "/final"));
  fake.push(Reply::error(200, "here", "text/plain"));
  auto req = net::make_request("GET", fake.origin() + "/start");
  req.follow_redirects = true;
  auto followed = net::fetch(req);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "here");
  EXPECT_EQ(followed.url, fake.origin() + "/final");

  // Never to another scheme.
  fake.push(Reply::error(302, "").header("Location", "file:///etc/passwd"));
  EXPECT_EQ(kind_of_failure([&] { net::fetch(req); }), net::ErrorKind::Protocol);
  EXPECT_EQ(kind_of_failure([&] { net::fetch(net::make_request("GET", "file:///etc/passwd")); }),
            net::ErrorKind::Protocol);
}

TEST(NetFetch, LimitsTheBody) {
  ChatServer fake;
  fake.push(Reply::error(200, std::string(5000, 'x'), "text/plain"));
  EXPECT_EQ(kind_of_failure([&] { net::fetch(net::make_request("GET", fake.origin()), 1000); }),
            net::ErrorKind::TooLarge);
}

TEST(NetFailures, ConnectBrokenAndTimeouts) {
  int port = closed_port();
  EXPECT_EQ(kind_of_failure([&] { net::fetch(net::make_request("GET", "http://127.0.0.1:" + std::to_string(port))); }),
            net::ErrorKind::Connect);

  ChatServer fake;
  // The body breaks off mid-answer.
  fake.push(Reply::stream().raw("data: a\n\n").drop());
  {
    auto s = net::Stream::open(net::make_request("GET", fake.origin()));
    std::string line;
    EXPECT_EQ(kind_of_failure([&] {
                while (s->read_line(line) != net::ReadResult::End) {
                }
              }),
              net::ErrorKind::Broken);
  }

  // Silence longer than the read time-out, while reading and while waiting for the first byte.
  fake.push(Reply::stream().raw("data: a\n\n").stall(30));
  {
    auto req = net::make_request("GET", fake.origin());
    req.read_timeout = 0.3;
    auto s = net::Stream::open(req);
    std::string line;
    ASSERT_EQ(s->read_line(line), net::ReadResult::Data);
    auto t0 = Clock::now();
    EXPECT_EQ(kind_of_failure([&] {
                while (s->read_line(line) != net::ReadResult::End) {
                }
              }),
              net::ErrorKind::Timeout);
    EXPECT_LT(seconds_since(t0), 5.0);
  }
  fake.release_stalls();
  fake.push(Reply::text("late").first_byte_delay(30));
  {
    auto req = net::make_request("GET", fake.origin());
    req.read_timeout = 0.3;
    EXPECT_EQ(kind_of_failure([&] { net::Stream::open(req); }), net::ErrorKind::Timeout);
  }
  fake.release_stalls();

  // A short wait answers Timeout and the stream goes on afterwards.
  fake.push(Reply::stream().raw("one\n").pause(0.4).raw("two\n"));
  {
    auto s = net::Stream::open(net::make_request("GET", fake.origin()));
    std::string line;
    ASSERT_EQ(s->read_line(line, 0.05), net::ReadResult::Data);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(s->read_line(line, 0.05), net::ReadResult::Timeout);
    EXPECT_EQ(s->read_line(line, 5), net::ReadResult::Data);
    EXPECT_EQ(line, "two");
    EXPECT_EQ(s->read_line(line, 5), net::ReadResult::End);
  }
}

TEST(NetCancel, AnotherThreadEndsAStalledReadAtOnce) {
  ChatServer fake;
  fake.push(Reply::stream().raw("data: a\n\n").stall(60));
  auto handle = std::make_shared<net::CancelHandle>();
  auto req = net::make_request("GET", fake.origin());
  req.cancel = handle;
  auto s = net::Stream::open(req);
  std::string line;
  ASSERT_EQ(s->read_line(line), net::ReadResult::Data);
  auto t0 = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    handle->cancel();
  });
  EXPECT_EQ(kind_of_failure([&] {
              while (s->read_line(line) != net::ReadResult::End) {
              }
            }),
            net::ErrorKind::Cancelled);
  stopper.join();
  EXPECT_LT(seconds_since(t0), 2.0);

  // A cancelled handle refuses new requests; should_stop ends a wait for the first byte.
  EXPECT_EQ(kind_of_failure([&] { net::Stream::open(req); }), net::ErrorKind::Cancelled);
  fake.push(Reply::text("late").first_byte_delay(60));
  auto slow = net::make_request("GET", fake.origin());
  auto t1 = Clock::now();
  slow.should_stop = [&] { return seconds_since(t1) > 0.2; };
  EXPECT_EQ(kind_of_failure([&] { net::Stream::open(slow); }), net::ErrorKind::Cancelled);
  EXPECT_LT(seconds_since(t1), 2.0);
  fake.release_stalls();
}

TEST(NetTls, VerifiesAgainstTheChosenBundle) {
  ChatServer fake(ChatServer::Options::https());
  fake.set_default(Reply::error(200, "secure", "text/plain"));
  auto req = net::make_request("GET", fake.origin() + "/x");
  req.ca_file = fake.ca_file();
  EXPECT_EQ(net::fetch(req).body, "secure");

  // The same server is refused when its certificate is not trusted.
  const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  req.ca_file = system_bundle;
  EXPECT_EQ(kind_of_failure([&] { net::fetch(req); }), net::ErrorKind::Tls);

  // Without a per-request bundle the environment decides: CURL_CA_BUNDLE, then SSL_CERT_FILE.
  req.ca_file.clear();
  ::setenv("CURL_CA_BUNDLE", "/nonexistent/bundle.pem", 1);
  ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  EXPECT_EQ(net::ca_bundle_path(), fake.ca_file());
  EXPECT_EQ(net::fetch(req).body, "secure");
  ::setenv("CURL_CA_BUNDLE", system_bundle, 1);
  EXPECT_EQ(net::ca_bundle_path(), system_bundle);
  EXPECT_EQ(kind_of_failure([&] { net::fetch(req); }), net::ErrorKind::Tls);
  ::unsetenv("CURL_CA_BUNDLE");
  ::unsetenv("SSL_CERT_FILE");
  net::set_bundled_ca_file(fake.ca_file());
  EXPECT_EQ(net::ca_bundle_path(), fake.ca_file());
  net::set_bundled_ca_file("");
}
