// The HTTP client's POSIX half: one exchange on libcurl's multi interface, driven from the caller's
// thread. Sockets are opened here (platform/socket.h) so a CancelHandle can shut them down.
#include "net/transfer.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "net/posix/curl_api.h"
#include "platform/socket.h"

namespace nimbra::net::detail {

namespace {

std::string_view strip_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

ErrorKind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return ErrorKind::Tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::Broken;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
      return ErrorKind::Protocol;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Cancelled;
    default:
      return ErrorKind::Other;
  }
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One exchange and everything libcurl points into while it runs. The callbacks write to `body` and
// `head` from inside multi_perform(), on the thread that calls drive(). The three references are
// not owned and must outlive the transfer.
struct Transfer {
  const CurlApi& api;
  Waits& waits;
  LineSplitter& body;
  Head& head;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* req_headers = nullptr;
  curl_slist* connect_to = nullptr;
  // A copy, because CURLOPT_POSTFIELDS stores only the pointer and the body may still be read
  // after start() returned.
  std::string req_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool follow = false;
  // Set at the blank line that ends the headers on_header accepts as final; header lines after
  // that are ignored.
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer(const CurlApi& a, Waits& w, LineSplitter& b, Head& h) : api(a), waits(w), body(b), head(h) {}
  ~Transfer() { cleanup(); }

  // The easy handle leaves the multi handle before either is destroyed, and the lists go last
  // because the easy handle refers to them. Closing connections here can still call on_close, so
  // the CancelHandle must be alive. The pointers are cleared so that the destructor does nothing
  // after an earlier close().
  void cleanup() {
    if (multi && easy) api.multi_remove_handle(multi, easy);
    if (easy) api.easy_cleanup(easy);
    if (multi) api.multi_cleanup(multi);
    if (req_headers) api.slist_free_all(req_headers);
    if (connect_to) api.slist_free_all(connect_to);
    easy = nullptr;
    multi = nullptr;
    req_headers = nullptr;
    connect_to = nullptr;
  }

  // libcurl calls this for each socket it needs. `ud` is waits.cancel, used without a null test,
  // so Waits must hold a handle even when the request brought none.
  static curl_socket_t on_open(void* ud, curlsocktype, curl_sockaddr* addr) {
    auto* handle = static_cast<CancelHandle*>(ud);
    int fd = platform::open_socket(addr->family, addr->socktype, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (!handle->attach(static_cast<std::uintptr_t>(fd), [fd] { platform::shutdown_socket(fd); })) {
      // The handle was already cancelled. libcurl never receives this descriptor and will not call
      // on_close for it, so it is closed here.
      platform::close_socket(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close(void* ud, curl_socket_t fd) {
    // Detach comes before close: in the other order cancel() could shut down a descriptor number
    // that another thread had just been given.
    static_cast<CancelHandle*>(ud)->detach(static_cast<std::uintptr_t>(fd));
    platform::close_socket(fd);
    return 0;
  }

  static size_t on_write(char* p, size_t, size_t n, void* ud) {
    auto* self = static_cast<Transfer*>(ud);
    self->body.feed(std::string_view(p, n));
    self->waits.touch();
    // Any count other than `n` would make libcurl end the transfer with a write error.
    return n;
  }

  // Receives one header line per call, for each answer in a chain of interim answers and
  // redirects, so `head` is rebuilt until the final one is complete.
  static size_t on_header(char* p, size_t, size_t n, void* ud) {
    auto* self = static_cast<Transfer*>(ud);
    self->waits.touch();
    if (self->headers_done) return n;  // trailers
    std::string_view line = strip_crlf(std::string_view(p, n));
    Head& h = self->head;
    if (starts_with(line, "HTTP/")) {
      // A status line begins a new answer, so the headers of the one before it are dropped.
      h.headers.clear();
      auto sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at index 8, and the three characters from index 9 give
      // 200.
      h.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return n;
    }
    if (line.empty()) {
      if (h.status >= 100 && h.status < 200) return n;  // interim answer, the real one follows
      // libcurl will follow this redirect, so another status line is coming. A redirect without a
      // Location cannot be followed and counts as the final answer.
      if (self->follow && is_redirect(h.status) && !find_header(h.headers, "location").empty()) return n;
      self->headers_done = true;
      return n;
    }
    // Only the first colon splits the line, so a value such as a URL keeps its own colons. Lines
    // without a colon are dropped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      h.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                             std::string(trim_blanks(line.substr(colon + 1))));
    return n;
  }

  // Called once the transfer ended: throws its failure.
  void finish_checks() {
    // Tested before the result, because a connection shut down by cancel() looks to libcurl like
    // an ordinary network error and would otherwise be reported as one.
    if (waits.cancel->cancelled()) Waits::fail_cancelled();
    if (result == CURLE_OK) return;
    std::string msg = errbuf[0] ? std::string(strip_crlf(errbuf)) : std::string(api.easy_strerror(result));
    throw NetError(kind_of(result), msg);
  }

  // multi_perform() does not report how a transfer ended; the result comes only through this
  // message queue, and is copied out at once because the message belongs to libcurl.
  void collect_done() {
    int left = 0;
    while (CURLMsg* m = api.multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // Drives the transfer until `ready()` holds or the transfer ended (true), or `wait_until` passed
  // (false). Throws NetError on failure, time-out or stop.
  template <class Ready>
  bool drive(Ready ready, Clock::time_point wait_until) {
    while (true) {
      int running = 0;
      CURLMcode mc = api.multi_perform(multi, &running);
      if (mc != CURLM_OK) throw NetError(ErrorKind::Other, api.multi_strerror(mc));
      collect_done();
      // Tested before `done`, so data that arrived together with a failure is delivered first; the
      // next pump() call then throws the failure.
      if (ready()) return true;
      if (done) {
        finish_checks();
        return true;
      }
      waits.check_stop();
      auto now = Clock::now();
      auto next = waits.next_wake(now, wait_until);
      // Tested only after a round of multi_perform(), so a wait that is already over still picks
      // up bytes that have arrived.
      if (now >= wait_until) return false;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      // Waits for socket activity or the next wake-up. A remainder under one millisecond is cut to
      // 0, and without the minimum of 1 the loop would spin.
      api.multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(ms, 1)), nullptr);
    }
  }
};

void destroy(Transfer* t) { delete t; }

// Frees the handles but keeps the object; pump() then sees no easy handle and answers End.
void close(Transfer& t) { t.cleanup(); }

// Sets up the exchange and drives it until the final headers are in. `owner` holds the handles
// from the beginning, so a throw on the way frees them.
TransferPtr start(const Request& req, Waits& waits, LineSplitter& body, Head& head) {
  const CurlApi& api = curl();
  TransferPtr owner(new Transfer(api, waits, body, head));
  Transfer& s = *owner;
  s.follow = req.follow_redirects;
  s.req_body = req.body;

  s.easy = api.easy_init();
  s.multi = api.multi_init();
  if (!s.easy || !s.multi) throw NetError(ErrorKind::Other, "cannot create an HTTP transfer");
  CURL* e = s.easy;
  // easy_setopt is variadic and converts nothing, so each value must already have the type libcurl
  // reads: hence 1L and the casts to long and curl_off_t.
  auto set = [&](CURLoption o, auto v) { api.easy_setopt(e, o, v); };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, s.errbuf);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.connect_timeout > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout * 1000));
  if (req.total_timeout > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout * 1000));
  if (req.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, req.max_redirects);
  }
  if (req.accept_compressed) set(CURLOPT_ACCEPT_ENCODING, "");
  if (!req.connect_to.empty()) {
    // "::address:" applies to every host and port of the request; an IPv6 address goes in brackets.
    bool v6 = req.connect_to.find(':') != std::string::npos;
    std::string entry = "::" + (v6 ? "[" + req.connect_to + "]" : req.connect_to) + ":";
    // libcurl does not copy the list, so it stays in the transfer until cleanup().
    s.connect_to = api.slist_append(nullptr, entry.c_str());
    set(CURLOPT_CONNECT_TO, s.connect_to);
    set(CURLOPT_NOPROXY, "*");
  }
  std::string ca = req.ca_file.empty() ? ca_bundle_path() : req.ca_file;
  if (!ca.empty()) set(CURLOPT_CAINFO, ca.c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);

  bool has_agent = false;
  for (const auto& [k, v] : req.headers) {
    if (is_header(k, "user-agent")) has_agent = true;
    s.req_headers = api.slist_append(s.req_headers, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip before a large body.
  s.req_headers = api.slist_append(s.req_headers, "Expect:");
  set(CURLOPT_HTTPHEADER, s.req_headers);
  if (!has_agent) set(CURLOPT_USERAGENT, "Nimbra");

  const std::string& m = req.method;
  if (m == "GET" || m.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    // POST, PUT and PATCH send a body even when it is empty; another method, such as DELETE, only
    // when there is one. The size is passed separately, so the body may contain zero bytes.
    if (m == "POST" || m == "PUT" || m == "PATCH" || !s.req_body.empty()) {
      set(CURLOPT_POSTFIELDS, s.req_body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.req_body.size()));
    }
  }

  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open);
  set(CURLOPT_OPENSOCKETDATA, waits.cancel.get());
  set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close);
  set(CURLOPT_CLOSESOCKETDATA, waits.cancel.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, &s);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, &s);
  api.multi_add_handle(s.multi, e);

  // There is no deadline here: time-outs and stops end the wait by throwing. Body bytes that
  // arrive along with the headers are already in `body` on return.
  s.drive([&] { return s.headers_done; }, Clock::time_point::max());
  // The transfer ended without error before on_header saw final headers, so the status is taken
  // from libcurl.
  if (!s.headers_done) {
    long code = 0;
    api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    s.headers_done = true;
  }
  char* eff = nullptr;
  api.easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  // Copied, because the string belongs to the easy handle.
  head.url = eff ? eff : req.url;
  return owner;
}

// Advances the transfer until body bytes arrive (Fed), `until` passes (Waiting) or the body is
// over (End); a failure is thrown.
Pump pump(Transfer& s, Clock::time_point until) {
  if (!s.easy) return Pump::End;
  // The transfer ended in an earlier call that still had data to deliver; its failure, if there
  // was one, comes out now.
  if (s.done) {
    s.finish_checks();
    return Pump::End;
  }
  size_t before = s.body.fed();
  if (!s.drive([&] { return s.body.fed() > before; }, until)) return Pump::Waiting;
  if (s.body.fed() > before) return Pump::Fed;
  return Pump::End;  // drive() has thrown any failure of the ended transfer
}

}  // namespace nimbra::net::detail
