// Thread names on POSIX systems.
#include <pthread.h>

#include <thread>

#include "platform/threads.h"

namespace nimbra::platform {

// Linux rejects names over 15 bytes outright, so longer ones are cut.
void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// The detached thread may outlive the call, so it owns copies.
void start_named_thread(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    set_thread_name(name);
    body();
  }).detach();
}

}  // namespace nimbra::platform
