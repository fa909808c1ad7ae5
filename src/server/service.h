#pragma once
// Building and running the HTTP service: the router over our route tables, the Host/Origin guard,
// static mounts, the worker pool, and the start-up hook. Called from the main thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "server/frame.h"

namespace nimbra::server {

class HttpServer;

// The running service as start_server hands it back.
struct ServerHandle {
  std::atomic<bool> started{false};   // start-up hook finished and the socket is listening
  std::atomic<bool> stopping{false};  // the server has begun to shut down (or failed to start)
  int port = 0;
  std::shared_ptr<HttpServer> impl;
  void stop();
};

// Stores the port, builds the server, runs it on the `nimbra-http` thread and waits up to 60 checks
// 0.1 s apart for it to report started (returning early if its thread has already failed).
std::shared_ptr<ServerHandle> start_server(int port);

// A TCP port on 127.0.0.1 the system just handed out.
int free_port();

// The port the service was started on (0 before start).
int server_port();

// The folder holding the front end's files, resolved once.
const std::filesystem::path& web_dir();

// Decisions of the guard in front of every request; "" when the request passes, else the error text.
std::string guard_decision(const std::string& host, const std::string& origin, const std::string& sec_fetch_site,
                           const std::string& path, int port);

// The router over all route families; exposed so tests can drive it without a socket.
Response dispatch(Request& request);

// Content type guessed from a file name's extension.
std::string content_type_for(const std::string& filename);

}  // namespace nimbra::server
