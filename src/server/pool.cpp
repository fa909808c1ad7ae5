#include "server/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/threads.h"

namespace nimbra::server {

namespace {
thread_local bool IN_WORKER = false;  // a worker never waits for the pool it belongs to
}

struct WorkerPool::State {
  size_t core = 0, max = 0;
  std::string name;
  std::chrono::milliseconds idle_exit{0};
  mutable std::mutex mu;
  std::condition_variable cv, done_cv;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;  // workers waiting on cv right now, counted by the workers themselves
  bool stop = false;

  static void work(const std::shared_ptr<State>& self) {
    State& st = *self;
    IN_WORKER = true;
    platform::set_thread_name(st.name);
    std::unique_lock<std::mutex> lock(st.mu);
    while (true) {
      while (!st.jobs.empty() && !st.stop) {
        auto fn = std::move(st.jobs.front());
        st.jobs.pop_front();
        lock.unlock();
        try {
          fn();
        } catch (...) {
        }
        fn = nullptr;  // the job's captures go before the lock is taken again
        lock.lock();
      }
      if (st.stop) break;
      ++st.idle;
      bool woke = st.cv.wait_for(lock, st.idle_exit, [&] { return st.stop || !st.jobs.empty(); });
      --st.idle;
      if (st.stop) break;
      if (!woke && st.threads > st.core) break;
    }
    --st.threads;
    st.done_cv.notify_all();
  }
};

WorkerPool::WorkerPool(size_t core, size_t max, std::string name, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->core = core;
  state_->max = max < 1 ? 1 : max;
  state_->name = std::move(name);
  state_->idle_exit = idle_exit;
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->stop) return;
  state_->jobs.push_back(std::move(job));
  // Every waiting worker takes one job; only jobs beyond them need a new thread.
  if (state_->jobs.size() <= state_->idle) {
    state_->cv.notify_one();
  } else if (state_->threads < state_->max) {
    ++state_->threads;
    try {
      std::thread([st = state_] { State::work(st); }).detach();
    } catch (...) {
      --state_->threads;  // no thread to be had: the job waits for a busy worker
    }
  }
}

void WorkerPool::shutdown(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stop = true;
  std::deque<std::function<void()>> dropped;
  dropped.swap(state_->jobs);
  state_->cv.notify_all();
  if (!IN_WORKER) state_->done_cv.wait_for(lock, wait, [&] { return state_->threads == 0; });
  lock.unlock();
  dropped.clear();  // captures released outside the lock
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->jobs.size();
}

}  // namespace nimbra::server
