#pragma once
// The connections of the HTTP frame: accepting on 127.0.0.1, reading requests under limits and
// deadlines, handing complete requests to the application, and writing answers (whole, from a file,
// from a generator run on the worker pool, or pushed by a source that wakes the connection). A fixed
// set of I/O threads serves every connection; none is held by an idle connection or an open stream.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/frame.h"

namespace nimbra::server {

struct FrameLimits {
  size_t max_body = 64ull * 1024 * 1024;  // request bodies past this many bytes (any framing): 413
  size_t max_head = 64 * 1024;            // request line and headers past this many bytes: 431
  // The whole request head, counted from its first byte (on a new connection, from its accept).
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};           // a kept-alive connection waiting for its next request
  std::chrono::milliseconds body_timeout{30000};           // a request body that makes no progress
  std::chrono::milliseconds write_timeout{60000};          // an answer the client takes nothing of
  std::chrono::milliseconds stream_write_timeout{600000};  // the same for a streamed answer (a paused tab)
  std::chrono::milliseconds linger{5000};                  // reading what a client still sends after a closing answer
  size_t io_threads = 0;                                   // 0: chosen from the number of cores
  size_t pool_core = 4;                                    // workers kept once started
  size_t pool_max = 256;                                   // workers running blocking handlers at once
};

// What the connections hand a complete request to.
struct FrameApp {
  // On the I/O thread: the answer when it is cheap to give there (a refusal, a quick route), or
  // nothing to have `answer` give it on a worker.
  std::function<std::optional<Response>(Request&)> answer_inline;
  // On a pool worker.
  std::function<Response(Request&)> answer;
};

class HttpServer {
 public:
  explicit HttpServer(FrameApp app, FrameLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0: a free one) and listens; throws std::system_error when it cannot.
  void listen(int port);
  int port() const;
  // Serves on the calling thread and the other I/O threads it starts until stop(); every connection
  // is closed before it returns. Once per server.
  void run();
  // Ends run() soon; any thread, any number of times.
  void stop();

  size_t open_connections() const;
  size_t io_threads() const;
  size_t pool_threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Decodes %XX (and %uXXXX) escapes, and "+" as a space when `plus_as_space`.
std::string decode_url(std::string_view text, bool plus_as_space);

// Splits a request target into its decoded path and its decoded query parameters (every value of a
// repeated name kept; a pair repeated exactly is kept once). False when the path or a parameter
// holds a NUL byte.
bool parse_target(std::string_view target, std::string& path, std::multimap<std::string, std::string>& query);

// A TCP port on 127.0.0.1 the system just handed out.
int free_port();

}  // namespace nimbra::server
