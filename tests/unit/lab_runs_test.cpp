// Lab runs with the machine's own python3 (and node): streamed events, standard input, stops that end
// the whole tree, the time limit, output caps, run ids, the run table, the agent's blocking run, and
// package actions with a stand-in interpreter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/regex.h"
#include "common/text.h"
#include "lab/files.h"
#include "lab/runs.h"
#include "lab/runtime.h"
#include "platform/process.h"
#include "support/scoped_path.h"
#include "tools/command.h"
#include "unit/support/process_alive.h"
#include "unit/support/temp_store.h"

using namespace nimbra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::ScopedPath;

// Collects the events of lab runs; shared with the emit functions, which may outlive a failed test.
class Events {
 public:
  lab::EmitFn fn() {
    return [self = state_](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(self->mu);
      self->list.emplace_back(kind, payload);
      self->cv.notify_all();
    };
  }
  // The run's events of one kind (all kinds when empty), in order.
  std::vector<Json> of(const std::string& run_id, const std::string& kind = "") const {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::vector<Json> out;
    for (const auto& [k, p] : state_->list)
      if ((kind.empty() || k == kind) && p.value("run_id", "") == run_id)
        out.push_back(kind.empty() ? Json{{"kind", k}, {"data", p}} : p);
    return out;
  }
  // The run's "exited" status, waiting up to `limit`.
  std::optional<Json> exited(const std::string& run_id, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    std::optional<Json> found;
    state_->cv.wait_for(lock, limit, [&] {
      for (const auto& [k, p] : state_->list)
        if (k == "lab_status" && p.value("run_id", "") == run_id && p.value("state", "") == "exited") found = p;
      return found.has_value();
    });
    return found;
  }
  // Waits for the run's output text to contain `text`.
  bool output_has(const std::string& run_id, const std::string& text, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] {
      std::string all;
      for (const auto& [k, p] : state_->list)
        if (k == "lab_output" && p.value("run_id", "") == run_id) all += p.value("text", "");
      return all.find(text) != std::string::npos;
    });
  }

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> list;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// True when the whole text matches the pattern.
bool matches(const std::string& text, const std::string& pattern) {
  return Regex("\\A(?:" + pattern + ")\\z").search(text);
}

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

std::string session() {
  static int n = 0;
  return "sess-runs" + std::to_string(++n);
}

class LabRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    test::temp_root();  // the data folder lives in the test's temporary root
    if (lab::find_python().path.empty()) GTEST_SKIP() << "python3 is not installed on this machine";
  }

  Json start(const std::string& code, lab::RunOptions o = {}) {
    o.code = code;
    if (!o.emit) o.emit = events.fn();
    return lab::start_run(sid, o);
  }

  std::string sid = session();
  Events events;
};

// True once the process is gone, waiting up to 5 seconds.
bool gone(int pid) {
  for (int i = 0; i < 250; ++i) {
    if (!test::alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST_F(LabRuns, TypedCodeStreamsItsStatusAndOutput) {
  Json r = start("print(1)");
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string id = r["run_id"];
  EXPECT_TRUE(matches(id, "lab-[0-9a-f]{10}")) << id;
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ok", "run_id", "session_id", "language", "path", "label", "pid"}));
  fs::path script_file = r["path"].get<std::string>();
  EXPECT_EQ(script_file.parent_path(), lab::lab_dir(sid) / "_run");
  EXPECT_TRUE(matches(script_file.filename().string(), R"(run-\d{8}-\d{6}-[0-9a-f]{4}\.py)"));
  EXPECT_EQ(r["label"], script_file.filename().string());

  auto exited = events.exited(id);
  ASSERT_TRUE(exited);
  auto all = events.of(id);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["kind"], "lab_status");
  EXPECT_EQ(keys_of(all[0]["data"]),
            (std::vector<std::string>{"run_id", "session_id", "state", "language", "path", "label", "pid", "started"}));
  EXPECT_EQ(all[0]["data"]["state"], "running");
  EXPECT_EQ(all[0]["data"]["session_id"], sid);
  EXPECT_EQ(all[1], (Json{{"kind", "lab_output"}, {"data", {{"run_id", id}, {"session_id", sid}, {"text", "1\n"}}}}));
  EXPECT_EQ(keys_of(*exited),
            (std::vector<std::string>{"run_id", "session_id", "state", "exit_code", "duration", "timed_out", "label"}));
  EXPECT_EQ((*exited)["exit_code"], 0);
  EXPECT_EQ((*exited)["timed_out"], false);

  Json state = lab::run_state(id);
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"ok", "run_id", "language", "path", "exit_code", "done", "output", "started"}));
  EXPECT_EQ(state["output"], "1\n");
  EXPECT_EQ(state["done"], true);
  EXPECT_EQ(lab::stop_run(id), (Json{{"ok", true}, {"already", true}}));
  EXPECT_EQ(lab::send_stdin(id, "x"), (Json{{"ok", false}, {"error", "运行已结束"}}));
  EXPECT_EQ(lab::wait_run(id, 1s)["exit_code"], 0);
}

TEST_F(LabRuns, StandardInputArrivesLineByLineInOrder) {
  lab::RunOptions first;
  first.stdin_data = "3";
  Json one = start("print(int(input()) * 2)", first);
  ASSERT_EQ(one["ok"], true);
  ASSERT_TRUE(events.exited(one["run_id"]));
  EXPECT_EQ(lab::run_state(one["run_id"])["output"], "6\n");

  Json loop = start("import sys\nfor line in sys.stdin:\n    print('got', line.strip(), flush=True)\n");
  std::string id = loop["run_id"];
  EXPECT_EQ(lab::send_stdin(id, "first"), (Json{{"ok", true}}));
  EXPECT_EQ(lab::send_stdin(id, "second\n"), (Json{{"ok", true}}));
  ASSERT_TRUE(events.output_has(id, "got first\ngot second\n"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lab::run_state(id)["done"], false) << "it keeps waiting while its input stays open";
  EXPECT_EQ(lab::stop_run(id), (Json{{"ok", true}}));
  ASSERT_TRUE(events.exited(id));
  EXPECT_EQ(lab::run_state(id)["output"], "got first\ngot second\n") << "input is not echoed";
}

TEST_F(LabRuns, StopEndsTheScriptAndItsChild) {
  Json r = start(
      "import subprocess, time\np = subprocess.Popen(['sleep', '60'])\nprint(p.pid, flush=True)\ntime.sleep(60)\n");
  std::string id = r["run_id"];
  ASSERT_TRUE(events.output_has(id, "\n"));
  int child = std::stoi(lab::run_state(id)["output"].get<std::string>());
  ASSERT_TRUE(test::alive(child));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lab::stop_run(id), (Json{{"ok", true}}));
  auto exited = events.exited(id, 10s);
  ASSERT_TRUE(exited);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ((*exited)["timed_out"], false);
  EXPECT_EQ((*exited)["exit_code"], -9) << "the killed process's own code";
  EXPECT_TRUE(gone(child)) << "the script's child ends with it";
}

TEST_F(LabRuns, SilentScriptIsKilledAtItsLimit) {
  lab::RunOptions o;
  o.timeout = 1;  // raised to the 5-second floor
  Json r = start("import subprocess, time\nsubprocess.Popen(['sleep', '60'])\ntime.sleep(60)\n", o);
  std::string id = r["run_id"];
  auto exited = events.exited(id, 20s);
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["exit_code"], -1);
  EXPECT_EQ((*exited)["timed_out"], true);
  EXPECT_GE((*exited)["duration"].get<double>(), 4.9);
  EXPECT_LT((*exited)["duration"].get<double>(), 9.0);
  EXPECT_TRUE(ends_with(lab::run_state(id)["output"].get<std::string>(), "\n[运行超过 5s，已自动终止]\n"));
  Json waited = lab::wait_run(id, 1s);
  EXPECT_EQ(waited, (Json{{"ok", false},
                          {"exit_code", -1},
                          {"output", lab::run_state(id)["output"]},
                          {"done", true},
                          {"timed_out", true}}));
}

TEST_F(LabRuns, OutputCaps) {
  struct Case {
    const char* name;
    std::string code;
    size_t state_chars;     // characters run_state shows
    bool notice;            // one truncation notice was sent
    std::string state_end;  // how run_state's output ends
  } cases[] = {
      {"300000 characters", "for i in range(3000):\n    print('x' * 99)\n", lab::MAX_OUTPUT_CHARS, true,
       std::string(99, 'x') + "\n"},
      {"5000 short lines", "for i in range(5000):\n    print(i)\n", 0, false, "4998\n4999\n"},
      {"one line of a million characters", "import sys\nsys.stdout.write('y' * 1000000)\n", lab::MAX_OUTPUT_CHARS, true,
       "yyyy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = start(c.code);
    std::string id = r["run_id"];
    ASSERT_TRUE(events.exited(id, 30s));
    auto outputs = events.of(id, "lab_output");
    size_t notices = 0, streamed = 0;
    for (const auto& o : outputs) {
      std::string text = o["text"];
      if (text == "\n[输出过多，后续内容已截断]\n") ++notices;
      else streamed += utf8_length(text);
      EXPECT_LE(text.size(), 16384u) << "long lines come in pieces";
    }
    EXPECT_EQ(notices, c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_GE(streamed, lab::MAX_OUTPUT_CHARS);
      EXPECT_LT(streamed, lab::MAX_OUTPUT_CHARS + 16384);
      EXPECT_EQ(outputs.back()["text"], "\n[输出过多，后续内容已截断]\n") << "the notice is the last thing streamed";
    }
    std::string shown = lab::run_state(id)["output"];
    if (c.state_chars) EXPECT_EQ(utf8_length(shown), c.state_chars);
    else EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 4000);
    EXPECT_TRUE(ends_with(shown, c.state_end));
  }
}

TEST(LabRunLimits, TimeLimitsAndRunIds) {
  struct Limit {
    std::optional<long long> given;
    long long used;
  } limits[] = {{std::nullopt, 180}, {0, 180}, {1, 5}, {-3, 5}, {60, 60}, {10000, 900}};
  for (const auto& l : limits) EXPECT_EQ(lab::run_time_limit(l.given), l.used) << l.given.value_or(-999);

  struct Id {
    const char* id;
    const char* prefix;
    bool valid;
  } ids[] = {
      {"lab-abc", "lab-", false},
      {"lab-abcdef", "lab-", true},
      {"lab-0123456789abcdefghijklmn", "lab-", true},
      {"lab-0123456789abcdefghijklmno", "lab-", false},
      {"lab-ABCDEF", "lab-", false},
      {"lab-abc-def", "lab-", false},
      {"pip-abcdef", "lab-", false},
      {"pip-abcdef", "pip-", true},
      {"", "lab-", false},
  };
  for (const auto& i : ids) EXPECT_EQ(lab::valid_run_id(i.id, i.prefix), i.valid) << i.id;
}

TEST_F(LabRuns, ProposedIds) {
  lab::RunOptions o;
  o.run_id = "lab-abc";
  Json short_id = start("print(1)", o);
  EXPECT_TRUE(matches(short_id["run_id"].get<std::string>(), "lab-[0-9a-f]{10}"));
  ASSERT_TRUE(events.exited(short_id["run_id"]));

  o.run_id = "lab-proposed1";
  Json slow = start("import time\ntime.sleep(30)\n", o);
  EXPECT_EQ(slow["run_id"], "lab-proposed1");
  // The same id while that run still runs: a fresh id, and the running run keeps its entry.
  Json second = start("print(2)", o);
  EXPECT_NE(second["run_id"], "lab-proposed1");
  ASSERT_TRUE(events.exited(second["run_id"]));
  EXPECT_EQ(lab::run_state("lab-proposed1")["done"], false);
  lab::stop_run("lab-proposed1");
  ASSERT_TRUE(events.exited("lab-proposed1"));
  // Once it has ended, the id may be taken again.
  Json third = start("print(3)", o);
  EXPECT_EQ(third["run_id"], "lab-proposed1");
  ASSERT_TRUE(events.exited("lab-proposed1") && events.output_has("lab-proposed1", "3\n"));
}

TEST_F(LabRuns, FailuresBeforeAnythingStarts) {
  fs::path run_dir = lab::lab_dir(sid) / "_run";
  struct Case {
    lab::RunOptions options;
    std::string error;
  };
  std::vector<Case> cases(5);
  cases[0].options.code = "  \n ";
  cases[0].error = "代码为空";
  cases[1].options.path = "nope.py";
  cases[1].error = "文件不存在：nope.py";
  cases[2].options.script_path = "/nonexistent/x.py";
  cases[2].error = "文件不存在：/nonexistent/x.py";
  cases[3].options.code = "puts 1";
  cases[3].options.language = "Ruby";
  cases[3].error = "不支持的语言：ruby";
  cases[4].options.path = "main.py";
  cases[4].options.cwd = "/nonexistent-folder-of-the-test";
  cases[4].error = "启动解释器失败：";
  size_t before = lab::run_count();
  for (const auto& c : cases) {
    Json r = lab::start_run(sid, c.options);
    EXPECT_EQ(r["ok"], false) << c.error;
    EXPECT_TRUE(starts_with(r.value("error", ""), c.error)) << r.dump();
  }
  EXPECT_EQ(lab::run_count(), before);
  EXPECT_FALSE(fs::exists(run_dir)) << "no script is written for a run that cannot start";

  if (lab::find_powershell().empty()) {
    // Not installed: a failure to start, not a run whose output complains.
    lab::RunOptions ps;
    ps.code = "Write-Output 1";
    ps.language = "powershell";
    Json r = lab::start_run(sid, ps);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(starts_with(r.value("error", ""), "启动解释器失败：")) << r.dump();
  }

  lab::RunOptions outside;
  outside.path = "../elsewhere.py";
  EXPECT_THROW(lab::start_run(sid, outside), lab::LabPermissionError);

  ScopedPath no_python("/nonexistent");
  lab::RunOptions typed;
  typed.code = "print(1)";
  EXPECT_EQ(lab::start_run(sid, typed), (Json{{"ok", false}, {"error", "未找到 Python 解释器"}}));
}

TEST_F(LabRuns, LabFilesRunInTheLanguageOfTheirSuffix) {
  lab::RunOptions o;
  o.path = "main.py";
  o.emit = events.fn();
  Json r = lab::start_run(sid, o);
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["label"], "main.py");
  ASSERT_TRUE(events.exited(r["run_id"]));
  EXPECT_EQ(lab::run_state(r["run_id"])["output"], "你好，Nimbra！\n计数 0\n计数 1\n计数 2\n");

  if (lab::find_node().empty()) GTEST_SKIP() << "node is not installed on this machine";
  lab::write_file(sid, "web/app.js", "console.log('js', process.cwd())\n");
  o.path = "web/app.js";
  o.language = "python";
  r = lab::start_run(sid, o);
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["language"], "javascript");
  ASSERT_TRUE(events.exited(r["run_id"]));
  EXPECT_EQ(lab::run_state(r["run_id"])["output"], "js " + fs::canonical(lab::lab_dir(sid)).string() + "\n");
}

// The agent's blocking run: registered under the agent run while it runs, and a stop flag ends it.
TEST_F(LabRuns, BlockingRunForTheAgent) {
  Json ok = lab::execute_blocking(sid, "print(input()[::-1])", "python", "olleh", 120, events.fn(), "run-blocking1");
  EXPECT_EQ(ok, (Json{{"ok", true}, {"exit_code", 0}, {"timed_out", false}, {"output", "hello\n"}}));
  EXPECT_EQ(tools::run_process_count("run-blocking1"), 0u);

  Json failed = lab::execute_blocking(sid, "raise SystemExit(3)", "python");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["exit_code"], 3);
  EXPECT_EQ(lab::execute_blocking(sid, "x", "ruby"), (Json{{"ok", false}, {"error", "不支持的语言：ruby"}}));

  std::atomic<bool> stop{false};
  std::atomic<size_t> registered{0};
  std::thread stopper([&] {
    for (int i = 0; i < 200 && registered == 0; ++i) {
      registered = tools::run_process_count("run-blocking2");
      std::this_thread::sleep_for(20ms);
    }
    stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  Json stopped = lab::execute_blocking(sid, "import time\ntime.sleep(60)\n", "python", "", 120, {}, "run-blocking2",
                                       [&] { return stop.load(); });
  stopper.join();
  EXPECT_EQ(registered, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["exit_code"], -9);
  EXPECT_EQ(tools::run_process_count("run-blocking2"), 0u);
}

// A start that brings the table over 40 runs drops the ended ones among its 20 oldest, never a running
// one. A stand-in interpreter runs the "code" as a shell script, so forty runs cost little.
TEST(LabRunTable, PruningKeepsRunningRuns) {
  test::temp_root();
  test::TempDir tmp;
  script(tmp.path / "python3", "exec /bin/sh \"$2\"");
  ScopedPath path(tmp.path.string() + ":/usr/bin:/bin");
  Events events;
  auto run = [&](const std::string& code) {
    lab::RunOptions o;
    o.code = code;
    o.emit = events.fn();
    Json r = lab::start_run("sess-table", o);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["run_id"].get<std::string>();
  };
  while (lab::run_count() < lab::RUN_TABLE_LIMIT) ASSERT_TRUE(events.exited(run("exit 0")));
  ASSERT_TRUE(events.exited(run("exit 0")));
  EXPECT_EQ(lab::run_count(), lab::RUN_TABLE_LIMIT + 1 - lab::RUN_TABLE_PRUNE);

  // Runs that keep running push the ended ones out, until only running runs are left.
  std::vector<std::string> sleepers;
  while (sleepers.size() < lab::RUN_TABLE_LIMIT) sleepers.push_back(run("exec sleep 60"));
  EXPECT_EQ(lab::run_count(), lab::RUN_TABLE_LIMIT);
  sleepers.push_back(run("exec sleep 60"));
  sleepers.push_back(run("exec sleep 60"));
  EXPECT_EQ(lab::run_count(), lab::RUN_TABLE_LIMIT + 2) << "nothing is dropped while the oldest still run";
  for (const auto& id : sleepers) EXPECT_EQ(lab::stop_run(id)["ok"], true);
  for (const auto& id : sleepers) EXPECT_TRUE(events.exited(id));
}

TEST(LabPip, PackageNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"requests", true},
      {"numpy>=1.26", true},
      {"pandas[excel]", true},
      {"a==1.*", true},
      {"zope.interface", true},
      {"x_y-z~=2.0", true},
      {"pkg[a,b]!=3", true},
      {"9lives", true},
      {"-r", false},
      {"-e", false},
      {"--target", false},
      {"..", false},
      {"_private", false},
      {"pkg;os", false},
      {"git+https://host/x.git", false},
      {"a b", false},
      {"pkg[]", false},
      {"pkg==", false},
      {"pkg=>1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lab::valid_package(c.name), c.valid) << c.name;
}

// Package actions with a stand-in interpreter that prints its arguments, so no registry is needed.
TEST(LabPip, ActionsAndTheirCommandLines) {
  test::temp_root();
  test::TempDir tmp;
  script(tmp.path / "python3", "printf '%s\\n' \"$@\"\ncase \"$*\" in *slow*) exec sleep 60;; *fail*) exit 4;; esac");
  ScopedPath path(tmp.path.string() + ":/usr/bin:/bin");
  Events events;
  std::string python = (tmp.path / "python3").string();

  struct Case {
    std::string packages;
    std::string action;
    std::string carried_out;
    std::string args;
  } cases[] = {
      {"requests, numpy>=1.26  pandas[excel]", "", "install",
       "-m\npip\ninstall\n--disable-pip-version-check\nrequests\nnumpy>=1.26\npandas[excel]\n"},
      {"rich", "upgrade", "install", "-m\npip\ninstall\n--disable-pip-version-check\nrich\n"},
      {"rich\u3000tqdm", "UNINSTALL", "uninstall", "-m\npip\nuninstall\n-y\nrich\ntqdm\n"},
      {"", "list", "list", "-m\npip\nlist\n--disable-pip-version-check\n"},
  };
  for (const auto& c : cases) {
    Json r = lab::pip_action("sess-pip", c.packages, c.action, events.fn());
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["action"], c.carried_out);
    std::string id = r["run_id"];
    EXPECT_TRUE(matches(id, "pip-[0-9a-f]{10}"));
    auto exited = events.exited(id);
    ASSERT_TRUE(exited);
    EXPECT_EQ(*exited, (Json{{"run_id", id},
                             {"session_id", "sess-pip"},
                             {"state", "exited"},
                             {"exit_code", 0},
                             {"duration", (*exited)["duration"]},
                             {"label", "pip " + c.carried_out}}));
    Json running = events.of(id, "lab_status")[0];
    EXPECT_EQ(keys_of(running),
              (std::vector<std::string>{"run_id", "session_id", "state", "language", "label", "pid", "started"}));
    EXPECT_EQ(running["language"], "pip");
    Json state = lab::run_state(id);
    EXPECT_EQ(state["output"], c.args);
    EXPECT_EQ(state["language"], "pip");
    EXPECT_EQ(state["path"], "");
  }

  // Refused before any process starts.
  size_t before = lab::run_count();
  EXPECT_EQ(lab::pip_action("sess-pip", " , ", "install"), (Json{{"ok", false}, {"error", "请填写要安装的库名"}}));
  EXPECT_EQ(lab::pip_action("sess-pip", "ok git+https://h/x pkg;os -r", "install"),
            (Json{{"ok", false}, {"error", "库名不合法：git+https://h/x, pkg;os, -r"}}));
  EXPECT_EQ(lab::run_count(), before);

  // A proposed id of the pip form is used; a failing pip is no failure of the action.
  Json failing = lab::pip_action("sess-pip", "fail", "install", events.fn(), "pip-mine42");
  EXPECT_EQ(failing["run_id"], "pip-mine42");
  EXPECT_EQ(lab::wait_run("pip-mine42", 10s)["exit_code"], 4);
  EXPECT_TRUE(matches(lab::pip_action("sess-pip", "x", "install", {}, "lab-abcdef")["run_id"].get<std::string>(),
                      "pip-[0-9a-f]{10}"));

  // Stopping a package action kills pip; the code reported is the killed process's.
  Json slow = lab::pip_action("sess-pip", "slow", "install", events.fn());
  std::string id = slow["run_id"];
  ASSERT_TRUE(events.output_has(id, "slow\n"));
  EXPECT_EQ(lab::send_stdin(id, "y")["ok"], true) << "package actions take input too";
  EXPECT_EQ(lab::stop_run(id), (Json{{"ok", true}}));
  Json waited = lab::wait_run(id, 10s);
  EXPECT_EQ(waited["exit_code"], -9);
  EXPECT_EQ(waited["done"], true);

  ScopedPath nothing("/nonexistent");
  EXPECT_EQ(lab::pip_action("sess-pip", "rich"), (Json{{"ok", false}, {"error", "未找到 Python 解释器"}}));
}

// The real pip, where the machine has one: listing needs no registry.
TEST(LabPip, RealPipList) {
  test::temp_root();
  std::string python = lab::find_python().path;
  if (python.empty()) GTEST_SKIP() << "python3 is not installed on this machine";
  platform::SpawnOptions pip_version;
  pip_version.argv = {python, "-m", "pip", "--version"};
  auto probe = platform::run_captured(pip_version, 30s);
  if (probe.exit_code != 0) GTEST_SKIP() << "pip is not installed for " << python;
  Events events;
  Json r = lab::pip_action("sess-piplist", "", "list", events.fn());
  ASSERT_EQ(r["ok"], true);
  Json waited = lab::wait_run(r["run_id"], 60s);
  EXPECT_EQ(waited["exit_code"], 0) << waited.dump();
  EXPECT_NE(waited["output"].get<std::string>().find("pip"), std::string::npos);
}
