#pragma once
// What the service and the process watcher (nimbra-watcher) tell each other. Fixed-size records,
// each written whole in one call, so a pipe or a packet never carries part of one.
#include <cstdint>

namespace nimbra::platform::watch {

// The executable's file name; the service looks for it beside its own executable first.
inline constexpr const char* WATCHER_NAME = "nimbra-watcher";

// On the report pipe, which the service reads to its end while it starts a child: the command's
// process id once it is forked, or the step that failed with the error number.
struct Report {
  int32_t stage;
  int32_t value;
};
enum Stage : int32_t {
  STARTED = 0,       // value: the command's process id
  FAILED_CHDIR = 1,  // value: errno, here and below
  FAILED_EXEC = 2,
  FAILED_DUP = 3,
  FAILED_WATCH = 4,    // the watcher could not set itself up or fork
  FAILED_WATCHER = 5,  // the watcher itself could not be executed
};

// Sent by the watcher on the control socket once, when the command has ended.
struct Status {
  int32_t exited;  // 1: exited with `code`; 0: ended by the signal `code`
  int32_t code;
  int32_t lingering;  // 1: descendants of the command still run; the watcher stays with them
};

// Sent by the service on the control socket, one byte each. The end of the socket (the service
// exited, was killed, or let the process go while it ran) counts as KILL.
inline constexpr char TERMINATE = 'T';  // SIGTERM to every descendant
inline constexpr char KILL = 'K';       // SIGKILL to every descendant until none is left, then exit

}  // namespace nimbra::platform::watch
