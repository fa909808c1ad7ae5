// Stop requests on POSIX systems: SIGINT and SIGTERM, blocked in every thread and taken by sigtimedwait.
#include <pthread.h>
#include <signal.h>

#include "platform/stop_signals.h"

namespace nimbra::platform {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_requests() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool wait_for_stop_request(std::chrono::milliseconds limit) {
  sigset_t set = stop_set();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timespec wait{static_cast<time_t>(secs.count()), static_cast<long>((limit - secs).count() * 1000000)};
  int sig = sigtimedwait(&set, nullptr, &wait);
  return sig == SIGINT || sig == SIGTERM;
}

}  // namespace nimbra::platform
