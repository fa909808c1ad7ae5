// Child processes: arguments, environment and working folder reach the child; output is read with
// deadlines; standard input is written and closed; a stop, a time-out, a release and the end of the
// owning process end every descendant, also those in other sessions; nothing but 0-2 is inherited, and
// the child starts in its own process group with no signal blocked and SIGPIPE/SIGXFSZ at their defaults.
#include "platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "unit/support/process_alive.h"
#include "unit/support/temp_dir.h"

using namespace std::chrono_literals;
using nimbra::platform::Captured;
using nimbra::platform::LineSplitter;
using nimbra::platform::Output;
using nimbra::platform::Process;
using nimbra::platform::ReadStatus;
using nimbra::platform::SpawnError;
using nimbra::platform::SpawnOptions;
using nimbra::platform::Stdio;

namespace fs = std::filesystem;
namespace platform = nimbra::platform;

namespace {

using nimbra::test::alive;
using nimbra::test::TempDir;

SpawnOptions child(std::vector<std::string> steps) {
  SpawnOptions o;
  o.argv = {NIMBRA_TEST_CHILD};
  o.argv.insert(o.argv.end(), steps.begin(), steps.end());
  return o;
}

// Every line of standard output until end of stream (bounded by a 20 s deadline).
std::vector<std::string> all_lines(Process& p) {
  std::vector<std::string> lines;
  auto deadline = platform::deadline_in(20s);
  for (;;) {
    auto r = p.read_line(Output::out, deadline);
    if (r.status != ReadStatus::data) {
      EXPECT_EQ(r.status, ReadStatus::eof) << "output did not end in time";
      return lines;
    }
    lines.push_back(r.text);
  }
}

bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !alive(pid);
}

}  // namespace

TEST(Process, ArgumentsEnvironmentAndWorkingFolderReachTheChild) {
  TempDir dir;
  ::setenv("NIMBRA_PROC_TEST_DROP", "present", 1);
  auto o = child({"cwd", "env", "NIMBRA_PROC_TEST_SET", "env", "NIMBRA_PROC_TEST_DROP", "env", "HOME", "args",
                  "two words", "ünï", "$HOME", ""});
  o.cwd = dir.path;
  o.env["NIMBRA_PROC_TEST_SET"] = "值 with spaces";
  o.env["NIMBRA_PROC_TEST_DROP"] = std::nullopt;
  auto p = Process::spawn(o);
  auto lines = all_lines(*p);
  ::unsetenv("NIMBRA_PROC_TEST_DROP");
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "<unset>";
  std::vector<std::string> expected = {fs::canonical(dir.path).string() + "\n",
                                       "值 with spaces\n",
                                       "<unset>\n",
                                       home + "\n",
                                       "two words\n",
                                       "ünï\n",
                                       "$HOME\n",
                                       "\n"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(p->wait_for(5s), 0);
}

TEST(Process, ClearedEnvironmentHoldsOnlyTheGivenVariables) {
  auto o = child({"env", "PATH", "env", "ONLY"});
  o.clear_env = true;
  o.env["ONLY"] = "1";
  auto p = Process::spawn(o);
  EXPECT_EQ(all_lines(*p), (std::vector<std::string>{"<unset>\n", "1\n"}));
}

TEST(Process, StandardErrorMergedOrApart) {
  auto merged = Process::spawn(child({"out", "A", "err", "B", "out", "C"}));
  EXPECT_EQ(all_lines(*merged), (std::vector<std::string>{"A\n", "B\n", "C\n"}));

  auto o = child({"out", "A", "err", "B", "out", "C", "exit", "4"});
  o.err = Stdio::pipe;
  Captured c = platform::run_captured(o, 10s);
  EXPECT_EQ(c.out, "A\nC\n");
  EXPECT_EQ(c.err, "B\n");
  EXPECT_EQ(c.exit_code, 4);
  EXPECT_FALSE(c.timed_out);
}

TEST(Process, StandardInputIsEchoedAndClosingItEndsInput) {
  auto p = Process::spawn(child({"echo", "out", "after"}));
  p->write_stdin("hello\nwörld\n", platform::deadline_in(5s));
  auto first = p->read_line(Output::out, platform::deadline_in(5s));
  EXPECT_EQ(first.text, "hello\n");
  p->write_stdin("last line without end", platform::deadline_in(5s));
  p->close_stdin();
  p->close_stdin();  // idempotent
  auto rest = all_lines(*p);
  EXPECT_EQ(rest, (std::vector<std::string>{"wörld\n", "last line without endafter\n"}));
  EXPECT_EQ(p->wait_for(5s), 0);
}

TEST(Process, WritingToAChildThatStoppedReadingFailsWithoutKillingUs) {
  auto p = Process::spawn(child({"exit", "0"}));
  ASSERT_EQ(p->wait_for(5s), 0);
  EXPECT_THROW(p->write_stdin("x\n", platform::deadline_in(2s)), std::runtime_error);
  p->close_stdin();
  EXPECT_THROW(p->write_stdin("x\n", platform::deadline_in(2s)), std::runtime_error);
}

TEST(Process, ReadsAndWaitsHonourTheirDeadlinesWhileTheChildIsSilent) {
  auto p = Process::spawn(child({"sleep", "30"}));
  auto start = std::chrono::steady_clock::now();
  auto r = p->read_line(Output::out, platform::deadline_in(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, ReadStatus::timeout);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(p->wait_for(100ms).has_value());
  EXPECT_TRUE(p->running());
  p->stop_tree();
  EXPECT_EQ(p->wait_for(5s), -SIGTERM);
  EXPECT_EQ(p->read_line(Output::out, platform::deadline_in(5s)).status, ReadStatus::eof);
}

// The descendants the child program can leave: a plain grandchild (same group), one in a session of
// its own, and a daemon (double-forked into its own session, an orphan with its streams closed).
const std::vector<std::string> ESCAPES = {"grandchild", "session", "daemon"};

TEST(Process, StoppingEndsEveryDescendantWhereverItMoved) {
  for (const auto& escape : ESCAPES) {
    for (bool ignore_term : {false, true}) {
      SCOPED_TRACE(escape + (ignore_term ? ", SIGTERM ignored" : ""));
      std::vector<std::string> steps = {escape, "60", "sleep", "60"};
      if (ignore_term) steps.insert(steps.begin(), "ignoreterm");  // inherited by the descendant
      auto p = Process::spawn(child(steps));
      auto line = p->read_line(Output::out, platform::deadline_in(5s));
      ASSERT_EQ(line.status, ReadStatus::data);
      int descendant = std::stoi(line.text);
      ASSERT_TRUE(alive(descendant));
      if (escape != "grandchild") {
        EXPECT_NE(::getpgid(descendant), ::getpgid(p->pid()));
      }

      // A reader blocked on the silent child is released by a stop from another thread.
      std::atomic<int> reader_status{-1};
      std::thread reader(
          [&] { reader_status = static_cast<int>(p->read_line(Output::out, platform::deadline_in(20s)).status); });
      std::this_thread::sleep_for(100ms);
      p->stop_tree(300ms);
      reader.join();
      EXPECT_EQ(reader_status.load(), static_cast<int>(ReadStatus::eof));
      EXPECT_EQ(p->wait_for(5s), ignore_term ? -SIGKILL : -SIGTERM);
      EXPECT_TRUE(gone_within(descendant, 5s));
    }
  }
}

TEST(Process, TimeOutAndReleaseEndEveryDescendant) {
  // The session grandchild keeps standard output open, so only the limit ends the capture.
  Captured c = platform::run_captured(child({"session", "60", "daemon", "60", "sleep", "60"}), 1500ms);
  EXPECT_TRUE(c.timed_out);
  EXPECT_EQ(c.exit_code, -SIGKILL);
  auto pids = nimbra::split(c.out, '\n');
  ASSERT_GE(pids.size(), 2u) << c.out;
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(gone_within(std::stoi(pids[k]), 5s)) << pids[k];

  int descendant = -1;
  {
    auto p = Process::spawn(child({"session", "60", "sleep", "60"}));
    descendant = std::stoi(p->read_line(Output::out, platform::deadline_in(5s)).text);
    ASSERT_TRUE(alive(descendant));
  }  // released while it runs
  EXPECT_TRUE(gone_within(descendant, 5s));
}

TEST(Process, StatusIsTheProgramsWhileWhatItLeftRunsOn) {
  // The program prints its pid, leaves a grandchild in another session holding standard output, and
  // exits 7: the exit is seen at once, the output stays open until the tree is killed.
  auto p = Process::spawn(child({"pid", "session", "60", "exit", "7"}));
  auto own = p->read_line(Output::out, platform::deadline_in(5s));
  auto left = p->read_line(Output::out, platform::deadline_in(5s));
  ASSERT_EQ(left.status, ReadStatus::data);
  EXPECT_EQ(std::stoi(own.text), p->pid());
  int descendant = std::stoi(left.text);
  EXPECT_EQ(p->wait_for(5s), 7);
  EXPECT_EQ(p->read_line(Output::out, platform::deadline_in(200ms)).status, ReadStatus::timeout);
  EXPECT_TRUE(alive(descendant));
  p->kill_tree(true);
  EXPECT_EQ(p->read_line(Output::out, platform::deadline_in(5s)).status, ReadStatus::eof);
  EXPECT_TRUE(gone_within(descendant, 5s));
  EXPECT_EQ(p->exit_code(), 7);
}

TEST(Process, EverythingEndsWithTheOwningProcess) {
  // A stand-in for the service: a fork of this test that starts two children, reports what they left
  // and is then killed outright. One child has ended, leaving a daemon that must be let be until then;
  // the other still runs, with a grandchild in another session.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(fds[0]);
    int report[3] = {-1, -1, 0};
    {
      auto done = Process::spawn(child({"daemon", "60"}));
      auto line = done->read_line(Output::out, platform::deadline_in(5s));
      if (line.status == ReadStatus::data && done->wait_for(5s) == 0) report[0] = std::stoi(line.text);
    }
    report[2] = report[0] > 0 && alive(report[0]);  // the ended child's leftover outlives its Process
    auto running = Process::spawn(child({"session", "60", "sleep", "60"}));
    auto line = running->read_line(Output::out, platform::deadline_in(5s));
    if (line.status == ReadStatus::data) report[1] = std::stoi(line.text);
    ssize_t ignored = ::write(fds[1], report, sizeof report);
    (void)ignored;
    ::raise(SIGKILL);
  }
  ::close(fds[1]);
  int report[3] = {-1, -1, 0};
  ASSERT_EQ(::read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_GT(report[0], 0);
  ASSERT_GT(report[1], 0);
  EXPECT_TRUE(report[2]);
  EXPECT_TRUE(gone_within(report[0], 5s));
  EXPECT_TRUE(gone_within(report[1], 5s));
}

TEST(Process, UnwatchedChildStillStopsWithItsGroup) {
  auto o = child({"pid", "grandchild", "60", "sleep", "60"});
  o.watched = false;
  auto p = Process::spawn(o);
  EXPECT_EQ(std::stoi(p->read_line(Output::out, platform::deadline_in(5s)).text), p->pid());
  int grandchild = std::stoi(p->read_line(Output::out, platform::deadline_in(5s)).text);
  p->stop_tree(300ms);
  EXPECT_EQ(p->wait_for(5s), -SIGTERM);
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(Process, ExitCodesAndStartFailures) {
  EXPECT_EQ(Process::spawn(child({"exit", "3"}))->wait_for(5s), 3);

  SpawnOptions missing;
  missing.argv = {"nimbra-no-such-program-xyz"};
  try {
    Process::spawn(missing);
    FAIL() << "started a missing program";
  } catch (const SpawnError& e) {
    EXPECT_NE(std::string(e.what()).find("nimbra-no-such-program-xyz"), std::string::npos);
  }
  // Found but not executable: the exec itself fails, below the watcher.
  TempDir dir;
  fs::path plain = dir.path / "not-a-program";
  std::ofstream(plain) << "#!/bin/sh\n";
  SpawnOptions refused;
  refused.argv = {plain.string()};
  try {
    Process::spawn(refused);
    FAIL() << "started a file that is not executable";
  } catch (const SpawnError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot start '" + plain.string() + "': Permission denied");
  }

  // A working folder that cannot be entered, with the reason chdir gives, watched or not.
  struct FolderCase {
    fs::path folder;
    const char* reason;
  };
  const FolderCase folders[] = {
      {"/nonexistent/nimbra-folder", "No such file or directory"},
      {plain, "Not a directory"},
      {plain / "below", "Not a directory"},
  };
  for (const auto& [folder, reason] : folders) {
    for (bool watched : {true, false}) {
      auto o = child({"cwd"});
      o.cwd = folder;
      o.watched = watched;
      try {
        Process::spawn(o);
        ADD_FAILURE() << "started in " << folder;
      } catch (const SpawnError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("cannot start '") + NIMBRA_TEST_CHILD + "' in '" + folder.string() + "': " + reason);
      }
    }
  }
  // Found but missing by the time it is run: the exec's own error number, watched or not.
  for (bool watched : {true, false}) {
    SpawnOptions gone;
    gone.argv = {(dir.path / "gone").string()};
    gone.watched = watched;
    try {
      Process::spawn(gone);
      ADD_FAILURE() << "started a missing file";
    } catch (const SpawnError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot start '" + gone.argv[0] + "': No such file or directory");
    }
  }
}

TEST(Process, ChildStartsInItsOwnGroupWithDefaultSignals) {
  // What the service ignores or blocks for itself must not reach the child.
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  struct sigaction old_xfsz {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_xfsz), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  for (bool watched : {false, true}) {
    auto o = child({"state"});
    o.watched = watched;
    auto p = Process::spawn(o);
    // Watched, the watcher leads the group and the program runs in it.
    std::string group = watched ? "group parent\n" : "group self\n";
    auto lines = all_lines(*p);
    if (lines.size() != 3u) {
      ADD_FAILURE() << (watched ? "watched" : "unwatched") << ": " << lines.size() << " lines";
      continue;
    }
    EXPECT_EQ(lines[0], group);
    EXPECT_EQ(lines[1], "blocked none\n");
    // Signals ignored where the tests were started stay ignored, as across any exec; these two do not.
    auto ignored = nimbra::split(nimbra::trim(lines[2]), ' ');
    for (int sig : {SIGPIPE, SIGXFSZ})
      EXPECT_EQ(std::count(ignored.begin(), ignored.end(), std::to_string(sig)), 0) << lines[2];
    EXPECT_EQ(p->wait_for(5s), 0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGXFSZ, &old_xfsz, nullptr);
}

TEST(Process, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  TempDir dir;
  // Opened without close-on-exec on purpose: the spawn itself must keep them from the child.
  int file = ::open((dir.path / "held.txt").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 4), 0);
  ASSERT_EQ(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);

  for (bool watched : {true, false}) {
    for (Stdio in : {Stdio::pipe, Stdio::null, Stdio::inherit}) {
      auto o = child({"fds"});
      o.in = in;
      o.watched = watched;
      auto p = Process::spawn(o);
      EXPECT_EQ(all_lines(*p), std::vector<std::string>{"none\n"}) << (watched ? "watched" : "unwatched");
    }
  }
  ::close(sock);
  ::close(file);
}

TEST(Process, OutputIsDecodedAsUtf8PerLine) {
  // "ok\xff\r\n" + "é" + lone CR + "\xe4\xb8" (a cut character) at the end.
  auto p = Process::spawn(child({"raw", "6f6bff0d0ac3a90de4b8"}));
  EXPECT_EQ(all_lines(*p), (std::vector<std::string>{"ok\xEF\xBF\xBD\n", "é\n", "\xEF\xBF\xBD\xEF\xBF\xBD"}));
}

TEST(Process, RunCapturedStopsAtItsLimit) {
  auto start = std::chrono::steady_clock::now();
  Captured c = platform::run_captured(child({"out", "early", "sleep", "30"}), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(c.timed_out);
  EXPECT_EQ(c.out, "early\n");
  ASSERT_TRUE(c.exit_code.has_value());
  EXPECT_LT(*c.exit_code, 0);

  Captured crlf = platform::run_captured(child({"raw", "610d0a620d63"}), 5s);
  EXPECT_EQ(crlf.out, "a\nb\nc");
}

TEST(LineSplitter, LineEndsAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // the last one may come from finish()
  };
  const Case cases[] = {
      {{"a\nb\r\nc\rd"}, {"a\n", "b\n", "c\n", "d"}},
      {{"a\r", "\nb\n"}, {"a\n", "b\n"}},              // CR LF split across reads: one line end
      {{"a\r", "b\r", "\r\n"}, {"a\n", "b\n", "\n"}},  // lone CRs, then an empty line
      {{"par", "tial", " line\n", "end\r"}, {"partial line\n", "end\n"}},
      {{"\n\n"}, {"\n", "\n"}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      s.feed(chunk);
      while (auto l = s.next()) got.push_back(*l);
    }
    while (auto l = s.finish()) got.push_back(*l);
    EXPECT_EQ(got, c.lines) << "first chunk: " << c.chunks[0];
  }
  EXPECT_EQ(platform::normalize_newlines("a\r\nb\rc\n\r"), "a\nb\nc\n\n");
}

// Lines and raw bytes taken from the same stream, as the HTTP client does: a byte read drops the LF
// of a CR LF split across reads, lines come without their ends, and the count of bytes fed only grows.
TEST(LineSplitter, LinesAndBytesFromOneStream) {
  LineSplitter s;
  std::string line, bytes;
  s.feed("one\r");
  ASSERT_TRUE(s.next_line(line));
  EXPECT_EQ(line, "one");
  EXPECT_FALSE(s.next_line(line));
  s.feed("\nraw");
  EXPECT_EQ(s.take(bytes, 2), 2u);
  EXPECT_EQ(bytes, "ra") << "the LF of the CR LF is no byte of the stream";
  s.feed(" tail\nopen");
  EXPECT_EQ(s.pending(), 11u);
  ASSERT_TRUE(s.next_line(line));
  EXPECT_EQ(line, "w tail");
  EXPECT_FALSE(s.next_line(line));
  EXPECT_EQ(s.pending(), 4u);
  ASSERT_TRUE(s.finish_line(line));
  EXPECT_EQ(line, "open");
  EXPECT_FALSE(s.finish_line(line));
  EXPECT_EQ(s.fed(), 18u);
  // A long stream handed out piece by piece keeps its bytes in order across the buffer's compaction.
  std::string all, got;
  for (int i = 0; i < 2000; ++i) {
    std::string piece = std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
    all += std::to_string(i);
    s.feed(piece);
    while (s.next_line(line)) got += line;
  }
  EXPECT_EQ(got, all);
}

// The one PATH lookup: executable regular files only, empty entries and names with a separator
// passed over.
TEST(FindOnPath, ExecutableFilesOnly) {
  TempDir tmp;
  fs::create_directories(tmp.path / "bin" / "folder");
  std::ofstream(tmp.path / "bin" / "prog") << "#!/bin/sh\n";
  std::ofstream(tmp.path / "bin" / "plain") << "text\n";
  fs::permissions(tmp.path / "bin" / "prog", fs::perms::owner_all);
  fs::permissions(tmp.path / "bin" / "plain", fs::perms::owner_read | fs::perms::owner_write);
  std::string list = "::" + (tmp.path / "nowhere").string() + ":" + (tmp.path / "bin").string();
  const std::pair<std::string, fs::path> cases[] = {
      {"prog", tmp.path / "bin" / "prog"}, {"plain", ""}, {"folder", ""}, {"bin/prog", ""}, {"", ""}, {"none", ""},
  };
  for (const auto& [name, found] : cases) EXPECT_EQ(platform::find_on_path(name, list), found) << name;
  EXPECT_FALSE(platform::find_on_path("sh").empty()) << "the service's PATH when none is given";
}
