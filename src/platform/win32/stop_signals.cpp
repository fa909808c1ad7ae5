// Stop requests on Windows: the console's Ctrl+C, Ctrl+Break, close, log-off and shut-down events,
// taken by a control handler that wakes the waiting thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/stop_signals.h"
#include "platform/win32/wide.h"

namespace nimbra::platform {

namespace {

std::mutex stop_mu;
std::condition_variable stop_cv;
int pending_stops = 0;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      {
        std::lock_guard<std::mutex> lock(stop_mu);
        ++pending_stops;
      }
      stop_cv.notify_all();
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this handler returns: hold it until the waiting
        // thread has ended the process (or the system's own time-out does).
        Sleep(10000);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void hold_stop_requests() {
  // Windows raises no signal for a broken pipe or socket, so there is nothing to ignore for that.
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool wait_for_stop_request(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(stop_mu);
  if (!stop_cv.wait_for(lock, limit, [] { return pending_stops > 0; })) return false;
  --pending_stops;
  return true;
}

}  // namespace nimbra::platform
