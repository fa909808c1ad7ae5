// Child processes on Windows: the command line as programs read it back, the command shell, pipes
// both ways, deadlines, exit codes and the job object's tree kill. The test program is its own child:
// started with "--child" it runs the steps that follow instead of the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

#include <shellapi.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nimbra::platform;

namespace {

// Child steps, one or two words each:
//   args           print every argument after "args", one per line, between [ and ]
//   env NAME       print the value of NAME (or "<unset>")
//   cwd            print the working folder
//   echo           copy standard input to standard output until end of input
//   out TEXT / err TEXT   print TEXT and a line end on standard output / error
//   pid            print our process id
//   sleep SECONDS  sleep
//   exit N         end now with status N
//   handle VALUE   print "inherited" when VALUE is a handle to a signalled object here, else "not inherited"
//   tree           start the command shell with a grandchild that prints its id and sleeps, print that
//                  id, and wait to be killed
std::string self();

int child_main(int argc, wchar_t** argv) {
  std::vector<std::string> a;
  for (int i = 0; i < argc; ++i) a.push_back(win32::narrow(argv[i]));
  size_t i = 2;  // past the program and "--child"
  while (i < a.size()) {
    const std::string& step = a[i++];
    auto next = [&] { return i < a.size() ? a[i++] : std::string(); };
    if (step == "args") {
      for (; i < a.size(); ++i) std::printf("[%s]\n", a[i].c_str());
    } else if (step == "env") {
      const wchar_t* v = _wgetenv(win32::widen(next()).c_str());
      std::printf("%s\n", v ? win32::narrow(v).c_str() : "<unset>");
    } else if (step == "cwd") {
      std::printf("%s\n", win32::narrow(fs::current_path().wstring()).c_str());
    } else if (step == "echo") {
      int c;
      while ((c = std::getchar()) != EOF) std::putchar(c);
    } else if (step == "out") {
      std::printf("%s\n", next().c_str());
    } else if (step == "err") {
      std::fprintf(stderr, "%s\n", next().c_str());
    } else if (step == "pid") {
      std::printf("%lu\n", GetCurrentProcessId());
    } else if (step == "sleep") {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(next())));
    } else if (step == "handle") {
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(next())));
      std::printf("%s\n", WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? "inherited" : "not inherited");
    } else if (step == "tree") {
      SpawnOptions o;
      o.argv = shell_argv("\"" + self() + "\" --child pid sleep 30");
      auto proc = Process::spawn(o);
      std::printf("%s", proc->read_line(Output::out, deadline_in(20s)).text.c_str());
      std::fflush(stdout);
      std::this_thread::sleep_for(30s);
    } else if (step == "exit") {
      std::fflush(stdout);
      return std::stoi(next());
    }
    std::fflush(stdout);
  }
  return 0;
}

// Runs the child steps before any test when started as the child.
const bool g_child = [] {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc >= 2 && std::wstring(argv[1]) == L"--child") std::exit(child_main(argc, argv));
  return false;
}();

std::string self() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return win32::narrow(std::wstring(buf, n));
}

std::vector<std::string> child(std::vector<std::string> steps) {
  steps.insert(steps.begin(), {self(), "--child"});
  return steps;
}

SpawnOptions options_for(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

bool process_ends_within(unsigned long pid, std::chrono::milliseconds limit) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;  // already gone
  bool ended = WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

}  // namespace

TEST(WinProcess, ArgumentsComeBackAsGiven) {
  // Blanks, quotes, backslashes before quotes and at the end, the empty word, shell characters, non-ASCII.
  std::vector<std::string> words = {"plain", "two words", "q\"uote", "back\\\\slash", "trail\\",
                                    "",      "a&b|c>d",   "%PATH%",  "中文 ü"};
  auto argv = child({"args"});
  argv.insert(argv.end(), words.begin(), words.end());
  Captured c = run_captured(options_for(argv), 20s);
  std::string expected;
  for (const auto& w : words) expected += "[" + w + "]\n";
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.out, expected);
}

TEST(WinProcess, CommandShellRunsCommandLines) {
  struct Case {
    std::string command;
    std::string out;
    int code;
  } cases[] = {
      {"echo hi", "hi\n", 0},
      {"echo a&echo b", "a\nb\n", 0},
      {"exit 3", "", 3},
      {"\"" + self() + "\" --child out \"x y\" exit 5", "x y\n", 5},
  };
  for (const auto& c : cases) {
    Captured r = run_captured(options_for(shell_argv(c.command)), 20s);
    EXPECT_FALSE(r.timed_out) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.exit_code, c.code) << c.command;
  }
  EXPECT_EQ(shell_argv("x")[1], "/c");
}

TEST(WinProcess, StandardStreamsPipedMergedAndApart) {
  auto proc = Process::spawn(options_for(child({"echo"})));
  proc->write_stdin("hello\r\nsecond line\n", deadline_in(5s));
  proc->close_stdin();
  EXPECT_EQ(proc->read_line(Output::out, deadline_in(10s)).text, "hello\n");
  EXPECT_EQ(proc->read_line(Output::out, deadline_in(10s)).text, "second line\n");
  EXPECT_EQ(proc->read_line(Output::out, deadline_in(10s)).status, ReadStatus::eof);
  EXPECT_EQ(proc->wait_for(10s), 0);
  EXPECT_THROW(proc->write_stdin("late\n", deadline_in(1s)), std::runtime_error);

  SpawnOptions apart = options_for(child({"out", "to-out", "err", "to-err"}));
  apart.err = Stdio::pipe;
  Captured c = run_captured(apart, 20s);
  EXPECT_EQ(c.out, "to-out\n");
  EXPECT_EQ(c.err, "to-err\n");

  Captured merged = run_captured(options_for(child({"out", "one", "err", "two"})), 20s);
  EXPECT_EQ(merged.out, "one\ntwo\n");
}

TEST(WinProcess, OnlyTheStandardHandlesAreInherited) {
  // An inheritable handle of ours (a signalled event) must not reach the child.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, TRUE, nullptr);
  ASSERT_TRUE(event);
  auto value = std::to_string(reinterpret_cast<uintptr_t>(event));
  ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  Captured c = run_captured(options_for(child({"handle", value})), 20s);
  CloseHandle(event);
  EXPECT_EQ(c.out, "not inherited\n");
}

TEST(WinProcess, EnvironmentAndWorkingFolder) {
  fs::path dir = fs::temp_directory_path() / "nimbra-proc-test";
  fs::create_directories(dir);
  SpawnOptions o = options_for(child({"env", "NIMBRA_T", "env", "NIMBRA_GONE", "cwd"}));
  o.env = {{"NIMBRA_T", "值 1"}, {"NIMBRA_GONE", std::nullopt}};
  o.cwd = dir;
  _wputenv_s(L"NIMBRA_GONE", L"still here");
  Captured c = run_captured(o, 20s);
  EXPECT_EQ(c.out, "值 1\n<unset>\n" + win32::narrow(fs::canonical(dir).wstring()) + "\n");

  o.cwd = dir / "missing";
  try {
    Process::spawn(o);
    ADD_FAILURE() << "spawned in a missing folder";
  } catch (const SpawnError& e) {
    EXPECT_NE(std::string(e.what()).find(" in '"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Process::spawn(options_for({"no-such-program-here"})), SpawnError);
}

TEST(WinProcess, DeadlinesOnReadsAndRuns) {
  auto proc = Process::spawn(options_for(child({"sleep", "1", "out", "late"})));
  auto start = Clock::now();
  EXPECT_EQ(proc->read_some(Output::out, deadline_in(200ms)).status, ReadStatus::timeout);
  EXPECT_LT(Clock::now() - start, 900ms);
  // The read left pending by the time-out delivers its bytes to the next call.
  EXPECT_EQ(proc->read_line(Output::out, deadline_in(10s)).text, "late\n");
  EXPECT_EQ(proc->wait_for(10s), 0);

  start = Clock::now();
  Captured c = run_captured(options_for(shell_argv("\"" + self() + "\" --child out begun sleep 30")), 1500ms);
  EXPECT_TRUE(c.timed_out);
  EXPECT_EQ(c.out, "begun\n");
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(WinProcess, KillEndsTheWholeTree) {
  // The shell starts a grandchild that reports its id and waits; a kill of the shell's Process ends both.
  auto proc = Process::spawn(options_for(shell_argv("\"" + self() + "\" --child pid sleep 30")));
  auto line = proc->read_line(Output::out, deadline_in(20s));
  ASSERT_EQ(line.status, ReadStatus::data);
  unsigned long grandchild = std::stoul(line.text);
  EXPECT_FALSE(proc->exit_code());
  proc->kill_tree(true);
  EXPECT_TRUE(proc->wait_for(10s).has_value());
  EXPECT_TRUE(process_ends_within(grandchild, 10s));
  EXPECT_EQ(proc->read_line(Output::out, deadline_in(10s)).status, ReadStatus::eof);
  proc->kill_tree(true);  // a tree already gone is no failure
}

TEST(WinProcess, DestroyingARunningProcessEndsItsTree) {
  unsigned long grandchild = 0;
  {
    auto proc = Process::spawn(options_for(shell_argv("\"" + self() + "\" --child pid sleep 30")));
    grandchild = std::stoul(proc->read_line(Output::out, deadline_in(20s)).text);
  }
  EXPECT_TRUE(process_ends_within(grandchild, 10s));
}

TEST(WinProcess, ProgramsOnThePath) {
  fs::path cmd = find_on_path("cmd");
  ASSERT_FALSE(cmd.empty());
  EXPECT_EQ(nimbra::to_lower(cmd.filename().string()), "cmd.exe");
  EXPECT_TRUE(is_executable_file(cmd));
  EXPECT_EQ(find_on_path("cmd.exe"), cmd);
  EXPECT_TRUE(find_on_path("cmd", std::string("")).empty());
  EXPECT_TRUE(find_on_path("x\\cmd").empty());
  fs::path dir = fs::temp_directory_path() / "nimbra-proc-path";
  fs::create_directories(dir);
  std::FILE* f = _wfopen((dir / L"tool.cmd").c_str(), L"w");
  ASSERT_TRUE(f);
  std::fputs("@echo [%1]\r\n", f);
  std::fclose(f);
  fs::path tool = find_on_path("tool", ";\"" + dir.string() + "\";");
  EXPECT_EQ(tool, dir / "tool.cmd");
  // A batch file runs through the command shell with its argument kept whole, as one quoted word.
  Captured c = run_captured(options_for({tool.string(), "a & b"}), 20s);
  EXPECT_EQ(c.out, "[\"a & b\"]\n");
}

TEST(WinProcess, TreeEndsWhenTheServiceDies) {
  // The middle process stands for the service: killed from outside, its own stop never runs, and the
  // job's kill-on-close still ends what it started.
  auto service = Process::spawn(options_for(child({"tree"})));
  auto line = service->read_line(Output::out, deadline_in(30s));
  ASSERT_EQ(line.status, ReadStatus::data);
  unsigned long grandchild = std::stoul(line.text);
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(service->pid()));
  ASSERT_TRUE(h);
  TerminateProcess(h, 9);
  CloseHandle(h);
  EXPECT_EQ(service->wait_for(10s), 9);
  EXPECT_TRUE(process_ends_within(grandchild, 10s));
}
