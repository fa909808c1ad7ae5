#pragma once
// Named threads, so that the service's threads can be told apart in a debugger or a process listing.
#include <functional>
#include <string>

namespace nimbra::platform {

// Gives the calling thread a name the system shows, cut to what the system keeps (the first 15
// bytes on Linux). Failures are ignored.
void set_thread_name(const std::string& name);

// Starts a detached thread that takes `name` and runs `body`.
void start_named_thread(const std::string& name, std::function<void()> body);

}  // namespace nimbra::platform
