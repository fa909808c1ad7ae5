#pragma once
// Inside the HTTP client: what a system half (posix/ on libcurl, win32/ on WinHTTP) offers the
// portable Stream, and the waiting rules both follow. Stream adds line splitting and the read calls.
// One thread at a time (the stream's caller).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/line_splitter.h"
#include "net/http.h"

namespace nimbra::net::detail {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s);

// The time limits and stop requests of one exchange. A half wakes at least every 0.1 s while it
// waits, and calls check() each time.
struct Waits {
  std::shared_ptr<CancelHandle> cancel;
  std::function<bool()> should_stop;
  double read_timeout = 0;
  Clock::time_point total_deadline = Clock::time_point::max();
  Clock::time_point last_activity;
  bool fresh = true;  // the caller was served: the idle clock restarts with its next read

  explicit Waits(const Request& req);

  [[noreturn]] static void fail_cancelled();
  // Throws Cancelled when the handle was cancelled or should_stop says so (which cancels the handle).
  void check_stop();
  // After check_stop(): throws Timeout when the idle time or the whole exchange ran out; else the
  // moment to wake at the latest (0.1 s ahead at most, never past `until`).
  Clock::time_point next_wake(Clock::time_point now, Clock::time_point until);
  // Something arrived from the peer.
  void touch() { last_activity = Clock::now(); }
  // Start of a read call that waits at most `wait_s` (negative: no bound); the end of that wait.
  Clock::time_point begin_read(double wait_s);
};

// The final answer's head.
struct Head {
  int status = 0;
  Headers headers;
  std::string url;
};

struct Transfer;  // the system half's exchange
void destroy(Transfer* t);
struct TransferDeleter {
  void operator()(Transfer* t) const { destroy(t); }
};
using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;

// Sends the request and returns once the final status and headers are in (redirects followed when
// asked). Body bytes go into `body` as they arrive, now and in pump(); `waits` and `body` must
// outlive the transfer. Throws NetError.
TransferPtr start(const Request& req, Waits& waits, LineSplitter& body, Head& head);

enum class Pump { Fed, End, Waiting };

// Moves the transfer on until new body bytes reached `body` (Fed), the body is complete (End), or
// `until` passed (Waiting). Throws NetError for a failure, a time-out or a stop; bytes that arrived
// before a failure are handed out first.
Pump pump(Transfer& t, Clock::time_point until);

// Ends the transfer and closes its connection; pump() must not be called afterwards.
void close(Transfer& t);

// Headers as the client sends them: the caller's, without those the client decides itself.
bool is_header(std::string_view name, std::string_view wanted);

// What a redirect does to the request, as browsers and libcurl do it: 303 turns every method but
// HEAD into GET, 301 and 302 turn POST into GET (both dropping the body); credentials (Authorization,
// Cookie) are not sent on to another scheme, host or port.
void apply_redirect(Request& req, int status, const std::string& next_url, const std::string& first_url);

// The parts of an absolute URL as the client sends it.
struct UrlPieces {
  std::string scheme;    // lower case
  std::string userinfo;  // without "@"
  std::string host;      // as written; IPv6 without brackets
  std::string port;      // as written, "" when none
  std::string path;      // "" when none
  std::string query;     // without "?", and whether there was one
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;
  int port_number = 0;  // the written port, else the scheme's default (0 when unknown)
};
// Nothing when `url` is not an absolute URL with a host (white space and control characters refused).
std::optional<UrlPieces> split_url(const std::string& url);
// The path and query as the request line carries them ("/" for none), bytes outside ASCII and
// spaces percent-encoded.
std::string request_target(const UrlPieces& u);
// The host as a Host header or an authority carries it: IPv6 in brackets, the port when written.
std::string host_and_port(const UrlPieces& u);

// The proxy a request goes through, chosen from the environment as libcurl chooses it: no_proxy /
// NO_PROXY ("*", or host names matching themselves and their subdomains, or IPv4 networks as
// a.b.c.d/n), then http_proxy for http (lower case only), https_proxy / HTTPS_PROXY for https, then
// all_proxy / ALL_PROXY. A proxy without a port listens on 1080.
struct ProxyChoice {
  // System: no variable names one; Unusable: the variable's value (in `host`) is no address.
  enum Kind { System, Direct, Named, Unusable } kind = System;
  std::string scheme;  // of the proxy's own address, "http" when none
  std::string host;    // IPv6 without brackets
  int port = 0;
  std::string user, password;  // percent-decoded
};
using EnvLookup = std::function<const char*(const char*)>;
ProxyChoice choose_proxy(const UrlPieces& target, const EnvLookup& env);
// Whether `host` is matched by a no_proxy list.
bool no_proxy_matches(std::string_view list, std::string_view host);

}  // namespace nimbra::net::detail
