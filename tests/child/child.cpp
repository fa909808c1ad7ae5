// The helper program process tests start as their child. Each argument pair is one step, run in order:
//   args            print every argument after "args", one per line
//   env NAME        print the value of NAME (or "<unset>")
//   cwd             print the working folder
//   echo            copy standard input to standard output until end of input
//   out TEXT        print TEXT and a line end;  err TEXT  the same on standard error
//   raw HEX         write the bytes given in hexadecimal, nothing added
//   lines N         print N numbered lines
//   sleep SECONDS   sleep (fractions allowed)
//   grandchild SECONDS  start a grandchild that sleeps SECONDS, print its pid
//   session SECONDS     start a grandchild in a session of its own (setsid, so in another process group)
//                       that runs this program to sleep SECONDS, keeping our standard streams; print its
//                       pid once it has moved there
//   daemon SECONDS      the same as a daemon does it: forked twice, the middle process gone (so it is an
//                       orphan), standard streams on the null device; print its pid
//   pid                 print our own pid
//   exit N          end now with status N
//   fds             print the open descriptors above 2 (space-separated, "none" when there are none)
//   ignoreterm      ignore SIGTERM from here on (so only SIGKILL ends it)
//   state           print our process group ("group self", "group parent" or "group other"), then
//                   "blocked none" or the blocked signals, then "ignored none" or the ignored ones
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

// Runs this program again with the single step "sleep SECONDS".
[[noreturn]] void exec_sleep(const std::string& secs) {
  execl("/proc/self/exe", "nimbra_test_child", "sleep", secs.c_str(), static_cast<char*>(nullptr));
  _exit(126);
}

// Starts a process in a new session, daemonised (double fork, streams on /dev/null) or not, and
// returns its pid once it runs the sleep: the close-on-exec pipe ends when every holder has exec'd
// or exited, so by then it has left our session.
pid_t start_in_session(const std::string& secs, bool daemonise) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setsid();
    if (!daemonise) exec_sleep(secs);
    pid_t daemon = fork();
    if (daemon == 0) {
      int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      exec_sleep(secs);
    }
    ssize_t ignored = write(fds[1], &daemon, sizeof daemon);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  pid_t started = pid;
  if (daemonise) {
    waitpid(pid, nullptr, 0);
    if (read(fds[0], &started, sizeof started) != static_cast<ssize_t>(sizeof started)) started = -1;
  }
  char rest;
  while (read(fds[0], &rest, 1) > 0) {
  }
  close(fds[0]);
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (op == "args") {
      for (++i; i < argc; ++i) std::printf("%s\n", argv[i]);
    } else if (op == "env") {
      std::string name = next();
      const char* v = std::getenv(name.c_str());
      std::printf("%s\n", v ? v : "<unset>");
    } else if (op == "cwd") {
      char buf[4096];
      std::printf("%s\n", getcwd(buf, sizeof buf) ? buf : "?");
    } else if (op == "echo") {
      char buf[4096];
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    } else if (op == "out") {
      std::printf("%s\n", next().c_str());
    } else if (op == "err") {
      std::fprintf(stderr, "%s\n", next().c_str());
    } else if (op == "raw") {
      std::string hex = next();
      for (size_t k = 0; k + 1 < hex.size(); k += 2) {
        int b = std::stoi(hex.substr(k, 2), nullptr, 16);
        std::fputc(b, stdout);
      }
    } else if (op == "lines") {
      int n = std::atoi(next().c_str());
      for (int k = 1; k <= n; ++k) std::printf("line %d\n", k);
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(next().c_str())));
    } else if (op == "grandchild") {
      double secs = std::atof(next().c_str());
      pid_t pid = fork();
      if (pid == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
        _exit(0);
      }
      std::printf("%d\n", static_cast<int>(pid));
    } else if (op == "session" || op == "daemon") {
      std::printf("%d\n", static_cast<int>(start_in_session(next(), op == "daemon")));
    } else if (op == "pid") {
      std::printf("%d\n", static_cast<int>(getpid()));
    } else if (op == "fds") {
      std::string list;
      if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          int fd = std::atoi(e->d_name);
          if (fd > 2 && fd != own) list += (list.empty() ? "" : " ") + std::to_string(fd);
        }
        closedir(d);
      }
      std::printf("%s\n", list.empty() ? "none" : list.c_str());
    } else if (op == "state") {
      pid_t group = getpgrp();
      std::printf("group %s\n", group == getpid() ? "self" : group == getppid() ? "parent" : "other");
      sigset_t blocked;
      sigprocmask(SIG_SETMASK, nullptr, &blocked);
      std::string masked, ignored;
      for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction act {};
        if (sigismember(&blocked, sig) == 1) masked += " " + std::to_string(sig);
        if (sigaction(sig, nullptr, &act) == 0 && act.sa_handler == SIG_IGN) ignored += " " + std::to_string(sig);
      }
      std::printf("blocked%s\nignored%s\n", masked.empty() ? " none" : masked.c_str(),
                  ignored.empty() ? " none" : ignored.c_str());
    } else if (op == "ignoreterm") {
      signal(SIGTERM, SIG_IGN);
    } else if (op == "exit") {
      std::exit(std::atoi(next().c_str()));
    }
  }
  return 0;
}
