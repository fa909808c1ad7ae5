#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/line_splitter.h"
#include "common/text.h"
#include "platform/socket.h"

namespace nimbra::net {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view strip_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::mutex g_ca_mu;
std::string g_bundled_ca;

bool is_file(const char* path) {
  if (!path || !*path) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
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

std::string find_header(const Headers& headers, std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals(it->first, name)) return it->second;
  return {};
}

// ---- CancelHandle ----

void CancelHandle::cancel() {
  std::lock_guard lock(mu_);
  cancelled_.store(true);
  // Held while shutting down so a socket cannot be closed (and its number reused) meanwhile.
  for (int fd : sockets_) platform::shutdown_socket(fd);
}

bool CancelHandle::cancelled() const { return cancelled_.load(); }

bool CancelHandle::add_socket(int fd) {
  std::lock_guard lock(mu_);
  if (cancelled_.load()) return false;
  sockets_.push_back(fd);
  return true;
}

void CancelHandle::remove_socket(int fd) {
  std::lock_guard lock(mu_);
  auto it = std::find(sockets_.begin(), sockets_.end(), fd);
  if (it != sockets_.end()) sockets_.erase(it);
}

// ---- helpers ----

Request make_request(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

Request json_request(std::string method, std::string url, const Json& body) {
  Request r = make_request(std::move(method), std::move(url));
  r.body = dump_json(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Json Response::json() const { return parse_json_or_discarded(body); }

const char* NetError::type_name() const {
  switch (kind_) {
    case ErrorKind::Connect:
      return "ConnectError";
    case ErrorKind::Timeout:
      return "Timeout";
    case ErrorKind::Tls:
      return "SSLError";
    case ErrorKind::Broken:
      return "ConnectionBroken";
    case ErrorKind::Cancelled:
      return "Cancelled";
    case ErrorKind::TooLarge:
      return "TooLarge";
    case ErrorKind::Protocol:
      return "ProtocolError";
    case ErrorKind::Other:
      break;
  }
  return "NetError";
}

std::vector<std::string> resolve_host(const std::string& host) {
  std::string error;
  std::vector<std::string> out = platform::lookup_host(host, error);
  if (out.empty()) throw NetError(ErrorKind::Connect, "Failed to resolve '" + host + "': " + error);
  return out;
}

namespace {

// One part of a parsed URL handle, "" when absent.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return {};
  std::string out = v;
  curl_free(v);
  return out;
}

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
};

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  p.scheme = to_lower(url_part(h.u, CURLUPART_SCHEME));
  p.host = url_part(h.u, CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  std::string port = url_part(h.u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port.empty() ? 0 : std::atoi(port.c_str());
  if (p.host.empty()) return std::nullopt;
  return p;
}

std::string join_url(const std::string& base, const std::string& ref) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  if (curl_url_set(h.u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  return url_part(h.u, CURLUPART_URL);
}

std::string ca_bundle_path() {
  for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(var);
    if (is_file(v)) return v;
  }
  std::lock_guard lock(g_ca_mu);
  if (is_file(g_bundled_ca.c_str())) return g_bundled_ca;
  return {};
}

void set_bundled_ca_file(const std::string& path) {
  std::lock_guard lock(g_ca_mu);
  g_bundled_ca = path;
}

// ---- Stream ----

struct Stream::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* req_headers = nullptr;
  curl_slist* connect_to = nullptr;
  std::shared_ptr<CancelHandle> cancel;
  std::function<bool()> should_stop;
  std::string req_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  bool follow = false;
  int status = 0;
  Headers headers;
  std::string url;
  bool headers_done = false;

  LineSplitter body;  // received body bytes not yet handed out

  bool done = false;
  CURLcode result = CURLE_OK;

  double read_timeout = 0;
  Clock::time_point total_deadline = Clock::time_point::max();
  Clock::time_point last_activity;
  bool fresh_wait = true;

  ~Impl() { cleanup(); }

  void cleanup() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (req_headers) curl_slist_free_all(req_headers);
    if (connect_to) curl_slist_free_all(connect_to);
    easy = nullptr;
    multi = nullptr;
    req_headers = nullptr;
    connect_to = nullptr;
  }

  static curl_socket_t on_open(void* ud, curlsocktype, curl_sockaddr* addr) {
    auto* handle = static_cast<CancelHandle*>(ud);
    int fd = platform::open_socket(addr->family, addr->socktype, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (!handle->add_socket(fd)) {
      platform::close_socket(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close(void* ud, curl_socket_t fd) {
    static_cast<CancelHandle*>(ud)->remove_socket(fd);
    platform::close_socket(fd);
    return 0;
  }

  static size_t on_write(char* p, size_t, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    self->body.feed(std::string_view(p, n));
    self->last_activity = Clock::now();
    return n;
  }

  static size_t on_header(char* p, size_t, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    self->last_activity = Clock::now();
    if (self->headers_done) return n;  // trailers
    std::string_view line = strip_crlf(std::string_view(p, n));
    if (starts_with(line, "HTTP/")) {
      self->headers.clear();
      auto sp = line.find(' ');
      self->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return n;
    }
    if (line.empty()) {
      if (self->status >= 100 && self->status < 200) return n;  // interim answer, the real one follows
      if (self->follow && is_redirect(self->status) && !find_header(self->headers, "location").empty()) return n;
      self->headers_done = true;
      return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      self->headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                 std::string(trim_blanks(line.substr(colon + 1))));
    return n;
  }

  [[noreturn]] void fail_cancelled() { throw NetError(ErrorKind::Cancelled, "request cancelled"); }

  void check_stop() {
    if (cancel->cancelled()) fail_cancelled();
    if (should_stop && should_stop()) {
      cancel->cancel();
      fail_cancelled();
    }
  }

  // Called once the transfer ended: throws its failure.
  void finish_checks() {
    if (cancel->cancelled()) fail_cancelled();
    if (result == CURLE_OK) return;
    std::string msg = errbuf[0] ? std::string(strip_crlf(errbuf)) : std::string(curl_easy_strerror(result));
    throw NetError(kind_of(result), msg);
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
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
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) throw NetError(ErrorKind::Other, curl_multi_strerror(mc));
      collect_done();
      if (ready()) return true;
      if (done) {
        finish_checks();
        return true;
      }
      check_stop();
      auto now = Clock::now();
      auto next = std::min(wait_until, now + std::chrono::milliseconds(100));
      if (read_timeout > 0) {
        auto idle_end =
            last_activity + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(read_timeout));
        if (now >= idle_end) {
          throw NetError(ErrorKind::Timeout,
                         "Read timed out: no data received for " + fmt_seconds(read_timeout) + " seconds");
        }
        next = std::min(next, idle_end);
      }
      if (now >= total_deadline) throw NetError(ErrorKind::Timeout, "Operation timed out");
      next = std::min(next, total_deadline);
      if (now >= wait_until) return false;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(ms, 1)), nullptr);
    }
  }

  static std::string fmt_seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", s);
    return b;
  }

  // Start of a read call: the idle clock restarts when the caller was served last time.
  Clock::time_point begin_read(double wait_s) {
    auto now = Clock::now();
    if (fresh_wait) {
      last_activity = std::max(last_activity, now);
      fresh_wait = false;
    }
    if (cancel->cancelled()) fail_cancelled();
    if (wait_s < 0) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_s));
  }

  // The next line of the body, its length checked against the limit also while it is still open.
  bool extract_line(std::string& line) {
    bool got = body.next_line(line);
    if ((got ? line.size() : body.pending()) > MAX_LINE_BYTES)
      throw NetError(ErrorKind::Broken, "line longer than " + std::to_string(MAX_LINE_BYTES) + " bytes");
    return got;
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

std::unique_ptr<Stream> Stream::open(const Request& req) {
  global_init();
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.cancel = req.cancel ? req.cancel : std::make_shared<CancelHandle>();
  s.should_stop = req.should_stop;
  s.follow = req.follow_redirects;
  s.read_timeout = req.read_timeout;
  s.req_body = req.body;
  s.last_activity = Clock::now();
  if (req.total_timeout > 0)
    s.total_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(req.total_timeout));
  if (s.cancel->cancelled()) s.fail_cancelled();

  s.easy = curl_easy_init();
  s.multi = curl_multi_init();
  if (!s.easy || !s.multi) throw NetError(ErrorKind::Other, "cannot create an HTTP transfer");
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.connect_timeout > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout * 1000));
  if (req.total_timeout > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout * 1000));
  if (req.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, req.max_redirects);
  }
  if (req.accept_compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!req.connect_to.empty()) {
    // "::address:" applies to every host and port of the request; an IPv6 address goes in brackets.
    bool v6 = req.connect_to.find(':') != std::string::npos;
    std::string entry = "::" + (v6 ? "[" + req.connect_to + "]" : req.connect_to) + ":";
    s.connect_to = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, s.connect_to);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  std::string ca = req.ca_file.empty() ? ca_bundle_path() : req.ca_file;
  if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

  bool has_agent = false;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "user-agent")) has_agent = true;
    s.req_headers = curl_slist_append(s.req_headers, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip before a large body.
  s.req_headers = curl_slist_append(s.req_headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.req_headers);
  if (!has_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, "Nimbra");

  const std::string& m = req.method;
  if (m == "GET" || m.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (m == "POST" || m == "PUT" || m == "PATCH" || !s.req_body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.req_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.req_body.size()));
    }
  }

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, s.cancel.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, s.cancel.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_multi_add_handle(s.multi, e);

  s.drive([&] { return s.headers_done; }, Clock::time_point::max());
  if (!s.headers_done) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    s.status = static_cast<int>(code);
    s.headers_done = true;
  }
  char* eff = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  s.url = eff ? eff : req.url;
  s.fresh_wait = true;
  return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

int Stream::status() const { return impl_->status; }
const Headers& Stream::headers() const { return impl_->headers; }
const std::string& Stream::url() const { return impl_->url; }

ReadResult Stream::read_line(std::string& line, double wait_s) {
  Impl& s = *impl_;
  if (!s.easy) return ReadResult::End;
  auto until = s.begin_read(wait_s);
  while (true) {
    if (s.extract_line(line)) {
      s.fresh_wait = true;
      return ReadResult::Data;
    }
    if (s.done) {
      s.finish_checks();
      if (s.body.finish_line(line)) {
        s.fresh_wait = true;
        return ReadResult::Data;
      }
      return ReadResult::End;
    }
    size_t before = s.body.fed();
    if (!s.drive([&] { return s.body.fed() > before; }, until)) return ReadResult::Timeout;
  }
}

ReadResult Stream::read_some(std::string& out, size_t max_bytes, double wait_s) {
  Impl& s = *impl_;
  if (!s.easy) return ReadResult::End;
  auto until = s.begin_read(wait_s);
  while (true) {
    if (s.body.take(out, max_bytes) > 0) {
      s.fresh_wait = true;
      return ReadResult::Data;
    }
    if (s.done) {
      s.finish_checks();
      return ReadResult::End;
    }
    size_t before = s.body.fed();
    if (!s.drive([&] { return s.body.fed() > before; }, until)) return ReadResult::Timeout;
  }
}

std::string Stream::read_all(size_t max_bytes) {
  std::string out;
  while (read_some(out, 1u << 20) != ReadResult::End) {
    if (out.size() > max_bytes)
      throw NetError(ErrorKind::TooLarge, "answer larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

void Stream::close() { impl_->cleanup(); }

Response fetch(const Request& request, size_t max_body) {
  auto stream = Stream::open(request);
  Response r;
  r.body = stream->read_all(max_body);
  r.status = stream->status();
  r.headers = stream->headers();
  r.url = stream->url();
  return r;
}

}  // namespace nimbra::net
