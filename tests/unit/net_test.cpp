// The HTTP client against real servers on 127.0.0.1: line splitting, JSON requests, redirects,
// time-outs, TLS verification and cancelling from another thread; URLs, proxies and redirect rules;
// libcurl loaded on first use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "fakes/chat_server.h"
#include "net/http.h"
#include "net/posix/curl_api.h"
#include "net/transfer.h"

using namespace nimbra;
using fakes::ChatServer;
using fakes::Reply;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the system time during a test can't distort the limits
// checked with it.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Any result but Data ends the loop, so a Timeout would look like the end of the body. A NetError
// isn't caught here and reaches the calling test.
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
  // Starting a server yields a port number that was free a moment ago; stopping it before the
  // return means a connection there is refused, as long as no other program takes the port in
  // between.
  ChatServer probe;
  int port = probe.port();
  probe.stop();
  return port;
}

// Turns the exception into a value that EXPECT_EQ can compare. Exceptions other than NetError pass
// through. If fn returns normally, a non-fatal failure is recorded and Other is returned, a kind
// no caller here expects, so the comparison fails too.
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
  // Each row gives what is sent and what must come back. Traced for "x\n\r\ny\r\rz": LF ends "x",
  // CR LF together end an empty line, CR ends "y", the next CR ends another empty line, and "z" is
  // handed out at the end of the body.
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
    // The pause after each piece is what makes the client see them as separate arrivals; sent back
    // to back, they could be read as one and the split line ends would go untested.
    for (const auto& p : c.pieces) r.raw(p).pause(0.03);
    fake.push(r);
    // The first piece labels a failing row, so each row needs at least one piece.
    EXPECT_EQ(all_lines(fake.origin() + "/lines"), c.lines) << c.pieces[0];
  }
}

TEST(NetLines, ALineLongerThanTheBoundFailsTheStream) {
  // Sizes below are built from the constant itself, so the test still sits exactly on the edge if
  // the bound changes.
  const size_t max = net::MAX_LINE_BYTES;
  ChatServer fake;
  // Exactly at the bound: handed out whole, and the stream goes on.
  fake.push(Reply::stream().status(200).raw(std::string(max, 'x') + "\nnext\n"));
  {
    // The block closes this stream before the failing cases start.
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
  // All three send a good line first, then max + 1 bytes. They differ in what follows: a line end,
  // silence, or the end of the body, so the check can't depend on a line end being found.
  std::vector<Case> cases = {
      {"ended", Reply::stream().status(200).raw("first\n" + std::string(max + 1, 'y') + "\n")},
      {"endless", Reply::stream().status(200).raw("first\n" + std::string(max + 1, 'y')).stall(60)},
      {"last", Reply::stream().status(200).raw("first\n" + std::string(max + 1, 'y'))},
  };
  for (auto& c : cases) {
    fake.push(c.reply);
    auto s = net::Stream::open(net::make_request("GET", fake.origin() + "/long"));
    std::string line;
    // The intact line ahead of the oversized one must still be delivered; the error belongs to the
    // read that meets the long line.
    ASSERT_EQ(s->read_line(line, 10), net::ReadResult::Data) << c.name;
    EXPECT_EQ(line, "first");
    EXPECT_EQ(kind_of_failure([&] {
                // Timeout and End leave this loop as well, and then kind_of_failure reports a
                // missing NetError. So a client that kept waiting on the "endless" reply would
                // fail the test after a 10-second wait instead of hanging it.
                while (s->read_line(line, 10) == net::ReadResult::Data) {
                }
              }),
              net::ErrorKind::Broken)
        << c.name;
  }
  // The "endless" reply may still be in its 60-second stall on the server's side; it is let go
  // before the fake is destroyed.
  fake.release_stalls();
}

TEST(NetFetch, SendsJsonAndReadsTheAnswer) {
  ChatServer fake;
  fake.push(Reply::json({{"ok", true}, {"n", 3}}, 201).header("X-Test", "yes"));
  // The query in the URL and the non-ASCII key test two things at once: the path is recorded
  // without "?q=1" below, and the JSON text must survive as UTF-8.
  auto req = net::json_request("POST", fake.origin() + "/api/x?q=1", {{"名字", "值"}, {"n", 1}});
  req.headers.emplace_back("Authorization", "Bearer k");
  auto res = net::fetch(req);
  EXPECT_EQ(res.status, 201);
  // Sent as "X-Test" and asked for as "x-test": the lookup ignores case.
  EXPECT_EQ(res.header("x-test"), "yes");
  EXPECT_EQ(res.json()["n"], 3);
  // at(0) throws if no request arrived, which ends the test instead of reading past the end.
  auto rec = fake.requests().at(0);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.path, "/api/x");
  EXPECT_EQ(rec.header("content-type"), "application/json");
  EXPECT_EQ(rec.header("authorization"), "Bearer k");
  // An absent header reads as empty. libcurl can add "Expect: 100-continue" to larger uploads by
  // itself, which holds the body back until the server agrees or a wait runs out.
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
  // follow_redirects is left at its default here, so the 302 itself is the answer and its Location
  // is handed over as sent, still relative.
  auto plain = net::fetch(net::make_request("GET", fake.origin() + "/start"));
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.header("Location"), "/final");

  fake.push(Reply::error(302, "").header("Location", "/final"));
  // Replies are used in the order they were pushed: the 302 answers /start and this one answers
  // the hop to /final.
  fake.push(Reply::error(200, "here", "text/plain"));
  auto req = net::make_request("GET", fake.origin() + "/start");
  req.follow_redirects = true;
  auto followed = net::fetch(req);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "here");
  // The result carries the address of the last hop, with the relative Location resolved against
  // the first one.
  EXPECT_EQ(followed.url, fake.origin() + "/final");

  // Never to another scheme.
  fake.push(Reply::error(302, "").header("Location", "file:///etc/passwd"));
  // req still has follow_redirects set, so the client does try the Location and must refuse its
  // scheme with an error rather than return the 302.
  EXPECT_EQ(kind_of_failure([&] { net::fetch(req); }), net::ErrorKind::Protocol);
  // The same scheme is refused when it is given directly, with no redirect involved.
  EXPECT_EQ(kind_of_failure([&] { net::fetch(net::make_request("GET", "file:///etc/passwd")); }),
            net::ErrorKind::Protocol);
}

TEST(NetFetch, LimitsTheBody) {
  ChatServer fake;
  fake.push(Reply::error(200, std::string(5000, 'x'), "text/plain"));
  // The second argument is the body limit in bytes: 5000 against 1000 must raise an error, not
  // return a shortened body.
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
                // Data and Timeout both keep the loop going, so it ends by an exception or by End.
                // End would mean the cut-off body passed for a complete one, and kind_of_failure
                // would report that.
                while (s->read_line(line) != net::ReadResult::End) {
                }
              }),
              net::ErrorKind::Broken);
  }

  // Silence longer than the read time-out, while reading and while waiting for the first byte.
  fake.push(Reply::stream().raw("data: a\n\n").stall(30));
  {
    auto req = net::make_request("GET", fake.origin());
    // Far below the 30-second stall, so the client's own limit is what ends the wait.
    req.read_timeout = 0.3;
    auto s = net::Stream::open(req);
    std::string line;
    ASSERT_EQ(s->read_line(line), net::ReadResult::Data);
    auto t0 = Clock::now();
    EXPECT_EQ(kind_of_failure([&] {
                // The first pass still gets the empty line of "data: a\n\n"; the next one meets
                // the silence. The request's read time-out is thrown as an error, unlike the wait
                // passed to read_line, which comes back as a result.
                while (s->read_line(line) != net::ReadResult::End) {
                }
              }),
              net::ErrorKind::Timeout);
    // A loose bound: well over the 0.3-second limit for slow machines, well under the 30-second
    // stall it has to be told apart from.
    EXPECT_LT(seconds_since(t0), 5.0);
  }
  fake.release_stalls();
  fake.push(Reply::text("late").first_byte_delay(30));
  {
    auto req = net::make_request("GET", fake.origin());
    req.read_timeout = 0.3;
    // The error comes from open itself, which therefore waits for the answer to begin before it
    // returns a stream.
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
    // The wait of 0.05 s ends inside the 0.4 s pause. This is a plain result, not an exception,
    // and it must not lose the stream's place: the next read gets "two" whole.
    EXPECT_EQ(s->read_line(line, 0.05), net::ReadResult::Timeout);
    EXPECT_EQ(s->read_line(line, 5), net::ReadResult::Data);
    EXPECT_EQ(line, "two");
    // A body that finishes properly gives End, where the dropped one above threw Broken.
    EXPECT_EQ(s->read_line(line, 5), net::ReadResult::End);
  }
}

TEST(NetCancel, AnotherThreadEndsAStalledReadAtOnce) {
  ChatServer fake;
  fake.push(Reply::stream().raw("data: a\n\n").stall(60));
  // Shared by the request and the stopping thread, so either may outlast the other.
  auto handle = std::make_shared<net::CancelHandle>();
  auto req = net::make_request("GET", fake.origin());
  req.cancel = handle;
  auto s = net::Stream::open(req);
  std::string line;
  // Checked before the thread starts. Between its start and join() the test uses EXPECT only,
  // since an early return from ASSERT would destroy a joinable std::thread and terminate the
  // program.
  ASSERT_EQ(s->read_line(line), net::ReadResult::Data);
  auto t0 = Clock::now();
  // The 200 ms delay gives the main thread time to get into the blocked read, so the cancel has to
  // interrupt a wait in progress.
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
  // Covers the 0.2 s before the cancel plus the time to react; without the cancel the read would
  // sit in the 60-second stall.
  EXPECT_LT(seconds_since(t0), 2.0);

  // A cancelled handle refuses new requests; should_stop ends a wait for the first byte.
  EXPECT_EQ(kind_of_failure([&] { net::Stream::open(req); }), net::ErrorKind::Cancelled);
  fake.push(Reply::text("late").first_byte_delay(60));
  // A fresh request without the cancelled handle, so should_stop is the one thing that can cancel
  // it.
  auto slow = net::make_request("GET", fake.origin());
  auto t1 = Clock::now();
  // Becomes true 0.2 s after t1 and stays true, so it doesn't matter how often or exactly when the
  // client asks.
  slow.should_stop = [&] { return seconds_since(t1) > 0.2; };
  EXPECT_EQ(kind_of_failure([&] { net::Stream::open(slow); }), net::ErrorKind::Cancelled);
  EXPECT_LT(seconds_since(t1), 2.0);
  fake.release_stalls();
}

TEST(NetTls, VerifiesAgainstTheChosenBundle) {
  ChatServer fake(ChatServer::Options::https());
  // A default reply rather than a queued one, because this test makes several requests and some
  // fail before any HTTP is exchanged.
  fake.set_default(Reply::error(200, "secure", "text/plain"));
  auto req = net::make_request("GET", fake.origin() + "/x");
  req.ca_file = fake.ca_file();
  EXPECT_EQ(net::fetch(req).body, "secure");

  // The same server is refused when its certificate is not trusted.
  const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  // The system's bundle doesn't hold the fake's own authority, so verification fails although
  // server and address are unchanged.
  req.ca_file = system_bundle;
  EXPECT_EQ(kind_of_failure([&] { net::fetch(req); }), net::ErrorKind::Tls);

  // Without a per-request bundle the environment decides: CURL_CA_BUNDLE, then SSL_CERT_FILE.
  req.ca_file.clear();
  ::setenv("CURL_CA_BUNDLE", "/nonexistent/bundle.pem", 1);
  ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  // CURL_CA_BUNDLE comes first but names a file that doesn't exist, so it is passed over and
  // SSL_CERT_FILE is taken.
  EXPECT_EQ(net::ca_bundle_path(), fake.ca_file());
  EXPECT_EQ(net::fetch(req).body, "secure");
  ::setenv("CURL_CA_BUNDLE", system_bundle, 1);
  EXPECT_EQ(net::ca_bundle_path(), system_bundle);
  // SSL_CERT_FILE still names the bundle that would work, so this failure shows that
  // CURL_CA_BUNDLE has priority in real requests too.
  EXPECT_EQ(kind_of_failure([&] { net::fetch(req); }), net::ErrorKind::Tls);
  ::unsetenv("CURL_CA_BUNDLE");
  ::unsetenv("SSL_CERT_FILE");
  // With both variables unset, the bundled file is the one chosen.
  net::set_bundled_ca_file(fake.ca_file());
  EXPECT_EQ(net::ca_bundle_path(), fake.ca_file());
  // The setting belongs to the process, not to a request, so it isn't left behind for tests that
  // share the process.
  net::set_bundled_ca_file("");
}

// ---- URLs, proxies and redirect rules (the same on every system) ----

TEST(NetUrls, ParsesAbsoluteUrls) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host;
    int port;
  };
  const std::vector<Case> cases = {
      {"http://example.com", true, "http", "example.com", 80},
      {"HTTPS://Example.com:8443/a?b#c", true, "https", "Example.com", 8443},
      {"http://user:pw@host:81/x", true, "http", "host", 81},
      {"http://a@b@127.0.0.1/", true, "http", "127.0.0.1", 80},  // the last "@" ends the user part
      {"http://[::1]:9000/", true, "http", "::1", 9000},
      {"https://[fe80::1%25eth0]/", true, "https", "fe80::1%25eth0", 443},
      {"http://中文.example/", true, "http", "中文.example", 80},
      {"ftp://files.example/x", true, "ftp", "files.example", 21},
      {"gopher://h/", true, "gopher", "h", 0},
      {"http://host:65536/", false, "", "", 0},
      {"http://host:8a/", false, "", "", 0},
      {"http:///path", false, "", "", 0},
      {"http://ho st/", false, "", "", 0},
      {"http://host/a b", false, "", "", 0},
      {"http://host/\r\nX: y", false, "", "", 0},
      {"http://[::1/", false, "", "", 0},
      {"http://[nothex]/", false, "", "", 0},
      {"http://h<o>st/", false, "", "", 0},
      {"example.com/path", false, "", "", 0},
      {"mailto:a@b", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto p = net::parse_url(c.url);
    ASSERT_EQ(p.has_value(), c.ok) << c.url;
    // A refused URL has no parts to compare; the empty fields in those rows are just filler.
    if (!p) continue;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
  }
}

TEST(NetUrls, ResolvesReferencesAsALocationHeader) {
  const std::string base = "http://a.example:8080/b/c/d;p?q#frag";
  // An empty result means the reference is refused. Traced for "../g": the base path /b/c/d;p
  // loses its last segment, giving /b/c/, then ".." removes c, giving /b/g. Surplus ".." stops at
  // the root. An empty reference keeps the base's query but drops its fragment, and 中 becomes its
  // three UTF-8 bytes, percent-encoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g", "http://a.example:8080/b/c/g"},
      {"./g", "http://a.example:8080/b/c/g"},
      {"g/", "http://a.example:8080/b/c/g/"},
      {"/g", "http://a.example:8080/g"},
      {"//other.example/g", "http://other.example/g"},
      {"?y", "http://a.example:8080/b/c/d;p?y"},
      {"g?y#s", "http://a.example:8080/b/c/g?y#s"},
      {"#s", "http://a.example:8080/b/c/d;p?q#s"},
      {"", "http://a.example:8080/b/c/d;p?q"},
      {"..", "http://a.example:8080/b/"},
      {"../g", "http://a.example:8080/b/g"},
      {"../../../g", "http://a.example:8080/g"},
      {"/./g/../h", "http://a.example:8080/h"},
      {"https://x.example/y/../z", "https://x.example/z"},
      {"  /spaced path  ", "http://a.example:8080/spaced%20path"},
      {"/中", "http://a.example:8080/%E4%B8%AD"},
      {"file:///etc/passwd", ""},  // no host: not an address the client follows
      {"/a\r\nSet-Cookie: x", ""},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(net::join_url(base, ref), want) << ref;
  // A base without a path counts as having "/", so the host and the reference don't run together.
  EXPECT_EQ(net::join_url("http://h", "x"), "http://h/x");
  EXPECT_EQ(net::join_url("not a url", "/x"), "");
}

TEST(NetUrls, RequestTargetAndHost) {
  auto u = net::detail::split_url("http://[::1]:81/a b/中?q=1 2#frag");
  // A space is not allowed in a URL given to the client; one that came from a join is encoded already.
  EXPECT_FALSE(u.has_value());
  u = net::detail::split_url("http://[::1]:81/a/%E4%B8%AD?q=1#frag");
  ASSERT_TRUE(u.has_value());
  // The fragment stays with the client; path and query go out exactly as encoded in the URL.
  EXPECT_EQ(net::detail::request_target(*u), "/a/%E4%B8%AD?q=1");
  // The brackets that mark an IPv6 address are put back, and port 81 is written because it isn't
  // http's default.
  EXPECT_EQ(net::detail::host_and_port(*u), "[::1]:81");
  u = net::detail::split_url("https://h");
  ASSERT_TRUE(u.has_value());
  // HTTP needs a non-empty target, so a URL without a path asks for "/".
  EXPECT_EQ(net::detail::request_target(*u), "/");
  // Port 443 is the default for https and is left out.
  EXPECT_EQ(net::detail::host_and_port(*u), "h");
}

TEST(NetProxies, ChosenFromTheEnvironmentAsLibcurlDoes) {
  using Kind = net::detail::ProxyChoice::Kind;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;
    Kind kind;
    std::string host;
    int port;
    std::string user, password;
  };
  // System means no variable applies; Direct means no_proxy matched, even with no proxy set.
  // Upper-case HTTP_PROXY is ignored because CGI passes a request's "Proxy" header under that
  // name. Credentials are split at ":" before decoding, so p%3Aw gives "p:w". A proxy without a
  // port gets 1080. "ample.com" doesn't match example.com, since a match must begin at a dot or at
  // the start of the host.
  const std::vector<Case> cases = {
      {"none", {}, "http://h/", Kind::System, "", 0, "", ""},
      {"http", {{"http_proxy", "http://p:3128"}}, "http://h/", Kind::Named, "p", 3128, "", ""},
      {"upper case HTTP_PROXY is not read", {{"HTTP_PROXY", "p:1"}}, "http://h/", Kind::System, "", 0, "", ""},
      {"https", {{"HTTPS_PROXY", "p2:8080"}, {"http_proxy", "p1:1"}}, "https://h/", Kind::Named, "p2", 8080, "", ""},
      {"all", {{"ALL_PROXY", "p3"}}, "https://h/", Kind::Named, "p3", 1080, "", ""},
      {"credentials", {{"all_proxy", "http://u%40x:p%3Aw@p4:9"}}, "http://h/", Kind::Named, "p4", 9, "u@x", "p:w"},
      {"no_proxy domain",
       {{"http_proxy", "p:1"}, {"no_proxy", "example.com, other"}},
       "http://www.example.com/",
       Kind::Direct,
       "",
       0,
       "",
       ""},
      {"no_proxy leading dot",
       {{"http_proxy", "p:1"}, {"NO_PROXY", ".example.com"}},
       "http://example.com/",
       Kind::Direct,
       "",
       0,
       "",
       ""},
      {"no_proxy is no suffix match",
       {{"http_proxy", "p:1"}, {"no_proxy", "ample.com"}},
       "http://example.com/",
       Kind::Named,
       "p",
       1,
       "",
       ""},
      {"no_proxy star", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, "http://h/", Kind::Direct, "", 0, "", ""},
      {"no_proxy network",
       {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}},
       "http://10.2.3.4/",
       Kind::Direct,
       "",
       0,
       "",
       ""},
      {"no_proxy other network",
       {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}},
       "http://11.2.3.4/",
       Kind::Named,
       "p",
       1,
       "",
       ""},
      {"no_proxy without a proxy", {{"no_proxy", "h"}}, "http://h/", Kind::Direct, "", 0, "", ""},
      {"unreadable", {{"http_proxy", "http://p:99999"}}, "http://h/", Kind::Unusable, "http://p:99999", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto target = net::detail::split_url(c.url);
    ASSERT_TRUE(target) << c.name;
    // Stands in for getenv: null for an unset name, otherwise a pointer into the row's map, which
    // outlives the call. The real environment of the test machine therefore has no influence.
    auto env = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto p = net::detail::choose_proxy(*target, env);
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.host, c.host) << c.name;
    EXPECT_EQ(p.port, c.port) << c.name;
    EXPECT_EQ(p.user, c.user) << c.name;
    EXPECT_EQ(p.password, c.password) << c.name;
  }
}

TEST(NetRedirects, MethodBodyAndCredentialsOnTheNextHop) {
  struct Case {
    std::string method;
    int status;
    std::string next;
    std::string want_method;
    bool keeps_body, keeps_credentials;
  };
  const std::string first = "https://api.example/start";
  // 303 turns any method but HEAD into GET; 301 and 302 do so for POST, while PUT stays; 307 and
  // 308 change nothing. Credentials survive only on the same scheme, host and port:
  // API.example:443 equals api.example over https, since case doesn't count and 443 is the
  // default, but http or port 8443 is a different origin.
  const std::vector<Case> cases = {
      {"POST", 301, "https://api.example/a", "GET", false, true},
      {"POST", 302, "https://api.example/a", "GET", false, true},
      {"POST", 303, "https://api.example/a", "GET", false, true},
      {"PUT", 303, "https://api.example/a", "GET", false, true},
      {"HEAD", 303, "https://api.example/a", "HEAD", true, true},
      {"PUT", 302, "https://api.example/a", "PUT", true, true},
      {"POST", 307, "https://api.example/a", "POST", true, true},
      {"POST", 308, "https://API.example:443/a", "POST", true, true},
      {"GET", 302, "https://other.example/a", "GET", true, false},
      {"GET", 302, "http://api.example/a", "GET", true, false},
      {"GET", 302, "https://api.example:8443/a", "GET", true, false},
  };
  for (const auto& c : cases) {
    net::Request r = net::make_request(c.method, first);
    // Given to GET and HEAD as well, so that keeps_body can be checked in every row.
    r.body = "payload";
    r.headers = {{"Authorization", "Bearer k"}, {"Cookie", "s=1"}, {"Content-Type", "text/plain"}};
    // Rewrites r in place for the next hop; the last argument is the address that sent the
    // redirect, against which the new origin is compared.
    net::detail::apply_redirect(r, c.status, c.next, first);
    std::string label = c.method + " " + std::to_string(c.status) + " " + c.next;
    EXPECT_EQ(r.method, c.want_method) << label;
    EXPECT_EQ(r.url, c.next) << label;
    EXPECT_EQ(r.body, c.keeps_body ? "payload" : "") << label;
    // empty() is true when the header was removed, hence the negation.
    EXPECT_EQ(net::find_header(r.headers, "authorization").empty(), !c.keeps_credentials) << label;
    EXPECT_EQ(net::find_header(r.headers, "cookie").empty(), !c.keeps_credentials) << label;
    // Content-Type stays in each case, also when the body is dropped.
    EXPECT_EQ(net::find_header(r.headers, "content-type"), "text/plain") << label;
  }
}

// ---- libcurl, loaded on first use ----

namespace {

// Linux lists each mapping of the process in this file, with the path of the mapped library. If
// the file can't be opened, the loop doesn't run and the answer is false.
bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libcurl") != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(NetLibcurl, LoadedOnTheFirstRequestOnly) {
  // Each test runs in a process of its own (CTest), so nothing has loaded it yet here.
  if (libcurl_mapped()) GTEST_SKIP() << "libcurl was loaded before this test (run alone to check)";
  // parse_url and join_url are called before any request, to show that they work without the
  // library.
  EXPECT_TRUE(net::parse_url("http://example.com/").has_value());
  EXPECT_FALSE(net::join_url("http://a/b", "c").empty());
  EXPECT_FALSE(libcurl_mapped()) << "URL work must not load libcurl";
  // Started after the check above, so nothing the fake loads can blur its result.
  ChatServer fake;
  fake.push(Reply::error(200, "ok", "text/plain"));
  EXPECT_EQ(net::fetch(net::make_request("GET", fake.origin())).body, "ok");
  // Also proves that libcurl_mapped can find the library at all; without it, the earlier false
  // would say little.
  EXPECT_TRUE(libcurl_mapped());
}

TEST(NetLibcurl, ALibraryThatCannotServeSaysWhy) {
  net::detail::CurlApi api;
  // Missing files, then a library that lacks the functions: each named in the one message.
  std::string why = net::detail::load_curl_api(api, {"libnimbra-missing.so.9", "libc.so.6"});
  EXPECT_NE(why.find("libnimbra-missing.so.9"), std::string::npos) << why;
  EXPECT_NE(why.find("libc.so.6 lacks curl_global_init"), std::string::npos) << why;
  // A failed load leaves neither function pointers nor a library handle behind, so a null entry
  // tells callers that nothing usable was loaded.
  EXPECT_EQ(api.easy_init, nullptr);
  EXPECT_EQ(api.library, nullptr);
  // The usual names load and fill the whole table.
  EXPECT_EQ(net::detail::load_curl_api(api, net::detail::CURL_LIBRARY_NAMES), "");
  EXPECT_NE(api.easy_setopt, nullptr);
  EXPECT_NE(api.slist_free_all, nullptr);
}
