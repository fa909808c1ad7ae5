// Starting a child process (/bin/true, waited for) while another thread allocates in a loop: the spawn's
// own latency, and the worst time one malloc+free pair of that thread took meanwhile. Side by side:
// - fork_exec: fork and execve, the way child processes were started before (a minimal copy, kept here
//   only to compare): the C library's fork holds every allocator lock while the kernel copies the page
//   tables, so the allocating thread waits for as long as the copy takes;
// - posix_spawn: the bare call with the same file actions;
// - Process::spawn, unwatched and watched (the watcher adds its exec and its own fork).
// The argument is how many MB the process holds touched, which the page-table copy grows with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_facts.h"
#include "platform/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

char* const kArgv[] = {const_cast<char*>("/bin/true"), nullptr};

// The old start: fork, then in the child the async-signal-safe steps before execve; a close-on-exec
// pipe tells the parent when the exec happened (or why it failed).
void fork_exec() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) std::abort();
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGXFSZ, &dfl, nullptr);
    ::setpgid(0, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
    ::execve(kArgv[0], kArgv, environ);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(null);
  ::close(report[1]);
  char c;
  while (::read(report[0], &c, 1) > 0) {
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The same child by posix_spawn.
void bare_posix_spawn() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  sigaddset(&reset, SIGXFSZ);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, null, fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (::posix_spawn(&pid, kArgv[0], &actions, &attr, kArgv, environ) != 0) std::abort();
  ::setpgid(pid, pid);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(null);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void process_spawn(bool watched) {
  nimbra::platform::SpawnOptions o;
  o.argv = {kArgv[0]};
  o.in = o.out = nimbra::platform::Stdio::null;
  o.err = nimbra::platform::Stdio::merge;
  o.watched = watched;
  auto p = nimbra::platform::Process::spawn(o);
  p->wait_for(std::chrono::seconds(10));
}

// Times malloc+free pairs of sizes past the per-thread cache (so each takes an arena lock, as the
// service's larger buffers do) into 10 µs buckets, until stopped.
class Allocator {
 public:
  Allocator() : thread_([this] { run(); }) {
    while (!running_.load()) std::this_thread::yield();
  }
  ~Allocator() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double max_us() const { return static_cast<double>(max_ns_) / 1000.0; }
  double percentile_us(double q) const {
    uint64_t total = 0;
    for (auto n : buckets_) total += n;
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > want) return static_cast<double>(i + 1) * 10.0;
    }
    return max_us();
  }
  uint64_t over(std::chrono::microseconds limit) const {
    uint64_t n = 0;
    for (size_t i = static_cast<size_t>(limit.count() / 10); i < buckets_.size(); ++i) n += buckets_[i];
    return n;
  }

 private:
  void run() {
    running_.store(true);
    size_t size = 2048;
    while (!stop_.load(std::memory_order_relaxed)) {
      auto t0 = Clock::now();
      void* p = std::malloc(size);
      benchmark::DoNotOptimize(p);
      static_cast<char*>(p)[0] = 1;
      std::free(p);
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      max_ns_ = std::max(max_ns_, ns);
      ++buckets_[std::min<size_t>(static_cast<size_t>(ns / 10000), buckets_.size() - 1)];
      size = size >= 60000 ? 2048 : size + 4096;
    }
  }
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  int64_t max_ns_ = 0;
  std::array<uint64_t, 10000> buckets_{};  // 10 µs each, the last one 100 ms and above
  std::thread thread_;
};

template <typename Start>
void measure(benchmark::State& state, Start start) {
  // Touched memory, as a running service holds, for fork to copy the page tables of.
  size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  std::unique_ptr<char[]> held(new char[bytes]);
  std::memset(held.get(), 1, bytes);
  benchmark::DoNotOptimize(held.get());

  Allocator alloc;
  for (auto _ : state) start();
  alloc.stop();
  state.counters["malloc_max_us"] = alloc.max_us();
  state.counters["malloc_p9999_us"] = alloc.percentile_us(0.9999);
  state.counters["malloc_over_100us"] = static_cast<double>(alloc.over(std::chrono::microseconds(100)));
  state.counters["malloc_over_1ms"] = static_cast<double>(alloc.over(std::chrono::microseconds(1000)));
}

void BM_Start_ForkExec(benchmark::State& state) { measure(state, fork_exec); }
void BM_Start_PosixSpawn(benchmark::State& state) { measure(state, bare_posix_spawn); }
void BM_Start_ProcessSpawn(benchmark::State& state) {
  measure(state, [] { process_spawn(false); });
}
void BM_Start_ProcessSpawnWatched(benchmark::State& state) {
  measure(state, [] { process_spawn(true); });
}

// Interleaved per size, so the old and the new start meet the same load on a shared machine.
#define SPAWN_CASE(arg)                                                                     \
  BENCHMARK(BM_Start_ForkExec)->Arg(arg)->UseRealTime()->Unit(benchmark::kMicrosecond);     \
  BENCHMARK(BM_Start_PosixSpawn)->Arg(arg)->UseRealTime()->Unit(benchmark::kMicrosecond);   \
  BENCHMARK(BM_Start_ProcessSpawn)->Arg(arg)->UseRealTime()->Unit(benchmark::kMicrosecond); \
  BENCHMARK(BM_Start_ProcessSpawnWatched)->Arg(arg)->UseRealTime()->Unit(benchmark::kMicrosecond)

SPAWN_CASE(64);
SPAWN_CASE(512);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nimbra::bench::add_machine_facts();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
