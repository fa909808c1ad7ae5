#pragma once
// Child processes: started from an argument vector (never through a shell unless the caller asks for
// one with shell_argv), with pipes for standard input and output, standard error merged or kept
// apart, in a process group of their own, with no inherited descriptors beyond 0-2 and, on Windows,
// no console window. Every wait and read takes a deadline.
//
// Stopping one ends its whole tree. On Linux each child runs under a small watcher process
// (nimbra-watcher, built beside the executable) that every descendant stays below, whatever session
// or process group it moves to: a stop or kill reaches all of them, and when the service exits,
// however it ends, the watcher kills whatever is left. Descendants that outlive a child which ended
// by itself keep running (a server started in the background, say) until a kill of the Process or
// the end of the service. On Windows the tree is a job object whose processes end when the service's
// handle to it closes, and stopping one is always a forced end (console programs without a window
// have no polite request to receive).
//
// Threads: one thread at a time may read a given output stream and one may write standard input
// (writes are serialised, so lines from two writers never interleave); wait, exit_code, pid and the
// stop/kill calls may be called from any thread at any time, also while another thread reads or waits.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_splitter.h"

namespace nimbra::platform {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Deadline `limit` from now.
inline Deadline deadline_in(std::chrono::milliseconds limit) { return Clock::now() + limit; }

// Where a standard stream of the child goes.
enum class Stdio {
  inherit,  // the service's own stream (an inherited terminal as standard input becomes the null device,
            // since a child in its own process group would be stopped on reading it)
  pipe,     // a pipe the caller reads or writes
  null,     // the null device
  merge,    // standard error only: into the same pipe or place as standard output
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH (the child's PATH when it is
  // overridden below).
  std::vector<std::string> argv;
  // Working folder of the child; empty keeps the service's.
  std::filesystem::path cwd;
  // Start from an empty environment instead of the service's.
  bool clear_env = false;
  // Environment changes applied on top: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> env;
  Stdio in = Stdio::pipe;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::merge;
  // Under the process watcher (see above). Off, or where the watcher is missing, the child runs alone
  // in its own process group, and a descendant that leaves the group escapes a stop.
  bool watched = true;
};

// Thrown by spawn when the child cannot be started (missing program, missing working folder, ...).
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The argument vector that runs `command_line` through the platform's command shell:
// /bin/sh -c on POSIX, %COMSPEC% /c on Windows.
std::vector<std::string> shell_argv(const std::string& command_line);

// `value` as one word of a command line for that shell. POSIX: as it is when it holds only letters,
// digits and @%+=:,./-_, else in single quotes ('' for the empty text). Windows: quoted for the
// program's argument parser, with a caret before every character the command shell acts on.
std::string shell_quote(std::string_view value);

// True when `path` names a regular file (links followed) the service may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first executable file called `name` in the folders of `path_list` (separated as PATH is), or of
// the service's PATH when nothing is given; empty folder entries are passed over. Empty when there is
// none, or when `name` is empty or holds a separator.
std::filesystem::path find_on_path(const std::string& name, const std::optional<std::string>& path_list = std::nullopt);

enum class ReadStatus { data, eof, timeout };

struct OutputRead {
  ReadStatus status = ReadStatus::eof;
  std::string text;  // bytes for read_some; for read_line one line, valid UTF-8, ended by "\n" unless
                     // it is the last line of the stream and had no line end
};

// Which output stream to read.
enum class Output { out, err };

// Lines of a child's output (see common/line_splitter.h).
using ::nimbra::LineSplitter;

// Translates CR LF and lone CR to LF throughout.
std::string normalize_newlines(std::string_view text);

struct Captured {
  std::optional<int> exit_code;  // nothing when it could not be obtained
  std::string out;
  std::string err;
  bool timed_out = false;
};

class Process {
 public:
  // Starts the child. Throws SpawnError with a readable message when it cannot be started.
  static std::shared_ptr<Process> spawn(const SpawnOptions& options);

  // Kills the tree if the child still runs and releases every handle. Descendants of a child that has
  // ended stay under their watcher until they end or the service does.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The program's process id (the watcher's child when watched).
  int pid() const { return pid_; }

  // Up to `max` bytes of the stream, waiting until `deadline` for some to arrive.
  OutputRead read_some(Output which, Deadline deadline, size_t max = 65536);
  // The next line of the stream (see LineSplitter), decoded as UTF-8 with U+FFFD for bad bytes.
  OutputRead read_line(Output which, Deadline deadline);

  // Writes all of `data` to standard input, waiting until `deadline` while the pipe is full. Throws
  // std::runtime_error when standard input is not a pipe, is closed, the child has closed its end
  // (broken pipe, without raising SIGPIPE in the service) or the deadline passes.
  void write_stdin(std::string_view data, Deadline deadline);
  // Closes standard input so the child sees end of input. Idempotent.
  void close_stdin();

  // Exit code once the child has ended: the status it exited with, or minus the number of the signal
  // that ended it (POSIX); the program's own, never the watcher's. Nothing while it runs. Never blocks.
  std::optional<int> exit_code();
  // Waits until the child has ended or the deadline passes; the exit code, or nothing on time-out.
  std::optional<int> wait_until(Deadline deadline);
  std::optional<int> wait_for(std::chrono::milliseconds limit) { return wait_until(deadline_in(limit)); }
  bool running() { return !exit_code().has_value(); }

  // Asks the whole tree to end (SIGTERM to every descendant; unwatched, to the process group).
  void terminate_tree();
  // Ends the whole tree at once (SIGKILL to every descendant until none is left; unwatched, to the
  // process group), also descendants of a child that has already ended. With `report_failure`, throws
  // std::system_error when the tree cannot be signalled at all (a tree already gone is no failure).
  void kill_tree(bool report_failure = false);
  // terminate_tree, then waits up to `grace` for the child to end, then kill_tree for whatever is left
  // of the tree. Throws std::system_error when the tree cannot be signalled at all.
  void stop_tree(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  Process() = default;
  struct Stream {
    int fd = -1;
    LineSplitter lines;
    bool eof = false;
  };
  Stream& stream(Output which) { return which == Output::out ? out_ : err_; }
  // A request to the watcher (POSIX: 'T' or 'K'), or `sig` to the process group when there is none.
  void signal_tree(char request, int sig, bool throw_on_error);
  void signal_group(int sig, bool throw_on_error);
  bool leader_ended_within(std::chrono::milliseconds limit);
  friend Captured run_captured(SpawnOptions options, std::chrono::milliseconds limit);
  // Reads both output pipes until both are at end (true) or `deadline` passes (false).
  bool drain_both(std::string& out, std::string& err, Deadline deadline);

  // The child we forked (the watcher, or the program itself unwatched) is reaped only by the
  // destructor, or later for a watcher that stays: until then its pid, and so its process group id,
  // cannot be taken by another process, which makes signalling the group safe from any thread.
  int pid_ = -1;
  int leader_ = -1;      // the child we forked, leader of the process group
  int pidfd_ = -1;       // Linux: readable once the leader has ended; -1 where unavailable
  int control_fd_ = -1;  // socket to the watcher; -1 unwatched
  std::atomic<bool> control_eof_{false};
  std::atomic<bool> kill_sent_{false};
  Stream out_;
  Stream err_;
  std::mutex in_mu_;  // guards in_fd_
  int in_fd_ = -1;
  std::mutex state_mu_;  // guards exit_ and lingering_
  std::optional<int> exit_;
  bool lingering_ = false;  // the watcher reported descendants still running after the program ended
  // Windows: the process and job handles and the overlapped pipe ends (the POSIX half leaves it empty).
  struct Native;
  std::shared_ptr<Native> native_;
};

// Runs a child to its end with standard output and error collected apart (or merged, per options),
// as UTF-8 text with U+FFFD for bad bytes and every line end as "\n". When `limit` passes first, the
// tree is killed and `timed_out` is set. A piped standard input is closed at once. Throws SpawnError
// when the child cannot be started.
Captured run_captured(SpawnOptions options, std::chrono::milliseconds limit);

}  // namespace nimbra::platform
