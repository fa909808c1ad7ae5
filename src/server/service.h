#pragma once
// Building and running the HTTP service: start_server brings the frame up (connections, guard,
// router, static mounts, worker pool) with the start-up hook, and hands back its handle. The frame's
// pieces have their own headers; this one gathers what the program and the routes use. Called from
// the main thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "server/frame.h"
#include "server/guard.h"
#include "server/router.h"
#include "server/static_files.h"

namespace nimbra::server {

class HttpServer;

// The running service as start_server hands it back.
struct ServerHandle {
  std::atomic<bool> started{false};   // start-up hook finished and the socket is listening
  std::atomic<bool> stopping{false};  // the server has begun to shut down (or failed to start)
  int port = 0;
  std::shared_ptr<HttpServer> impl;
  void stop();

  // Why the server ended before it started ("" while it starts or serves). Any thread.
  std::string failure() const;
  void set_failure(std::string what);

 private:
  mutable std::mutex failure_mu_;
  std::string failure_;
};

// Stores the port, builds the server, runs it on the `nimbra-http` thread and waits up to 6 s (looking
// every 2 ms) for it to report started; returns early when that thread has ended first (the listen or
// the start-up hook failed: failure() says why). The handle comes back either way; check `started`.
std::shared_ptr<ServerHandle> start_server(int port);

// A TCP port on 127.0.0.1 the system just handed out.
int free_port();

// The port the service was started on (0 before start).
int server_port();

}  // namespace nimbra::server
