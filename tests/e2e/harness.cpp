/*
 * Starts the nimbra program as a child process and drives it from the outside over loopback HTTP
 * and a server-sent event stream. A Service picks a port and data folder, passes both through the
 * environment, polls the health route until it answers, and from then on turns its calls into
 * requests to that port. An SseReader owns a thread that parses the stream into shared queues,
 * which test threads read under one mutex and condition variable. The child's pid is the other key
 * state: once the process has been reaped the pid is reset to -1 and the exit status kept, so
 * later calls answer from the stored status.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

// POSIX leaves it to the program to declare this variable; spawn_nimbra reads the inherited
// environment through it.
extern char** environ;

namespace fs = std::filesystem;

namespace nimbra::test {

// Copies the stream to its end without asking for a size, which also works for /proc files that
// report a size of zero. Binary mode keeps NUL bytes. A file that cannot be opened gives an empty
// string, so a caller can't tell it from an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool file_exists(const std::string& path) {
  // With an error code, a failing lookup returns false instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose an unused port; getsockname below reads back which one it took.
  // The socket is closed before returning so that the service can bind the number itself.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Json HttpResult::json() const {
  Json j = parse_json_or_discarded(body);
  // EXPECT marks the test as failed but does not leave the function, so the caller goes on with a
  // null value.
  EXPECT_FALSE(j.is_discarded()) << "not JSON (status " << status << "): " << body.substr(0, 500);
  return j.is_discarded() ? Json() : j;
}

// Header names compare without regard to case, as HTTP requires. The first match wins when a name
// is repeated, and a missing header gives an empty string.
std::string HttpResult::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

HttpResult http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                        const Headers& headers, const std::string& content_type, double timeout_s) {
  httplib::Client cli("127.0.0.1", port);
  // The client takes whole seconds and microseconds apart: 2.5 becomes 2 and 500000. The connect
  // timeout below stays at 5 s whatever the caller asks for.
  auto secs = static_cast<time_t>(timeout_s);
  auto usecs = static_cast<time_t>((timeout_s - static_cast<double>(secs)) * 1e6);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(secs, usecs);
  cli.set_write_timeout(secs, usecs);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  // GET, OPTIONS and HEAD drop the body and content type. A method not listed here is sent as
  // HEAD.
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return cli.Get(path.c_str(), h);
    if (method == "POST") return cli.Post(path.c_str(), h, body, content_type.c_str());
    if (method == "PATCH") return cli.Patch(path.c_str(), h, body, content_type.c_str());
    if (method == "PUT") return cli.Put(path.c_str(), h, body, content_type.c_str());
    if (method == "DELETE") return cli.Delete(path.c_str(), h, body, content_type.c_str());
    if (method == "OPTIONS") return cli.Options(path.c_str(), h);
    return cli.Head(path.c_str(), h);
  };
  httplib::Result r = send();
  HttpResult out;
  // A failed connection or a timeout leaves the default status 0, which wait_ready relies on to
  // keep polling while the port is not yet open.
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  for (const auto& [k, v] : r->headers) out.headers.emplace(k, v);
  return out;
}

// ---- server-sent events -------------------------------------------------------------------------

SseReader::SseReader(int port, const std::string& path, const Headers& headers) {
  // The lambda captures copies, because the constructor's reference arguments may be gone before
  // the thread reads them.
  thread_ = std::thread([this, port, path, headers] { run(port, path, headers); });
}

SseReader::~SseReader() { close(); }

// Shutting the socket down wakes a blocked recv in run, which then closes the descriptor itself,
// so the number can't be reused while the reader still holds it. The lock must be released before
// the join, since finish needs it too. A second call finds nothing to join and does no harm.
void SseReader::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

void SseReader::run(int port, std::string path, Headers headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  {
    // Publishing the descriptor under the lock is what lets close interrupt this thread from
    // another one.
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = fd;
  }
  // Each way out of run passes through here. Setting done_ and notifying under the lock releases
  // waiters early instead of leaving them to their timeouts, and fd_ = -1 keeps a later close from
  // shutting down an unrelated descriptor with the same number.
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    ::close(fd_);
    fd_ = -1;
    cv_.notify_all();
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return finish();
  std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: text/event-stream\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return finish();
  std::string buf;
  bool in_headers = true, chunked = false;
  std::string body;  // de-chunked body bytes not yet split into lines
  char tmp[65536];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    if (in_headers) {
      size_t end = buf.find("\r\n\r\n");
      // The head may arrive in several reads, so parsing waits for the blank line. Bytes after it
      // stay in buf as the start of the body.
      if (end == std::string::npos) continue;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      in_headers = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The code sits at offset 9: in "HTTP/1.1 200 OK" atoi starts at "200" and stops at the
        // space.
        if (head.size() > 12) status_ = std::atoi(head.c_str() + 9);
        cv_.notify_all();
      }
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    }
    if (chunked) {
      while (true) {
        size_t le = buf.find("\r\n");
        if (le == std::string::npos) break;
        size_t len = std::stoul(buf.substr(0, le), nullptr, 16);
        // A chunk is taken when its size line, data and closing line end are all in buf; otherwise
        // the next read adds to it. For "5\r\nhello\r\n", le is 1 and len is 5, so 10 bytes are
        // needed and the data starts at offset 3.
        if (buf.size() < le + 2 + len + 2) break;
        body.append(buf, le + 2, len);
        buf.erase(0, le + 2 + len + 2);
        if (len == 0) break;
      }
    } else {
      body.append(buf);
      buf.clear();
    }
    size_t p;
    // Chunk borders need not match line ends, so an unfinished line stays in body until its
    // newline comes. Lines are stored without "\n" or "\r\n", and the blank lines between events
    // are kept as empty strings.
    while ((p = body.find('\n')) != std::string::npos) {
      std::string line = body.substr(0, p);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      body.erase(0, p + 1);
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      if (starts_with_data(line)) {
        // One space after the colon is optional. A bare "data:" is fine too: line[5] is then the
        // string's terminating NUL and substr(5) is empty. Each data line is parsed as an event of
        // its own, and one that is not JSON shows up in lines() but not in next().
        Json j = parse_json_or_discarded(std::string_view(line).substr(line[5] == ' ' ? 6 : 5));
        if (!j.is_discarded()) events_.push_back(std::move(j));
      }
      cv_.notify_all();
    }
  }
  finish();
}

bool SseReader::starts_with_data(const std::string& line) { return line.rfind("data:", 0) == 0; }

std::optional<Json> SseReader::next(double timeout_s) {
  std::unique_lock<std::mutex> lock(mu_);
  // The end of the stream also ends the wait. Events already queued are still handed out after
  // that, since the queue is checked before giving up.
  cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return !events_.empty() || done_; });
  if (events_.empty()) return std::nullopt;
  Json j = std::move(events_.front());
  events_.pop_front();
  return j;
}

// The timeout covers the whole search, not each event. Skipped events are gone from the queue, so
// waiting for types in a different order than they arrive loses the earlier ones; lines() still
// has them.
std::optional<Json> SseReader::wait_for(const std::string& type, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto e = next(left);
    if (!e) return std::nullopt;
    if (e->value("type", "") == type) return e;
  }
}

std::vector<std::string> SseReader::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

// True once a first line of the body has arrived, not when the TCP connection is up. A stream that
// ended without any line gives false.
bool SseReader::connected(double timeout_s) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return !lines_.empty() || done_; }) &&
         !lines_.empty();
}

int SseReader::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

// ---- the service process ------------------------------------------------------------------------

namespace {

// Standard output goes to `out_path`; standard error too, unless `err_path` names a file of its own.
pid_t spawn_nimbra(const std::map<std::string, std::string>& env, const std::string& out_path,
                   const std::string& err_path = "", const std::string& program = "",
                   const std::vector<std::string>& launcher = {}) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The caller's values go in after the inherited ones and so replace them.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> kvs;
  for (const auto& [k, v] : merged) kvs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into the strings of kvs, so that vector must be complete before they are
  // taken: growing it afterwards could move the strings. The same holds for words and argv below.
  for (auto& s : kvs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = launcher;
  words.push_back(program.empty() ? std::string(NIMBRA_BINARY) : program);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The first word is what gets started: the launcher when there is one, with the program as its
  // argument, otherwise the program.
  std::string bin = words[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the output file
  // here. Duplicating it makes both streams share one file offset; opening the path a second time
  // would let them overwrite each other.
  if (err_path.empty()) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // A bare name such as "wine" is looked up on PATH, while a name with a slash is used as a path.
  int rc = bin.find('/') == std::string::npos ? posix_spawnp(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data())
                                              : posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
  return pid;
}

// Checks at least once, so a timeout of 0 works as a probe. Success reaps the child, after which
// its pid must not be used again. Death by a signal is reported the way a shell does: SIGTERM, 15,
// gives 143. A result of -1 means waitpid itself failed, for example because the child was already
// reaped.
std::optional<int> wait_pid(pid_t pid, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Service::Service(ServiceOptions options) {
  if (options.data_dir.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    data_dir_ = own_dir_->file("data");
  } else {
    data_dir_ = options.data_dir;
  }
  port_ = options.port >= 0 ? options.port : free_port();
  static int counter = 0;
  // The process id and the counter keep output files apart between test processes and between
  // services in one test.
  out_path_ = (fs::temp_directory_path() /
               ("nimbra-out-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".txt"))
                  .string();
  std::map<std::string, std::string> env = {{"NIMBRA_HEADLESS", "1"},
                                            {"NIMBRA_DATA_DIR", data_dir_},
                                            {"NIMBRA_PORT", std::to_string(port_)},
                                            {"XDG_CONFIG_HOME", data_dir_ + "-config"}};
  // Applied last, so a test can override even the settings above. port_ and data_dir_ do not
  // follow such a change, and requests still go to port_.
  for (const auto& [k, v] : options.env) env[k] = v;
  pid_ = spawn_nimbra(env, out_path_, "", options.program, options.launcher);
  if (options.wait_ready) wait_ready(options.ready_timeout_s);
}

Service::~Service() {
  stop();
  std::error_code ec;
  fs::remove(out_path_, ec);
  // The config folder is removed when the data folder was a temporary one; a folder given by the
  // caller is left in place, along with its config, so another Service can start on it.
  if (own_dir_) fs::remove_all(data_dir_ + "-config", ec);
}

void Service::wait_ready(double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looking for an exit before each request makes a crash at start fail at once, with output and
    // log, instead of after the full timeout.
    if (auto st = wait_pid(pid_, 0)) {
      exit_status_ = *st;
      pid_ = -1;
      ADD_FAILURE() << "nimbra exited with status " << *st << " before it was ready\n--- output ---\n"
                    << output() << "\n--- log ---\n"
                    << log_tail();
      throw std::runtime_error("nimbra died at start");
    }
    auto r = http_request(port_, "GET", "/api/health", "", {}, "", 1);
    if (r.status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "nimbra did not answer /api/health in time\n--- log ---\n" << log_tail();
  throw std::runtime_error("nimbra not ready");
}

std::string Service::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

HttpResult Service::get(const std::string& path, const Headers& headers) const {
  return http_request(port_, "GET", path, "", headers);
}
HttpResult Service::post(const std::string& path, const Json& body, const Headers& headers) const {
  return http_request(port_, "POST", path, dump_json(body), headers);
}

Json Service::add_model(const std::string& base_url, const Json& fields) const {
  Json body = {{"id", "A"},         {"name", "A"},    {"base_url", base_url},
               {"api_key", "k"},    {"model", "m-A"}, {"context_window", 32768},
               {"is_default", true}};
  // The given fields win over the defaults, and new keys are added: {"priority", 0} extends the
  // body, {"id", "B"} would replace "A".
  for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
  Json answer = post("/api/models", body).json();
  EXPECT_EQ(answer["ok"], true) << answer;
  return answer;
}

std::string Service::open_session(const std::string& mode, const std::string& project_id) const {
  Json answer = post("/api/sessions", {{"project_id", project_id}, {"mode", mode}}).json();
  EXPECT_EQ(answer["ok"], true) << answer;
  const Json& id = answer["session"]["id"];
  // An answer without a session yields a null id here, hence the empty string.
  return id.is_string() ? id.get<std::string>() : "";
}

HttpResult Service::patch(const std::string& path, const Json& body, const Headers& headers) const {
  return http_request(port_, "PATCH", path, dump_json(body), headers);
}
HttpResult Service::del(const std::string& path, const Headers& headers) const {
  return http_request(port_, "DELETE", path, "", headers);
}
HttpResult Service::request(const std::string& method, const std::string& path, const std::string& body,
                            const Headers& headers) const {
  return http_request(port_, method, path, body, headers);
}

// Reading starts on another thread, so a test that must not miss events first waits for one the
// service sends on connecting, such as "hello".
std::unique_ptr<SseReader> Service::events() const { return std::make_unique<SseReader>(port_); }

int Service::stop(double timeout_s, int signal) {
  // Besides making repeated calls harmless, this check keeps kill from being called with -1, which
  // would signal every process the user may signal.
  if (pid_ <= 0) return exit_status_.value_or(-1);
  ::kill(pid_, signal);
  auto st = wait_pid(pid_, timeout_s);
  if (!st) {
    ::kill(pid_, SIGKILL);
    wait_pid(pid_, 5);
    // The status after SIGKILL is reported as -1 rather than 137, so a forced stop stands apart
    // from an ordinary signal death.
    st = -1;
  }
  pid_ = -1;
  exit_status_ = *st;
  return *st;
}

std::optional<int> Service::wait_exit(double timeout_s) {
  if (pid_ <= 0) return exit_status_;
  auto st = wait_pid(pid_, timeout_s);
  if (st) {
    pid_ = -1;
    exit_status_ = st;
  }
  return st;
}

// This also reaps a process that has ended, and its status stays available through wait_exit and
// stop.
bool Service::running() { return pid_ > 0 && !wait_exit(0); }

std::string Service::output() const { return read_file(out_path_); }

std::string Service::log_tail(size_t max_bytes) const {
  std::string log = read_file(data_dir_ + "/logs/nimbra.log");
  // Keeps the end of the log: of 10000 bytes with a limit of 4000, the text from offset 6000 on.
  // The first line may therefore be cut.
  return log.size() > max_bytes ? log.substr(log.size() - max_bytes) : log;
}

RunResult run_nimbra(const std::map<std::string, std::string>& env, double timeout_s) {
  TempDir tmp;
  std::string out = tmp.file("out.txt");
  std::string err = tmp.file("err.txt");
  // Separate files let the two streams be checked on their own; output joins them one after the
  // other, not in the order they were written.
  pid_t pid = spawn_nimbra(env, out, err);
  RunResult r;
  auto st = wait_pid(pid, timeout_s);
  if (!st) {
    ::kill(pid, SIGKILL);
    wait_pid(pid, 5);
  } else {
    r.status = *st;
  }
  r.out = read_file(out);
  r.err = read_file(err);
  r.output = r.out + r.err;
  return r;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0. The
// time pred itself takes is not cut short.
bool eventually(const std::function<bool()>& pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace nimbra::test
