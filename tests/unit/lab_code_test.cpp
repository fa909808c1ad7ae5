// The agent's code tools over the real lab: run_code with the machine's python3, pip_install with a
// stand-in interpreter; gates, events, audit rows, results, and stops that end the wait at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "lab/code_tools.h"
#include "lab/runtime.h"
#include "platform/process.h"
#include "support/scoped_path.h"
#include "tools/code.h"
#include "tools/command.h"
#include "tools/dispatch.h"
#include "unit/support/process_alive.h"
#include "unit/support/temp_store.h"

using namespace nimbra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::ScopedPath;

// What the context's callbacks saw. Shared with the callbacks, which lab threads may call late.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Json> approvals;
  std::vector<std::vector<std::string>> audits;

  std::vector<Json> of(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Json> out;
    for (const auto& [k, p] : events)
      if (k == kind) out.push_back(p);
    return out;
  }
};

class CodeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    test::temp_root();
    lab::install_code_tools();
    ctx.root = fs::temp_directory_path();
    ctx.session_id = "sess-code";
    // A fresh run id for each test keeps run_process_count from counting another test's processes.
    ctx.run_id = "run-code" + std::to_string(++counter);
    // The callback holds its own shared_ptr, so a late call still finds a live Seen after the
    // fixture is gone.
    ctx.emit = [seen = seen](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->events.emplace_back(kind, payload);
    };
    // Unlike emit and audit, this callback and cancelled also capture the fixture, so they must
    // not be called after its end. The decision is read at call time, which lets a test change the
    // answer between two calls.
    ctx.request_approval = [seen = seen, this](const Json& payload) {
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->approvals.push_back(payload);
      return decision;
    };
    ctx.audit = [seen = seen](const std::string& a, const std::string& t, const std::string& d, const std::string& s) {
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->audits.push_back({a, t, d, s});
    };
    ctx.cancelled = [this] { return stop.load(); };
  }

  bool has_python() { return !lab::find_python().path.empty(); }

  static inline int counter = 0;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  tools::Decision decision{true, ""};
  std::atomic<bool> stop{false};
  tools::ToolContext ctx;
};

// The temporary stream closes at the end of its statement, before the script is run; Linux refuses
// to execute a file that is still open for writing.
void script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST(CodeToolLimits, TimeLimit) {
  // Zero counts as not given and yields 120; other values are held between 5 and 900, so 2 becomes
  // 5 and 2000 becomes 900. Digits in a string are accepted, other text throws.
  struct Case {
    Json args;
    long long limit;
  } cases[] = {{Json::object(), 120},      {{{"timeout", 0}}, 120}, {{{"timeout", 2}}, 5},
               {{{"timeout", 2000}}, 900}, {{{"timeout", -1}}, 5},  {{{"timeout", "60"}}, 60}};
  for (const auto& c : cases) EXPECT_EQ(tools::code_time_limit(c.args), c.limit) << c.args.dump();
  EXPECT_THROW(tools::code_time_limit({{"timeout", "soon"}}), std::invalid_argument);
}

TEST(CodeToolLimits, LabEmitKeepsOnlyOutput) {
  tools::ToolContext ctx;
  ctx.run_id = "run-x";
  std::vector<std::pair<std::string, Json>> got;
  ctx.emit = [&](const std::string& k, const Json& p) { got.emplace_back(k, p); };
  // The lab's run_id and session_id are dropped and the agent's run_id takes their place. The
  // status event is swallowed, so three calls leave two events; an output without text passes as
  // an empty string.
  auto emit = tools::lab_emit_for(ctx);
  emit("lab_status", {{"run_id", "lab-1"}, {"state", "running"}});
  emit("lab_output", {{"run_id", "lab-1"}, {"session_id", "s"}, {"text", "a\n"}});
  emit("lab_output", {{"run_id", "lab-1"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, Json>{"tool_output", {{"run_id", "run-x"}, {"text", "a\n"}}}));
  EXPECT_EQ(got[1].second, (Json{{"run_id", "run-x"}, {"text", ""}}));
}

TEST_F(CodeTools, RunCodeWithInput) {
  if (!has_python()) GTEST_SKIP() << "python3 is not installed on this machine";
  Json r = tools::execute_tool(ctx, "run_code", {{"code", "print(input())"}, {"stdin", "hello"}});
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"status", "success"},
                     {"output", "退出码 0\nhello\n"},
                     {"data", {{"exit_code", 0}, {"language", "python"}}}}));
  ASSERT_EQ(seen->approvals.size(), 1u);
  // The 14 is the length of print(input()). The approval shows the code itself, while the audit
  // row below records just its length.
  EXPECT_EQ(seen->approvals[0], (Json{{"kind", "exec"},
                                      {"title", "运行代码"},
                                      {"detail", "python · 14 字符"},
                                      {"dangerous", false},
                                      {"run_id", ctx.run_id},
                                      {"language", "python"},
                                      {"code", "print(input())"}}));
  auto outputs = seen->of("tool_output");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0], (Json{{"run_id", ctx.run_id}, {"text", "hello\n"}}));
  EXPECT_EQ(seen->audits, (std::vector<std::vector<std::string>>{{"exec", "运行 python 代码", "14 字符", "ok"}}));
}

TEST_F(CodeTools, RunCodeFailures) {
  if (!has_python()) GTEST_SKIP() << "python3 is not installed on this machine";
  // Python exits with 1 on an uncaught exception. The traceback goes to stderr, yet it follows the
  // printed line in the output, so both streams end up in one text.
  Json raised = tools::run_code(ctx, {{"code", "print('before')\n1/0"}});
  EXPECT_EQ(raised["ok"], false);
  EXPECT_EQ(raised["status"], "failed");
  EXPECT_EQ(raised["data"], (Json{{"exit_code", 1}}));
  std::string error = raised["error"];
  EXPECT_TRUE(starts_with(error, "代码运行失败（退出码 1）\n")) << error;
  EXPECT_NE(error.find("ZeroDivisionError"), std::string::npos);
  EXPECT_TRUE(starts_with(raised["output"].get<std::string>(), "before\nTraceback")) << raised["output"];
  EXPECT_TRUE(seen->audits.empty()) << "a failed run writes no audit row";

  // The language is checked by the lab, after the approval.
  Json ruby = tools::run_code(ctx, {{"code", "puts 1"}, {"language", "Ruby"}});
  EXPECT_EQ(ruby, tools::tool_err("不支持的语言：ruby"));
  EXPECT_EQ(seen->approvals.size(), 2u);

  size_t asked = seen->approvals.size();
  EXPECT_EQ(tools::run_code(ctx, {{"code", "  "}}), tools::tool_err("代码为空"));
  EXPECT_EQ(seen->approvals.size(), asked) << "blank code is refused before the gate";
  decision = {false, ""};
  EXPECT_EQ(tools::run_code(ctx, {{"code", "print(1)"}}), tools::tool_err("运行代码被拒绝：用户拒绝"));
  decision = {false, "不行"};
  EXPECT_EQ(tools::run_code(ctx, {{"code", "print(1)"}}), tools::tool_err("运行代码被拒绝：不行"));
}

TEST_F(CodeTools, StoppingTheRunEndsRunCodeAtOnce) {
  if (!has_python()) GTEST_SKIP() << "python3 is not installed on this machine";
  std::atomic<int> child{0};
  // Waits up to 10 seconds (500 times 20 ms) for the first output, the pid of the sleep that
  // python started, so that the stop normally comes when both processes are running.
  std::thread stopper([&] {
    for (int i = 0; i < 500; ++i) {
      auto out = seen->of("tool_output");
      if (!out.empty()) {
        child = std::stoi(out[0]["text"].get<std::string>());
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // One, although python has started sleep as well: the count covers the process the tool
    // launched, not that process's children.
    EXPECT_EQ(tools::run_process_count(ctx.run_id), 1u) << "registered under the agent run";
    stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  // flush=True sends the pid out at once; buffered output could stay inside python for the whole
  // sleep and the stopper would have nothing to read.
  Json r = tools::run_code(
      ctx,
      {{"code", "import subprocess, time\nprint(subprocess.Popen(['sleep', '60']).pid, flush=True)\ntime.sleep(60)"}});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(r["ok"], false);
  // A negative code is the signal that ended the process; 9 is SIGKILL.
  EXPECT_TRUE(starts_with(r["error"].get<std::string>(), "代码运行失败（退出码 -9）")) << r.dump();
  EXPECT_EQ(tools::run_process_count(ctx.run_id), 0u);
  ASSERT_GT(child.load(), 0);
  bool gone = false;
  // The sleep is python's child, not the tool's, and may vanish slightly after run_code returns,
  // so it gets about 5 seconds. Its end shows that the stop reaches further than python itself.
  for (int i = 0; i < 250 && !gone; ++i, std::this_thread::sleep_for(20ms)) gone = !test::alive(child);
  EXPECT_TRUE(gone);
}

TEST_F(CodeTools, PipInstall) {
  test::TempDir tmp;
  script(tmp.path / "python3",
         "case \"$*\" in *quiet*) exit 0;; esac\nprintf '%s\\n' \"$@\"\n"
         "case \"$*\" in *slow*) exec sleep 60;; *fail*) exit 4;; esac");
  ScopedPath path(tmp.path.string() + ":/usr/bin:/bin");

  Json listed = tools::execute_tool(ctx, "pip_install", {{"action", "LIST"}});
  EXPECT_EQ(listed, (Json{{"ok", true},
                          {"status", "success"},
                          {"output", "-m\npip\nlist\n--disable-pip-version-check\n"},
                          {"data", {{"exit_code", 0}, {"action", "list"}}}}));
  ASSERT_EQ(seen->approvals.size(), 1u);
  EXPECT_EQ(seen->approvals[0], (Json{{"kind", "exec"},
                                      {"title", "pip list"},
                                      {"detail", ""},
                                      {"dangerous", false},
                                      {"run_id", ctx.run_id},
                                      {"packages", ""},
                                      {"action", "list"}}));
  EXPECT_EQ(seen->of("tool_output").front(), (Json{{"run_id", ctx.run_id}, {"text", "-m\n"}}));

  // With no output at all, a fixed completion text stands in; a missing action means install.
  EXPECT_EQ(tools::pip_install(ctx, {{"packages", "quiet"}}),
            tools::tool_ok("pip install 完成", {{"exit_code", 0}, {"action", "install"}}));
  EXPECT_EQ(tools::pip_install(ctx, {{"packages", " "}}), tools::tool_err("请填写库名"));
  // A word starting with a dash would reach pip as an option, so it is refused as a package name.
  EXPECT_EQ(tools::pip_install(ctx, {{"packages", "-r requirements.txt"}}), tools::tool_err("库名不合法：-r"));
  EXPECT_EQ(tools::pip_install(ctx, {{"packages", "fail"}, {"action", "upgrade"}}),
            tools::tool_err("pip upgrade 失败（退出码 4）\n-m\npip\ninstall\n--disable-pip-version-check\nfail\n"));
  decision = {false, ""};
  EXPECT_EQ(tools::pip_install(ctx, {{"packages", "rich"}}), tools::tool_err("pip 操作被拒绝：用户拒绝"));
  // Approval is given back, or the slow install below would be refused and never start a process.
  decision = {true, ""};

  // The pip process is registered under the run and a stop ends the 600-second wait at once.
  std::thread stopper([&] {
    // Polls for about 5 seconds until the process is registered, since a stop set earlier could
    // end the call before there is a process to kill.
    for (int i = 0; i < 250 && tools::run_process_count(ctx.run_id) == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tools::run_process_count(ctx.run_id), 1u);
    stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  Json stopped = tools::pip_install(ctx, {{"packages", "slow"}});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(starts_with(stopped.value("error", ""), "pip install 失败（退出码 -9）")) << stopped.dump();
  EXPECT_EQ(tools::run_process_count(ctx.run_id), 0u);
}
