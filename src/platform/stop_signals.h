#pragma once
// The user's request to end the service (Ctrl+C, SIGTERM on POSIX; the console's close events on
// Windows), taken by one waiting thread instead of interrupting whatever runs.
#include <chrono>

namespace nimbra::platform {

// Called first in main, before any thread starts: the stop requests are held for wait_for_stop_request
// in every thread, and a peer that goes away (a broken pipe or socket) never ends the process.
void hold_stop_requests();

// Waits up to `limit` for a stop request; true when one arrived.
bool wait_for_stop_request(std::chrono::milliseconds limit);

}  // namespace nimbra::platform
