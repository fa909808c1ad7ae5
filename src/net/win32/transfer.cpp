// The HTTP client's Windows half: one exchange on WinHTTP. A worker thread of the exchange
// ("nimbra-winhttp") makes the blocking WinHTTP calls and hands the head and the body bytes over;
// the caller's thread only waits for them, so every wait stays bounded by the caller (a short read
// wait, the idle time, a stop) without giving up the connection. TLS is verified by the system
// against its certificate store. Redirects are followed here, hop by hop, under the libcurl half's
// rules; proxies come from the same environment variables, else from the system's WinHTTP setting.
//
// A stop from another thread closes the request handle (WinHttpCloseHandle), which ends the call
// the worker is blocked in; the caller is released at once either way.
#include "net/transfer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/wide.h"

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "platform/threads.h"

namespace nimbra::net::detail {

namespace {

using platform::win32::narrow;
using platform::win32::widen;

// Body bytes the worker reads ahead of the caller, at most.
constexpr size_t INBOX_LIMIT = 1u << 20;

// One hop's handles and what the worker reports, shared by the caller, the worker and a canceller.
struct Link {
  // Held by the worker around each call on `request`, so that no call starts on a closed handle.
  // Whoever closes the handle takes it out first (once); when the worker is inside a call, the handle
  // is closed under it, which is how WinHTTP ends a blocked call. Recursive: a status callback on the
  // worker's thread may close it from inside a call.
  std::recursive_mutex handle_mu;
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  std::atomic<HINTERNET> request{nullptr};

  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;        // the request went out
  bool head_ready = false;  // status and headers are in
  int status = 0;
  std::wstring raw_headers;
  std::string inbox;  // body bytes not yet taken by the caller
  bool end = false;   // the body is complete
  DWORD error = 0;    // the worker's failure
  DWORD secure_flags = 0;
  bool shut = false;  // the request handle was closed (a stop, or the caller left)
  bool wrong_peer = false;
  std::string peer;

  std::string pin;   // with connect_to over https: the address the connection must reach
  std::string body;  // the request body, read by WinHTTP while it sends

  ~Link() {
    if (HINTERNET h = request.exchange(nullptr)) WinHttpCloseHandle(h);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
  }

  // Closes the request handle (once); a call blocked on it returns. The caller's wait ends first,
  // whatever the worker's call does.
  void close_request() {
    {
      std::lock_guard lk(mu);
      shut = true;
    }
    cv.notify_all();
    std::unique_lock g(handle_mu, std::try_to_lock);  // never waits for a blocked call
    if (HINTERNET h = request.exchange(nullptr)) WinHttpCloseHandle(h);
  }

  // Ends the worker's part with a failure (the first one counts).
  void fail(DWORD e) {
    {
      std::lock_guard lk(mu);
      if (!error) error = e ? e : ERROR_WINHTTP_INTERNAL_ERROR;
    }
    cv.notify_all();
  }
};

// The bytes of a numeric address, "" when `text` is none.
std::string address_bytes(const std::wstring& text) {
  in_addr v4{};
  if (InetPtonW(AF_INET, text.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  in6_addr v6{};
  if (InetPtonW(AF_INET6, text.c_str(), &v6) == 1) {
    static const unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* b = reinterpret_cast<const unsigned char*>(&v6);
    if (std::memcmp(b, MAPPED, 12) == 0) return std::string(reinterpret_cast<const char*>(b + 12), 4);
    return std::string(reinterpret_cast<const char*>(b), 16);
  }
  return {};
}

// Status callbacks arrive on the worker's thread, inside its calls.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* l = reinterpret_cast<Link*>(context);
  if (!l) return;
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && length >= sizeof(DWORD)) {
    std::lock_guard lk(l->mu);
    l->secure_flags = *static_cast<const DWORD*>(info);
  } else if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER && !l->pin.empty() && info) {
    std::wstring address(static_cast<const wchar_t*>(info));
    if (address_bytes(address) == l->pin) return;
    // Another address than the one checked: ended before TLS and before the request is sent.
    {
      std::lock_guard lk(l->mu);
      l->wrong_peer = true;
      l->peer = narrow(address);
    }
    l->close_request();
  }
}

// Runs `call` on the request handle unless it was closed; false (the failure recorded) when it fails.
template <class Call>
bool on_request(Link& l, Call call) {
  std::lock_guard g(l.handle_mu);
  HINTERNET h = l.request.load();
  if (!h) {
    l.fail(ERROR_WINHTTP_OPERATION_CANCELLED);
    return false;
  }
  if (call(h)) return true;
  l.fail(GetLastError());
  return false;
}

// The worker: sends the request, takes the head, then reads the body into the inbox until it is
// complete, fails, or the caller closed the request.
void work(std::shared_ptr<Link> link) {
  Link& l = *link;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&l);
  if (!on_request(l, [&](HINTERNET h) {
        DWORD n = static_cast<DWORD>(l.body.size());
        return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  n ? static_cast<LPVOID>(l.body.data()) : WINHTTP_NO_REQUEST_DATA, n, n, context);
      }))
    return;
  {
    std::lock_guard lk(l.mu);
    l.sent = true;
  }
  if (!on_request(l, [](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); })) return;
  DWORD code = 0, size = sizeof code;
  std::wstring raw;
  bool ok = on_request(l, [&](HINTERNET h) {
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &size, WINHTTP_NO_HEADER_INDEX))
      return FALSE;
    DWORD bytes = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    raw.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX))
      return FALSE;
    raw.resize(bytes / sizeof(wchar_t));
    return TRUE;
  });
  if (!ok) return;
  {
    std::lock_guard lk(l.mu);
    l.status = static_cast<int>(code);
    l.raw_headers = std::move(raw);
    l.head_ready = true;
  }
  l.cv.notify_all();

  // The body in two steps, as WinHTTP advises: how much has arrived, then exactly that much.
  std::string buf(16384, '\0');
  while (true) {
    {
      std::unique_lock lk(l.mu);
      l.cv.wait(lk, [&] { return l.inbox.size() < INBOX_LIMIT || l.shut; });
      if (l.shut) return;
    }
    DWORD available = 0, got = 0;
    if (!on_request(l, [&](HINTERNET h) { return WinHttpQueryDataAvailable(h, &available); })) return;
    if (available > 0) {
      DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buf.size()));
      if (!on_request(l, [&](HINTERNET h) { return WinHttpReadData(h, buf.data(), want, &got); })) return;
    }
    {
      std::lock_guard lk(l.mu);
      if (got == 0) {
        l.end = true;
      } else {
        l.inbox.append(buf.data(), got);
      }
    }
    l.cv.notify_all();
    if (got == 0) return;
  }
}

std::string secure_reason(DWORD flags) {
  std::string out;
  auto add = [&](DWORD f, const char* text) {
    if (flags & f) out += (out.empty() ? "" : ", ") + std::string(text);
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "unknown certificate authority");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate name mismatch");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not meant for a server");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error");
  return out;
}

[[noreturn]] void fail(ErrorKind kind, const std::string& text, DWORD code) {
  throw NetError(kind, text + " (WinHTTP error " + std::to_string(code) + ")");
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int ms_of(double s) { return static_cast<int>(std::min(s * 1000.0, 86400000.0)); }

}  // namespace

struct Transfer {
  Waits& waits;
  LineSplitter& body;
  std::shared_ptr<Link> link;
  bool attached = false;
  bool ended = false;
  std::string host;  // of the current hop, for messages
  int port = 0;
  long long expected = -1;  // the body's announced length, when it can be checked
  long long received = 0;

  Transfer(Waits& w, LineSplitter& b) : waits(w), body(b) {}
  ~Transfer() { close_hop(); }

  // Ends the current hop: the worker's call returns and it closes the remaining handles.
  void close_hop() {
    if (!link) return;
    if (attached) waits.cancel->detach(reinterpret_cast<std::uintptr_t>(link.get()));
    attached = false;
    link->close_request();
    link.reset();
  }

  // Waits until `ready()` holds (true) or `until` passed (false). Throws NetError for the worker's
  // failure, a stop, or a time-out; bytes already in the inbox are handed out before a failure.
  template <class Ready>
  bool await(Ready ready, Clock::time_point until) {
    while (true) {
      {
        std::lock_guard lk(link->mu);
        if (ready() || link->error || link->shut) break;
      }
      waits.check_stop();
      auto now = Clock::now();
      auto next = waits.next_wake(now, until);
      if (now >= until) return false;
      std::unique_lock lk(link->mu);
      link->cv.wait_until(lk, next, [&] { return ready() || link->error || link->shut; });
    }
    std::unique_lock lk(link->mu);
    if (ready()) return true;
    if (link->wrong_peer) {
      std::string peer = link->peer;
      lk.unlock();
      throw NetError(ErrorKind::Connect,
                     "the connection to " + host + " reached " + peer + ", not the address it was checked at");
    }
    DWORD error = link->error, secure = link->secure_flags;
    bool sent = link->sent;
    lk.unlock();
    if (waits.cancel->cancelled() || !error) Waits::fail_cancelled();
    raise(error, secure, sent);
  }

  [[noreturn]] void raise(DWORD e, DWORD secure, bool sent) {
    std::string where = host + " port " + std::to_string(port);
    switch (e) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        fail(ErrorKind::Connect, "Could not resolve host: " + host, e);
      case ERROR_WINHTTP_CANNOT_CONNECT:
        fail(ErrorKind::Connect, "Failed to connect to " + where, e);
      case ERROR_WINHTTP_TIMEOUT:
      case WSAETIMEDOUT:
        if (!sent) fail(ErrorKind::Timeout, "Connection to " + where + " timed out", e);
        fail(ErrorKind::Timeout, "Read timed out", e);
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        fail(ErrorKind::Broken, "the request was closed", e);
      case ERROR_WINHTTP_CONNECTION_ERROR:
        fail(ErrorKind::Broken, "the connection to " + where + " was reset or closed", e);
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: {
        std::string why = secure_reason(secure);
        fail(ErrorKind::Tls, "TLS with " + where + " failed" + (why.empty() ? "" : ": " + why), e);
      }
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      case ERROR_WINHTTP_INVALID_HEADER:
      case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
      case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
        fail(ErrorKind::Protocol, "malformed answer from " + where, e);
      case ERROR_WINHTTP_INVALID_URL:
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        fail(ErrorKind::Protocol, "URL not usable", e);
      default:
        fail(ErrorKind::Other, "HTTP request to " + where + " failed", e);
    }
  }

  // One hop: opens the handles, starts the worker and waits for the answer's head.
  void send_hop(const Request& req, Head& head) {
    auto u = split_url(req.url);
    if (!u) throw NetError(ErrorKind::Protocol, "URL using bad/illegal format or missing URL: " + req.url);
    if (u->scheme != "http" && u->scheme != "https")
      throw NetError(ErrorKind::Protocol, "Protocol \"" + u->scheme + "\" not supported");
    bool https = u->scheme == "https";
    host = u->host;
    port = u->port_number;
    link = std::make_shared<Link>();
    Link& l = *link;

    // The proxy is given to the session (WinHTTP takes it there on every system); one session per hop.
    ProxyChoice proxy = proxy_for(req, *u);
    DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    std::wstring proxy_server;
    if (proxy.kind == ProxyChoice::Direct) access = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if (proxy.kind == ProxyChoice::Named) {
      std::string h = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
      proxy_server = widen(h + ":" + std::to_string(proxy.port));
      access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    }
    std::string agent = find_header(req.headers, "user-agent");
    l.session =
        WinHttpOpen(widen(agent.empty() ? "Nimbra" : agent).c_str(), access,
                    proxy_server.empty() ? WINHTTP_NO_PROXY_NAME : proxy_server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    if (!l.session) fail(ErrorKind::Other, "cannot open a WinHTTP session", GetLastError());

    // Plain http goes to the checked address itself, with the name in the Host header; for https the
    // name is needed for TLS, so the address the name leads to is checked once connected.
    bool pin_http = !req.connect_to.empty() && !https;
    std::string target_host = pin_http ? req.connect_to : u->host;
    l.connection = WinHttpConnect(l.session, widen(target_host).c_str(), static_cast<INTERNET_PORT>(port), 0);
    if (!l.connection) raise(GetLastError(), 0, false);
    if (!req.connect_to.empty() && https) {
      l.pin = address_bytes(widen(req.connect_to));
      if (l.pin.empty()) throw NetError(ErrorKind::Connect, "not a numeric address: " + req.connect_to);
    }
    l.body = req.body;
    std::string method = req.method.empty() ? "GET" : req.method;
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (https ? WINHTTP_FLAG_SECURE : 0);
    HINTERNET request = WinHttpOpenRequest(l.connection, widen(method).c_str(), widen(request_target(*u)).c_str(),
                                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request) raise(GetLastError(), 0, false);
    l.request = request;

    // The client decides redirects and keeps no cookies; Windows logon credentials are never offered.
    DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    if (req.accept_compressed) {
      DWORD dec = WINHTTP_DECOMPRESSION_FLAG_ALL;  // older systems refuse it and get plain bodies
      WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &dec, sizeof dec);
    }
    // The caller's thread watches the idle time; WinHTTP's own limits only back it up.
    int connect_ms = req.connect_timeout > 0 ? ms_of(req.connect_timeout) : 60000;
    int idle_ms = req.read_timeout > 0 ? ms_of(req.read_timeout + 5) : 86400000;
    WinHttpSetTimeouts(request, connect_ms, connect_ms, idle_ms, idle_ms);
    DWORD response_ms = static_cast<DWORD>(idle_ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
    if (proxy.kind == ProxyChoice::Named && !proxy.user.empty()) {
      std::wstring user = widen(proxy.user), password = widen(proxy.password);
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
    }

    for (const auto& [k, v] : req.headers) {
      if (is_header(k, "user-agent") || (pin_http && is_header(k, "host"))) continue;
      std::wstring line = widen(k + ": " + v);
      if (!WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
        throw NetError(ErrorKind::Protocol, "header not accepted: " + k);
    }
    if (pin_http) {
      std::wstring line = widen("Host: " + host_and_port(*u));
      WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1L),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&l);
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(request, on_status,
                             WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);

    std::weak_ptr<Link> weak = link;
    attached = waits.cancel->attach(reinterpret_cast<std::uintptr_t>(&l), [weak] {
      if (auto s = weak.lock()) s->close_request();
    });
    if (!attached) Waits::fail_cancelled();

    platform::start_named_thread("nimbra-winhttp", [shared = link] { work(shared); });
    await([&] { return l.head_ready; }, Clock::time_point::max());
    waits.touch();

    std::wstring raw;
    {
      std::lock_guard lk(l.mu);
      head.status = l.status;
      raw = l.raw_headers;
    }
    head.headers.clear();
    bool first = true;
    for (const auto& line : split(narrow(raw), '\n')) {
      std::string_view s = line;
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
      if (first) {  // the status line
        first = false;
        continue;
      }
      auto colon = s.find(':');
      if (s.empty() || colon == std::string_view::npos) continue;
      head.headers.emplace_back(trim(s.substr(0, colon)), trim(s.substr(colon + 1)));
    }
    head.url = req.url;
    received = 0;
    expected = -1;
    std::string length = find_header(head.headers, "content-length");
    bool bodiless = method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304;
    if (!bodiless && !length.empty() && find_header(head.headers, "content-encoding").empty())
      expected = std::atoll(length.c_str());
  }

  // The proxy of this hop: none with connect_to; else as the environment says. Throws NetError for
  // one that cannot be used here.
  static ProxyChoice proxy_for(const Request& req, const UrlPieces& u) {
    ProxyChoice p;
    if (!req.connect_to.empty()) {
      p.kind = ProxyChoice::Direct;
      return p;
    }
    p = choose_proxy(u, [](const char* name) { return std::getenv(name); });
    if (p.kind == ProxyChoice::Unusable) throw NetError(ErrorKind::Connect, "Could not use the proxy " + p.host);
    if (p.kind == ProxyChoice::Named && p.scheme != "http")
      throw NetError(ErrorKind::Connect, "proxy scheme \"" + p.scheme + "\" is not supported on this system");
    return p;
  }
};

void destroy(Transfer* t) { delete t; }

void close(Transfer& t) {
  t.close_hop();
  t.ended = true;
}

TransferPtr start(const Request& original, Waits& waits, LineSplitter& body, Head& head) {
  TransferPtr owner(new Transfer(waits, body));
  Request req = original;
  for (long hop = 0;; ++hop) {
    owner->send_hop(req, head);
    std::string location = find_header(head.headers, "location");
    if (!req.follow_redirects || !is_redirect(head.status) || location.empty()) return owner;
    if (hop >= req.max_redirects)
      throw NetError(ErrorKind::Protocol, "Maximum (" + std::to_string(req.max_redirects) + ") redirects followed");
    std::string next = join_url(req.url, location);
    auto u = split_url(next);
    if (!u || (u->scheme != "http" && u->scheme != "https"))
      throw NetError(ErrorKind::Protocol, "Protocol of the redirect to \"" + location + "\" not supported");
    owner->close_hop();
    apply_redirect(req, head.status, next, original.url);
  }
}

Pump pump(Transfer& t, Clock::time_point until) {
  if (t.ended || !t.link) return Pump::End;
  Link& l = *t.link;
  if (!t.await([&] { return !l.inbox.empty() || l.end; }, until)) return Pump::Waiting;
  std::string got;
  {
    std::lock_guard lk(l.mu);
    got.swap(l.inbox);
  }
  l.cv.notify_all();  // room again for the worker
  if (got.empty()) {
    if (t.waits.cancel->cancelled()) Waits::fail_cancelled();
    if (t.expected >= 0 && t.received < t.expected)
      throw NetError(ErrorKind::Broken, "the connection to " + t.host + " closed " +
                                            std::to_string(t.expected - t.received) +
                                            " bytes before the end of the body");
    t.ended = true;
    return Pump::End;
  }
  t.received += static_cast<long long>(got.size());
  t.body.feed(got);
  t.waits.touch();
  return Pump::Fed;
}

}  // namespace nimbra::net::detail
