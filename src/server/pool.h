#pragma once
// The worker pool that runs route handlers which may block (store, files, model tests, dialogs), so the
// I/O threads never wait on them. It grows with demand up to a bound: a handler that blocks for minutes
// takes one worker and the others go on; workers beyond the kept core leave after a while idle.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace nimbra::server {

class WorkerPool {
 public:
  // `core` workers are kept once started, at most `max` run at once; threads are named `name`.
  WorkerPool(size_t core, size_t max, std::string name = "nimbra-worker",
             std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; a waiting worker takes it, or a new one starts when all are busy and the bound allows.
  // Jobs run in submission order as workers free up. A job's failure is caught and dropped. Any thread.
  void submit(std::function<void()> job);

  // Stops taking jobs and waits up to `wait` for the workers to finish theirs (jobs not yet started
  // are dropped). Any thread but a worker's.
  void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(5));

  size_t threads() const;  // workers alive now
  size_t queued() const;   // jobs waiting for a worker

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the workers, so a late worker never touches freed memory
};

}  // namespace nimbra::server
