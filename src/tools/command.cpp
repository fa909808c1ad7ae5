// Command tools: run_command through the platform shell with streamed output and a time limit that
// holds even when the command is silent, git_diff, run_tests, the dangerous-command screen and the
// per-run process registry.
#include "tools/command.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "common/regex.h"
#include "common/text.h"
#include "platform/system.h"

namespace nimbra::tools {

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Output;
using platform::Process;
using platform::ReadStatus;
using platform::SpawnOptions;
using platform::Stdio;

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.tools"); }

// How often a silent command's loop wakes up to notice a stop request.
constexpr auto STOP_POLL = 250ms;

// The end of a command's output: keeps at least MAX_OUTPUT characters of the newest pieces and the
// character count of everything added, so a flood of output never has to be held whole.
class OutputTail {
 public:
  void add(std::string piece) {
    size_t n = utf8_length(piece);
    total_ += n;
    kept_ += n;
    pieces_.emplace_back(std::move(piece), n);
    while (pieces_.size() > 1 && kept_ - pieces_.front().second >= MAX_OUTPUT) {
      kept_ -= pieces_.front().second;
      pieces_.pop_front();
    }
  }
  // Characters added in all.
  size_t total() const { return total_; }
  // The last `n` characters of everything added.
  std::string tail(size_t n) const {
    std::string all;
    for (const auto& p : pieces_) all += p.first;
    return utf8_tail(all, n);
  }

 private:
  std::deque<std::pair<std::string, size_t>> pieces_;
  size_t kept_ = 0;
  size_t total_ = 0;
};

std::string exit_text(const std::optional<int>& code) { return code ? std::to_string(*code) : "未知"; }

// Kills the tree at once (a forced kill, as on a time-out or a stop request), logging instead of
// throwing: used where the kill is cleanup.
void kill_quietly(Process& proc) {
  try {
    proc.kill_tree(true);
  } catch (const std::exception& e) {
    log::with_trace(logger(), spdlog::level::warn, "kill process failed: " + std::to_string(proc.pid()), e);
  }
}

// A path as one shell word: in double quotes as usual, or quoted in full for the shell when it holds a
// character the shell would still expand inside double quotes, so a folder name can never run code.
std::string shell_word(const std::string& path) {
  // The command shell expands %NAME% and !NAME! inside quotes; the POSIX one $, ` and \.
  const char* expanded = platform::IS_WINDOWS ? "\"%!^" : "\"$`\\";
  if (path.find_first_of(expanded) == std::string::npos) return "\"" + path + "\"";
  return platform::shell_quote(path);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dangerous commands

const std::vector<DangerousPattern>& DANGEROUS_PATTERNS() {
  static const std::vector<DangerousPattern> table = {
      {R"(\bformat\s+[a-zA-Z]:)", "格式化磁盘"},
      {R"(\bdiskpart\b)", "磁盘分区操作"},
      {R"(\bdel\s+/s)", "递归删除"},
      {R"(\brd\s+/s)", "递归删除目录"},
      {R"(\brmdir\s+/s)", "递归删除目录"},
      {R"(Remove-Item\s+.*-Recurse)", "递归删除"},
      {R"(\bshutdown\b)", "关机"},
      {R"(\breg\s+delete\b)", "删除注册表"},
      {R"(\bbcdedit\b)", "修改启动配置"},
      {R"(\bcipher\s+/w)", "擦除磁盘数据"},
      {R"(git\s+push\s+.*--force)", "强制推送"},
      {R"(\bnpm\s+publish\b)", "发布软件包"},
      {R"(\bmkfs\b)", "格式化文件系统"},
      // POSIX twins: rm with -r/-R (alone or among other letters, anywhere among its options) or
      // --recursive; dd writing to a real device; reboot and poweroff.
      {R"(\brm\s+(?:[^\s;&|]+\s+)*?(?:-[a-z]*r|--recursive\b))", "递归删除"},
      {R"(\bdd\s.*\bof=/dev/(?!null\b|zero\b|stdout\b|stderr\b))", "擦除磁盘数据"},
      {R"(\breboot\b)", "关机"},
      {R"(\bpoweroff\b)", "关机"},
  };
  return table;
}

std::string danger_label(std::string_view command) {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    for (const auto& row : DANGEROUS_PATTERNS()) out.emplace_back(row.pattern, RegexOptions{.caseless = true});
    return out;
  }();
  const auto& table = DANGEROUS_PATTERNS();
  for (size_t i = 0; i < table.size(); ++i)
    if (compiled[i].search(command)) return table[i].label;
  return "";
}

// ---------------------------------------------------------------------------------------------
// Process registry

namespace {
std::mutex g_runs_mu;
std::map<std::string, std::vector<std::shared_ptr<Process>>> g_runs;
}  // namespace

void track_run_process(const std::string& run_id, const std::shared_ptr<Process>& proc) {
  if (run_id.empty() || !proc) return;
  std::lock_guard<std::mutex> lock(g_runs_mu);
  g_runs[run_id].push_back(proc);
}

void untrack_run_process(const std::string& run_id, const std::shared_ptr<Process>& proc) {
  std::lock_guard<std::mutex> lock(g_runs_mu);
  auto it = g_runs.find(run_id);
  if (it == g_runs.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), proc), list.end());
  if (list.empty()) g_runs.erase(it);
}

std::vector<std::shared_ptr<Process>> take_run_processes(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(g_runs_mu);
  auto it = g_runs.find(run_id);
  if (it == g_runs.end()) return {};
  auto list = std::move(it->second);
  g_runs.erase(it);
  return list;
}

size_t run_process_count(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(g_runs_mu);
  auto it = g_runs.find(run_id);
  return it == g_runs.end() ? 0 : it->second.size();
}

int kill_run_processes(const std::string& run_id) {
  auto procs = take_run_processes(run_id);
  int killed = 0;
  for (const auto& p : procs) {
    try {
      p->kill_tree(true);
      ++killed;
    } catch (const std::exception& e) {
      log::with_trace(logger(), spdlog::level::warn, "kill process failed: " + std::to_string(p->pid()), e);
    }
  }
  return killed;
}

// ---------------------------------------------------------------------------------------------
// run_command

long long command_time_limit(const Json& args) {
  // A negative limit would end the command before it starts; it counts as absent, like 0.
  long long limit = arg_int(args, "timeout", COMMAND_TIMEOUT_DEFAULT);
  if (limit <= 0) limit = COMMAND_TIMEOUT_DEFAULT;
  return std::min(limit, COMMAND_TIMEOUT_MAX);
}

Json run_command(ToolContext& ctx, const Json& args) {
  std::string command = trim(arg_text(args, "command"));
  if (command.empty()) return tool_err("命令为空");

  std::string label = danger_label(command);
  Json extra = {{"command", command}, {"risk", label.empty() ? std::string("常规命令") : label}};
  Decision decision = gate(ctx, "exec", "执行终端命令", command, extra, !label.empty());
  if (!decision.allowed) return tool_err(refusal("命令被拒绝：", decision));

  long long limit = command_time_limit(args);

  ctx.emit_event("tool_output", {{"run_id", ctx.run_id}, {"text", "$ " + command + "\n"}});

  SpawnOptions options;
  options.argv = platform::shell_argv(command);
  options.cwd = ctx.root;
  options.in = Stdio::inherit;
  options.out = Stdio::pipe;
  options.err = Stdio::merge;
  auto proc = Process::spawn(options);
  track_run_process(ctx.run_id, proc);

  OutputTail output;
  std::optional<int> code;
  const auto deadline = Clock::now() + std::chrono::seconds(limit);
  try {
    size_t lines = 0;
    for (;;) {
      auto r = proc->read_line(Output::out, std::min(deadline, Clock::now() + STOP_POLL));
      if (r.status == ReadStatus::eof) break;
      if (ctx.is_cancelled()) {
        proc->kill_tree(true);
        break;
      }
      if (r.status == ReadStatus::data) {
        output.add(r.text);
        if (++lines <= MAX_STREAMED_LINES) ctx.emit_event("tool_output", {{"run_id", ctx.run_id}, {"text", r.text}});
      }
      if (Clock::now() >= deadline) {
        proc->kill_tree(true);
        output.add("\n[超时 " + std::to_string(limit) + "s，进程已终止]\n");
        break;
      }
    }
    code = proc->wait_for(10s);
    if (!code) {
      proc->kill_tree(true);
      output.add("\n[进程未在预期时间内退出，已强制终止]\n");
      code = proc->wait_for(5s);
    }
  } catch (const std::exception& e) {
    output.add(std::string("\n[执行异常] ") + e.what() + "\n");
    if (!proc->exit_code()) kill_quietly(*proc);
    code = proc->wait_for(5s);
  }
  untrack_run_process(ctx.run_id, proc);

  ctx.audit_row("exec", command, "退出码 " + exit_text(code) + "，输出 " + std::to_string(output.total()) + " 字符",
                code == 0 ? "ok" : "error");

  std::string head = "退出码 " + exit_text(code) + "\n";
  std::string text = head + output.tail(MAX_OUTPUT - utf8_length(head));
  return tool_ok(text, {{"exit_code", code ? Json(*code) : Json()}, {"command", command}});
}

// ---------------------------------------------------------------------------------------------
// git_diff

Json git_diff(ToolContext& ctx, const Json& /*args*/) {
  SpawnOptions options;
  options.argv = platform::shell_argv("git diff --no-color");
  options.cwd = ctx.root;
  options.in = Stdio::null;
  options.err = Stdio::pipe;
  platform::Captured c;
  try {
    c = platform::run_captured(options, 30s);
  } catch (const std::exception& e) {
    return tool_err(std::string("git diff 失败：") + e.what());
  }
  if (c.timed_out) return tool_err("git diff 失败：命令超过 30 秒未结束，已终止");
  // Ignoring case: outside a repository, git diff says "Not a git repository" (with a capital N).
  if (c.exit_code != 0 && to_lower(c.err).find("not a git repository") != std::string::npos)
    return tool_err("当前工作区不是 Git 仓库");
  std::string shown = c.out.empty() ? std::string("（工作区没有未提交改动）") : utf8_tail(c.out, MAX_OUTPUT);
  return tool_ok(shown, {{"diff", c.out}, {"stderr", c.err}});
}

// ---------------------------------------------------------------------------------------------
// run_tests

std::string detect_test_command(const fs::path& root) {
  std::error_code ec;
  if (fs::exists(root / "package.json", ec))
    return fs::is_directory(root / "node_modules", ec) ? "npm test -- --runInBand" : "npm test";
  if (fs::exists(root / "pytest.ini", ec) || fs::exists(root / "pyproject.toml", ec) ||
      fs::exists(root / "tests", ec)) {
    fs::path venv = fs::absolute(root, ec) / ".venv";
    fs::path venv_python = platform::IS_WINDOWS ? venv / "Scripts" / "python.exe" : venv / "bin" / "python";
    if (fs::is_regular_file(venv_python, ec))
      return shell_word(venv_python.lexically_normal().string()) + " -m pytest -q";
    // Many systems install Python 3 only as "python3".
    if (platform::find_on_path("python").empty() && !platform::find_on_path("python3").empty())
      return "python3 -m pytest -q";
    return "python -m pytest -q";
  }
  return "";
}

Json run_tests(ToolContext& ctx, const Json& /*args*/) {
  std::string command = detect_test_command(ctx.root);
  if (command.empty()) return tool_err("未检测到测试配置（pytest.ini / pyproject.toml / tests/ / package.json）");
  return run_command(ctx, Json{{"command", command}, {"timeout", 240}});
}

}  // namespace nimbra::tools
