#include "server/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <httplib.h>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "config/paths.h"
#include "platform/files.h"
#include "server/routes.h"
#include "server/startup.h"

namespace nimbra::server {

namespace fs = std::filesystem;

namespace {

std::atomic<int> SERVER_PORT{0};

constexpr size_t MAX_BODY_BYTES = 64ull * 1024 * 1024;

// Worker pool that grows with demand: long-blocking handlers (event streams, model tests, dialogs)
// each hold a thread, so a fixed pool would let a few of them starve every other route. Idle threads
// beyond the core size leave after a while. Workers share the pool's state, so a worker still busy
// when the server lets go of the pool never touches freed memory.
class ElasticPool : public httplib::TaskQueue {
 public:
  ElasticPool(size_t core, size_t max) : state_(std::make_shared<State>()) {
    state_->core = core;
    state_->max = max;
  }
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->jobs.push_back(std::move(fn));
    // Every waiting worker takes one job; only jobs beyond them need a new thread.
    if (state_->jobs.size() <= state_->idle) {
      state_->cv.notify_one();
    } else if (state_->threads < state_->max) {
      ++state_->threads;
      std::thread([st = state_] { work(*st); }).detach();
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
    state_->done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->threads == 0; });
  }

 private:
  struct State {
    size_t core = 0, max = 0;
    std::mutex mu;
    std::condition_variable cv, done_cv;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;  // workers waiting on cv right now, counted by the workers themselves
    bool stop = false;
  };

  static void work(State& st) {
    pthread_setname_np(pthread_self(), "nimbra-http");
    std::unique_lock<std::mutex> lock(st.mu);
    while (true) {
      while (!st.jobs.empty()) {
        auto fn = std::move(st.jobs.front());
        st.jobs.pop_front();
        lock.unlock();
        try {
          fn();
        } catch (...) {
        }
        fn = nullptr;  // the job's captures go before the lock is taken again
        lock.lock();
      }
      if (st.stop) break;
      ++st.idle;
      bool woke = st.cv.wait_for(lock, std::chrono::seconds(30), [&] { return st.stop || !st.jobs.empty(); });
      --st.idle;
      if (st.stop) break;
      if (!woke && st.threads > st.core) break;
    }
    --st.threads;
    st.done_cv.notify_all();
  }

  std::shared_ptr<State> state_;
};

// --- routing ---------------------------------------------------------------------------------

struct CompiledRoute {
  const Route* route;
  std::vector<std::string> segments;  // "{name}" marks a parameter
};

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> segs = split(path, '/');
  if (!segs.empty() && segs.front().empty()) segs.erase(segs.begin());
  return segs;
}

const std::vector<CompiledRoute>& compiled_routes() {
  static const std::vector<CompiledRoute> table = [] {
    std::vector<CompiledRoute> out;
    for (const auto& r : all_routes()) out.push_back({&r, path_segments(r.pattern)});
    return out;
  }();
  return table;
}

bool match(const CompiledRoute& cr, const std::vector<std::string>& segs, std::map<std::string, std::string>& params) {
  if (cr.segments.size() != segs.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = cr.segments[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      found[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

Response detail_response(int status, const std::string& detail) {
  return json_response({{"detail", detail}}, status);
}

Response internal_error() {
  Response r;
  r.status = 500;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "Internal Server Error";
  return r;
}

// --- static files ----------------------------------------------------------------------------

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return std::nullopt;
  return timegm(&tm);
}

// Serves `rel` from `root`; refuses paths that resolve outside it (symbolic links included).
Response serve_static(const Request& req, const fs::path& root, const std::string& rel, bool folder_index) {
  fs::path base = platform::resolve_path(root);
  fs::path target = platform::resolve_path(base / fs::path(rel).relative_path());
  if (!platform::resolved_within(base, target)) return detail_response(404, "Not Found");
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    if (!folder_index) return detail_response(404, "Not Found");
    target = platform::resolve_path(target / "index.html");
    if (!platform::resolved_within(base, target)) return detail_response(404, "Not Found");
  }
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return detail_response(404, "Not Found");
  char etag_buf[64];
  std::snprintf(etag_buf, sizeof etag_buf, "\"%lx-%lx\"", static_cast<unsigned long>(st.st_mtime),
                static_cast<unsigned long>(st.st_size));
  std::string etag = etag_buf;
  std::string last_modified = http_date(st.st_mtime);
  Response r;
  r.headers.push_back({"ETag", etag});
  r.headers.push_back({"Last-Modified", last_modified});
  std::string inm = req.header("If-None-Match");
  bool not_modified = false;
  if (!inm.empty()) {
    for (auto& tag : split(inm, ',')) {
      std::string t = trim(tag);
      if (starts_with(t, "W/")) t = t.substr(2);
      if (t == etag || t == "*") not_modified = true;
    }
  } else if (auto ims = parse_http_date(req.header("If-Modified-Since"))) {
    not_modified = st.st_mtime <= *ims;
  }
  if (not_modified) {
    r.status = 304;
    r.content_type.clear();
    return r;
  }
  r.content_type = content_type_for(target.filename().string());
  r.file = target;
  return r;
}

std::optional<Response> static_route(const Request& req) {
  bool is_static = req.path == "/" || starts_with(req.path, "/assets/") || starts_with(req.path, "/lab-files/");
  if (!is_static) return std::nullopt;
  // The front page and the mounts are read-only: other methods get the wrong-method answer.
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = detail_response(405, "Method Not Allowed");
    if (req.path == "/") r.headers.push_back({"Allow", "GET, HEAD"});
    return r;
  }
  if (req.path == "/") return serve_static(req, web_dir(), "index.html", false);
  if (starts_with(req.path, "/assets/")) return serve_static(req, web_dir(), req.path.substr(8), false);
  if (starts_with(req.path, "/lab-files/"))
    return serve_static(req, config::data_root() / "lab", req.path.substr(11), true);
  return std::nullopt;
}

// --- the HTTP library side ---------------------------------------------------------------------

class LibStreamWriter : public StreamWriter {
 public:
  explicit LibStreamWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view bytes) override {
    if (!ok_) return false;
    if (bytes.empty()) return sink_.is_writable();
    ok_ = sink_.write(bytes.data(), bytes.size());
    return ok_;
  }
  bool alive() const override { return ok_ && sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
  bool ok_ = true;
};

void add_common_headers(Response& r) {
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.headers.push_back({"Referrer-Policy", "no-referrer"});
}

void to_library(Response&& ours, httplib::Response& res) {
  res.status = ours.status;
  for (auto& [k, v] : ours.headers) res.set_header(k.c_str(), v);
  if (ours.stream) {
    auto gen = std::make_shared<std::function<void(StreamWriter&)>>(std::move(ours.stream));
    res.set_chunked_content_provider(ours.content_type, [gen](size_t, httplib::DataSink& sink) {
      LibStreamWriter w(sink);
      try {
        (*gen)(w);
      } catch (const std::exception& e) {
        log::get("nimbra.server")->warn("stream ended by failure: {}", e.what());
      }
      sink.done();
      return true;
    });
    return;
  }
  if (!ours.file.empty()) {
    std::error_code ec;
    auto size = fs::file_size(ours.file, ec);
    auto in = std::make_shared<std::ifstream>(ours.file, std::ios::binary);
    if (ec || !*in) {
      res.status = 404;
      res.set_content("{\"detail\":\"Not Found\"}", "application/json");
      return;
    }
    res.set_content_provider(static_cast<size_t>(size), ours.content_type,
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                               in->clear();
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               auto n = in->gcount();
                               if (n <= 0) return false;
                               return sink.write(buf.data(), static_cast<size_t>(n));
                             });
    return;
  }
  if (ours.status == 304) {
    res.body.clear();
    return;
  }
  res.set_content(std::move(ours.body), ours.content_type.empty() ? "application/octet-stream" : ours.content_type);
}

Request from_library(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  r.body = req.body;
  for (const auto& [k, v] : req.params) r.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  return r;
}

}  // namespace

// The HTTP library's server, with access to its listening socket so the backlog can be raised and
// the socket kept from child processes.
class HttpServer : public httplib::Server {
 public:
  void tune_listen_socket() {
    int fd = svr_sock_;
    if (fd < 0) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::listen(fd, 1024);
  }
};

void ServerHandle::stop() {
  stopping = true;
  if (impl) impl->stop();
}

std::string content_type_for(const std::string& filename) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},                 {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".otf", "font/otf"},                  {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},           {".zip", "application/zip"},
      {".mp3", "audio/mpeg"},                {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},                 {".webm", "video/webm"},
      {".mp4", "video/mp4"},                 {".py", "text/x-python; charset=utf-8"},
  };
  std::string ext = to_lower(fs::path(filename).extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

const fs::path& web_dir() {
  static const fs::path dir = [] {
    std::vector<fs::path> candidates;
    if (config::is_installed_build()) candidates.push_back(config::app_root() / "resources" / "web");
    candidates.push_back(config::app_root() / "web");
    candidates.push_back(fs::path(NIMBRA_SOURCE_DIR) / "web");
    std::error_code ec;
    for (const auto& c : candidates)
      if (fs::is_directory(c, ec)) return platform::resolve_path(c);
    return candidates.back();
  }();
  return dir;
}

std::string guard_decision(const std::string& host, const std::string& origin, const std::string& sec_fetch_site,
                           const std::string& path, int port) {
  if (!host.empty()) {
    std::string h = host;
    size_t colon = h.find(':');
    if (colon != std::string::npos) h = h.substr(0, colon);
    if (h != "127.0.0.1" && h != "localhost") return "invalid host";
  }
  if (!origin.empty()) {
    std::string p = ":" + std::to_string(port);
    if (origin != "http://127.0.0.1" + p && origin != "http://localhost" + p) return "invalid origin";
  }
  if (!sec_fetch_site.empty() && starts_with(path, "/api/") && sec_fetch_site != "same-origin" &&
      sec_fetch_site != "none")
    return "invalid origin";
  return "";
}

Response dispatch(Request& req) {
  try {
    if (auto r = static_route(req)) return *r;
    auto segs = path_segments(req.path);
    bool path_known = false;
    std::vector<std::string> allowed;
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const auto& cr : compiled_routes()) {
      std::map<std::string, std::string> params;
      if (!match(cr, segs, params)) continue;
      path_known = true;
      if (cr.route->method != method) {
        allowed.push_back(cr.route->method);
        continue;
      }
      req.path_params = std::move(params);
      return cr.route->handler(req);
    }
    if (path_known) {
      Response r = detail_response(405, "Method Not Allowed");
      r.headers.push_back({"Allow", join(allowed, ", ")});
      return r;
    }
    return detail_response(404, "Not Found");
  } catch (const HttpError& e) {
    if (e.status == 422) {
      std::string what = e.what();
      size_t bar = what.find('|');
      std::string name = what.substr(0, bar);
      std::string kind = bar == std::string::npos ? "value_error" : what.substr(bar + 1);
      std::string msg = kind == "int_parsing"     ? "Input should be a valid integer, unable to parse string as an integer"
                        : kind == "bool_parsing"  ? "Input should be a valid boolean, unable to interpret input"
                        : kind == "float_parsing" ? "Input should be a valid number, unable to parse string as a number"
                                                  : "Invalid value";
      Json input;
      if (auto v = req.query_str(name)) input = *v;
      return json_response(
          {{"detail", Json::array({{{"type", kind}, {"loc", Json::array({"query", name})}, {"msg", msg}, {"input", input}}})}},
          422);
    }
    log::get("nimbra.server")->error("{} {} failed: {}", req.method, req.path, e.what());
    return internal_error();
  } catch (const std::exception& e) {
    log::with_trace(log::get("nimbra.server"), spdlog::level::err,
                    "Exception in ASGI application " + req.method + " " + req.path, e);
    return internal_error();
  } catch (...) {
    log::get("nimbra.server")->error("Exception in ASGI application {} {}", req.method, req.path);
    return internal_error();
  }
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int server_port() { return SERVER_PORT.load(); }

std::shared_ptr<ServerHandle> start_server(int port) {
  SERVER_PORT = port;
  auto handle = std::make_shared<ServerHandle>();
  handle->port = port;
  auto svr = std::make_shared<HttpServer>();
  handle->impl = svr;
  auto logger = log::get("nimbra.server");

  // The web folder must exist for the /assets mount; the lab folder is created before its mount.
  std::error_code ec;
  if (!fs::is_directory(web_dir(), ec)) throw std::runtime_error("web folder not found: " + web_dir().string());
  platform::create_directories_mode(config::data_root() / "lab", 0700);

  svr->new_task_queue = [] { return new ElasticPool(8, 2048); };
  svr->set_tcp_nodelay(true);
  svr->set_keep_alive_max_count(100000);
  svr->set_keep_alive_timeout(30);
  svr->set_payload_max_length(MAX_BODY_BYTES);
  svr->set_read_timeout(30, 0);
  // An event stream whose client pauses reading keeps its place (its queue bound drops the excess);
  // only a client that takes nothing for this long loses the connection.
  svr->set_write_timeout(600, 0);
  svr->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  svr->set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    std::string refusal = guard_decision(req.get_header_value("Host"), req.get_header_value("Origin"),
                                         req.get_header_value("Sec-Fetch-Site"), req.path, port);
    if (refusal.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content(dump_json({{"error", refusal}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto handler = [](const httplib::Request& lreq, httplib::Response& lres) {
    Request req = from_library(lreq);
    Response r = dispatch(req);
    add_common_headers(r);
    to_library(std::move(r), lres);
  };
  svr->Get(".*", handler);
  svr->Post(".*", handler);
  svr->Put(".*", handler);
  svr->Patch(".*", handler);
  svr->Delete(".*", handler);
  svr->Options(".*", handler);
  svr->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    log::with_trace(log::get("nimbra.server"), spdlog::level::err, "unhandled failure in the HTTP server", ep);
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });

  auto thread_done = std::make_shared<std::atomic<bool>>(false);
  std::thread([handle, svr, port, logger, thread_done] {
    pthread_setname_np(pthread_self(), "nimbra-http");
    try {
      if (!svr->bind_to_port("127.0.0.1", port)) {
        logger->error("[Errno 98] error while attempting to bind on address ('127.0.0.1', {}): address already in use",
                      port);
        throw std::runtime_error("bind failed");
      }
      svr->tune_listen_socket();
      on_startup();
      handle->started = true;
      svr->listen_after_bind();
      handle->stopping = true;
      on_shutdown();
    } catch (const std::exception& e) {
      if (std::string(e.what()) != "bind failed")
        log::with_trace(logger, spdlog::level::err, "Application startup failed. Exiting.", e);
      handle->stopping = true;
    }
    *thread_done = true;
  }).detach();

  // Up to 6 s in all; checked often so a quick start is not held back.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (!handle->started && !*thread_done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return handle;
}

}  // namespace nimbra::server
