// nimbra-watcher: the process every child of the service runs under on Linux. It keeps the child's
// whole tree below itself, whatever session or process group a descendant moves to, so that a stop
// and the end of the service reach all of it.
//
//   nimbra-watcher CONTROL_FD REPORT_FD PROGRAM ARGV0 [ARG...]
//
// It becomes a child subreaper (orphans of the tree are handed to it rather than to init), starts
// PROGRAM with the given arguments and its own environment, working folder and standard streams,
// then lets go of those streams, so output ends when the command's writers end, not with it. The
// report pipe gets the command's pid or why it could not start; the control socket takes TERMINATE
// and KILL (its end counts as KILL) and carries one Status when the command ends. While descendants
// of an ended command still run, it stays with them; once none is left it exits with the command's
// own status: the same exit code, or ended by the same signal.
//
// A small program of its own because a child forked from the threaded service may do little more
// than exec; it links nothing but the C library.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/posix/watcher/protocol.h"

extern char** environ;

namespace {

using namespace nimbra::platform::watch;

int g_control = -1;
int g_signals = -1;  // signalfd for SIGCHLD and the requests to end
sigset_t g_handled;
pid_t g_self = 0;
pid_t g_command = -1;
int g_status = 0;  // wait status of the command, once g_ended
bool g_ended = false;
bool g_reported = false;

void write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void report(int fd, int32_t stage, int32_t value) {
  Report r{stage, value};
  write_all(fd, &r, sizeof r);
}

[[noreturn]] void fail(int fd, int32_t stage) {
  report(fd, stage, errno);
  ::_exit(127);
}

int fd_arg(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  return errno == 0 && *text && !*end && v >= 0 && v < INT_MAX ? static_cast<int>(v) : -1;
}

struct Proc {
  pid_t pid;
  pid_t ppid;
  bool below;  // a descendant of this watcher
};

int by_pid(const void* a, const void* b) {
  pid_t x = static_cast<const Proc*>(a)->pid, y = static_cast<const Proc*>(b)->pid;
  return x < y ? -1 : x > y;
}

// The parent of a process from /proc/PID/stat ("pid (comm) state ppid ..."; comm may hold anything).
pid_t parent_of(const char* pid_text) {
  char path[64];
  std::strcpy(path, "/proc/");
  std::strncat(path, pid_text, 32);
  std::strcat(path, "/stat");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ') return -1;
  return static_cast<pid_t>(std::strtol(close_paren + 4, nullptr, 10));
}

// Sends `sig` to every descendant: each process whose chain of parents leads here. Orphans of the
// tree are our own children, so the chain is never broken by a parent that went away.
void signal_descendants(int sig) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  size_t count = 0, capacity = 256;
  Proc* procs = static_cast<Proc*>(std::malloc(capacity * sizeof(Proc)));
  while (dirent* e = ::readdir(dir)) {
    if (!procs) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid == g_self) continue;
    pid_t ppid = parent_of(e->d_name);
    if (ppid <= 0) continue;
    if (count == capacity) {
      capacity *= 2;
      Proc* grown = static_cast<Proc*>(std::realloc(procs, capacity * sizeof(Proc)));
      if (!grown) break;
      procs = grown;
    }
    procs[count++] = Proc{pid, ppid, ppid == g_self};
  }
  ::closedir(dir);
  if (!procs) return;
  std::qsort(procs, count, sizeof(Proc), by_pid);
  // Marks spread one generation per pass.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < count; ++i) {
      if (procs[i].below) continue;
      Proc key{procs[i].ppid, 0, false};
      auto* parent = static_cast<Proc*>(std::bsearch(&key, procs, count, sizeof(Proc), by_pid));
      if (parent && parent->below) procs[i].below = changed = true;
    }
  }
  for (size_t i = 0; i < count; ++i)
    if (procs[i].below) ::kill(procs[i].pid, sig);
  std::free(procs);
}

// Reaps every child that has ended; true while children remain.
bool reap() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == g_command) {
        g_status = status;
        g_ended = true;
      }
      continue;
    }
    if (pid == 0) return true;
    if (errno == EINTR) continue;
    return false;  // ECHILD: none left
  }
}

void send_status(bool lingering) {
  if (g_reported || !g_ended) return;
  g_reported = true;
  Status s{WIFEXITED(g_status) ? 1 : 0, WIFEXITED(g_status) ? WEXITSTATUS(g_status) : WTERMSIG(g_status),
           lingering ? 1 : 0};
  ssize_t ignored = ::send(g_control, &s, sizeof s, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

// Waits up to `ms` for a signal to arrive and takes every queued one; true when one asked us to end.
bool take_signals(int ms) {
  if (ms > 0) {
    struct pollfd p {
      g_signals, POLLIN, 0
    };
    ::poll(&p, 1, ms);
  }
  bool end = false;
  signalfd_siginfo info;
  while (::read(g_signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    if (info.ssi_signo != SIGCHLD) end = true;
  return end;
}

// Kills every descendant, again and again (a process may fork while the tree is walked), until no
// child is left to reap.
void kill_all() {
  int pause_ms = 1;
  while (reap()) {
    signal_descendants(SIGKILL);
    take_signals(pause_ms);
    if (pause_ms < 50) pause_ms *= 2;
  }
}

// Ends this process the way the command ended.
[[noreturn]] void finish() {
  send_status(false);
  if (!g_ended || WIFEXITED(g_status)) ::_exit(g_ended ? WEXITSTATUS(g_status) : 127);
  int sig = WTERMSIG(g_status);
  struct rlimit none {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &none);  // the command's core dump, if any, was its own
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&g_handled, s) == 1 && s != sig) ::signal(s, SIG_IGN);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(g_self, sig);
  ::_exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 125;
  g_control = fd_arg(argv[1]);
  int report_fd = fd_arg(argv[2]);
  if (g_control < 0 || report_fd < 0) return 125;
  ::fcntl(g_control, F_SETFD, FD_CLOEXEC);
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  g_self = ::getpid();
  ::signal(SIGPIPE, SIG_IGN);  // the service may be gone when we write to it

  sigemptyset(&g_handled);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&g_handled, s);
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &g_handled, &old);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(report_fd, FAILED_WATCH);
  g_signals = ::signalfd(-1, &g_handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (g_signals < 0) fail(report_fd, FAILED_WATCH);

  pid_t pid = ::fork();
  if (pid < 0) fail(report_fd, FAILED_WATCH);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execve(argv[3], argv + 4, environ);
    fail(report_fd, FAILED_EXEC);
  }
  g_command = pid;
  report(report_fd, STARTED, pid);
  ::close(report_fd);

  // Let go of the command's streams and working folder; nothing is read or written through them.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd)
      if (fd != null) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  if (::chdir("/") != 0) {
    // Staying in the command's folder does no harm.
  }

  for (;;) {
    struct pollfd fds[2] = {{g_signals, POLLIN, 0}, {g_control, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      kill_all();
      finish();
    }
    if (fds[0].revents && take_signals(0)) signal_descendants(SIGTERM);
    bool children = reap();
    if (g_ended) {
      send_status(children);
      if (!children) finish();
    }
    if (fds[1].revents) {
      char request = 0;
      ssize_t n = ::recv(g_control, &request, 1, MSG_DONTWAIT);
      if (n == 1 && request == TERMINATE) {
        signal_descendants(SIGTERM);
      } else if ((n == 1 && request == KILL) || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        kill_all();
        finish();
      }
    }
  }
}
