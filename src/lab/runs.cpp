// The lab run table, the output threads of script runs and package actions, and the operations on
// running processes (standard input, stop, state, waits).
#include "lab/runs.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/log.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "lab/files.h"
#include "lab/locations.h"
#include "lab/runtime.h"
#include "lab/threads.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tools/command.h"

namespace nimbra::lab {

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Output;
using platform::Process;
using platform::ReadStatus;

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.lab"); }

constexpr const char* TRUNCATION_NOTICE = "\n[输出过多，后续内容已截断]\n";
// A line longer than this (bytes) is passed on in pieces, so that output without line ends is never
// held whole.
constexpr size_t MAX_PIECE_BYTES = 16384;
// One read of a child's output (what a pipe holds), and the pause after one that emptied the pipe.
constexpr size_t READ_BYTES = 65536;
constexpr auto READ_PAUSE = 2ms;
// The same for output that is dropped, where nobody waits for it.
constexpr size_t DRAIN_BYTES = 65536;
constexpr auto DRAIN_PAUSE = 5ms;
// Output past the cap is read only to be thrown away. All runs together throw away at most this many
// bytes a second (one flooding run alone is never held up noticeably); past that their children wait
// on full pipes instead of keeping every core busy printing into nothing, which would leave the
// service's own threads waiting for a processor.
constexpr double DRAIN_BYTES_PER_SECOND = 32.0 * 1024 * 1024;
constexpr double DRAIN_BURST_BYTES = 4.0 * 1024 * 1024;
constexpr auto END_WAIT = 15s;
constexpr auto KILLED_WAIT = 2s;
constexpr auto STDIN_WRITE_LIMIT = 5s;
// How often a wait looks at its stop flag, and how long it then waits for the killed run's end.
constexpr auto STOP_POLL = 100ms;
constexpr auto STOPPED_WAIT = 5s;
constexpr auto OWNER_STOP_GRACE = 1s;  // how long a stopped wait leaves the kill to the agent run's stop

struct LabRun {
  std::string id;
  std::string session_id;
  std::string language;
  std::string kind;  // "run" or "pip"
  std::string label;
  std::string path;
  std::string action;  // package actions: what is carried out
  std::shared_ptr<Process> proc;
  double started = 0;
  Clock::time_point started_clock;
  long long limit = RUN_TIMEOUT_DEFAULT;
  EmitFn emit;
  std::string track_run_id;

  // Written by the output thread, read by everyone else, under mu.
  std::mutex mu;
  std::condition_variable ended;
  // The kept lines' bytes, joined, and the byte length of each kept line, oldest first. A deque of
  // bytes grows in small blocks and gives them back from the front, so a flood of short lines costs
  // about its bytes: no allocation per line, and no doubling of one big buffer.
  std::deque<char> output;
  std::deque<size_t> line_bytes;
  size_t chars = 0;
  bool truncated = false;
  std::optional<int> exit_code;
  bool done = false;
  bool timed_out = false;
  double finished = 0;
};

using RunPtr = std::shared_ptr<LabRun>;

std::mutex LOCK;
std::map<std::string, RunPtr>& RUNS() {
  // Never destroyed: output threads may still look runs up while the process exits.
  static auto* runs = new std::map<std::string, RunPtr>();
  return *runs;
}

RunPtr find(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(LOCK);
  auto it = RUNS().find(run_id);
  return it == RUNS().end() ? nullptr : it->second;
}

bool is_done(LabRun& run) {
  std::lock_guard<std::mutex> lock(run.mu);
  return run.done;
}

// Puts the run into the table. A proposed id that names a run still running is replaced by a fresh
// one, so that run keeps its entry. With `prune`, a table over its limit drops the ended runs among
// its oldest.
void insert(const RunPtr& run, const std::string& prefix, bool prune) {
  std::lock_guard<std::mutex> lock(LOCK);
  auto& runs = RUNS();
  for (;;) {
    auto it = runs.find(run->id);
    if (it == runs.end() || is_done(*it->second)) break;
    run->id = new_id(prefix, 10);
  }
  runs[run->id] = run;
  if (!prune || runs.size() <= RUN_TABLE_LIMIT) return;
  std::vector<RunPtr> by_age;
  by_age.reserve(runs.size());
  for (const auto& [id, r] : runs) by_age.push_back(r);
  std::sort(by_age.begin(), by_age.end(), [](const RunPtr& a, const RunPtr& b) { return a->started < b->started; });
  by_age.resize(std::min(by_age.size(), RUN_TABLE_PRUNE));
  for (const auto& r : by_age)
    if (is_done(*r)) runs.erase(r->id);
}

void emit(const LabRun& run, const std::string& kind, const Json& payload) {
  if (!run.emit) return;
  try {
    run.emit(kind, payload);
  } catch (const std::exception& e) {
    logger()->debug("lab emit failed: {}", e.what());
  } catch (...) {
    logger()->debug("lab emit failed");
  }
}

void emit_output(const LabRun& run, const std::string& text) {
  emit(run, "lab_output", {{"run_id", run.id}, {"session_id", run.session_id}, {"text", text}});
}

// The kept lines joined, of that the last MAX_OUTPUT_CHARS characters. Caller holds run.mu.
std::string output_text(const LabRun& run) {
  std::string all(run.output.begin(), run.output.end());
  return utf8_tail(all, MAX_OUTPUT_CHARS);
}

// Appends a kept line; with `cap`, the oldest goes once more than MAX_OUTPUT_LINES are kept. Caller
// holds run.mu.
void keep_line(LabRun& run, const std::string& line, bool cap) {
  run.output.insert(run.output.end(), line.begin(), line.end());
  run.line_bytes.push_back(line.size());
  run.chars += utf8_length(line);
  if (!cap || run.line_bytes.size() <= MAX_OUTPUT_LINES) return;
  run.output.erase(run.output.begin(), run.output.begin() + static_cast<std::ptrdiff_t>(run.line_bytes.front()));
  run.line_bytes.pop_front();
}

Json exit_json(const std::optional<int>& code) { return code ? Json(*code) : Json(); }

// Accepts one line of a script run: kept and emitted until the character cap, then dropped with one
// notice.
void accept_line(LabRun& run, const std::string& line) {
  bool kept = false;
  bool notice = false;
  {
    std::lock_guard<std::mutex> lock(run.mu);
    if (run.chars >= MAX_OUTPUT_CHARS) {
      notice = !run.truncated;
      run.truncated = true;
    } else {
      keep_line(run, line, true);
      kept = true;
    }
  }
  if (kept) emit_output(run, line);
  if (notice) emit_output(run, TRUNCATION_NOTICE);
}

// Accepts one line of a package action: everything is kept. `shown` false keeps it without emitting.
void accept_pip_line(LabRun& run, const std::string& line, bool shown = true) {
  {
    std::lock_guard<std::mutex> lock(run.mu);
    keep_line(run, line, false);
  }
  if (shown) emit_output(run, line);
}

// Splits the child's merged output into lines (LF, CR LF and a lone CR each end one, given back as
// "\n"), decoded as UTF-8 with U+FFFD for bad bytes; a line longer than MAX_PIECE_BYTES comes in
// pieces, each cut between characters.
class LineReader {
 public:
  explicit LineReader(Process& proc) : proc_(proc) {}

  ReadStatus next(platform::Deadline deadline, std::string& line) {
    for (;;) {
      if (skip_lf_ && head_ < buf_.size()) {
        if (buf_[head_] == '\n') ++head_;
        skip_lf_ = false;
      }
      size_t end = buf_.find_first_of("\r\n", head_);
      if (end != std::string::npos) {
        line = utf8_repair(std::string_view(buf_).substr(head_, end - head_));
        line.push_back('\n');
        skip_lf_ = buf_[end] == '\r';
        head_ = end + 1;
        return ReadStatus::data;
      }
      if (buf_.size() - head_ >= MAX_PIECE_BYTES) {
        size_t cut = head_ + MAX_PIECE_BYTES;
        while (cut > head_ && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80) --cut;
        if (cut == head_) cut = head_ + MAX_PIECE_BYTES;
        line = utf8_repair(std::string_view(buf_).substr(head_, cut - head_));
        head_ = cut;
        return ReadStatus::data;
      }
      if (eof_) {
        if (head_ >= buf_.size()) return ReadStatus::eof;
        line = utf8_repair(std::string_view(buf_).substr(head_));
        head_ = buf_.size();
        return ReadStatus::data;
      }
      // An unbuffered child writes a line per system call: after a read that emptied the pipe, a
      // moment's pause lets the next lines gather, so a flood wakes this thread once per pipe-full
      // rather than once per line. What was read is passed on before the pause.
      if (short_read_)
        std::this_thread::sleep_for(std::min<platform::Clock::duration>(
            READ_PAUSE, std::max(platform::Clock::duration::zero(), deadline - Clock::now())));
      auto r = proc_.read_some(Output::out, deadline, READ_BYTES);
      if (r.status == ReadStatus::timeout) return ReadStatus::timeout;
      buf_.erase(0, head_);
      head_ = 0;
      if (r.status == ReadStatus::eof) {
        eof_ = true;
      } else {
        short_read_ = r.text.size() < READ_BYTES;
        buf_ += r.text;
      }
    }
  }

 private:
  Process& proc_;
  std::string buf_;
  size_t head_ = 0;
  bool skip_lf_ = false;
  bool eof_ = false;
  bool short_read_ = false;
};

// The shared allowance for dropped output: a run charges what it read and then waits off the debt, so
// the runs that drain at the same time share the rate.
class DrainBudget {
 public:
  // Charges `bytes`; how long the caller should pause before its next read.
  Clock::duration charge(size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Clock::now();
    double elapsed = std::chrono::duration<double>(t - last_).count();
    last_ = t;
    balance_ = std::min(DRAIN_BURST_BYTES, balance_ + elapsed * DRAIN_BYTES_PER_SECOND) - static_cast<double>(bytes);
    if (balance_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(-balance_ / DRAIN_BYTES_PER_SECOND));
  }

 private:
  std::mutex mu_;
  Clock::time_point last_ = Clock::now();
  double balance_ = DRAIN_BURST_BYTES;
};

DrainBudget& drain_budget() {
  static auto* budget = new DrainBudget();  // never destroyed: output threads may outlive exit's destructors
  return *budget;
}

void kill_quietly(Process& proc) {
  try {
    proc.kill_tree();
  } catch (const std::exception& e) {
    logger()->warn("kill lab process {} failed: {}", proc.pid(), e.what());
  }
}

void finish(LabRun& run, std::optional<int> code, bool with_timed_out) {
  // Before `done`: whoever waits for the run finds it unregistered once it has ended.
  if (!run.track_run_id.empty()) tools::untrack_run_process(run.track_run_id, run.proc);
  // Logged before the waiters wake: one of them may be the process ending, which takes the loggers with it.
  logger()->info("lab run {} exited: {}", run.id, code ? std::to_string(*code) : std::string("unknown"));
  Json payload;
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.exit_code = code;
    run.finished = now();
    run.done = true;
    payload = {{"run_id", run.id},
               {"session_id", run.session_id},
               {"state", "exited"},
               {"exit_code", exit_json(code)},
               {"duration", std::round((run.finished - run.started) * 100.0) / 100.0}};
    if (with_timed_out) payload["timed_out"] = run.timed_out;
    payload["label"] = run.kind == "pip" ? "pip " + run.action : run.label;
  }
  run.ended.notify_all();
  emit(run, "lab_status", payload);
}

// The output thread of a script run.
void pump_run(const RunPtr& run) {
  Process& proc = *run->proc;
  const auto deadline = run->started_clock + std::chrono::seconds(run->limit);
  bool timed_out = false;
  try {
    LineReader reader(proc);
    std::string line;
    for (;;) {
      bool dropping;
      {
        std::lock_guard<std::mutex> lock(run->mu);
        dropping = run->truncated;
      }
      ReadStatus status;
      if (dropping) {
        // Past the cap nothing is kept: drain the pipe without splitting it, in big reads, within the
        // runs' shared allowance. An unbuffered child writes a line per system call; after a read that
        // emptied the pipe, a short pause lets it fill again instead of waking this thread for every line.
        auto r = proc.read_some(Output::out, deadline, DRAIN_BYTES);
        status = r.status;
        if (status == ReadStatus::data) {
          auto pause = drain_budget().charge(r.text.size());
          if (r.text.size() < DRAIN_BYTES) pause = std::max<Clock::duration>(pause, DRAIN_PAUSE);
          // Never past the time limit, which is checked below.
          std::this_thread::sleep_for(
              std::min<Clock::duration>(pause, std::max(Clock::duration::zero(), deadline - Clock::now())));
        }
      } else {
        status = reader.next(deadline, line);
        if (status == ReadStatus::data) accept_line(*run, line);
      }
      if (status == ReadStatus::eof) break;
      if (Clock::now() >= deadline) {
        timed_out = true;
        {
          std::lock_guard<std::mutex> lock(run->mu);
          run->timed_out = true;
        }
        kill_quietly(proc);
        accept_line(*run, "\n[运行超过 " + std::to_string(run->limit) + "s，已自动终止]\n");
        break;
      }
    }
    if (!proc.wait_for(END_WAIT)) throw std::runtime_error("进程在 15 秒内未退出");
  } catch (const std::exception& e) {
    accept_line(*run, std::string("\n[执行异常] ") + e.what() + "\n");
  }
  std::optional<int> code;
  if (timed_out) {
    code = -1;
  } else {
    code = proc.exit_code();
    if (!code) {
      kill_quietly(proc);
      code = proc.wait_for(KILLED_WAIT);
    }
  }
  finish(*run, code, true);
}

// The output thread of a package action: no caps, no notices.
void pump_pip(const RunPtr& run) {
  Process& proc = *run->proc;
  const auto deadline = run->started_clock + std::chrono::seconds(run->limit);
  try {
    LineReader reader(proc);
    std::string line;
    for (;;) {
      ReadStatus status = reader.next(deadline, line);
      if (status == ReadStatus::data) accept_pip_line(*run, line);
      if (status == ReadStatus::eof) break;
      if (Clock::now() >= deadline) {
        {
          std::lock_guard<std::mutex> lock(run->mu);
          run->timed_out = true;
        }
        kill_quietly(proc);
        break;
      }
    }
    if (!proc.wait_for(END_WAIT)) throw std::runtime_error("进程在 15 秒内未退出");
  } catch (const std::exception& e) {
    accept_pip_line(*run, std::string("\n[执行异常] ") + e.what() + "\n", false);
  }
  finish(*run, proc.exit_code(), false);
}

std::shared_ptr<Process> spawn_lab(const std::vector<std::string>& argv, const fs::path& cwd) {
  platform::SpawnOptions options;
  // The prefix execs the command in the same process, so the pid and the tree stay those of the program.
  options.argv = locations::low_priority_prefix(find_on_path(locations::LOW_PRIORITY_PROGRAM));
  if (!options.argv.empty() && !argv.empty()) {
    // The program is looked up here, so a missing one is still a failure to start rather than the
    // prefix's own complaint in the output.
    const std::string& program = argv[0];
    bool found = program.find('/') == std::string::npos ? !find_on_path(program).empty() : fs::is_regular_file(program);
    if (!found) throw platform::SpawnError("cannot start '" + program + "': program not found");
  }
  options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  options.cwd = cwd;
  options.env = base_env();
  options.in = platform::Stdio::pipe;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::merge;
  return Process::spawn(options);
}

void write_line(Process& proc, const std::string& text) {
  std::string data = text;
  if (data.empty() || data.back() != '\n') data.push_back('\n');
  proc.write_stdin(data, platform::deadline_in(STDIN_WRITE_LIMIT));
}

// Waits for the run's end until `deadline`; when `stop` turns true first, kills the run and waits a
// little longer for its end.
void await_end(LabRun& run, Clock::time_point deadline, const StopFn& stop) {
  std::unique_lock<std::mutex> lock(run.mu);
  while (!run.done) {
    auto slice = stop ? std::min(deadline, Clock::now() + STOP_POLL) : deadline;
    run.ended.wait_until(lock, slice, [&] { return run.done; });
    if (run.done || Clock::now() >= deadline) break;
    if (stop && stop()) {
      // A process registered under an agent run is stopped by that run's stop, which counts what it ended:
      // give it a moment to do so before ending the process here.
      if (!run.track_run_id.empty() && run.ended.wait_for(lock, OWNER_STOP_GRACE, [&] { return run.done; })) break;
      lock.unlock();
      kill_quietly(*run.proc);
      lock.lock();
      run.ended.wait_for(lock, STOPPED_WAIT, [&] { return run.done; });
      break;
    }
  }
}

// Names, split at runs of blanks (any Unicode white space) and commas.
std::vector<std::string> split_packages(const std::string& text) {
  std::vector<std::string> out;
  std::u32string current;
  for (char32_t cp : utf8_decode(text)) {
    if (cp == U',' || is_unicode_space(cp)) {
      if (!current.empty()) out.push_back(utf8_encode(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  if (!current.empty()) out.push_back(utf8_encode(current));
  return out;
}

}  // namespace

long long run_time_limit(std::optional<long long> timeout) {
  long long t = timeout.value_or(0);
  if (t == 0) t = RUN_TIMEOUT_DEFAULT;
  return std::clamp(t, RUN_TIMEOUT_MIN, RUN_TIMEOUT_MAX);
}

bool valid_run_id(const std::string& id, const std::string& prefix) {
  if (!starts_with(id, prefix)) return false;
  std::string rest = id.substr(prefix.size());
  if (rest.size() < 6 || rest.size() > 24) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Json start_run(const std::string& session_id, const RunOptions& o) {
  fs::path cwd = o.cwd.empty() ? lab_dir(session_id) : platform::resolve_path(o.cwd);
  std::string language = to_lower(o.language);
  if (language.empty()) language = "python";
  long long limit = run_time_limit(o.timeout);

  fs::path script;
  std::string code_to_write;
  std::error_code ec;
  if (!o.script_path.empty()) {
    script = o.script_path;
    if (!fs::is_regular_file(script, ec)) return {{"ok", false}, {"error", "文件不存在：" + o.script_path}};
  } else if (!o.path.empty()) {
    script = resolve_file(session_id, o.path);
    if (!fs::is_regular_file(script, ec)) return {{"ok", false}, {"error", "文件不存在：" + o.path}};
  } else {
    if (trim(o.code).empty()) return {{"ok", false}, {"error", "代码为空"}};
    std::string stamp = local_time_text(now(), "%Y%m%d-%H%M%S");
    script = cwd / "_run" / ("run-" + stamp + "-" + random_hex(4) + suffix_for(language));
    code_to_write = o.code;
  }
  if (code_to_write.empty()) {
    std::string by_suffix = lang_for_path(script);
    if (!by_suffix.empty()) language = by_suffix;
  }

  Command command = command_for(language, script.string());
  if (!command.error.empty()) return {{"ok", false}, {"error", command.error}};
  if (!code_to_write.empty()) {
    // Checked before the file is written, so a language that cannot run leaves no script behind.
    platform::create_directories_mode(script.parent_path(), 0700);
    // Whole before the interpreter reads it, but not flushed to the disk: a run script is written
    // again by the next run, and waiting for the disk would hold every start up.
    platform::write_files_atomic({{script, code_to_write}}, 0644, false);
  }

  auto run = std::make_shared<LabRun>();
  run->id = valid_run_id(o.run_id) ? o.run_id : new_id("lab-", 10);
  run->session_id = session_id;
  run->language = language;
  run->kind = "run";
  run->label = o.label.empty() ? script.filename().string() : o.label;
  run->path = script.string();
  run->limit = limit;
  run->emit = o.emit;
  run->track_run_id = o.track_run_id;
  try {
    run->proc = spawn_lab(command.argv, cwd);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", std::string("启动解释器失败：") + e.what()}};
  }
  run->started = now();
  run->started_clock = Clock::now();
  if (!run->track_run_id.empty()) tools::track_run_process(run->track_run_id, run->proc);
  insert(run, "lab-", true);
  logger()->info("lab run {} started: {} pid {}", run->id, run->path, run->proc->pid());

  emit(*run, "lab_status",
       {{"run_id", run->id},
        {"session_id", session_id},
        {"state", "running"},
        {"language", language},
        {"path", run->path},
        {"label", run->label},
        {"pid", run->proc->pid()},
        {"started", run->started}});
  // The output thread starts before the input is written, so a child that prints before it reads
  // never waits on a full pipe.
  start_named_thread(run->id, [run] { pump_run(run); });
  if (!o.stdin_data.empty()) {
    try {
      write_line(*run->proc, o.stdin_data);
    } catch (const std::exception&) {
      // The script may have ended or closed its input already; its output says what happened.
    }
  }
  return {{"ok", true},        {"run_id", run->id},   {"session_id", session_id}, {"language", language},
          {"path", run->path}, {"label", run->label}, {"pid", run->proc->pid()}};
}

Json send_stdin(const std::string& run_id, const std::string& text) {
  RunPtr run = find(run_id);
  if (!run || is_done(*run)) return {{"ok", false}, {"error", "运行已结束"}};
  try {
    write_line(*run->proc, text);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", std::string("写入标准输入失败：") + e.what()}};
  }
  return {{"ok", true}};
}

Json stop_run(const std::string& run_id) {
  RunPtr run = find(run_id);
  if (!run) return {{"ok", false}, {"error", "运行不存在或已结束"}};
  if (is_done(*run)) return {{"ok", true}, {"already", true}};
  kill_quietly(*run->proc);
  return {{"ok", true}};
}

Json run_state(const std::string& run_id) {
  RunPtr run = find(run_id);
  if (!run) return {{"ok", false}, {"error", "运行不存在"}};
  std::lock_guard<std::mutex> lock(run->mu);
  return {{"ok", true},
          {"run_id", run->id},
          {"language", run->language},
          {"path", run->path},
          {"exit_code", exit_json(run->exit_code)},
          {"done", run->done},
          {"output", output_text(*run)},
          {"started", run->started}};
}

Json wait_run(const std::string& run_id, std::chrono::milliseconds limit, const StopFn& stop) {
  RunPtr run = find(run_id);
  if (!run) return {{"ok", false}, {"error", "运行不存在"}};
  await_end(*run, Clock::now() + limit, stop);
  std::lock_guard<std::mutex> lock(run->mu);
  return {{"ok", run->exit_code == 0},
          {"exit_code", exit_json(run->exit_code)},
          {"output", output_text(*run)},
          {"done", run->done},
          {"timed_out", run->timed_out}};
}

Json execute_blocking(const std::string& session_id, const std::string& code, const std::string& language,
                      const std::string& stdin_text, long long timeout, EmitFn emit, const std::string& track_run_id,
                      const StopFn& stop) {
  RunOptions o;
  o.code = code;
  o.language = language;
  o.stdin_data = stdin_text;
  o.timeout = timeout;
  o.emit = std::move(emit);
  o.label = "Agent 调试";
  o.track_run_id = track_run_id;
  Json started = start_run(session_id, o);
  if (!started.value("ok", false)) return started;
  RunPtr run = find(started["run_id"].get<std::string>());
  if (!run) return {{"ok", false}, {"error", "运行未启动"}};
  await_end(*run, Clock::now() + std::chrono::seconds(run->limit + 20), stop);
  if (!track_run_id.empty()) tools::untrack_run_process(track_run_id, run->proc);
  std::lock_guard<std::mutex> lock(run->mu);
  return {{"ok", run->exit_code == 0},
          {"exit_code", exit_json(run->exit_code)},
          {"timed_out", run->timed_out},
          {"output", output_text(*run)}};
}

bool valid_package(const std::string& name) {
  static const Regex pattern(
      R"(\A[A-Za-z0-9][A-Za-z0-9_.\-]*(\[[A-Za-z0-9_,\-]+\])?((==|>=|<=|>|<|!=|~=)[A-Za-z0-9_.\-*]+)?\z)");
  return pattern.search(name);
}

Json pip_action(const std::string& session_id, const std::string& packages, const std::string& action_in,
                EmitFn emit_fn, const std::string& run_id, const std::string& track_run_id) {
  PythonLocation python = find_python();
  if (python.path.empty()) return {{"ok", false}, {"error", "未找到 Python 解释器"}};
  std::string action = to_lower(action_in);
  if (action.empty()) action = "install";

  std::vector<std::string> argv;
  if (action == "list") {
    argv = {python.path, "-m", "pip", "list", "--disable-pip-version-check"};
  } else {
    std::vector<std::string> names = split_packages(trim(packages));
    if (names.empty()) return {{"ok", false}, {"error", "请填写要安装的库名"}};
    std::vector<std::string> bad;
    for (const auto& n : names)
      if (!valid_package(n)) bad.push_back(n);
    if (!bad.empty()) return {{"ok", false}, {"error", "库名不合法：" + join(bad, ", ")}};
    if (action == "uninstall") {
      argv = {python.path, "-m", "pip", "uninstall", "-y"};
    } else {
      action = "install";
      argv = {python.path, "-m", "pip", "install", "--disable-pip-version-check"};
    }
    argv.insert(argv.end(), names.begin(), names.end());
  }

  auto run = std::make_shared<LabRun>();
  run->id = valid_run_id(run_id, "pip-") ? run_id : new_id("pip-", 10);
  run->session_id = session_id;
  run->language = "pip";
  run->kind = "pip";
  run->label = packages.empty() ? action : packages;
  run->action = action;
  run->limit = PIP_TIMEOUT;
  run->emit = std::move(emit_fn);
  run->track_run_id = track_run_id;
  try {
    run->proc = spawn_lab(argv, lab_dir(session_id));
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
  run->started = now();
  run->started_clock = Clock::now();
  if (!track_run_id.empty()) tools::track_run_process(track_run_id, run->proc);
  insert(run, "pip-", false);
  logger()->info("pip {} started: {} pid {}", action, run->id, run->proc->pid());

  emit(*run, "lab_status",
       {{"run_id", run->id},
        {"session_id", session_id},
        {"state", "running"},
        {"language", "pip"},
        {"label", "pip " + action},
        {"pid", run->proc->pid()},
        {"started", run->started}});
  start_named_thread(run->id, [run] { pump_pip(run); });
  return {{"ok", true}, {"run_id", run->id}, {"action", action}};
}

size_t run_count() {
  std::lock_guard<std::mutex> lock(LOCK);
  return RUNS().size();
}

}  // namespace nimbra::lab
