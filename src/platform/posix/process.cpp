// Child processes on POSIX: posix_spawn with pipes, a process group per child, every descriptor above 2
// closed in the child, waits on a pidfd where the kernel has them and by short sleeps elsewhere. The C
// library's posix_spawn starts the child by a vfork-style clone that takes none of the allocator's locks,
// where fork holds them while it copies the page tables and stalls every thread that allocates meanwhile.
// Each child runs under the process watcher (platform/posix/watcher), which keeps every descendant in
// reach of a stop and ends them when the service goes away; where the watcher is missing, a signal to
// the child's process group is the tree kill.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "platform/posix/watcher/protocol.h"
#include "platform/system.h"

extern char** environ;

namespace nimbra::platform {

namespace {

std::system_error sys_error(const std::string& what) { return {errno, std::generic_category(), what}; }

// Milliseconds left until the deadline, rounded up, for poll.
int poll_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  long long ms = (left + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor above the standard ones, so the child's dup2 calls onto 0-2 never clobber it.
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw sys_error("pipe");
  Pipe p{lift(fds[0]), lift(fds[1])};
  if (p.read < 0 || p.write < 0) {
    close_quietly(p.read);
    close_quietly(p.write);
    throw sys_error("pipe");
  }
  return p;
}

int open_null() {
  int fd = lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (fd < 0) throw sys_error("/dev/null");
  return fd;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::vector<std::string> build_env(const SpawnOptions& o) {
  std::vector<std::string> env;
  if (!o.clear_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : o.env) {
    std::string key = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& v) { return starts_with(v, key); }),
              env.end());
    if (value) env.push_back(key + *value);
  }
  return env;
}

// The program to execve: a name with a slash as given, else the first executable file of that name
// in the child's PATH.
std::string find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) throw SpawnError("cannot start a process: the program name is empty");
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& v : env)
    if (starts_with(v, "PATH=")) path = v.substr(5);
  // As the exec family reads PATH: an empty entry is the current folder.
  std::vector<std::string> dirs = split(path, ':');
  for (auto& dir : dirs)
    if (dir.empty()) dir = ".";
  std::filesystem::path found = find_on_path(name, join(dirs, ":"));
  if (!found.empty()) return found.string();
  throw SpawnError("cannot start '" + name + "': program not found in PATH");
}

bool executable_file(const std::string& path) { return is_executable_file(path); }

// Why a change to `folder` would fail (as chdir says it), or 0. Checked before the spawn, since
// posix_spawn does not tell which of its steps failed.
int folder_error(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The descriptors the watcher keeps, at fixed numbers in it (named in its arguments). Ours sit above
// them, so placing one never overwrites the other before it was placed.
constexpr int WATCHER_CONTROL_FD = 3;
constexpr int WATCHER_REPORT_FD = 4;

int lift_above_watcher_fds(int fd) {
  if (fd < 0 || fd > WATCHER_REPORT_FD) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, WATCHER_REPORT_FD + 1);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// posix_spawn's attributes and file actions, released however the spawn ends.
struct SpawnPlan {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool have_attr = false;
  bool have_actions = false;
  SpawnPlan() = default;
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

// The watcher program: beside the running executable (out/nimbra and its watcher), else where the
// build put it (so tests, which run from elsewhere, find it too). Empty when neither exists.
const std::string& watcher_path() {
  static const std::string path = [] {
    std::vector<std::string> candidates;
    std::filesystem::path self = executable_path();
    if (!self.empty()) candidates.push_back((self.parent_path() / watch::WATCHER_NAME).string());
#ifdef NIMBRA_WATCHER_PATH
    candidates.emplace_back(NIMBRA_WATCHER_PATH);
#endif
    for (const auto& c : candidates)
      if (executable_file(c)) return c;
    log::get("nimbra.platform")
        ->warn(
            "process watcher {} not found; child processes run without it, and descendants that leave "
            "their process group escape a stop",
            watch::WATCHER_NAME);
    return std::string();
  }();
  return path;
}

// Watchers whose command ended while descendants it left still run. Their control sockets stay open,
// so those descendants end with the service; each watcher is reaped once it has exited.
std::mutex g_detached_mu;
std::vector<std::pair<int, int>> g_detached;  // watcher pid, control socket

void reap_detached() {
  std::lock_guard<std::mutex> lock(g_detached_mu);
  auto gone = [](std::pair<int, int>& d) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(d.first, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    ::close(d.second);
    return true;
  };
  g_detached.erase(std::remove_if(g_detached.begin(), g_detached.end(), gone), g_detached.end());
}

// Blocks SIGPIPE in this thread while writing to a pipe whose reader may be gone, and swallows the
// signal a broken pipe leaves pending, so the write fails with EPIPE instead of ending the service.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      struct timespec zero {
        0, 0
      };
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace

std::vector<std::string> shell_argv(const std::string& command_line) { return {"/bin/sh", "-c", command_line}; }

// ---------------------------------------------------------------------------------------------
// Spawning

std::shared_ptr<Process> Process::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw SpawnError("cannot start a process: no program given");
  if (o.in == Stdio::merge || o.out == Stdio::merge) throw SpawnError("only standard error can be merged");
  reap_detached();

  std::vector<std::string> env = build_env(o);
  std::string program = find_program(o.argv[0], env);
  const std::string watcher = o.watched ? watcher_path() : std::string();
  const bool watched = !watcher.empty();

  // Descriptors: [0] the child's end, [1] ours; -1 where not used.
  int child_fd[3] = {-1, -1, -1};
  int ours[3] = {-1, -1, -1};
  int control[2] = {-1, -1};  // ours, the watcher's
  Pipe errpipe;
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      close_quietly(child_fd[i]);
      close_quietly(ours[i]);
    }
    close_quietly(control[0]);
    close_quietly(control[1]);
    close_quietly(errpipe.read);
    close_quietly(errpipe.write);
  };
  try {
    auto setup = [&](int index, Stdio mode, bool input) {
      if (mode == Stdio::pipe) {
        Pipe p = make_pipe();
        child_fd[index] = input ? p.read : p.write;
        ours[index] = input ? p.write : p.read;
        set_nonblocking(ours[index]);
      } else if (mode == Stdio::null || (mode == Stdio::inherit && index == 0 && ::isatty(0))) {
        child_fd[index] = open_null();
      }
    };
    setup(0, o.in, true);
    setup(1, o.out, false);
    if (o.err != Stdio::merge) setup(2, o.err, false);
    if (watched) {
      errpipe = make_pipe();
      errpipe.write = lift_above_watcher_fds(errpipe.write);
      if (errpipe.write < 0) throw sys_error("pipe");
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) throw sys_error("socketpair");
      control[0] = lift(control[0]);
      control[1] = lift_above_watcher_fds(control[1]);
      if (control[0] < 0 || control[1] < 0) throw sys_error("socketpair");
    }
  } catch (const std::system_error& e) {
    cleanup();
    throw SpawnError(std::string("cannot start '") + o.argv[0] + "': " + e.what());
  }
  const bool merge = o.err == Stdio::merge;
  std::string cwd = o.cwd.empty() ? std::string() : o.cwd.string();
  const std::string start = "cannot start '" + o.argv[0] + "'";
  if (!cwd.empty()) {
    if (int err = folder_error(cwd)) {
      cleanup();
      throw SpawnError(start + " in '" + cwd + "': " + std::strerror(err));
    }
  }

  // Watched, the child execs the watcher, which starts the program with the same arguments.
  std::vector<std::string> watcher_args;
  if (watched) watcher_args = {watcher, std::to_string(WATCHER_CONTROL_FD), std::to_string(WATCHER_REPORT_FD), program};
  std::vector<char*> argv;
  for (const auto& a : watcher_args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string& exec_path = watched ? watcher : program;

  // The child: own process group, an empty signal mask and default dispositions, the three standard
  // descriptors and nothing else (the watcher also keeps its control socket end and the report pipe).
  pid_t pid = -1;
  int rc = 0;
  bool spawn_called = false;
  {
    SpawnPlan plan;
    auto step = [&rc](int r) {
      if (rc == 0) rc = r;
    };
    rc = posix_spawnattr_init(&plan.attr);
    plan.have_attr = rc == 0;
    if (rc == 0) rc = posix_spawn_file_actions_init(&plan.actions);
    plan.have_actions = plan.have_attr && rc == 0;
    if (rc == 0) {
      sigset_t none, reset;
      sigemptyset(&none);
      sigemptyset(&reset);
      sigaddset(&reset, SIGPIPE);
      sigaddset(&reset, SIGXFSZ);
      step(
          posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
      step(posix_spawnattr_setpgroup(&plan.attr, 0));
      step(posix_spawnattr_setsigmask(&plan.attr, &none));
      step(posix_spawnattr_setsigdefault(&plan.attr, &reset));
      for (int i = 0; i < 3; ++i)
        if (child_fd[i] >= 0) step(posix_spawn_file_actions_adddup2(&plan.actions, child_fd[i], i));
      if (merge) step(posix_spawn_file_actions_adddup2(&plan.actions, 1, 2));
      if (!cwd.empty()) step(posix_spawn_file_actions_addchdir_np(&plan.actions, cwd.c_str()));
      if (watched) {
        step(posix_spawn_file_actions_adddup2(&plan.actions, control[1], WATCHER_CONTROL_FD));
        step(posix_spawn_file_actions_adddup2(&plan.actions, errpipe.write, WATCHER_REPORT_FD));
      }
      step(posix_spawn_file_actions_addclosefrom_np(&plan.actions, watched ? WATCHER_REPORT_FD + 1 : 3));
    }
    if (rc == 0) {
      spawn_called = true;
      rc = ::posix_spawn(&pid, exec_path.c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
    }
  }
  if (rc != 0) {
    cleanup();
    if (!spawn_called) throw SpawnError(start + ": " + std::strerror(rc));
    // The folder may have gone since it was checked; else the exec (of the watcher, when watched) failed,
    // or the system had no room for another process (EAGAIN).
    if (!cwd.empty())
      if (int err = folder_error(cwd)) throw SpawnError(start + " in '" + cwd + "': " + std::strerror(err));
    if (watched && rc != EAGAIN) throw SpawnError(start + ": cannot run " + watcher + ": " + std::strerror(rc));
    throw SpawnError(start + ": " + std::strerror(rc));
  }

  // The child set its group before its exec; setting it here too covers a C library whose posix_spawn
  // returns before the child ran, so a stop that comes at once still finds the group.
  ::setpgid(pid, pid);
  for (int i = 0; i < 3; ++i) close_quietly(child_fd[i]);
  close_quietly(errpipe.write);
  close_quietly(control[1]);
  // Watched, the report pipe ends once the watcher has exec'd the program or failed to start it.
  std::optional<watch::Report> failure;
  pid_t command = watched ? -1 : pid;
  while (watched) {
    watch::Report r{};
    ssize_t got = ::read(errpipe.read, &r, sizeof r);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof r)) break;
    if (r.stage == watch::STARTED) command = r.value;
    else if (!failure) failure = r;
  }
  close_quietly(errpipe.read);
  if (failure || command <= 0) {
    close_quietly(control[0]);  // a watcher still there ends at once
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < 3; ++i) close_quietly(ours[i]);
    if (!failure) throw SpawnError(start + ": the process watcher ended at once");
    std::string reason = std::strerror(failure->value);
    if (failure->stage == watch::FAILED_CHDIR) throw SpawnError(start + " in '" + cwd + "': " + reason);
    if (failure->stage == watch::FAILED_WATCHER) throw SpawnError(start + ": cannot run " + watcher + ": " + reason);
    throw SpawnError(start + ": " + reason);
  }

  std::shared_ptr<Process> proc(new Process());
  proc->pid_ = command;
  proc->leader_ = pid;
  proc->control_fd_ = control[0];
  proc->in_fd_ = ours[0];
  proc->out_.fd = ours[1];
  proc->err_.fd = ours[2];
#ifdef SYS_pidfd_open
  proc->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (proc->pidfd_ < 0) proc->pidfd_ = -1;
#endif
  return proc;
}

namespace {

// waitid on an ended child without reaping it (so its pid stays ours): 0 with `info.si_pid` set once
// it has ended, 0 with si_pid 0 while it runs, -1 when there is nothing to wait for.
int peek_exit(int pid, siginfo_t& info) {
  int r;
  do {
    info.si_pid = 0;
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// Waits up to `limit` for the child we forked to end, without reaping it; true when it has.
bool Process::leader_ended_within(std::chrono::milliseconds limit) {
  const Deadline deadline = deadline_in(limit);
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    int r = peek_exit(leader_, info);
    if (r != 0 || info.si_pid == leader_) return true;  // ended, or nothing left to wait for
    int ms = poll_ms(deadline);
    if (ms == 0) return false;
    if (pidfd_ >= 0) {
      struct pollfd p {
        pidfd_, POLLIN, 0
      };
      if (::poll(&p, 1, ms) > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(step, std::chrono::milliseconds(ms)));
      step = std::min(step * 2, std::chrono::milliseconds(50));
    }
  }
}

Process::~Process() {
  if (!exit_code()) {
    kill_tree();
    wait_for(std::chrono::milliseconds(2000));
  }
  close_quietly(out_.fd);
  close_quietly(err_.fd);
  close_quietly(in_fd_);
  if (control_fd_ < 0) {
    if (exit_) {
      int status = 0;
      while (::waitpid(leader_, &status, WNOHANG) < 0 && errno == EINTR) {
      }
    }
  } else {
    // The watcher exits right after its command, or after a kill; it stays while descendants the
    // command left behind still run, and is then handed over to be reaped later.
    if (!lingering_ || kill_sent_) leader_ended_within(std::chrono::milliseconds(2000));
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(leader_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      std::lock_guard<std::mutex> lock(g_detached_mu);
      g_detached.emplace_back(leader_, control_fd_);
    } else {
      ::close(control_fd_);
    }
    control_fd_ = -1;
  }
  close_quietly(pidfd_);
  reap_detached();
}

// ---------------------------------------------------------------------------------------------
// Output and input

OutputRead Process::read_some(Output which, Deadline deadline, size_t max) {
  Stream& s = stream(which);
  if (s.fd < 0) throw std::runtime_error("the output stream is not a pipe");
  if (s.eof) return {ReadStatus::eof, {}};
  std::string buf(std::max<size_t>(max, 1), '\0');
  for (;;) {
    ssize_t n = ::read(s.fd, buf.data(), buf.size());
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      return {ReadStatus::data, std::move(buf)};
    }
    if (n == 0) {
      s.eof = true;
      return {ReadStatus::eof, {}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw sys_error("reading child output");
    int ms = poll_ms(deadline);
    if (ms == 0 && Clock::now() >= deadline) return {ReadStatus::timeout, {}};
    struct pollfd p {
      s.fd, POLLIN, 0
    };
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) throw sys_error("waiting for child output");
    if (r == 0 && Clock::now() >= deadline) return {ReadStatus::timeout, {}};
  }
}

void Process::write_stdin(std::string_view data, Deadline deadline) {
  std::lock_guard<std::mutex> lock(in_mu_);
  if (in_fd_ < 0) throw std::runtime_error("standard input is closed");
  SigpipeBlock no_sigpipe;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EPIPE) throw std::runtime_error("broken pipe: the process no longer reads its input");
      throw sys_error("writing standard input");
    }
    int ms = poll_ms(deadline);
    if (ms == 0) throw std::runtime_error("timed out writing standard input");
    struct pollfd p {
      in_fd_, POLLOUT, 0
    };
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) throw sys_error("waiting to write standard input");
  }
}

void Process::close_stdin() {
  std::lock_guard<std::mutex> lock(in_mu_);
  close_quietly(in_fd_);
}

// ---------------------------------------------------------------------------------------------
// Waiting and stopping

std::optional<int> Process::exit_code() {
  std::lock_guard<std::mutex> lock(state_mu_);
  if (exit_) return exit_;
  if (control_fd_ >= 0 && !control_eof_) {
    // Watched: the command's status comes from the watcher, which may outlive the command.
    watch::Status st{};
    ssize_t got;
    do {
      got = ::recv(control_fd_, &st, sizeof st, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof st)) {
      lingering_ = st.lingering != 0;
      exit_ = st.exited ? st.code : -st.code;
      return exit_;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    // The watcher is gone without a word (killed from outside): its own status, which mirrors the
    // command's when it had one, is what is left.
    control_eof_ = true;
  }
  siginfo_t info{};
  int r = peek_exit(leader_, info);
  if (r == 0 && info.si_pid == leader_) exit_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return exit_;
}

std::optional<int> Process::wait_until(Deadline deadline) {
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto code = exit_code()) return code;
    int ms = poll_ms(deadline);
    if (ms == 0) return std::nullopt;
    // Readable means a status or the watcher's end (watched), or the child's end (pidfd).
    int fd = control_fd_ >= 0 && !control_eof_ ? control_fd_ : pidfd_;
    if (fd >= 0) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      // Should the status still lag behind, pause briefly instead of spinning.
      if (::poll(&p, 1, ms) > 0 && !exit_code()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(step, std::chrono::milliseconds(ms)));
      step = std::min(step * 2, std::chrono::milliseconds(50));
    }
  }
}

void Process::signal_tree(char request, int sig, bool throw_on_error) {
  if (control_fd_ >= 0 && !control_eof_) {
    ssize_t sent;
    do {
      sent = ::send(control_fd_, &request, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == 1) {
      if (request == watch::KILL) kill_sent_ = true;
      return;
    }
    // The watcher has ended (its tree is gone) or cannot take requests: fall back on the group.
  }
  signal_group(sig, throw_on_error);
}

void Process::signal_group(int sig, bool throw_on_error) {
  if (::kill(-leader_, sig) == 0) return;
  // The child may have left its group (a daemon calling setsid); reach it directly then.
  if (errno == ESRCH && ::kill(leader_, sig) == 0) return;
  if (errno == ESRCH) return;  // nothing left to signal
  if (throw_on_error) throw sys_error("signalling process " + std::to_string(pid_));
}

void Process::terminate_tree() { signal_tree(watch::TERMINATE, SIGTERM, false); }

void Process::kill_tree(bool report_failure) { signal_tree(watch::KILL, SIGKILL, report_failure); }

void Process::stop_tree(std::chrono::milliseconds grace) {
  signal_tree(watch::TERMINATE, SIGTERM, true);
  wait_for(grace);
  signal_tree(watch::KILL, SIGKILL, false);
}

// ---------------------------------------------------------------------------------------------
// Run to the end, collecting output

// Reads both output pipes into `out` and `err` until both are at end (true) or the deadline passes.
bool Process::drain_both(std::string& out, std::string& err, Deadline deadline) {
  for (;;) {
    struct pollfd fds[2];
    nfds_t n = 0;
    std::string* sinks[2];
    Process::Stream* streams[2];
    for (auto* s : {&out_, &err_}) {
      if (s->fd < 0 || s->eof) continue;
      fds[n] = {s->fd, POLLIN, 0};
      sinks[n] = s == &out_ ? &out : &err;
      streams[n] = s;
      ++n;
    }
    if (n == 0) return true;
    int ms = poll_ms(deadline);
    if (ms == 0) return false;
    int r = ::poll(fds, n, ms);
    if (r < 0 && errno != EINTR) throw sys_error("waiting for child output");
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0) streams[i]->eof = true;
      else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) throw sys_error("reading child output");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Programs and the shell

std::string shell_quote(std::string_view value) {
  if (value.empty()) return "''";
  bool safe = true;
  for (unsigned char c : value)
    if (!(std::isalnum(c) || std::strchr("@%+=:,./-_", c))) safe = false;
  if (safe) return std::string(value);
  return "'" + replace_all(value, "'", "'\\''") + "'";
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path find_on_path(const std::string& name, const std::optional<std::string>& path_list) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::string list;
  if (path_list) list = *path_list;
  else if (const char* env = std::getenv("PATH")) list = env;
  for (const auto& dir : split(list, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

}  // namespace nimbra::platform
