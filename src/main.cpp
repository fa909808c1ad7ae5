// Entry: brings the process up in a fixed order, waits until the local service answers, then serves
// until the user ends it.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "config/ca_bundle.h"
#include "config/identity.h"
#include "config/paths.h"
#include "platform/log_file.h"
#include "platform/stop_signals.h"
#include "server/service.h"
#include "shell/browser.h"
#include "shell/instance.h"

namespace {

using namespace nimbra;

// The port from NIMBRA_PORT, parsed as a whole number; 0 when unset. Throws when it is not one.
int port_from_env() {
  const char* v = std::getenv("NIMBRA_PORT");
  if (!v) return 0;
  std::string s = trim(v);
  std::string digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits = digits.substr(1);
  digits = replace_all(digits, "_", "");
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && s.back() != '_';
  if (!ok) throw std::invalid_argument("NIMBRA_PORT is not a whole number: '" + std::string(v) + "'");
  auto n = parse_whole(replace_all(s, "_", ""));
  if (!n || *n < -2147483648LL || *n > 2147483647LL) throw std::out_of_range("port out of range: " + s);
  return static_cast<int>(*n);
}

// Waits a second at a time until the server begins to stop or the user asks the service to end.
void wait_loop(const server::ServerHandle& handle) {
  while (true) {
    if (platform::wait_for_stop_request(std::chrono::seconds(1))) return;
    if (handle.stopping) return;
  }
}

// One plain line on standard error for a failure that ends the start-up, so a terminal shows why;
// the log keeps the detail and the trace.
void tell_terminal(const std::string& what) {
  std::string line = "Nimbra: " + what;
  try {
    line += " (see " + (config::data_root() / "logs" / "nimbra.log").string() + ")";
  } catch (...) {
  }
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void end_process(int status) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads end with the process, without clean-up.
  std::_Exit(status);
}

}  // namespace

int main() {
  // Ctrl+C and SIGTERM are taken by the wait loop; a client that goes away must never end the service.
  platform::hold_stop_requests();

  auto logger = log::get("nimbra");
  std::string step = "setting up logging";  // named in the terminal line when start-up fails
  try {
    platform::setup_log(config::data_root() / "logs");
    const char* headless_env = std::getenv("NIMBRA_HEADLESS");
    bool headless = headless_env && std::string(headless_env) == "1";
    // A second windowed start hands over to the running instance and ends; headless starts never ask.
    step = "taking the single-instance guard";
    if (!headless && !shell::acquire_instance_guard()) {
      logger->info("another Nimbra instance is already running; activating it");
      if (!shell::focus_running_instance()) shell::show_already_running();
      end_process(0);
    }
    step = "setting up the data folder";
    config::setup_ca_bundle();
    config::ensure_layout();
    step = "reading NIMBRA_PORT";
    int port = port_from_env();
    step = "choosing a free port";
    if (port == 0) port = server::free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    logger->info("launching {} {} at {}", config::APP_NAME, config::APP_VERSION, url);
    step = "starting the local server";
    auto handle = server::start_server(port);
    if (!handle->started) {
      std::string reason = handle->failure();
      if (reason.empty()) reason = "it did not report started within 6 s";
      logger->error("local server failed to start");
      tell_terminal("local server failed to start on 127.0.0.1:" + std::to_string(port) +
                    (reason.empty() ? "" : ": " + reason));
      end_process(2);
    }
    // The address, once the service answers, for whoever started it from a terminal or a script.
    std::printf("Nimbra is serving at %s\n", url.c_str());
    std::fflush(stdout);
    if (headless) {
      logger->info("headless mode; serving at {}", url);
    } else if (!shell::open_in_default_browser(url)) {
      logger->warn("no default browser could be started; open {} yourself", url);
    }
    wait_loop(*handle);
    end_process(0);
  } catch (const std::exception& e) {
    log::with_trace(logger, spdlog::level::err, "启动失败", e);
    tell_terminal("start-up failed while " + step + ": " + e.what());
    end_process(1);
  } catch (...) {
    logger->error("启动失败");
    tell_terminal("start-up failed while " + step);
    end_process(1);
  }
}
