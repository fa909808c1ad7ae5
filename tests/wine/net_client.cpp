// The HTTP client's Windows half (WinHTTP) under wine, against the fake endpoint the Linux side runs
// (tests/unit/net_wine_test.cpp starts it and this program). Usage: net_client <origin> <closed port>.
// Each case prints "ok <name>" or "fail <name>: <why>"; the driver checks the lines and what the fake
// received. Plain output, no test framework: the program runs on a bare Windows as it is.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"

using namespace nimbra;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock never steps back or jumps with the system time, so the elapsed limits in the
// timeout and cancel cases measure real waiting.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string kind_name(net::ErrorKind k) {
  switch (k) {
    case net::ErrorKind::Connect:
      return "Connect";
    case net::ErrorKind::Timeout:
      return "Timeout";
    case net::ErrorKind::Tls:
      return "Tls";
    case net::ErrorKind::Broken:
      return "Broken";
    case net::ErrorKind::Cancelled:
      return "Cancelled";
    case net::ErrorKind::TooLarge:
      return "TooLarge";
    case net::ErrorKind::Protocol:
      return "Protocol";
    case net::ErrorKind::Other:
      break;
  }
  // Other breaks out of the switch and lands here, as would a value outside the listed kinds. With
  // no default label, a compiler can still warn when a new kind has no case.
  return "Other";
}

// The kind of NetError `fn` throws, "none" when it throws none.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const net::NetError& e) {
    return kind_name(e.kind());
  } catch (const std::exception& e) {
    // The prefix keeps this text from matching a kind name, so a case expecting "Timeout" fails
    // and prints the message instead.
    return std::string("exception: ") + e.what();
  }
  return "none";
}

// Runs the named cases one after another and counts those that fail; the count decides the exit
// status in main.
struct Cases {
  std::string origin;
  int failures = 0;

  // An empty string from `fn` means success and anything else is the reason printed. An exception
  // that escapes `fn` also becomes a reason, so one broken case does not stop those after it.
  void run(const std::string& name, const std::function<std::string()>& fn) {
    std::string why;
    try {
      why = fn();
    } catch (const std::exception& e) {
      why = std::string("threw ") + e.what();
    }
    if (why.empty()) {
      std::printf("ok %s\n", name.c_str());
    } else {
      std::printf("fail %s: %s\n", name.c_str(), why.c_str());
      ++failures;
    }
    // Stdout to a pipe is usually buffered in blocks; flushing after each case keeps the finished
    // lines if a later case hangs or crashes.
    std::fflush(stdout);
  }
};

// Collects lines until End. A Timeout answer adds no line and the loop asks again, so only End or
// an exception finishes it. A NetError passes through to the caller, which broken_body relies on.
std::vector<std::string> lines_of(const std::string& url, double wait_s, int* timeouts = nullptr) {
  auto s = net::Stream::open(net::make_request("GET", url));
  std::vector<std::string> out;
  std::string line;
  while (true) {
    auto r = s->read_line(line, wait_s);
    if (r == net::ReadResult::End) break;
    if (r == net::ReadResult::Timeout) {
      if (timeouts) ++*timeouts;
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// Brackets make empty lines visible: "a" followed by an empty line prints as [a][].
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "]";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: net_client <origin> <closed port>\n");
    return 2;
  }
  Cases c{argv[1]};
  const std::string o = argv[1];
  const std::string closed = argv[2];

  c.run("get", [&]() -> std::string {
    auto r = net::fetch(net::make_request("GET", o + "/get?x=1"));
    if (r.status != 200) return "status " + std::to_string(r.status);
    if (r.header("x-test") != "yes") return "header x-test: " + r.header("x-test");
    if (r.body != "hello 你好") return "body " + r.body;
    return {};
  });

  c.run("post_json", [&]() -> std::string {
    auto req = net::json_request("POST", o + "/post", {{"名字", "值"}, {"n", 1}});
    req.headers.emplace_back("Authorization", "Bearer k");
    auto r = net::fetch(req);
    if (r.status != 201) return "status " + std::to_string(r.status);
    // The request sends n as 1 and the reply must carry 3, so an echo of the request would not
    // pass; a missing n reads as 0 and fails too.
    if (r.json().value("n", 0) != 3) return "body " + r.body;
    return {};
  });

  c.run("error_status", [&]() -> std::string {
    auto r = net::fetch(net::make_request("GET", o + "/busy"));
    // An HTTP error status is expected as an ordinary response with its body. If fetch threw for
    // it, the run would report "threw".
    if (r.status != 503 || r.body != "busy") return "got " + std::to_string(r.status) + " " + r.body;
    return {};
  });

  c.run("sse_lines", [&]() -> std::string {
    int timeouts = 0;
    auto lines = lines_of(o + "/sse", 0.05, &timeouts);
    // The blank lines that separate events count as lines here, and the short waits must neither
    // drop nor split any text.
    std::vector<std::string> want = {"data: one", "", "data: two", "", "data: [DONE]", ""};
    if (lines != want) return "lines " + join(lines);
    // Without this check the case could pass with every line arriving inside 0.05 s, leaving the
    // Timeout answer untried.
    if (timeouts == 0) return "no short wait answered Timeout";
    return {};
  });

  c.run("split_line_ends", [&]() -> std::string {
    auto lines = lines_of(o + "/pieces", -1);
    std::vector<std::string> want = {"a", "b", "c", "", "tail"};
    if (lines != want) return "lines " + join(lines);
    return {};
  });

  c.run("read_some", [&]() -> std::string {
    auto s = net::Stream::open(net::make_request("GET", o + "/sse"));
    std::string all = s->read_all();
    // The same body as in sse_lines, but raw: six lines, each with its line end kept.
    if (all != "data: one\n\ndata: two\n\ndata: [DONE]\n\n") return "body " + all;
    return {};
  });

  c.run("redirects", [&]() -> std::string {
    auto plain = net::fetch(net::make_request("GET", o + "/redirect"));
    // Following is opt-in: without follow_redirects the 302 itself is the result.
    if (plain.status != 302 || plain.header("location") != "/final")
      return "unfollowed " + std::to_string(plain.status);
    auto req = net::make_request("POST", o + "/redirect");
    req.body = "x";
    req.headers.emplace_back("Authorization", "Bearer k");
    req.follow_redirects = true;
    auto r = net::fetch(req);
    if (r.status != 200 || r.body != "final") return "followed " + std::to_string(r.status) + " " + r.body;
    // After a followed redirect, url must name the final address, not the one requested.
    if (r.url != o + "/final") return "url " + r.url;
    auto bad = net::make_request("GET", o + "/redirect-file");
    bad.follow_redirects = true;
    std::string k = failure_of([&] { net::fetch(bad); });
    if (k != "Protocol") return "file redirect: " + k;
    auto loop = net::make_request("GET", o + "/loop");
    loop.follow_redirects = true;
    loop.max_redirects = 3;
    k = failure_of([&] { net::fetch(loop); });
    // Exceeding max_redirects is reported with the same kind as a refused target.
    if (k != "Protocol") return "redirect loop: " + k;
    return {};
  });

  c.run("connect_refused", [&]() -> std::string {
    std::string k = failure_of([&] { net::fetch(net::make_request("GET", "http://127.0.0.1:" + closed + "/")); });
    return k == "Connect" ? "" : k;
  });

  c.run("broken_body", [&]() -> std::string {
    // The lines read before the break are discarded; what matters is that the cut surfaces as an
    // error. A quiet End would give "none" and fail.
    std::string k = failure_of([&] { lines_of(o + "/drop", -1); });
    return k == "Broken" ? "" : k;
  });

  c.run("read_timeout", [&]() -> std::string {
    auto req = net::make_request("GET", o + "/stall");
    req.read_timeout = 0.3;
    auto s = net::Stream::open(req);
    std::string line;
    if (s->read_line(line) != net::ReadResult::Data || line != "data: a") return "first line " + line;
    auto t0 = Clock::now();
    std::string k = failure_of([&] {
      // The expiry has to arrive as an exception here. A ReadResult::Timeout would only send this
      // loop round again.
      while (s->read_line(line) != net::ReadResult::End) {
      }
    });
    if (k != "Timeout") return "while reading: " + k;
    if (since(t0) > 5) return "took " + std::to_string(since(t0)) + " s";
    auto late = net::make_request("GET", o + "/late");
    late.read_timeout = 0.3;
    // The same limit must also cover the wait for the response head, which happens inside open.
    k = failure_of([&] { net::Stream::open(late); });
    if (k != "Timeout") return "waiting for the head: " + k;
    return {};
  });

  c.run("cancel", [&]() -> std::string {
    auto handle = std::make_shared<net::CancelHandle>();
    auto req = net::make_request("GET", o + "/stall");
    req.cancel = handle;
    auto s = net::Stream::open(req);
    std::string line;
    if (s->read_line(line) != net::ReadResult::Data) return "no first line";
    auto t0 = Clock::now();
    std::thread stopper([&] {
      // The delay gives the main thread time to be blocked in read_line, so the cancel has to wake
      // a waiting read.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      handle->cancel();
    });
    std::string k = failure_of([&] {
      while (s->read_line(line) != net::ReadResult::End) {
      }
    });
    // Join before any return: destroying a thread that is still joinable ends the program.
    stopper.join();
    if (k != "Cancelled") return "stalled read: " + k;
    if (since(t0) > 2) return "took " + std::to_string(since(t0)) + " s";
    // The request still holds the cancelled handle, so a new open must fail as well: cancelling is
    // permanent for a handle.
    k = failure_of([&] { net::Stream::open(req); });
    if (k != "Cancelled") return "cancelled handle reused: " + k;
    // A stop while the head is awaited, from another thread and through should_stop.
    auto waiting = std::make_shared<net::CancelHandle>();
    auto slow = net::make_request("GET", o + "/late");
    slow.cancel = waiting;
    auto t1 = Clock::now();
    std::thread stopper2([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      waiting->cancel();
    });
    k = failure_of([&] { net::Stream::open(slow); });
    stopper2.join();
    if (k != "Cancelled" || since(t1) > 2) return "while connecting: " + k;
    auto polled = net::make_request("GET", o + "/late");
    auto t2 = Clock::now();
    // Here no other thread steps in; the client must call should_stop while it waits. It turns
    // true 0.2 s after t2, and the case allows 2 s in total.
    polled.should_stop = [&] { return since(t2) > 0.2; };
    k = failure_of([&] { net::Stream::open(polled); });
    if (k != "Cancelled" || since(t2) > 2) return "should_stop: " + k;
    return {};
  });

  c.run("connect_to", [&]() -> std::string {
    // The name never resolves: only the given address can be reached, with the name in Host.
    std::string port = o.substr(o.rfind(':') + 1);
    auto req = net::make_request("GET", "http://pinned.invalid:" + port + "/pinned");
    req.connect_to = "127.0.0.1";
    auto r = net::fetch(req);
    if (r.status != 200 || r.body != "pinned") return "got " + std::to_string(r.status) + " " + r.body;
    return {};
  });

  c.run("proxy", [&]() -> std::string {
    // http_proxy names the fake: a name that never resolves is asked of it; no_proxy goes direct.
    _putenv_s("http_proxy", o.c_str());
    auto r = net::fetch(net::make_request("GET", "http://proxied.invalid/via-proxy"));
    _putenv_s("no_proxy", "127.0.0.1");
    // http_proxy is still set, so only no_proxy can send this request directly to the closed port,
    // where it must fail with Connect.
    std::string k = failure_of([&] { net::fetch(net::make_request("GET", "http://127.0.0.1:" + closed + "/")); });
    // An empty value removes the variable. Both are cleared before the results are checked, so a
    // failed check cannot leave the proxy on for later cases.
    _putenv_s("no_proxy", "");
    _putenv_s("http_proxy", "");
    if (r.status != 200 || r.body != "proxied") return "through the proxy: " + std::to_string(r.status) + " " + r.body;
    if (k != "Connect") return "past the proxy: " + k;
    return {};
  });

  c.run("too_large", [&]() -> std::string {
    // The second argument limits the body to 4 bytes, while the text the get case expects takes 12
    // in UTF-8.
    std::string k = failure_of([&] { net::fetch(net::make_request("GET", o + "/get"), 4); });
    return k == "TooLarge" ? "" : k;
  });

  // Printed after the last case, so output without this line shows that the program ended early.
  std::printf("done %d\n", c.failures);
  return c.failures == 0 ? 0 : 1;
}
