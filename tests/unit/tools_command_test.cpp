// Command tools: the dangerous-command table, run_command's streamed output, line ends, decoding, time
// limit, caps and tail, stopping through the process registry (descendants that left the command's
// session included), run_tests detection and git_diff.
#include "tools/command.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "unit/support/process_alive.h"
#include "unit/support/temp_dir.h"

using namespace std::chrono_literals;
using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;

namespace {

using nimbra::test::alive;
using nimbra::test::TempDir;

// The parent folders are made first because an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before chmod runs and
// before a test executes the file as a script.
void write(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

// A context over a temporary workspace that records events, audit rows and approval requests.
struct Recorder {
  // The callbacks set in the constructor capture this, so a Recorder has to stay where it was
  // built: a copy or a move would leave them writing into the old object.
  TempDir dir;
  tools::ToolContext ctx;
  // Guards the three record lists, because some tests run the command on a second thread and poll
  // the events from the first.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::vector<std::string>> audits;
  std::vector<Json> approvals;
  // What each approval request gets back. It approves by default; a test that wants a refusal sets
  // it before the call.
  tools::Decision answer{true, ""};

  // Under the default level the gate approves by itself and approvals stays empty. Tests that need
  // to see a request pass "standard".
  explicit Recorder(const std::string& level = "unrestricted") {
    ctx.root = dir.path;
    ctx.run_id = "run-test";
    ctx.permission_level = level;
    ctx.emit = [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(kind, payload);
    };
    // Rows keep the argument order, so tests read them by index: 1 is the title or command, 2 the
    // summary and 3 the outcome, "ok" or "error".
    ctx.audit = [this](const std::string& a, const std::string& t, const std::string& d, const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      audits.push_back({a, t, d, s});
    };
    ctx.request_approval = [this](const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      approvals.push_back(payload);
      return answer;
    };
  }
  // Returns a copy taken under the lock, so it can be polled while a command is still streaming.
  // It also checks that each event is a tool_output of this run. Element 0 is the echoed "$
  // command" line, so the command's own output starts at element 1.
  std::vector<std::string> output_texts() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& [kind, payload] : events) {
      EXPECT_EQ(kind, "tool_output");
      EXPECT_EQ(payload["run_id"], ctx.run_id);
      out.push_back(payload["text"].get<std::string>());
    }
    return out;
  }
};

// The program path is quoted so that a space in it does not split the word. The steps stay
// unquoted on purpose: the shell has to expand things like $(printf ...) in them.
std::string child_command(const std::string& steps) { return std::string("'") + NIMBRA_TEST_CHILD + "' " + steps; }

// Polls every 20 ms until the predicate holds or the limit passes. The predicate runs many times,
// so it must not change what it tests.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try, so that a condition that came true during the final sleep still counts.
  return pred();
}

}  // namespace

// An empty label means that no pattern matched. Near misses sit beside the hits to pin the pattern
// edges: "format C:" matches, but "reformat c:" does not, because the pattern demands a word
// boundary before "format".
TEST(DangerousPatterns, LabelsInTableOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"format C:", "格式化磁盘"},
      {"reformat c:", ""},
      {"diskpart", "磁盘分区操作"},
      {"del /S /Q *.tmp", "递归删除"},
      {"rd /S /Q build", "递归删除目录"},
      {"RMDIR /s old", "递归删除目录"},
      {"Remove-Item -Path build -Recurse -Force", "递归删除"},
      {"Remove-Item build\n -Recurse", ""},  // "." stops at a line break
      {"shutdown /s /t 0", "关机"},
      {"reg delete HKCU\\Software\\X /f", "删除注册表"},
      {"bcdedit /set {current} safeboot minimal", "修改启动配置"},
      {"cipher /w:C:\\", "擦除磁盘数据"},
      {"git push origin main --force", "强制推送"},
      {"git push --force-with-lease", "强制推送"},
      {"git push -f", ""},
      {"npm publish --access public", "发布软件包"},
      {"mkfs.ext4 /dev/sdb1", "格式化文件系统"},
      // POSIX twins
      {"rm -r build", "递归删除"},
      {"rm -rf /", "递归删除"},
      {"sudo rm -fr ~/x", "递归删除"},
      {"RM -R dir", "递归删除"},
      {"rm --recursive dir", "递归删除"},
      {"rm -f -r dir", "递归删除"},
      {"rm -v file.txt", ""},
      {"rm a.txt && ls -r", ""},
      {"firm -r", ""},
      {"dd if=/dev/zero of=/dev/sda bs=1M", "擦除磁盘数据"},
      {"dd if=image.iso of=/dev/null", ""},
      {"dd if=/dev/zero of=disk.img count=1", ""},
      {"sudo reboot", "关机"},
      {"systemctl poweroff", "关机"},
      {"echo rebooted", ""},
      // First match wins: the Windows entries come before their twins.
      {"rm -rf x; mkfs /dev/sdb", "格式化文件系统"},
      {"reboot; shutdown now", "关机"},
      {"ls -la", ""},
      {"", ""},
  };
  // Table order decides the label, not the position in the command: "rm -rf x; mkfs /dev/sdb" gets
  // the mkfs label although rm is written first.
  for (const auto& [command, label] : cases) EXPECT_EQ(tools::danger_label(command), label) << command;

  const auto& table = tools::DANGEROUS_PATTERNS();
  // The size and index 12 are fixed here, so adding, removing or reordering an entry has to be
  // matched in this test.
  ASSERT_EQ(table.size(), 17u);
  EXPECT_EQ(table[0].pattern, R"(\bformat\s+[a-zA-Z]:)");
  EXPECT_EQ(table[12].label, "格式化文件系统");
}

TEST(RunCommand, StreamsLinesWithNormalisedEndsAndReportsTheExitCode) {
  Recorder r;
  // "hello", then "a" CR LF "b" CR "c" without an end, an invalid byte on standard error, exit 3.
  std::string command = child_command("out hello raw 610d0a620d63 err 'x'$(printf '\\377') exit 3");
  // The padding spaces must be gone from the echoed line, the audit row and data. "ok" says that
  // the command ran, not that it succeeded: exit 3 still gives ok true, and only the audit row
  // says "error".
  Json result = tools::run_command(r.ctx, {{"command", "  " + command + "  "}});
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["status"], "success");
  // Both streams land in one text, so "x" from standard error joins the unfinished "c" on the same
  // line. Byte 0xFF cannot occur in UTF-8 and becomes U+FFFD. The audit's 14 characters are 6 + 2
  // + 2 + 4, with the replacement counted as one.
  EXPECT_EQ(result["output"], "退出码 3\nhello\na\nb\ncx\xEF\xBF\xBD\n");
  EXPECT_EQ(result["data"], (Json{{"exit_code", 3}, {"command", command}}));
  EXPECT_EQ(r.output_texts(),
            (std::vector<std::string>{"$ " + command + "\n", "hello\n", "a\n", "b\n", "cx\xEF\xBF\xBD\n"}));
  ASSERT_EQ(r.audits.size(), 2u);  // the gate's auto-approval, then the command's own row
  EXPECT_EQ(r.audits[1], (std::vector<std::string>{"exec", command, "退出码 3，输出 14 字符", "error"}));
}

TEST(RunCommand, RunsInTheWorkspaceThroughTheShell) {
  Recorder r;
  // The arithmetic and the pipe work only if a shell interprets the line. The path is compared in
  // canonical form, since the temporary folder may be reached through a link.
  Json result = tools::run_command(r.ctx, {{"command", "pwd; echo $((6*7)) | cat"}});
  EXPECT_EQ(result["output"], "退出码 0\n" + fs::canonical(r.dir.path).string() + "\n42\n");
  EXPECT_EQ(r.audits.back()[3], "ok");
}

TEST(RunCommand, EmptyRefusedAndDangerousCommands) {
  Recorder r("standard");
  // A blank and a missing command fail alike, before the gate: the later count of two approvals
  // covers only "rm -rf build" and "ls".
  Json empty = tools::run_command(r.ctx, {{"command", "   "}});
  EXPECT_EQ(empty, (Json{{"ok", false}, {"status", "failed"}, {"error", "命令为空"}}));
  EXPECT_EQ(tools::run_command(r.ctx, Json::object())["error"], "命令为空");
  EXPECT_TRUE(r.events.empty());

  // A refusal without a reason is reported as a refusal by the user; a reason that is given
  // replaces that text.
  r.answer = {false, ""};
  Json refused = tools::run_command(r.ctx, {{"command", "rm -rf build"}});
  EXPECT_EQ(refused["error"], "命令被拒绝：用户拒绝");
  r.answer = {false, "等待审批超时"};
  EXPECT_EQ(tools::run_command(r.ctx, {{"command", "ls"}})["error"], "命令被拒绝：等待审批超时");
  EXPECT_TRUE(r.events.empty());  // nothing ran, nothing streamed

  ASSERT_EQ(r.approvals.size(), 2u);
  // The whole payload is compared, so an added or renamed field fails here. The risk text is the
  // label from the pattern table, and a command without a label gets the ordinary-command text
  // instead.
  EXPECT_EQ(r.approvals[0], (Json{{"kind", "exec"},
                                  {"title", "执行终端命令"},
                                  {"detail", "rm -rf build"},
                                  {"dangerous", true},
                                  {"run_id", "run-test"},
                                  {"command", "rm -rf build"},
                                  {"risk", "递归删除"}}));
  EXPECT_EQ(r.approvals[1]["dangerous"], false);
  EXPECT_EQ(r.approvals[1]["risk"], "常规命令");
}

// Missing, null, zero and negative values fall back to 120 seconds, and larger ones are cut to
// 600. Numeric strings are parsed and fractions dropped, so 2.7 gives 2. Text that is no number
// throws instead of falling back.
TEST(RunCommand, TimeLimitArgument) {
  const std::pair<Json, long long> cases[] = {
      {Json::object(), 120},     {{{"timeout", 0}}, 120}, {{{"timeout", nullptr}}, 120}, {{{"timeout", 30}}, 30},
      {{{"timeout", "45"}}, 45}, {{{"timeout", 2.7}}, 2}, {{{"timeout", 1000}}, 600},    {{{"timeout", -5}}, 120},
  };
  for (const auto& [args, limit] : cases) EXPECT_EQ(tools::command_time_limit(args), limit) << args.dump();
  EXPECT_THROW(tools::command_time_limit({{"timeout", "soon"}}), std::invalid_argument);
}

TEST(RunCommand, SilentCommandIsStoppedAtItsLimit) {
  Recorder r;
  auto start = std::chrono::steady_clock::now();
  // The child would sleep for 30 seconds, so finishing within 8 shows that the limit ended it. The
  // lower bound is 900 ms rather than a full second to allow for timer slack.
  Json result = tools::run_command(r.ctx, {{"command", child_command("out begun sleep 30")}, {"timeout", 1}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 8s);
  // Killed outright (SIGKILL), so a command that ignores a request to end cannot outlive its limit.
  EXPECT_EQ(result["output"], "退出码 -9\nbegun\n\n[超时 1s，进程已终止]\n");
  // A process ended by a signal is reported as the negated signal number, and SIGKILL is 9.
  EXPECT_EQ(result["data"]["exit_code"], -9);
  // The notice is in the result only, not streamed.
  EXPECT_EQ(r.output_texts().back(), "begun\n");
}

TEST(RunCommand, StreamsAtMost2000LinesAndReturnsTheTail) {
  Recorder r;
  Json result = tools::run_command(r.ctx, {{"command", child_command("lines 5000")}});
  auto texts = r.output_texts();
  // The echoed command plus 2000 lines. The echo sits at index 0, so index k holds "line k".
  ASSERT_EQ(texts.size(), 2001u);
  EXPECT_EQ(texts[1], "line 1\n");
  EXPECT_EQ(texts.back(), "line 2000\n");

  std::string full;
  // Rebuilds what the child printed: 63 + 720 + 8100 + 40010 = 48893 characters, for numbers of
  // one to four digits. It is plain ASCII, so size() is also the character count.
  for (int k = 1; k <= 5000; ++k) full += "line " + std::to_string(k) + "\n";
  std::string head = "退出码 0\n";
  std::string output = result["output"];
  EXPECT_EQ(nimbra::utf8_length(output), tools::MAX_OUTPUT);
  // The cap covers the exit-code line as well. That line is 6 characters long, so the output part
  // is the last MAX_OUTPUT - 6 characters, and it may begin in the middle of a line. Lines beyond
  // the 2000 streamed ones are still collected, and the audit row counts all of them.
  EXPECT_EQ(output, head + full.substr(full.size() - (tools::MAX_OUTPUT - nimbra::utf8_length(head))));
  EXPECT_EQ(r.audits.back()[2], "退出码 0，输出 " + std::to_string(full.size()) + " 字符");
}

TEST(RunCommand, TailCountsCharactersNotBytes) {
  Recorder r;
  // 30000 three-byte characters on one line: the tail keeps 20000 characters, never half of one.
  Json result = tools::run_command(r.ctx, {{"command",
                                            "i=0; while [ $i -lt 300 ]; do printf '中%.0s' $(seq 100); "
                                            "i=$((i+1)); done"}});
  std::string output = result["output"];
  EXPECT_TRUE(nimbra::utf8_valid(output));
  EXPECT_EQ(nimbra::utf8_length(output), tools::MAX_OUTPUT);
  EXPECT_TRUE(nimbra::starts_with(output, "退出码 0\n中中"));
  // Counted before the cut. A total of exactly 30000 also shows that no line end is added to an
  // unfinished last line.
  EXPECT_EQ(r.audits.back()[2], "退出码 0，输出 30000 字符");
}

TEST(RunCommand, StopFlagEndsASilentCommand) {
  Recorder r;
  std::atomic<bool> stop{false};
  // The flag is atomic because the stopper thread sets it while run_command reads it through this
  // callback. The child prints nothing, so the stop has to be noticed without waiting for output.
  r.ctx.cancelled = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  Json result = tools::run_command(r.ctx, {{"command", child_command("sleep 30")}});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // A stop gives the kill status alone, without the notice that a time limit adds.
  EXPECT_EQ(result["output"], "退出码 -9\n");
}

// In each mode the child prints the descendant's process id, which lets the test check the
// descendant itself and not just the shell.
TEST(RunCommand, KillRunProcessesEndsTheWholeTree) {
  // A grandchild in the command's group, one in a session of its own, and a daemon.
  for (const char* escape : {"grandchild", "session", "daemon"}) {
    SCOPED_TRACE(escape);
    Recorder r;
    r.ctx.run_id = "run-kill-test";
    // Written by the runner thread and read only after the join, so it needs no lock.
    Json result;
    std::thread runner([&] {
      result = tools::run_command(r.ctx, {{"command", child_command(std::string(escape) + " 60 sleep 60")}});
    });
    // Waits for the echo and the line with the process id. By then the command is running and
    // registered, which the kill below depends on.
    ASSERT_TRUE(eventually([&] { return r.output_texts().size() >= 2; }));
    int descendant = std::stoi(r.output_texts()[1]);
    EXPECT_TRUE(alive(descendant));
    // The registry counts the command that was started, not its descendants, so the answer is 1
    // even with a tree beneath it.
    EXPECT_EQ(nimbra::tools::run_process_count("run-kill-test"), 1u);

    // A forced kill (SIGKILL), not a request to end.
    EXPECT_EQ(tools::kill_run_processes("run-kill-test"), 1);
    runner.join();
    // Polled because a killed process may take a moment to disappear after the command has
    // returned.
    EXPECT_TRUE(eventually([&] { return !alive(descendant); }, 5s));
    EXPECT_TRUE(nimbra::starts_with(result["output"].get<std::string>(), "退出码 -9\n"));
    EXPECT_EQ(nimbra::tools::run_process_count("run-kill-test"), 0u);
  }
  // With nothing registered, or with an empty run id, the kill finds nothing and returns 0.
  EXPECT_EQ(tools::kill_run_processes("run-kill-test"), 0);
  EXPECT_EQ(tools::kill_run_processes(""), 0);
}

TEST(RunCommand, TimeLimitEndsWhatTheShellLeftBehind) {
  // The shell ends at once with status 0; a background job leaves a grandchild in another session
  // holding the output open, and the foreground one a daemon. Both fall at the limit.
  Recorder r;
  std::string command = child_command("session 60") + " & " + child_command("daemon 60");
  // The shell's exit does not end the call: the descendants still hold the output open, so the
  // wait goes on until the 2 seconds are over.
  Json result = tools::run_command(r.ctx, {{"command", command}, {"timeout", 2}});
  std::string output = result["output"];
  EXPECT_TRUE(nimbra::starts_with(output, "退出码 0\n")) << output;
  EXPECT_TRUE(nimbra::ends_with(output, "\n[超时 2s，进程已终止]\n")) << output;
  EXPECT_EQ(result["data"]["exit_code"], 0);  // the shell's own status
  auto texts = r.output_texts();
  // The echo and two process ids. The two jobs may print in either order, so the loop below checks
  // both the same way.
  ASSERT_EQ(texts.size(), 3u);
  for (size_t k = 1; k < 3; ++k) EXPECT_TRUE(eventually([&] { return !alive(std::stoi(texts[k])); }, 5s)) << texts[k];
}

TEST(RunCommand, MissingWorkspaceFailsToStartAndRegistersNothing) {
  Recorder r;
  // A working folder that does not exist makes the start itself fail. That surfaces as an
  // exception, not a failed result, and the run must have no process registered afterwards.
  r.ctx.root = r.dir.path / "gone";
  EXPECT_THROW(tools::run_command(r.ctx, {{"command", "ls"}}), nimbra::platform::SpawnError);
  EXPECT_EQ(nimbra::tools::run_process_count("run-test"), 0u);
}

TEST(RunTests, DetectsTheTestCommand) {
  // Restores PATH however the test ends. The value is copied into a string because a later setenv
  // may invalidate the pointer that getenv returned.
  struct PathGuard {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
  } path_guard;
  TempDir bin;
  // PATH is narrowed to this one folder, so detection sees the stub and not whatever interpreters
  // the machine has.
  write(bin.path / "python", "#!/bin/sh\n", true);
  ::setenv("PATH", bin.path.c_str(), 1);

  struct Case {
    std::vector<std::string> files;  // a trailing "/" makes a folder
    std::string command;
  };
  // package.json wins over pytest.ini, and a node_modules folder adds the serial flag. A workspace
  // without a marker gives an empty command.
  const Case cases[] = {
      {{"package.json"}, "npm test"},
      {{"package.json", "node_modules/"}, "npm test -- --runInBand"},
      {{"package.json", "pytest.ini"}, "npm test"},
      {{"pytest.ini"}, "python -m pytest -q"},
      {{"pyproject.toml"}, "python -m pytest -q"},
      {{"tests/"}, "python -m pytest -q"},
      {{"README.md", "src/"}, ""},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so that markers from one case cannot decide the next.
    TempDir ws;
    for (const auto& f : c.files) {
      if (nimbra::ends_with(f, "/")) fs::create_directories(ws.path / f);
      else write(ws.path / f, "{}");
    }
    EXPECT_EQ(tools::detect_test_command(ws.path), c.command) << c.files[0];
  }

  TempDir ws;
  write(ws.path / "pytest.ini", "");
  // The workspace's own interpreter is preferred over the one on PATH and is named by its full
  // path in quotes.
  write(ws.path / ".venv/bin/python", "#!/bin/sh\n", true);
  EXPECT_EQ(tools::detect_test_command(ws.path), "\"" + (ws.path / ".venv/bin/python").string() + "\" -m pytest -q");

  // A folder name the shell would expand inside double quotes is quoted so it stays text.
  TempDir outer;
  // Double quotes would still let the shell run $(...) and backticks, so this path must come back
  // in single quotes.
  fs::path odd = outer.path / "a$(touch pwned)`x`b";
  write(odd / "tests/test_x.py", "");
  write(odd / ".venv/bin/python", "#!/bin/sh\n", true);
  EXPECT_EQ(tools::detect_test_command(odd), "'" + (odd / ".venv/bin/python").string() + "' -m pytest -q");

  // Where only python3 is installed, that is the interpreter to name.
  fs::remove(bin.path / "python");
  write(bin.path / "python3", "#!/bin/sh\n", true);
  // There is no .venv here, so the choice falls through to PATH, which now holds only python3.
  TempDir py3;
  write(py3.path / "pytest.ini", "");
  EXPECT_EQ(tools::detect_test_command(py3.path), "python3 -m pytest -q");
}

TEST(RunTests, RunsTheVirtualEnvironmentsInterpreter) {
  Recorder r;
  write(r.dir.path / "tests/test_a.py", "");
  // The stub prints its arguments, so the output proves both which interpreter ran and what it was
  // given.
  write(r.dir.path / ".venv/bin/python", "#!/bin/sh\necho \"pytest via venv: $*\"\n", true);
  Json result = tools::run_tests(r.ctx, Json::object());
  EXPECT_EQ(result["output"], "退出码 0\npytest via venv: -m pytest -q\n");
  EXPECT_EQ(r.approvals.size(), 0u);  // unrestricted; the command still went through the exec gate
  EXPECT_EQ(r.audits.front()[1], "执行终端命令");

  Recorder none;
  EXPECT_EQ(tools::run_tests(none.ctx, Json::object())["error"],
            "未检测到测试配置（pytest.ini / pyproject.toml / tests/ / package.json）");
}

TEST(GitDiff, RepositoryStates) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  Recorder r;
  Json outside = tools::git_diff(r.ctx, Json::object());
  EXPECT_EQ(outside["error"], "当前工作区不是 Git 仓库");

  std::string in_repo = "cd '" + r.dir.path.string() + "' && ";
  // The identity is passed on the command line, so the commit works on a machine without a git
  // configuration. This is an ASSERT because the later checks need the commit.
  ASSERT_EQ(std::system((in_repo + "git init -q . && printf 'old\\n' > a.txt && git add a.txt && "
                                   "git -c user.name=t -c user.email=t@example.invalid commit -qm init")
                            .c_str()),
            0);
  // A clean tree succeeds with a notice as output, while data keeps the diff itself empty, so
  // callers can tell the two apart.
  Json clean = tools::git_diff(r.ctx, Json::object());
  EXPECT_EQ(clean["output"], "（工作区没有未提交改动）");
  EXPECT_EQ(clean["data"]["diff"], "");

  write(r.dir.path / "a.txt", "new\n");
  Json changed = tools::git_diff(r.ctx, Json::object());
  std::string diff = changed["data"]["diff"];
  EXPECT_NE(diff.find("-old\n+new\n"), std::string::npos) << diff;
  EXPECT_EQ(changed["output"], diff);
  EXPECT_TRUE(r.events.empty());  // git_diff streams nothing
}

TEST(RunProcesses, RegistryByRunId) {
  // These processes may have ended before they are registered. That does not matter here, because
  // the registry goes by the process object and not by whether it still runs.
  auto spawn_exit = [] {
    nimbra::platform::SpawnOptions o;
    o.argv = nimbra::platform::shell_argv("exit 0");
    return nimbra::platform::Process::spawn(o);
  };
  auto a = spawn_exit();
  auto b = spawn_exit();
  // An empty run id is ignored, so processes without a run are not gathered under a shared key.
  tools::track_run_process("", a);
  EXPECT_EQ(tools::run_process_count(""), 0u);
  tools::track_run_process("run-reg", a);
  tools::track_run_process("run-reg", b);
  EXPECT_EQ(tools::run_process_count("run-reg"), 2u);
  tools::untrack_run_process("run-reg", a);
  EXPECT_EQ(tools::run_process_count("run-reg"), 1u);
  // Taking hands over the remaining processes and empties the entry in one call, so a second take
  // finds nothing.
  auto taken = tools::take_run_processes("run-reg");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], b);
  EXPECT_EQ(tools::run_process_count("run-reg"), 0u);
  tools::untrack_run_process("run-reg", b);  // already taken: nothing happens
  EXPECT_TRUE(tools::take_run_processes("run-reg").empty());
}
