#include "server/service.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "server/http_io.h"
#include "server/startup.h"

namespace nimbra::server {

namespace fs = std::filesystem;

namespace {

std::atomic<int> SERVER_PORT{0};

// The guard in front of everything; refusals and quick routes are answered on the I/O thread, the
// rest on the worker pool. Every answer that passes the guard carries the common headers.
FrameApp service_app(int port) {
  FrameApp app;
  app.answer_inline = [port](Request& req) -> std::optional<Response> {
    if (auto refusal = guard_refusal(req, port)) return refusal;
    if (!runs_inline(req)) return std::nullopt;
    Response r = dispatch(req);
    add_common_headers(r);
    return r;
  };
  app.answer = [](Request& req) {
    Response r = dispatch(req);
    add_common_headers(r);
    return r;
  };
  return app;
}

}  // namespace

void ServerHandle::stop() {
  stopping = true;
  if (impl) impl->stop();
}

int server_port() { return SERVER_PORT.load(); }

std::string ServerHandle::failure() const {
  std::lock_guard<std::mutex> lock(failure_mu_);
  return failure_;
}

void ServerHandle::set_failure(std::string what) {
  std::lock_guard<std::mutex> lock(failure_mu_);
  failure_ = std::move(what);
}

std::shared_ptr<ServerHandle> start_server(int port) {
  SERVER_PORT = port;
  auto handle = std::make_shared<ServerHandle>();
  handle->port = port;
  auto logger = log::get("nimbra.server");

  // The web folder must exist for the /assets mount; the lab folder is created before its mount.
  std::error_code ec;
  if (!fs::is_directory(web_dir(), ec)) throw std::runtime_error("web folder not found: " + web_dir().string());
  platform::create_directories_mode(config::data_root() / "lab", 0700);

  auto svr = std::make_shared<HttpServer>(service_app(port));
  handle->impl = svr;

  auto thread_done = std::make_shared<std::atomic<bool>>(false);
  std::thread([handle, svr, port, logger, thread_done] {
    platform::set_thread_name("nimbra-http");
    try {
      try {
        svr->listen(port);
      } catch (const std::system_error& e) {
        handle->set_failure(std::string("cannot listen: ") + e.what());
        logger->error("cannot listen on 127.0.0.1:{}: {}", port, e.what());
        handle->stopping = true;
        *thread_done = true;
        return;
      }
      on_startup();
      handle->started = true;
      svr->run();
      handle->stopping = true;
      on_shutdown();
    } catch (const std::exception& e) {
      if (!handle->started) handle->set_failure(std::string("start-up hook failed: ") + e.what());
      const char* what =
          handle->started ? "the server failed while serving and stops" : "start-up hook failed; the server stops";
      log::with_trace(logger, spdlog::level::err, what, e);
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
