#pragma once
// End-to-end harness: starts the real nimbra of this build on a free port with a fresh data folder, talks to it
// over HTTP and the event stream the way the front end does, and always stops it. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "unit/support/temp_dir.h"

namespace nimbra::test {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;  // 0: no answer (connection failed or timed out)
  std::string body;
  std::multimap<std::string, std::string> headers;
  Json json() const;  // parsed body; fails the test when it is not JSON
  std::string header(const std::string& name) const;
};

// One HTTP request to 127.0.0.1:port. `body` is sent as is with `content_type` when non-empty.
HttpResult http_request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                        const Headers& headers = {}, const std::string& content_type = "application/json",
                        double timeout_s = 30);

// Reads a server-sent event stream on its own thread; collects the lines and the parsed `data:` events.
class SseReader {
 public:
  SseReader(int port, const std::string& path = "/api/events", const Headers& headers = {});
  ~SseReader();
  // The next event (parsed data line) within the timeout, or nothing.
  std::optional<Json> next(double timeout_s = 10);
  // Skips events until one of `type` arrives; nothing when the timeout passes first.
  std::optional<Json> wait_for(const std::string& type, double timeout_s = 10);
  // Every raw line received so far (without line ends).
  std::vector<std::string> lines() const;
  bool connected(double timeout_s = 5);
  int status() const;
  void close();

 private:
  void run(int port, std::string path, Headers headers);
  static bool starts_with_data(const std::string& line);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> events_;
  std::vector<std::string> lines_;
  int status_ = 0;
  bool done_ = false;
  int fd_ = -1;
  std::thread thread_;
};

struct ServiceOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
  std::string data_dir;                    // empty: a fresh temporary folder
  int port = -1;                           // -1: a free port; otherwise NIMBRA_PORT as given
  bool wait_ready = true;
  double ready_timeout_s = 20;             // how long wait_ready polls /api/health
  std::string program{};                   // empty: this build's nimbra
  std::vector<std::string> launcher{};     // words put before the program (e.g. {"wine"})
};

// The running program. Stops it (SIGTERM, then SIGKILL after 5 s) on destruction.
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  const std::string& data_dir() const { return data_dir_; }
  std::string url(const std::string& path = "/") const;

  HttpResult get(const std::string& path, const Headers& headers = {}) const;
  HttpResult post(const std::string& path, const Json& body = Json::object(), const Headers& headers = {}) const;
  HttpResult patch(const std::string& path, const Json& body = Json::object(), const Headers& headers = {}) const;
  HttpResult del(const std::string& path, const Headers& headers = {}) const;
  HttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                     const Headers& headers = {}) const;
  std::unique_ptr<SseReader> events() const;

  // The set-up most agent tests share. add_model adds a model at `base_url` (usually a fake chat
  // endpoint) and makes it the active one: id and name "A", key "k", model "m-A", a 32768-token window,
  // each of them replaced or added to by `fields`; the test fails unless it is accepted (the answer).
  // open_session opens a conversation in the project; its id ("" and a failed test when refused).
  Json add_model(const std::string& base_url, const Json& fields = Json::object()) const;
  std::string open_session(const std::string& mode = "auto", const std::string& project_id = "proj-default") const;

  // Sends `signal` (SIGTERM by default) and waits for the exit status (-1 when it had to be killed).
  int stop(double timeout_s = 5, int signal = SIGTERM);
  // Waits for the process to end by itself; nothing when it is still running after the timeout.
  std::optional<int> wait_exit(double timeout_s);
  bool running();
  // Console output of the process (standard output and error merged).
  std::string output() const;
  std::string log_tail(size_t max_bytes = 4000) const;

 private:
  void wait_ready(double timeout_s);
  std::unique_ptr<TempDir> own_dir_;
  std::string data_dir_;
  std::string out_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Runs nimbra to its end (or kills it after the timeout) and returns its exit status and output.
struct RunResult {
  int status = -1;     // exit status; -1 when killed after the timeout
  std::string output;  // standard output followed by standard error
  std::string out;     // standard output alone
  std::string err;     // standard error alone
};
RunResult run_nimbra(const std::map<std::string, std::string>& env, double timeout_s);

// Polls `pred` every 20 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& pred, double timeout_s = 5);

}  // namespace nimbra::test
