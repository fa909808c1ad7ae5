// The portable half of the HTTP client: requests and answers, the cancel handle, trust and waits,
// and the stream's reading calls on top of the system half's transfer (posix/ or win32/).
#include "net/http.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/text.h"
#include "net/transfer.h"
#include "platform/socket.h"

namespace nimbra::net {

namespace {

// Folds only A to Z and ignores the locale; other bytes must match exactly.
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

std::mutex g_ca_mu;
std::string g_bundled_ca;

bool is_file(const char* path) {
  if (!path || !*path) return false;
  // The error_code overload makes an unreadable path answer false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string fmt_seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", s);
  return b;
}

}  // namespace

std::string find_header(const Headers& headers, std::string_view name) {
  // Searched from the back, so the last of several equal headers wins. A missing header and an
  // empty value both give "".
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals(it->first, name)) return it->second;
  return {};
}

// ---- CancelHandle ----

void CancelHandle::cancel() {
  std::lock_guard lock(mu_);
  // Set under the lock that attach() checks it under: a link is either in the list and shut below,
  // or refused. The callbacks must not call attach() or detach() on this handle, as the mutex is
  // not recursive.
  cancelled_.store(true);
  // Held while shutting down so a connection cannot be closed (and its socket or handle reused) meanwhile.
  for (auto& [key, shut] : links_) {
    // One failing callback must not leave the remaining links open.
    try {
      shut();
    } catch (...) {
    }
  }
  links_.clear();
}

bool CancelHandle::cancelled() const { return cancelled_.load(); }

bool CancelHandle::attach(std::uintptr_t key, std::function<void()> shut) {
  std::lock_guard lock(mu_);
  // On false, `shut` is dropped without being called; the caller has to end its connection itself.
  if (cancelled_.load()) return false;
  links_.emplace_back(key, std::move(shut));
  return true;
}

void CancelHandle::detach(std::uintptr_t key) {
  // Waits for a cancel() in progress, so after the return the callback is no longer running.
  // Detach before closing the socket, or a cancel could hit a reused one.
  std::lock_guard lock(mu_);
  auto it = std::find_if(links_.begin(), links_.end(), [&](const auto& l) { return l.first == key; });
  if (it != links_.end()) links_.erase(it);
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

std::string ca_bundle_path() {
  // The first variable that names an existing file wins, then the bundled file. A variable
  // pointing to a missing file is skipped, and "" means that none was found.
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

// ---- waits and redirects, shared by the system halves ----

namespace detail {

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

Waits::Waits(const Request& req)
    : cancel(req.cancel ? req.cancel : std::make_shared<CancelHandle>()),
      should_stop(req.should_stop),
      read_timeout(req.read_timeout),
      last_activity(Clock::now()) {
  // Counted from here, before the transfer starts, so connecting uses up the same budget as
  // reading.
  if (req.total_timeout > 0) total_deadline = Clock::now() + seconds(req.total_timeout);
}

void Waits::fail_cancelled() { throw NetError(ErrorKind::Cancelled, "request cancelled"); }

void Waits::check_stop() {
  if (cancel->cancelled()) fail_cancelled();
  if (should_stop && should_stop()) {
    // Passes the callback's answer on to the handle, so its links are shut and later checks fail
    // without asking again.
    cancel->cancel();
    fail_cancelled();
  }
}

Clock::time_point Waits::next_wake(Clock::time_point now, Clock::time_point until) {
  // Wakes are at most 100 ms apart, so a stop can be noticed while no data comes. With 5 s left to
  // wait and no nearer limit, the result is now + 100 ms.
  auto next = std::min(until, now + std::chrono::milliseconds(100));
  if (read_timeout > 0) {
    auto idle_end = last_activity + seconds(read_timeout);
    // Tested before the total deadline, so when both have passed the idle timeout is the one
    // reported.
    if (now >= idle_end)
      throw NetError(ErrorKind::Timeout,
                     "Read timed out: no data received for " + fmt_seconds(read_timeout) + " seconds");
    next = std::min(next, idle_end);
  }
  if (now >= total_deadline) throw NetError(ErrorKind::Timeout, "Operation timed out");
  return std::min(next, total_deadline);
}

Clock::time_point Waits::begin_read(double wait_s) {
  auto now = Clock::now();
  // Time the caller spends between results does not count as silence. A Timeout result leaves
  // `fresh` unset, so silence adds up over short waits: with a read_timeout of 30 s, repeated 1 s
  // waits still run into it.
  if (fresh) {
    last_activity = std::max(last_activity, now);
    fresh = false;
  }
  if (cancel->cancelled()) fail_cancelled();
  // A negative wait sets no limit of its own; next_wake() takes the minimum, so the idle and total
  // limits still apply.
  if (wait_s < 0) return Clock::time_point::max();
  return now + seconds(wait_s);
}

bool is_header(std::string_view name, std::string_view wanted) { return iequals(name, wanted); }

void apply_redirect(Request& req, int status, const std::string& next_url, const std::string& first_url) {
  // A 303 turns everything but HEAD into GET, a 301 or 302 only POST. With 307 or 308 the method
  // and body are kept.
  bool to_get = (status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST");
  if (to_get) {
    req.method = "GET";
    req.body.clear();
  }
  auto a = split_url(first_url), b = split_url(next_url);
  // An address that cannot be split counts as another origin, so the credentials are dropped. The
  // request is changed in place, so once removed they stay away on later hops.
  bool same_origin =
      a && b && a->scheme == b->scheme && to_lower(a->host) == to_lower(b->host) && a->port_number == b->port_number;
  if (!same_origin) {
    std::erase_if(req.headers,
                  [](const auto& h) { return is_header(h.first, "authorization") || is_header(h.first, "cookie"); });
  }
  req.url = next_url;
}

}  // namespace detail

// ---- Stream ----

struct Stream::Impl {
  explicit Impl(const Request& req) : waits(req) {}
  detail::Waits waits;
  LineSplitter body;  // received body bytes not yet handed out
  detail::Head head;
  // Declared after the members handed to detail::start, so it is destroyed before them.
  detail::TransferPtr transfer;
  bool ended = false;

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
  auto impl = std::make_unique<Impl>(req);
  if (impl->waits.cancel->cancelled()) detail::Waits::fail_cancelled();
  impl->transfer = detail::start(req, impl->waits, impl->body, impl->head);
  // Restarts the idle clock at the first read, so a pause after opening is not taken for silence.
  impl->waits.fresh = true;
  return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

int Stream::status() const { return impl_->head.status; }
const Headers& Stream::headers() const { return impl_->head.headers; }
const std::string& Stream::url() const { return impl_->head.url; }

ReadResult Stream::read_line(std::string& line, double wait_s) {
  Impl& s = *impl_;
  if (!s.transfer) return ReadResult::End;
  auto until = s.waits.begin_read(wait_s);
  while (true) {
    // Looks at buffered bytes first: one piece from the network may hold several lines, which are
    // then handed out without pumping.
    if (s.extract_line(line)) {
      s.waits.fresh = true;
      return ReadResult::Data;
    }
    if (s.ended) {
      // The last line may lack a line end. It is handed out as data once, and the next call
      // answers End.
      if (s.body.finish_line(line)) {
        s.waits.fresh = true;
        return ReadResult::Data;
      }
      return ReadResult::End;
    }
    auto p = detail::pump(*s.transfer, until);
    // Not a failure: a partial line stays in `body`, and the next call goes on from there.
    if (p == detail::Pump::Waiting) return ReadResult::Timeout;
    if (p == detail::Pump::End) s.ended = true;
  }
}

ReadResult Stream::read_some(std::string& out, size_t max_bytes, double wait_s) {
  Impl& s = *impl_;
  if (!s.transfer) return ReadResult::End;
  auto until = s.waits.begin_read(wait_s);
  while (true) {
    // Adds to `out` without clearing it; read_all relies on this to collect the pieces.
    if (s.body.take(out, max_bytes) > 0) {
      s.waits.fresh = true;
      return ReadResult::Data;
    }
    if (s.ended) return ReadResult::End;
    auto p = detail::pump(*s.transfer, until);
    if (p == detail::Pump::Waiting) return ReadResult::Timeout;
    if (p == detail::Pump::End) s.ended = true;
  }
}

std::string Stream::read_all(size_t max_bytes) {
  std::string out;
  while (read_some(out, 1u << 20) != ReadResult::End) {
    // Checked after each piece of up to 1 MiB, so `out` can pass the limit by about one piece
    // before this throws. Exactly max_bytes is accepted.
    if (out.size() > max_bytes)
      throw NetError(ErrorKind::TooLarge, "answer larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

void Stream::close() {
  if (impl_->transfer) detail::close(*impl_->transfer);
  // Later reads answer End at once, even with bytes still buffered, while status, headers and url
  // stay readable. A second close() does nothing.
  impl_->transfer.reset();
}

Response fetch(const Request& request, size_t max_body) {
  auto stream = Stream::open(request);
  Response r;
  // An error status such as 404 does not throw here; it is returned with its body for the caller
  // to judge.
  r.body = stream->read_all(max_body);
  r.status = stream->status();
  r.headers = stream->headers();
  r.url = stream->url();
  return r;
}

}  // namespace nimbra::net
