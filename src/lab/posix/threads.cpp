/*
 * Runs a body on a detached, named thread that nobody can join.
 */
#include "lab/threads.h"

#include <pthread.h>

#include <thread>

namespace nimbra::lab {

void start_named_thread(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    // Linux refuses names longer than 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  }).detach();
}

}  // namespace nimbra::lab
