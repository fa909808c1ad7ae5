#pragma once
// The one HTTP client of the program: every outside call (model endpoints, the cloud service, web
// pages, downloads) goes through it. Plain request and response structs; TLS is always verified; a
// CancelHandle shuts a connection down from another thread at once.
//
// Two system halves carry the exchanges: posix/ on libcurl, loaded on the first request (not at
// start: the library and the ones it pulls in cost start-up time), and win32/ on WinHTTP. What
// differs between them:
// - Trust: libcurl verifies against the CA bundle chosen by ca_bundle_path() (or Request::ca_file);
//   WinHTTP always verifies against the system's certificate store, and both are ignored there.
// - Proxies: both take http_proxy, https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY and no_proxy /
//   NO_PROXY from the environment; without them libcurl goes direct and WinHTTP uses the system's
//   own WinHTTP proxy setting. Requests with connect_to never use a proxy.
//
// Threads: fetch() and Stream are used by one thread at a time (the caller's). CancelHandle::cancel()
// may be called from any thread, at any moment, also before the request starts or after it ended.
//
//   auto r = net::fetch(net::json_request("POST", url, Json{{"q", 1}}));
//   auto s = net::Stream::open(req);            // returns once the status and headers are in
//   std::string line;
//   while (s->read_line(line, 0.1) != net::ReadResult::End) { ... }   // Timeout: nothing for 0.1 s
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace nimbra::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the last header called `name` (ASCII case-insensitive), "" when absent.
std::string find_header(const Headers& headers, std::string_view name);

// Stops requests from another thread: cancel() marks the handle and shuts every connection the
// requests using it have open down (their sockets in both directions, or the system's request
// handle), so a blocked read or connect returns at once. Connections opened later through a
// cancelled handle are refused. One handle may serve several requests in turn (a retry, a redirect).
// Any thread.
class CancelHandle {
 public:
  void cancel();
  bool cancelled() const;

  // Used by the client for each connection it opens, under a key of its own: `shut` ends that
  // connection at once and is called at most once, by cancel(), on the cancelling thread and under
  // this handle's lock. attach answers false (and the connection must not be used) when the handle
  // is already cancelled; once detach returned, `shut` is never called.
  bool attach(std::uintptr_t key, std::function<void()> shut);
  void detach(std::uintptr_t key);

 private:
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::pair<std::uintptr_t, std::function<void()>>> links_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;             // sent as is (set Content-Type in headers)
  double connect_timeout = 20;  // seconds to establish the connection, TLS included; 0: library default
  double read_timeout = 60;     // seconds without any received byte while waiting; 0: no limit
  double total_timeout = 0;     // seconds for the whole exchange; 0: no limit
  bool follow_redirects = false;
  long max_redirects = 5;
  bool accept_compressed = false;        // ask for and decode gzip/deflate/br bodies (never for event streams)
  std::string ca_file;                   // trust this bundle instead of ca_bundle_path() (libcurl only)
  std::shared_ptr<CancelHandle> cancel;  // optional: lets another thread stop the request
  std::function<bool()> should_stop;     // optional: polled on the calling thread at least every 0.1 s
                                         // while waiting; true ends the request as Cancelled
  // A numeric address (IPv4 or IPv6) to connect to whatever the URL's host resolves to, without a
  // lookup of its own and never through a proxy; the host name still serves TLS and the Host header.
  // For callers that checked the address they resolved: the connection goes to that very address.
  // (WinHTTP, for https, cannot be given the address: it looks the name up itself, and a connection
  // that reached another address is ended before TLS and before the request, failing with Connect.)
  std::string connect_to;
};

// A request with the given method and address and every other field at its default.
Request make_request(std::string method, std::string url);

// A request carrying `body` as compact JSON with Content-Type application/json.
Request json_request(std::string method, std::string url, const Json& body);

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, names as received
  std::string body;
  std::string url;  // the address that answered (after redirects)

  std::string header(std::string_view name) const { return find_header(headers, name); }
  // The body parsed as JSON; a discarded value when it is not JSON.
  Json json() const;
};

enum class ErrorKind {
  Connect,    // no connection (refused, unreachable, name not resolved, connect time-out)
  Timeout,    // no data within read_timeout, or total_timeout passed
  Tls,        // TLS handshake or certificate verification failed
  Broken,     // the connection broke or closed before the answer was complete
  Cancelled,  // stopped through the CancelHandle or should_stop
  TooLarge,   // the body passed the caller's limit
  Protocol,   // unsupported scheme, malformed answer, too many redirects
  Other,
};

class NetError : public std::runtime_error {
 public:
  NetError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  // A short name for the failure, shown to users after a message ("ConnectError", "ReadTimeout", ...).
  const char* type_name() const;

 private:
  ErrorKind kind_;
};

enum class ReadResult { Data, Timeout, End };

// The longest line Stream::read_line hands out. A longer one, ended or not, fails the stream with
// NetError Broken, so an answer that never ends its line cannot grow memory without bound.
inline constexpr size_t MAX_LINE_BYTES = 16u << 20;

// An answer whose body is read as it arrives. open() sends the request and returns once the final
// status and headers are in (redirects followed when asked); the body is then pulled with read_line
// or read_some. Waiting honours read_timeout, total_timeout, the CancelHandle and should_stop.
class Stream {
 public:
  // Throws NetError when no answer arrives. Any status counts as an answer.
  static std::unique_ptr<Stream> open(const Request& request);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int status() const;
  const Headers& headers() const;
  std::string header(std::string_view name) const { return find_header(headers(), name); }
  const std::string& url() const;

  // The next line without its end; a line ends at CR, LF or CR LF, and a last line without an end
  // counts. `wait_s` bounds this call's wait (negative: until data or the end). Data: `line` holds
  // the line; Timeout: nothing complete arrived in time; End: the body is over. Throws NetError
  // (Broken for a line longer than MAX_LINE_BYTES).
  ReadResult read_line(std::string& line, double wait_s = -1);

  // Up to `max_bytes` of the body as they arrive, appended to `out`. Same results as read_line.
  ReadResult read_some(std::string& out, size_t max_bytes = 65536, double wait_s = -1);

  // The rest of the body; throws NetError TooLarge past `max_bytes`.
  std::string read_all(size_t max_bytes = 64u << 20);

  // Ends the transfer and closes the connection (calling thread). The destructor does the same.
  void close();

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The whole answer at once (any status). Throws NetError when no answer arrives or the body passes
// `max_body` bytes.
Response fetch(const Request& request, size_t max_body = 64u << 20);

// The numeric addresses a host name resolves to (IPv4 and IPv6, in the system's order; a literal
// address gives itself). Throws NetError Connect when the name does not resolve. Any thread.
std::vector<std::string> resolve_host(const std::string& host);

// The parts of an absolute http(s) URL the client acts on: scheme, host (without brackets for IPv6)
// and port (the scheme's default when none is written). Nothing when the URL does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::optional<UrlParts> parse_url(const std::string& url);

// `ref` (absolute, or relative as in a Location header) resolved against `base`; "" when it does not
// resolve.
std::string join_url(const std::string& base, const std::string& ref);

// Where TLS trust comes from, chosen afresh for each request: the first of CURL_CA_BUNDLE (this
// client's own variable) and SSL_CERT_FILE that names an existing file; else the bundle file that
// ships with the program (set_bundled_ca_file), when it exists; else "" (the system's trust store).
// The WinHTTP half always uses the system's store and never asks.
std::string ca_bundle_path();

// Registers the program's own copy of the CA bundle as the fallback of ca_bundle_path(). Any thread.
void set_bundled_ca_file(const std::string& path);

}  // namespace nimbra::net
