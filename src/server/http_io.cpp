#include "server/http_io.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/crt.h"
#include "platform/socket.h"
#include "platform/threads.h"
#include "server/guard.h"
#include "server/pool.h"

namespace nimbra::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t READ_CHUNK = 16 * 1024;   // bytes asked of the socket per read
constexpr size_t FILE_CHUNK = 256 * 1024;  // bytes of a file read per write
constexpr int READS_PER_TURN = 16;         // reads of one connection before the others get their turn
constexpr size_t MAX_IOV = 1024;           // pieces handed to one gathered write
constexpr auto SWEEP_EVERY = std::chrono::milliseconds(250);  // deadlines and pings are checked this often
constexpr Clock::time_point NEVER = Clock::time_point::max();
static_assert(MAX_IOV <= platform::SEND_MAX_PIECES);

const std::string CRLF = "\r\n";
const std::string LAST_CHUNK = "0\r\n\r\n";
const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_at(std::string_view s, size_t at, size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    int v = hex_value(s[at + i]);
    if (v < 0) return false;
    value = value * 16 + v;
  }
  return true;
}

void append_utf8(std::string& out, int cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0xD800 || cp >= 0xE000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }  // a lone surrogate yields nothing
}

// Pieces of `s` between `sep`, blanks trimmed at both ends, empty pieces skipped.
template <class Fn>
void for_each_piece(std::string_view s, char sep, Fn fn) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = s.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) fn(piece);
    start = end + 1;
  }
}

std::string reason_phrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r.front() == '<') return "Unknown";
  return std::string(r.data(), r.size());
}

// Header names and values as written: no line breaks or NUL bytes can slip into the answer's head.
void append_clean(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

void append_number(std::string& out, uintmax_t n, int base = 10) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, base);
  (void)ec;
  out.append(buf, end);
}

// The one byte range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") within `size`: nothing
// when the header is absent or not a single byte range; {size, 0} when it cannot be satisfied.
std::optional<std::pair<uintmax_t, uintmax_t>> byte_range(std::string_view header, uintmax_t size) {
  if (header.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s, uintmax_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  uintmax_t first = 0, last = 0;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    if (!number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) return std::make_pair(size, uintmax_t{0});
    first = last >= size ? 0 : size - last;
    return std::make_pair(first, size - first);
  }
  if (!number(a, first)) return std::nullopt;
  if (b.empty()) {
    last = size ? size - 1 : 0;
  } else if (!number(b, last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) return std::make_pair(size, uintmax_t{0});
  if (last >= size) last = size - 1;
  return std::make_pair(first, last - first + 1);
}

// Reads one request into our own Request as the bytes come: headers as received, the body appended in
// place (whatever its framing) and never copied again. The parser enforces the head and body limits.
class RequestParser final : public http::basic_parser<true> {
 public:
  Request req;
  std::string target;
  int version = 11;
  int host_count = 0;
  bool transfer_encoding = false;
  bool expect_continue = false;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view tgt, int v,
                       error_code&) override {
    req.method.assign(method.data(), method.size());
    target.assign(tgt.data(), tgt.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (f == http::field::host) ++host_count;
    if (f == http::field::transfer_encoding) transfer_encoding = true;
    if (f == http::field::expect && iequals(sv(value), "100-continue")) expect_continue = true;
    req.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // A claimed length is trusted only as far as a first buffer; the rest grows as bytes really come.
    if (length) {
      declared_ = *length;
      req.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
    }
  }
  size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    append(body);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  void append(boost::beast::string_view body) {
    if (declared_ && req.body.size() + body.size() > req.body.capacity())
      req.body.reserve(static_cast<size_t>(declared_));
    req.body.append(body.data(), body.size());
  }
  std::uint64_t declared_ = 0;
};

}  // namespace

// ---- target decoding -------------------------------------------------------------------------------

std::string decode_url(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 1 < s.size()) {
      int v = 0;
      if (s[i + 1] == 'u') {
        if (hex_at(s, i + 2, 4, v)) {
          append_utf8(out, v);
          i += 5;
        } else {
          out += c;
        }
      } else if (hex_at(s, i + 1, 2, v)) {
        out += static_cast<char>(v);
        i += 2;
      } else {
        out += c;
      }
    } else if (plus_as_space && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool parse_target(std::string_view target, std::string& path, std::multimap<std::string, std::string>& query) {
  size_t q = target.find('?');
  path = decode_url(target.substr(0, q), false);
  if (path.find('\0') != std::string::npos) return false;
  query.clear();
  if (q == std::string_view::npos) return true;
  bool ok = true;
  std::set<std::string_view> seen;
  for_each_piece(target.substr(q + 1), '&', [&](std::string_view pair) {
    if (!seen.insert(pair).second) return;
    std::string_view key, value;
    bool have_key = false;
    for_each_piece(pair, '=', [&](std::string_view part) {
      if (!have_key) {
        key = part;
        have_key = true;
      } else {
        value = part;
      }
    });
    if (!have_key) return;
    std::string k = decode_url(key, true), v = decode_url(value, true);
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) ok = false;
    query.emplace(std::move(k), std::move(v));
  });
  return ok;
}

int free_port() { return platform::free_loopback_port(); }

// ---- server state ----------------------------------------------------------------------------------

class Connection;

// One I/O thread: its event loop and the connections it serves (touched on that thread only).
struct IoThread {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::steady_timer sweep{ioc};
  std::vector<std::weak_ptr<Connection>> conns;
  std::thread thread;
};

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  FrameApp app;
  FrameLimits limits;
  std::shared_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<IoThread>> io;
  std::optional<tcp::acceptor> acceptor;  // on io[0]
  std::optional<asio::steady_timer> accept_retry;
  size_t next_io = 0;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};
  // Hand-offs from other threads (pool workers, the bus) go through post(); once the loops have ended
  // and been flushed nothing more is queued, so no connection is left owned by a dead loop.
  std::mutex post_mu;
  bool flushed = false;

  template <class Fn>
  bool post(IoThread& t, Fn&& fn) {
    std::lock_guard<std::mutex> lock(post_mu);
    if (flushed) return false;
    asio::post(t.ioc, std::forward<Fn>(fn));
    return true;
  }

  bool ran = false;
  Clock::time_point last_accept_warning{};

  void accept();
  void sweep(IoThread& t);
  void flush();
};

namespace {

auto logger() { return log::get("nimbra.server"); }

// A generator's writes wait here for the I/O thread to have sent them.
struct GenWrite {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  void finish(bool success) {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      ok = success;
    }
    cv.notify_all();
  }
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<HttpServer::State> server, IoThread& io, tcp::socket socket)
      : server_(std::move(server)),
        io_(io),
        limits_(server_->limits),
        socket_(std::move(socket)),
        buf_(limits_.max_head + READ_CHUNK) {
    ++server_->open;
  }

  ~Connection() {
    if (push_) push_->finish();
    --server_->open;
  }

  void start() {
    io_.conns.push_back(weak_from_this());
    begin_request(true);
  }

  // Called by the I/O thread's sweep: deadlines and the pushed stream's idle ping.
  void tick(Clock::time_point now) {
    if (closed_) return;
    if (now >= deadline_) return close();
    if (phase_ == Phase::Streaming && push_ && !writing_ && now - idle_since_ >= push_->idle_after()) {
      idle_since_ = now;
      pump(true);
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    gone_.store(true);
    deadline_ = NEVER;
    error_code ec;
    socket_.close(ec);
    if (push_) {
      auto p = std::move(push_);
      p->finish();
    }
    if (gen_pending_) std::exchange(gen_pending_, nullptr)->finish(false);
    parser_.reset();
    resp_ = Response{};
    out_.clear();
    clear_write();
    close_file();
  }

  bool gone() const { return gone_.load(); }
  HttpServer::State& server() { return *server_; }
  IoThread& io() { return io_; }

  // A generator's write, on the I/O thread.
  void gen_write(SharedText piece, std::shared_ptr<GenWrite> w) {
    if (closed_ || phase_ != Phase::Streaming) return w->finish(false);
    gen_pending_ = std::move(w);
    out_.clear();
    out_.push_back(std::move(piece));
    clear_write();
    add_body_pieces();
    next_ = Next::GenChunk;
    write_now();
  }

  // The generator returned (or failed), on the I/O thread.
  void gen_end() {
    if (closed_) return;
    if (writing_) {
      gen_ended_ = true;  // a write the generator gave up on is still going; end after it
      return;
    }
    end_stream();
  }

  void pump(bool idle) {
    if (closed_ || phase_ != Phase::Streaming || !push_ || writing_) return;
    bool go = false;
    try {
      go = push_->next(out_, idle);
    } catch (const std::exception& e) {
      logger()->warn("stream ended by failure: {}", e.what());
    }
    if (!go) return end_stream();
    if (out_.empty()) return;
    clear_write();
    add_body_pieces();
    next_ = Next::PushMore;
    write_now();
  }

 private:
  enum class Phase { Idle, Head, Body, Handling, Writing, Streaming, Lingering };
  enum class Next { Finish, FileMore, PushMore, GenStart, GenChunk };

  // ---- reading --------------------------------------------------------------------------------

  // `first`: a new connection, whose first request's head is due within the head deadline from now;
  // later requests may keep the connection idle for the idle timeout first.
  void begin_request(bool first = false) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.max_head));
    parser_->body_limit(static_cast<std::uint64_t>(limits_.max_body));
    parser_->eager(false);  // stop at the end of the head, so its size is known; the body is read eagerly
    head_checked_ = false;
    head_bytes_ = 0;
    if (buf_.size() > 0) {  // a pipelined request is already here
      phase_ = Phase::Head;
      deadline_ = Clock::now() + limits_.head_timeout;
      if (parse()) read_more();
      return;
    }
    phase_ = Phase::Idle;
    buf_.shrink_to_fit();  // an idle connection holds no buffer
    deadline_ = Clock::now() + (first ? std::min(limits_.head_timeout, limits_.idle_timeout) : limits_.idle_timeout);
    wait_readable();
  }

  void wait_readable() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->close();
      if (self->phase_ == Phase::Lingering) self->drain();
      else self->read_more();
    });
  }

  void read_more() {
    for (int round = 0; round < READS_PER_TURN; ++round) {
      if (closed_) return;
      size_t room = buf_.max_size() - buf_.size();
      if (room == 0) return refuse(431);
      error_code ec;
      size_t n = socket_.read_some(buf_.prepare(std::min(READ_CHUNK, room)), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_readable();
      if (ec) return close();  // the client went away (or reset) before a whole request came
      buf_.commit(n);
      auto now = Clock::now();
      if (phase_ == Phase::Idle) {
        phase_ = Phase::Head;
        deadline_ = now + limits_.head_timeout;
      } else if (phase_ == Phase::Body) {
        deadline_ = now + limits_.body_timeout;
      }
      if (!parse()) return;
    }
    asio::post(io_.ioc, [self = shared_from_this()] {
      if (!self->closed_) self->read_more();
    });
  }

  // Feeds the buffered bytes to the parser. False once the request was answered, handed on or refused;
  // true when more bytes are needed.
  bool parse() {
    while (buf_.size() > 0) {
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      bool need_more = ec == http::error::need_more;
      if (ec && !need_more) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431), false;
        if (ec == http::error::body_limit) return refuse(413), false;
        return refuse(400), false;
      }
      if (!head_checked_) {
        // The parser takes complete header lines as they come; the head's limit counts them all.
        head_bytes_ += used;
        bool done = parser_->is_header_done();
        if (head_bytes_ + (done ? 0 : buf_.size()) > limits_.max_head) return refuse(431), false;
        if (done) {
          head_checked_ = true;
          if (!check_head()) return false;
          parser_->eager(true);
          phase_ = Phase::Body;
          deadline_ = Clock::now() + limits_.body_timeout;
        }
      }
      if (parser_->is_done()) {
        complete();
        return false;
      }
      if (need_more || used == 0) break;
    }
    return true;
  }

  // Checks that need the whole head: one Host, a body length that can be known (a transfer coding
  // other than chunked last cannot be read), no NUL in the decoded path or query; says "100 Continue"
  // to a client that waits for it before sending its body.
  bool check_head() {
    RequestParser& p = *parser_;
    if (p.host_count > 1 || (p.transfer_encoding && !p.chunked()) || !parse_target(p.target, p.req.path, p.req.query)) {
      refuse(400);
      return false;
    }
    if (p.expect_continue && p.version >= 11 && !p.is_done()) {
      // Into an empty send buffer: a short write never waits; a failure shows at the answer.
      std::string_view piece = CONTINUE;
      platform::send_pieces(socket_.native_handle(), &piece, 1);
    }
    return true;
  }

  void complete() {
    phase_ = Phase::Handling;
    deadline_ = NEVER;
    RequestParser& p = *parser_;
    keep_alive_ = p.keep_alive();
    version_ = p.version;
    Request req = std::move(p.req);
    parser_.reset();
    head_only_ = req.method == "HEAD";
    range_.clear();
    if (req.method == "GET") range_ = req.header("Range");
    std::optional<Response> inline_answer;
    try {
      inline_answer = server_->app.answer_inline(req);
    } catch (const std::exception& e) {
      log::with_trace(logger(), spdlog::level::err, "unhandled failure in the HTTP server", e);
      inline_answer = internal_error();
    }
    if (inline_answer) return send(std::move(*inline_answer));
    auto self = shared_from_this();
    server_->pool->submit([self, req = std::move(req)]() mutable {
      Response r;
      try {
        r = self->server_->app.answer(req);
      } catch (const std::exception& e) {
        log::with_trace(logger(), spdlog::level::err, "unhandled failure in the HTTP server", e);
        r = internal_error();
      }
      auto& st = self->server();
      auto& io = self->io();
      st.post(io, [self = std::move(self), r = std::move(r)]() mutable { self->send(std::move(r)); });
    });
  }

  static Response internal_error() {
    Response r;
    r.status = 500;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Internal Server Error";
    return r;
  }

  // The frame's own refusal of a request it cannot read; the connection closes after it.
  void refuse(int status) {
    parser_.reset();
    keep_alive_ = false;
    head_only_ = false;
    range_.clear();
    Response r = json_response({{"detail", reason_phrase(status)}}, status);
    add_common_headers(r);
    send(std::move(r));
  }

  // ---- writing --------------------------------------------------------------------------------

  void send(Response r) {
    if (closed_) {
      if (r.push) r.push->finish();
      return;
    }
    phase_ = Phase::Writing;
    resp_ = std::move(r);
    if (server_->stopping) keep_alive_ = false;
    auto bodiless = [](int code) { return code == 304 || code == 204 || (code >= 100 && code < 200); };
    bool no_body = bodiless(resp_.status);
    enum class Kind { Plain, File, Generator, Push } kind = Kind::Plain;
    if (!no_body) {
      if (resp_.stream) kind = Kind::Generator;
      else if (!resp_.file.empty()) kind = Kind::File;
      else if (resp_.push) kind = Kind::Push;
    }
    uintmax_t file_len = 0;
    if (kind == Kind::File && !open_file(file_len)) return;  // answered otherwise
    int status = resp_.status;
    bool streamed = kind == Kind::Generator || kind == Kind::Push;
    chunked_ = streamed && version_ >= 11;
    if (streamed && !chunked_) keep_alive_ = false;  // HTTP/1.0: the end of the body is the end of the connection

    std::string& h = head_;
    h.clear();
    h += "HTTP/1.1 ";
    append_number(h, static_cast<uintmax_t>(status));
    h += ' ';
    h += reason_phrase(status);
    h += CRLF;
    for (const auto& [k, v] : resp_.headers) {
      if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") || iequals(k, "Connection")) continue;
      append_clean(h, k);
      h += ": ";
      append_clean(h, v);
      h += CRLF;
    }
    std::string type = resp_.content_type;
    if (type.empty() && kind == Kind::Plain && !no_body) type = "application/octet-stream";
    if (!type.empty() && !no_body) {
      h += "Content-Type: ";
      append_clean(h, type);
      h += CRLF;
    }
    if (kind == Kind::Plain && !no_body) {
      h += "Content-Length: ";
      append_number(h, resp_.body.size());
      h += CRLF;
    } else if (kind == Kind::File) {
      h += "Content-Length: ";
      append_number(h, file_len);
      h += CRLF;
    } else if (chunked_) {
      h += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive_) h += "Connection: close\r\n";
    else if (version_ < 11) h += "Connection: keep-alive\r\n";
    h += CRLF;

    clear_write();
    add(head_);
    if (head_only_ || no_body) {
      if (resp_.push) std::exchange(resp_.push, nullptr)->finish();
      close_file();
      next_ = Next::Finish;
      return write_now();
    }
    switch (kind) {
      case Kind::Plain:
        if (!resp_.body.empty()) add(resp_.body);
        next_ = Next::Finish;
        return write_now();
      case Kind::File:
        next_ = Next::FileMore;
        return write_now();
      case Kind::Generator:
        next_ = Next::GenStart;
        phase_ = Phase::Streaming;
        return write_now();
      case Kind::Push: {
        push_ = std::move(resp_.push);
        phase_ = Phase::Streaming;
        push_->start(make_waker());
        out_.clear();
        bool go = false;
        try {
          go = push_->next(out_, false);
        } catch (const std::exception& e) {
          logger()->warn("stream ended by failure: {}", e.what());
        }
        if (!go) {
          next_ = Next::Finish;
          std::exchange(push_, nullptr)->finish();
          if (chunked_) add(LAST_CHUNK);
          return write_now();
        }
        add_body_pieces();
        next_ = Next::PushMore;
        watch_peer();
        return write_now();
      }
    }
  }

  // Opens the answer's file; on failure answers 404 (or 416 for a range past its end) instead.
  bool open_file(uintmax_t& len) {
    std::error_code ec;
    auto size = std::filesystem::file_size(resp_.file, ec);
    std::FILE* f = ec ? nullptr : platform::open_c_file(resp_.file, "rb");
    if (!f) {
      Response r = json_response({{"detail", "Not Found"}}, 404);
      add_common_headers(r);
      send(std::move(r));
      return false;
    }
    uintmax_t from = 0;
    len = size;
    resp_.headers.emplace_back("Accept-Ranges", "bytes");
    auto range = resp_.status == 200 ? byte_range(range_, size) : std::nullopt;
    if (range) {
      if (range->second == 0) {
        std::fclose(f);
        Response r = json_response({{"detail", reason_phrase(416)}}, 416);
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        add_common_headers(r);
        send(std::move(r));
        return false;
      }
      from = range->first;
      len = range->second;
      resp_.status = 206;
      resp_.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(from + len - 1) + "/" + std::to_string(size));
    }
    if (from && std::fseek(f, static_cast<long>(from), SEEK_SET) != 0) {
      std::fclose(f);
      close();
      return false;
    }
    file_ = f;
    file_left_ = len;
    return true;
  }

  void close_file() {
    if (file_) std::fclose(std::exchange(file_, nullptr));
    file_buf_ = std::string();
  }

  void send_file_chunk() {
    if (!file_ || file_left_ == 0) {
      close_file();
      return finish_response();
    }
    size_t want = static_cast<size_t>(std::min<uintmax_t>(FILE_CHUNK, file_left_));
    file_buf_.resize(want);
    size_t got = std::fread(file_buf_.data(), 1, want, file_);
    if (got != want) return close();  // the file shrank under us: the promised length cannot be kept
    file_left_ -= got;
    clear_write();
    add(file_buf_);
    next_ = Next::FileMore;
    write_now();
  }

  // A write is a few pieces of our own (head, chunk size, body or file buffer), then optionally the
  // shared pieces in out_, then optionally the chunk's closing line; sent without copying any of them.
  void clear_write() {
    pre_n_ = 0;
    with_out_ = false;
    post_ = {};
    seg_ = 0;
    seg_off_ = 0;
  }

  void add(std::string_view s) {
    if (!s.empty()) pre_[pre_n_++] = s;
  }

  // Queues out_ as one body piece: one chunk when chunked.
  void add_body_pieces() {
    size_t total = 0;
    for (const auto& p : out_) total += p->size();
    if (chunked_) {
      chunk_head_.clear();
      append_number(chunk_head_, total, 16);
      chunk_head_ += CRLF;
      add(chunk_head_);
      post_ = CRLF;
    }
    with_out_ = true;
  }

  size_t segments() const { return pre_n_ + (with_out_ ? out_.size() : 0) + (post_.empty() ? 0 : 1); }

  std::string_view segment(size_t i) const {
    if (i < pre_n_) return pre_[i];
    i -= pre_n_;
    if (with_out_) {
      if (i < out_.size()) return *out_[i];
      i -= out_.size();
    }
    return post_;
  }

  void write_now() {
    writing_ = true;
    seg_ = 0;
    seg_off_ = 0;
    deadline_ = Clock::now() + (phase_ == Phase::Streaming ? limits_.stream_write_timeout : limits_.write_timeout);
    flush();
  }

  void flush() {
    int fd = socket_.native_handle();
    size_t total = segments();
    // Raw room for the views, made only as they are filled: an array of MAX_IOV views would be
    // cleared whole (16 KB) on every write, most of which send two pieces.
    alignas(std::string_view) unsigned char room[MAX_IOV * sizeof(std::string_view)];
    auto* pieces = reinterpret_cast<std::string_view*>(room);
    while (seg_ < total) {
      size_t count = 0;
      for (size_t i = seg_; i < total && count < MAX_IOV; ++i) {
        std::string_view piece = segment(i);
        ::new (static_cast<void*>(pieces + count++)) std::string_view(piece.substr(i == seg_ ? seg_off_ : 0));
      }
      platform::SendResult sent = platform::send_pieces(fd, pieces, count);
      if (sent.status != platform::SendResult::sent) {
        if (sent.status == platform::SendResult::would_block) {
          socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
            if (self->closed_) return;
            if (ec) return self->close();
            self->flush();
          });
          return;
        }
        return close();
      }
      size_t left = sent.bytes;
      while (left > 0 && seg_ < total) {
        size_t rest = segment(seg_).size() - seg_off_;
        if (left >= rest) {
          left -= rest;
          ++seg_;
          seg_off_ = 0;
        } else {
          seg_off_ += left;
          left = 0;
        }
      }
      deadline_ = Clock::now() + (phase_ == Phase::Streaming ? limits_.stream_write_timeout : limits_.write_timeout);
    }
    // A write that completes at once may start the next one; past a few in a row the next goes through
    // the loop, so a long file or a busy stream never deepens the stack. Until then the write counts as
    // in flight: nothing else may start one or touch its pieces.
    if (++sync_depth_ > 4) {
      sync_depth_ = 0;
      asio::post(io_.ioc, [self = shared_from_this()] {
        if (!self->closed_) self->written();
      });
      return;
    }
    written();
    sync_depth_ = 0;
  }

  void written() {
    writing_ = false;
    clear_write();
    switch (next_) {
      case Next::Finish:
        return finish_response();
      case Next::FileMore:
        return send_file_chunk();
      case Next::GenStart:
        return start_generator();
      case Next::GenChunk:
        out_.clear();
        deadline_ = NEVER;
        if (gen_pending_) std::exchange(gen_pending_, nullptr)->finish(true);
        if (gen_ended_) end_stream();
        return;
      case Next::PushMore:
        // A large batch's list goes: it would otherwise come back as this stream's queue and stay.
        if (out_.capacity() > 256) std::vector<SharedText>().swap(out_);
        else out_.clear();
        idle_since_ = Clock::now();
        deadline_ = NEVER;
        return pump(false);
    }
  }

  void finish_response() {
    resp_ = Response{};
    close_file();
    if (!keep_alive_) return linger_close();
    if (buf_.size() > 0) {  // pipelined requests are taken one loop turn at a time
      phase_ = Phase::Idle;
      asio::post(io_.ioc, [self = shared_from_this()] {
        if (!self->closed_) self->begin_request();
      });
      return;
    }
    begin_request();
  }

  // Ends a streamed body: the last chunk, then the connection goes on (or closes for HTTP/1.0).
  void end_stream() {
    if (push_) std::exchange(push_, nullptr)->finish();
    phase_ = Phase::Writing;
    clear_write();
    if (chunked_) add(LAST_CHUNK);
    next_ = Next::Finish;
    write_now();
  }

  // The answer's generator runs on the pool; its writes come back to this thread one by one.
  void start_generator() {
    deadline_ = NEVER;
    watch_peer();
    auto gen = std::move(resp_.stream);
    auto self = shared_from_this();
    server_->pool->submit([self, gen = std::move(gen)] {
      class Writer : public StreamWriter {
       public:
        explicit Writer(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
        bool write(std::string_view bytes) override {
          if (c_->gone()) return false;
          if (bytes.empty()) return true;
          auto w = std::make_shared<GenWrite>();
          auto piece = std::make_shared<const std::string>(bytes);
          if (!c_->server().post(c_->io(), [c = c_, piece, w] { c->gen_write(piece, w); })) return false;
          std::unique_lock<std::mutex> lock(w->mu);
          while (!w->done) {
            if (w->cv.wait_for(lock, std::chrono::seconds(1), [&] { return w->done; })) break;
            if (c_->gone() || c_->server().stopping) return false;
          }
          return w->ok;
        }
        bool alive() const override { return !c_->gone(); }

       private:
        std::shared_ptr<Connection> c_;
      };
      Writer writer(self);
      try {
        gen(writer);
      } catch (const std::exception& e) {
        logger()->warn("stream ended by failure: {}", e.what());
      }
      auto& st = self->server();
      auto& io = self->io();
      st.post(io, [self] { self->gen_end(); });
    });
  }

  // While a stream is open nothing is read but the end of the connection: a client that goes away is
  // noticed at once, whatever the stream is doing.
  void watch_peer() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_ || self->phase_ != Phase::Streaming) return;
      if (ec) return self->close();
      char scratch[4096];
      while (true) {
        error_code rec;
        self->socket_.read_some(asio::buffer(scratch, sizeof scratch), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) break;
        if (rec) return self->close();
      }
      self->watch_peer();
    });
  }

  std::function<void()> make_waker() {
    struct Wake {
      std::weak_ptr<HttpServer::State> server;
      std::weak_ptr<Connection> conn;
      IoThread* io;
      std::atomic<bool> posted{false};
    };
    auto w = std::make_shared<Wake>();
    w->server = server_;
    w->conn = weak_from_this();
    w->io = &io_;
    return [w] {
      if (w->posted.exchange(true)) return;  // one hand-off at a time is enough
      auto st = w->server.lock();
      if (!st) return;
      st->post(*w->io, [w] {
        w->posted.store(false);
        if (auto c = w->conn.lock()) c->pump(false);
      });
    };
  }

  // After an answer that ends the connection: no more writes, and what the client still sends is read
  // and dropped for a while, so our answer is not lost to a reset.
  void linger_close() {
    phase_ = Phase::Lingering;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buf_.clear();
    buf_.shrink_to_fit();
    deadline_ = Clock::now() + limits_.linger;
    drain();
  }

  void drain() {
    char scratch[16384];
    for (int round = 0; round < READS_PER_TURN; ++round) {
      error_code ec;
      socket_.read_some(asio::buffer(scratch, sizeof scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_readable();
      if (ec) return close();
    }
    asio::post(io_.ioc, [self = shared_from_this()] {
      if (!self->closed_) self->drain();
    });
  }

  std::shared_ptr<HttpServer::State> server_;
  IoThread& io_;
  const FrameLimits& limits_;
  tcp::socket socket_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Idle;
  Next next_ = Next::Finish;
  Clock::time_point deadline_ = NEVER;
  Clock::time_point idle_since_ = Clock::now();
  bool closed_ = false;
  std::atomic<bool> gone_{false};
  bool head_checked_ = false;
  size_t head_bytes_ = 0;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool chunked_ = false;
  bool writing_ = false;
  bool gen_ended_ = false;
  int sync_depth_ = 0;
  int version_ = 11;
  std::string range_;
  Response resp_;
  std::string head_;
  std::string chunk_head_;
  std::array<std::string_view, 3> pre_{};
  size_t pre_n_ = 0;
  bool with_out_ = false;
  std::string_view post_;
  size_t seg_ = 0;      // the piece being sent
  size_t seg_off_ = 0;  // bytes of it already sent
  std::vector<SharedText> out_;
  std::shared_ptr<PushSource> push_;
  std::shared_ptr<GenWrite> gen_pending_;
  std::FILE* file_ = nullptr;
  uintmax_t file_left_ = 0;
  std::string file_buf_;
};

// ---- accepting and the loops -----------------------------------------------------------------------

void HttpServer::State::accept() {
  IoThread& target = *io[next_io++ % io.size()];
  acceptor->async_accept(target.ioc, [self = shared_from_this(), &target](const error_code& ec, tcp::socket s) {
    if (self->stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      bool starved = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                     ec == asio::error::no_memory || ec.value() == ENFILE;
      if (!starved) return self->accept();  // a client that gave up before it was taken
      // Out of descriptors or memory: wait a little instead of spinning on the ready listener.
      auto now = Clock::now();
      if (now - self->last_accept_warning > std::chrono::seconds(10)) {
        self->last_accept_warning = now;
        logger()->warn("cannot accept a connection: {}", ec.message());
      }
      self->accept_retry->expires_after(std::chrono::milliseconds(100));
      self->accept_retry->async_wait([self](const error_code& e) {
        if (!e && !self->stopping) self->accept();
      });
      return;
    }
    error_code oc;
    s.set_option(tcp::no_delay(true), oc);
    s.non_blocking(true, oc);
    platform::set_close_on_exec(s.native_handle());
    auto c = std::make_shared<Connection>(self, target, std::move(s));
    asio::post(target.ioc, [c] { c->start(); });
    self->accept();
  });
}

void HttpServer::State::sweep(IoThread& t) {
  t.sweep.expires_after(SWEEP_EVERY);
  t.sweep.async_wait([self = shared_from_this(), &t](const error_code& ec) {
    if (ec || self->stopping) return;
    auto now = Clock::now();
    auto& v = t.conns;
    for (size_t i = 0; i < v.size();) {
      auto c = v[i].lock();
      if (!c) {
        v[i] = std::move(v.back());
        v.pop_back();
        continue;
      }
      c->tick(now);
      ++i;
    }
    self->sweep(t);
  });
}

HttpServer::HttpServer(FrameApp app, FrameLimits limits) : state_(std::make_shared<State>()) {
  if (limits.io_threads == 0) {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    limits.io_threads = std::clamp<size_t>(cores / 2, 2, 4);
  }
  state_->app = std::move(app);
  state_->limits = limits;
  state_->pool = std::make_shared<WorkerPool>(limits.pool_core, limits.pool_max);
  for (size_t i = 0; i < limits.io_threads; ++i) state_->io.push_back(std::make_unique<IoThread>());
}

HttpServer::~HttpServer() {
  stop();
  if (!state_->ran) state_->flush();
  state_->pool->shutdown(std::chrono::seconds(2));
}

void HttpServer::listen(int port) {
  auto& st = *state_;
  st.acceptor.emplace(st.io[0]->ioc);
  st.accept_retry.emplace(st.io[0]->ioc);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  try {
    st.acceptor->open(ep.protocol());
    platform::set_close_on_exec(st.acceptor->native_handle());
    st.acceptor->set_option(tcp::acceptor::reuse_address(true));
    st.acceptor->bind(ep);
    st.acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    // Callers see the standard kind, with the system's own text ("Address already in use").
    throw std::system_error(e.code().value(), std::system_category());
  }
  st.port = st.acceptor->local_endpoint().port();
}

int HttpServer::port() const { return state_->port; }

void HttpServer::run() {
  auto st = state_;
  st->ran = true;
  auto loop = [st](IoThread& t) {
    st->sweep(t);
    while (true) {
      try {
        t.ioc.run();
        break;
      } catch (const std::exception& e) {
        log::with_trace(logger(), spdlog::level::err, "unhandled failure in the HTTP server", e);
      }
    }
  };
  if (!st->stopping) {
    asio::post(st->io[0]->ioc, [st] {
      if (st->acceptor && !st->stopping) st->accept();
    });
    for (size_t i = 1; i < st->io.size(); ++i) {
      IoThread& t = *st->io[i];
      t.thread = std::thread([&t, loop] {
        platform::set_thread_name("nimbra-http");
        loop(t);
      });
    }
    loop(*st->io[0]);
  }
  for (size_t i = 1; i < st->io.size(); ++i)
    if (st->io[i]->thread.joinable()) st->io[i]->thread.join();
  st->flush();
}

// Whatever the loops left queued runs now (every connection is closed, so it only lets go).
void HttpServer::State::flush() {
  {
    std::lock_guard<std::mutex> lock(post_mu);
    if (flushed) return;
    flushed = true;
  }
  for (auto& t : io) {
    for (int i = 0; i < 100; ++i) {  // a handler that stops the loop ends poll(); go on until none is left
      t->ioc.restart();
      if (t->ioc.poll() == 0) break;
    }
    t->conns.clear();
  }
}

void HttpServer::stop() {
  auto st = state_;
  if (st->stopping.exchange(true)) return;
  for (size_t i = 0; i < st->io.size(); ++i) {
    IoThread* t = st->io[i].get();
    asio::post(t->ioc, [st, t, first = i == 0] {
      if (first && st->acceptor) {
        error_code ec;
        st->acceptor->close(ec);
        if (st->accept_retry) st->accept_retry->cancel();
      }
      for (auto& w : t->conns)
        if (auto c = w.lock()) c->close();
      t->sweep.cancel();
      t->work.reset();
      t->ioc.stop();
    });
  }
}

size_t HttpServer::open_connections() const { return state_->open.load(); }
size_t HttpServer::io_threads() const { return state_->io.size(); }
size_t HttpServer::pool_threads() const { return state_->pool->threads(); }

}  // namespace nimbra::server
