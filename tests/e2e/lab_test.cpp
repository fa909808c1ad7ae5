// The code lab through the running service: runs streamed on the event stream with standard input and
// stops, lab files, workspace scripts, the agent's run_code and pip_install through the fake model
// (with a stand-in pip module in the lab folder), the preview with stand-in browsers on the search
// path, and the sandboxed /lab-files mount.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/agent_runs.h"
#include "unit/support/process_alive.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::Reply;
namespace fs = std::filesystem;

namespace {

// Asks the shell whether either name resolves on the search path. `command -v` exits with 0 when
// it finds one, and the redirection keeps its answer out of the test output.
bool has_python() {
  for (const char* name : {"python3", "python"})
    if (std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0) return true;
  return false;
}

// Polls for up to 5 seconds instead of checking once, since a killed process can still be visible
// for a moment after the request that ended it was answered.
bool gone(int pid) {
  return eventually([&] { return !alive(pid); }, 5);
}

// The events of a lab run until its "exited" status (included).
std::vector<Json> lab_events(SseReader& sse, const std::string& run_id, double timeout_s = 20) {
  std::vector<Json> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  // Each read waits only briefly, so the deadline is still checked when the stream is silent.
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = sse.next(0.2);
    // Events of other runs, and events without a run_id, are dropped here. They are consumed from
    // the reader, so a later call on the same reader cannot get them back.
    if (!e || (*e)["data"].value("run_id", "") != run_id) continue;
    out.push_back(*e);
    // The event is stored before this check, so on success back() is the exit status that callers
    // inspect for exit_code and timed_out.
    if ((*e)["type"] == "lab_status" && (*e)["data"]["state"] == "exited") return out;
  }
  // The failure is recorded without ending the test, and the caller goes on with the events
  // gathered so far.
  ADD_FAILURE() << "lab run " << run_id << " did not end; " << out.size() << " events";
  return out;
}

// The text of the run's lab_output events.
std::string text_of_output(const std::vector<Json>& events) {
  // Joining the pieces in order keeps the comparisons independent of how the output was split: "a"
  // and "b\n" in two events equal "ab\n" in one.
  std::string all;
  for (const auto& e : events)
    if (e["type"] == "lab_output") all += e["data"]["text"].get<std::string>();
  return all;
}

// Waits until the run's streamed output contains `text`; everything read so far.
std::string wait_output(SseReader& sse, const std::string& run_id, const std::string& text,
                        const char* type = "lab_output", double timeout_s = 20) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  // The search runs over the joined text, so a match that is split between two events is still
  // found. Events read here are gone from the reader, and a following lab_events call returns only
  // what came after them.
  while (std::chrono::steady_clock::now() < deadline && all.find(text) == std::string::npos) {
    auto e = sse.next(0.2);
    if (e && (*e)["type"] == type && (*e)["data"].value("run_id", "") == run_id)
      all += (*e)["data"]["text"].get<std::string>();
  }
  EXPECT_NE(all.find(text), std::string::npos) << all;
  return all;
}

// Fixture for the tests that need a real Python interpreter. Its tests start work through HTTP
// requests and then read the results from the shared event reader, so the order of reads within a
// test matters.
class LabApi : public AgentRunTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base set-up does not run and the test body is skipped.
    if (!has_python()) GTEST_SKIP() << "python3 is not installed on this machine";
    AgentRunTest::SetUp();
  }

  // Returns the answer to the start request, not the result of the run, which arrives later as
  // events. The HTTP status is dropped here, so tests that check it post directly.
  Json run(const Json& body) { return svc_->post("/api/lab/run", body).json(); }
};

// Writes an executable shell script, replacing one of the same name. The temporary stream is
// closed at the end of its statement, before the script can be started; Linux refuses to execute a
// file that is still open for writing.
void stub(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST_F(LabApi, RunStreamsItsEventsWithTheConversationId) {
  std::string sid = new_session("auto");
  Json r = run({{"session_id", sid}, {"code", "print(1)"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string id = r["run_id"];
  EXPECT_TRUE(id.rfind("lab-", 0) == 0) << id;
  auto events = lab_events(*sse_, id);
  // Exactly one running status, one output event and one exit status. This has to be an ASSERT
  // because the lines below index the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "lab_status");
  EXPECT_EQ(events[0]["data"]["state"], "running");
  EXPECT_EQ(events[1]["data"], (Json{{"run_id", id}, {"session_id", sid}, {"text", "1\n"}}));
  EXPECT_EQ(events[2]["data"]["exit_code"], 0);
  for (const auto& e : events) EXPECT_EQ(e["data"]["session_id"], sid);

  // The exit event has been read by now, so the run has surely ended and the late input must be
  // refused. Its output can still be fetched from the state route below.
  EXPECT_EQ(svc_->post("/api/lab/stdin", {{"run_id", id}, {"text", "late"}}).json(),
            (Json{{"ok", false}, {"error", "运行已结束"}}));
  EXPECT_EQ(svc_->get("/api/lab/state?run_id=" + id).json()["output"], "1\n");
  EXPECT_EQ(svc_->get("/api/lab/state?run_id=lab-none00").json(), (Json{{"ok", false}, {"error", "运行不存在"}}));
  Json audit = svc_->get("/api/audit?limit=5").json()["audit"];
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0]["action"], "exec");
  EXPECT_EQ(audit[0]["target"], "代码实验室运行 " + r["label"].get<std::string>());
  EXPECT_EQ(audit[0]["detail"], "语言 python");

  // A proposed id of the lab form is the run's id, so events that come before the answer can be matched.
  Json proposed = run({{"session_id", sid}, {"code", "print(2)"}, {"run_id", "lab-front123"}, {"timeout", "30"}});
  EXPECT_EQ(proposed["run_id"], "lab-front123");
  EXPECT_EQ(text_of_output(lab_events(*sse_, "lab-front123")), "2\n");

  // A timeout that is no number and a lab path outside the lab folder are the caller's faults.
  EXPECT_EQ(svc_->post("/api/lab/run", {{"session_id", sid}, {"code", "print(1)"}, {"timeout", "soon"}}).status, 500);
  EXPECT_EQ(svc_->post("/api/lab/run", {{"session_id", sid}, {"path", "../x.py"}}).status, 500);
}

TEST_F(LabApi, InputLinesArriveInOrderAndStopEndsTheTree) {
  std::string sid = new_session("auto");
  // The first line comes with the start request and the second through the stdin route. Neither
  // text ends in a newline, yet each has to satisfy one input() call. The script cannot finish
  // before the second line arrives, so the post does not race with its exit.
  Json r = run(
      {{"session_id", sid}, {"code", "a = input()\nb = input()\nprint('got', a, b, flush=True)\n"}, {"stdin", "甲"}});
  std::string id = r["run_id"];
  EXPECT_EQ(svc_->post("/api/lab/stdin", {{"run_id", id}, {"text", "乙"}}).json(), (Json{{"ok", true}}));
  auto events = lab_events(*sse_, id);
  EXPECT_EQ(text_of_output(events), "got 甲 乙\n");
  EXPECT_EQ(events.back()["data"]["exit_code"], 0);

  // The script starts a child of its own and prints the child's pid, so the test can watch a
  // process the service did not start directly. Without the flush the pid could stay in Python's
  // buffer while the script sleeps.
  Json tree = run({{"session_id", sid},
                   {"code",
                    "import subprocess, time\nprint(subprocess.Popen(['sleep', '60']).pid, flush=True)\n"
                    "time.sleep(60)\n"}});
  std::string tid = tree["run_id"];
  // Waiting for the newline guarantees that the whole number has arrived; stoi then stops at that
  // newline. With "12" and "34\n" in two events, an earlier parse would give 12 instead of 1234.
  int child = std::stoi(wait_output(*sse_, tid, "\n"));
  // Without this check, gone(child) below would also pass for a child that never ran.
  ASSERT_TRUE(alive(child));
  EXPECT_EQ(svc_->post("/api/lab/stop", {{"run_id", tid}}).json(), (Json{{"ok", true}}));
  auto stopped = lab_events(*sse_, tid, 10);
  // A negative code stands for the signal that ended the process, here 9, SIGKILL. timed_out stays
  // false because the run was stopped on request.
  EXPECT_EQ(stopped.back()["data"]["exit_code"], -9);
  EXPECT_EQ(stopped.back()["data"]["timed_out"], false);
  EXPECT_TRUE(gone(child));
  // Stopping a run that has already ended still succeeds and is marked with `already`; an id that
  // was never used is an error.
  EXPECT_EQ(svc_->post("/api/lab/stop", {{"run_id", tid}}).json(), (Json{{"ok", true}, {"already", true}}));
  EXPECT_EQ(svc_->post("/api/lab/stop", {{"run_id", "lab-none00"}}).json(),
            (Json{{"ok", false}, {"error", "运行不存在或已结束"}}));
}

TEST_F(LabApi, LabFiles) {
  std::string sid = new_session("auto");
  auto post = [&](const std::string& path, const Json& body) { return svc_->post(path, body); };
  // The size is that of the content: 12 characters for print('app') plus the newline make 13.
  EXPECT_EQ(post("/api/lab/file", {{"session_id", sid}, {"path", "src/app.py"}, {"content", "print('app')\n"}}).json(),
            (Json{{"ok", true}, {"path", "src/app.py"}, {"size", 13}}));
  EXPECT_EQ(svc_->get("/api/lab/file?session_id=" + sid + "&path=src/app.py").json(),
            (Json{{"ok", true}, {"path", "src/app.py"}, {"content", "print('app')\n"}}));
  Json listing = svc_->get("/api/lab/files?session_id=" + sid).json();
  std::vector<std::string> paths;
  for (const auto& f : listing["files"]) paths.push_back(f["path"]);
  // The folder comes before the files. index.html and main.py were not written by this test; they
  // are already in the session's lab folder.
  EXPECT_EQ(paths, (std::vector<std::string>{"src", "index.html", "main.py", "src/app.py"}));
  EXPECT_EQ(listing["root"], svc_->data_dir() + "/lab/" + sid);

  Json outside = {{"ok", false}, {"error", "文件必须位于代码实验室目录内"}};
  // From <data>/lab/<session>, two steps up lead to the service's own database. The same refusal
  // is expected for reading it and for writing one level up.
  EXPECT_EQ(svc_->get("/api/lab/file?session_id=" + sid + "&path=../../nimbra.db").json(), outside);
  EXPECT_EQ(post("/api/lab/file", {{"session_id", sid}, {"path", "../x.py"}, {"content", "x"}}).json(), outside);
  EXPECT_EQ(post("/api/lab/file/delete", {{"session_id", sid}, {"path", ""}}).json(),
            (Json{{"ok", false}, {"error", "文件名为空"}}));
  // "." names the lab folder itself, so deleting it would remove the whole lab. It gets its own
  // message, apart from the empty path above.
  EXPECT_EQ(post("/api/lab/file/delete", {{"session_id", sid}, {"path", "."}}).json(),
            (Json{{"ok", false}, {"error", "不能删除实验室根目录"}}));

  EXPECT_EQ(post("/api/lab/file/rename", {{"session_id", sid}, {"path", "src/app.py"}, {"new_path", "main.py"}}).status,
            500)
      << "an existing name is never overwritten";
  // The folder lib does not exist yet, so the rename has to create it.
  EXPECT_EQ(
      post("/api/lab/file/rename", {{"session_id", sid}, {"path", "src/app.py"}, {"new_path", "lib/app.py"}}).json(),
      (Json{{"ok", true}, {"path", "lib/app.py"}}));
  // When both a path and code are given, the file wins: the output is "app", not "ignored".
  Json ran = run({{"session_id", sid}, {"path", "lib/app.py"}, {"code", "print('ignored')"}});
  ASSERT_EQ(ran["ok"], true);
  EXPECT_EQ(ran["label"], "app.py");
  EXPECT_EQ(text_of_output(lab_events(*sse_, ran["run_id"])), "app\n");
  // lib still contains app.py, so this also covers deleting a folder that is not empty.
  EXPECT_EQ(post("/api/lab/file/delete", {{"session_id", sid}, {"path", "lib"}}).json(), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(svc_->data_dir() + "/lab/" + sid + "/lib"));
}

TEST_F(LabApi, WorkspaceScripts) {
  std::string sid = new_session("auto");
  fs::path ws = workspace();
  fs::create_directories(ws / "tools");
  std::ofstream(ws / "tools" / "where.py") << "import os\nprint(os.getcwd())\nprint(input())\n";
  Json r = svc_->post("/api/files/run", {{"session_id", sid}, {"path", "tools/where.py"}, {"stdin", "输入"}}).json();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["label"], "where.py");
  EXPECT_EQ(r["language"], "python");
  // The script runs in its own folder, not in the workspace root. os.getcwd() reports a path with
  // symbolic links resolved, hence the canonical form on the expected side.
  EXPECT_EQ(text_of_output(lab_events(*sse_, r["run_id"])), fs::canonical(ws / "tools").string() + "\n输入\n");
  Json audit = svc_->get("/api/audit?limit=1").json()["audit"][0];
  EXPECT_EQ(audit["target"], "运行工作区脚本 tools/where.py");
  EXPECT_EQ(audit["actor"], "user");
  EXPECT_EQ(audit["project_id"], "proj-default");

  EXPECT_EQ(svc_->post("/api/files/run", {{"session_id", sid}, {"path", "nope.py"}}).json(),
            (Json{{"ok", false}, {"error", "文件不存在：nope.py"}}));
  EXPECT_EQ(svc_->post("/api/files/run", {{"session_id", "sess-none"}, {"path", "x.py"}}).json(),
            (Json{{"ok", false}, {"error", "会话不存在"}}));
  set({{"allow_outside_workspace", false}});
  // This request must follow the change of the setting above. Only the start of the message is
  // compared, because the rest depends on the path.
  Json outside = svc_->post("/api/files/run", {{"session_id", sid}, {"path", "/etc/hostname"}}).json();
  EXPECT_EQ(outside["ok"], false);
  EXPECT_TRUE(outside.value("error", "").rfind("路径在工作区之外：", 0) == 0) << outside.dump();
}

// The agent runs code with input, and a stop ends the script with its child at once.
TEST_F(LabApi, AgentRunCode) {
  add_model("A", 0, true);
  set({{"permission_level", "full"}});
  std::string sid = new_session("auto");
  // Replies are queued before the chat starts and used in order: the first model request gets the
  // tool call, and the second, which carries the tool's result, gets the closing text.
  fake_.push(
      Reply::tool("c1", "run_code", Json({{"code", "x = input()\nprint('got', x)"}, {"stdin", "hello"}}).dump()));
  fake_.push(Reply::text("好了"));
  std::string rid = chat(sid, "跑一下");
  RunLog log = follow_to_end(rid, 30);
  EXPECT_EQ(log.statuses().back(), "done");
  std::string streamed;
  for (const auto& o : log.of("tool_output")) streamed += o["text"].get<std::string>();
  // The streamed pieces hold only what the script printed. The tool result below puts a line with
  // the exit code in front of the same text.
  EXPECT_EQ(streamed, "got hello\n");
  auto results = log.of("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[0]["output"], "退出码 0\ngot hello\n");
  ASSERT_TRUE(fake_.wait_for_requests(2, 5));
  // The body is searched as raw JSON, where a newline is written as a backslash and an n, hence
  // the doubled backslash.
  EXPECT_NE(fake_.requests()[1].body.find("退出码 0\\ngot hello\\n"), std::string::npos);

  fake_.push(Reply::tool("c2", "run_code",
                         Json({{"code",
                                "import subprocess, time\nprint(subprocess.Popen(['sleep', '60']).pid, "
                                "flush=True)\ntime.sleep(60)"}})
                             .dump()));
  std::string rid2 = chat(sid, "再跑一个很慢的");
  // The output of an agent's tool arrives as tool_output under the id of the chat run, so the same
  // helper works with another event type.
  int child = std::stoi(wait_output(*sse_, rid2, "\n", "tool_output"));
  ASSERT_TRUE(alive(child));
  auto t0 = std::chrono::steady_clock::now();
  Json cancel = svc_->post("/api/runs/" + rid2 + "/cancel").json();
  EXPECT_EQ(cancel["ok"], true);
  RunLog stopped = follow(
      rid2, [](const Json& e) { return e["type"] == "tool_result"; }, 10);
  // The script and its child would sleep for 60 seconds, so a result within 5 can only come from
  // the cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(gone(child));
}

// pip_install and the package route with a stand-in pip module in the lab folder (the folder pip runs
// in comes first on Python's module path), so no registry is ever asked.
TEST_F(LabApi, PackagesWithAStandInPip) {
  add_model("A", 0, true);
  set({{"permission_level", "full"}});
  std::string sid = new_session("auto");
  Json written = svc_->post("/api/lab/file", {{"session_id", sid},
                                              {"path", "pip/__main__.py"},
                                              {"content",
                                               "import sys, time\nprint('stand-in pip', *sys.argv[1:], flush=True)\n"
                                               "if 'slow' in sys.argv:\n    time.sleep(60)\n"}})
                     .json();
  ASSERT_EQ(written["ok"], true);
  // The empty __init__.py makes the folder a regular package. Without it Python would treat pip as
  // a namespace package and prefer a real pip found later on the module path.
  ASSERT_EQ(
      svc_->post("/api/lab/file", {{"session_id", sid}, {"path", "pip/__init__.py"}, {"content", ""}}).json()["ok"],
      true);
  // The stand-in must answer before anything is installed or removed: the real pip would ask a registry.
  Json listed = svc_->post("/api/lab/pip", {{"session_id", sid}, {"action", "list"}}).json();
  ASSERT_EQ(listed["ok"], true);
  ASSERT_EQ(text_of_output(lab_events(*sse_, listed["run_id"])), "stand-in pip list --disable-pip-version-check\n");

  Json r =
      svc_->post("/api/lab/pip", {{"session_id", sid}, {"packages", "nimbra-absent"}, {"action", "uninstall"}}).json();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["action"], "uninstall");
  auto events = lab_events(*sse_, r["run_id"]);
  EXPECT_EQ(events.front()["data"]["label"], "pip uninstall");
  // The -y is added by the service; without it pip would ask for confirmation before uninstalling.
  EXPECT_EQ(text_of_output(events), "stand-in pip uninstall -y nimbra-absent\n");
  EXPECT_EQ(events.back()["data"]["exit_code"], 0);
  EXPECT_FALSE(events.back()["data"].contains("timed_out"));
  // The text is split at the space and each part is checked, so both the option and the path are
  // listed as invalid names.
  EXPECT_EQ(svc_->post("/api/lab/pip", {{"session_id", sid}, {"packages", "--target /tmp"}}).json(),
            (Json{{"ok", false}, {"error", "库名不合法：--target, /tmp"}}));

  fake_.push(Reply::tool("p1", "pip_install", Json({{"packages", "nimbra-absent"}}).dump()));
  fake_.push(Reply::text("装好了"));
  RunLog log = follow_to_end(chat(sid, "装一个库"), 30);
  auto results = log.of("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
  EXPECT_EQ(results[0]["output"], "stand-in pip install --disable-pip-version-check nimbra-absent\n");

  // A stop reaches the package process too: the tool returns at once instead of after 600 seconds.
  fake_.push(Reply::tool("p2", "pip_install", Json({{"packages", "nimbra-absent slow"}}).dump()));
  std::string rid = chat(sid, "装一个很慢的");
  // Cancelling only after the first output ensures that the process exists, so the count of 1
  // below is certain to include it.
  wait_output(*sse_, rid, "stand-in pip", "tool_output");
  auto t0 = std::chrono::steady_clock::now();
  Json cancel = svc_->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(cancel["processes"], 1);
  RunLog stopped = follow(
      rid, [](const Json& e) { return e["type"] == "tool_result"; }, 10);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_FALSE(stopped.of("tool_result").empty());
  EXPECT_EQ(stopped.of("tool_result")[0]["ok"], false);
}

// Runtime record, preview and the lab mount with stand-in programs as the only ones on the search path:
// the preview never starts a real browser.
TEST(LabPreview, BrowsersOnThePathAndTheSandboxedMount) {
  // The folder is declared before the service and so outlives it. As the whole search path it
  // hides any installed interpreter or browser.
  TempDir bin;
  std::string calls = bin.file("python-calls.txt");
  // Each start appends one line to the file, so its content counts the calls. The stubs use only
  // shell built-ins and redirection, because no other program is on the search path.
  stub(bin.file("python3"), "echo call >> '" + calls + "'; echo 'Python 3.99.1'");
  ServiceOptions o;
  o.env = {{"PATH", bin.path.string()}};
  Service svc(o);

  Json env = svc.get("/api/lab/env").json();
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(
      env["python"],
      (Json{{"available", true}, {"path", bin.file("python3")}, {"bundled", false}, {"version", "Python 3.99.1"}}));
  EXPECT_EQ(env["javascript"]["available"], false);
  EXPECT_EQ(env["powershell"], (Json{{"available", false}, {"path", ""}, {"bundled", false}, {"version", ""}}));
  svc.get("/api/lab/env");
  EXPECT_EQ(read_file(calls), "call\n") << "the versions are probed once per process";

  const std::string sid = "sess-preview1";
  auto preview = [&](const Json& body) { return svc.post("/api/lab/preview", body).json(); };
  std::string url_end = "/lab-files/" + sid + "/index.html";

  Json none = preview({{"session_id", sid}});
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["error"], "打开预览窗口失败：未找到可用的浏览器");
  // The address is returned even when no window could be opened, so the caller can still show it.
  // The later answers must give the same one.
  std::string url = none["url"];
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(svc.port()) + url_end);

  // An opener that starts but exits with a non-zero status must count as a failure, not as an
  // opened preview.
  stub(bin.file("xdg-open"), "exit 3");
  Json refused = preview({{"session_id", sid}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["url"], url);

  std::string opened = bin.file("opened.txt");
  // "$@" writes each argument on its own line, so an extra or split argument would show up in the
  // comparison.
  stub(bin.file("xdg-open"), "printf '%s\\n' \"$@\" > '" + opened + "'");
  EXPECT_EQ(preview({{"session_id", sid}, {"path", "index.html"}}),
            (Json{{"ok", true}, {"mode", "default-browser"}, {"url", url}}));
  ASSERT_TRUE(eventually([&] { return file_exists(opened); }, 5));
  // The shell creates the file before printf fills it, so its existence alone does not mean the
  // address is in it; the content is polled separately.
  EXPECT_TRUE(eventually([&] { return read_file(opened) == url + "\n"; }, 5));

  std::string args = bin.file("browser-args.txt");
  stub(bin.file("chromium"), "printf '%s\\n' \"$@\" > '" + args + "'");
  // xdg-open is still in place and working, so this shows that a browser with an app window is
  // preferred to the default opener.
  EXPECT_EQ(preview({{"session_id", sid}}),
            (Json{{"ok", true}, {"mode", "app-window"}, {"browser", "chromium"}, {"url", url}}));
  std::string expected =
      "--app=" + url + "\n--user-data-dir=" + svc.data_dir() +
      "/webview-preview\n--no-first-run\n--disable-features=msEdgeSidebarV2\n--window-size=1120,820\n";
  EXPECT_TRUE(eventually([&] { return file_exists(args) && read_file(args) == expected; }, 5))
      << (file_exists(args) ? read_file(args) : "no arguments recorded");
  EXPECT_TRUE(fs::is_directory(svc.data_dir() + "/webview-preview"));

  // Paths are encoded, folders open their index page, and a missing page is named.
  fs::create_directories(svc.data_dir() + "/lab/" + sid + "/my site");
  std::ofstream(svc.data_dir() + "/lab/" + sid + "/my site/index.html") << "<p>站点</p>";
  // The space becomes %20 while the slashes stay, and index.html is appended because the path
  // names a folder.
  EXPECT_EQ(preview({{"session_id", sid}, {"path", "my site"}})["url"],
            "http://127.0.0.1:" + std::to_string(svc.port()) + "/lab-files/" + sid + "/my%20site/index.html");
  fs::create_directories(svc.data_dir() + "/lab/" + sid + "/bare");
  // The folder exists but has no index page. The message repeats the path as the caller gave it.
  EXPECT_EQ(preview({{"session_id", sid}, {"path", "bare"}}), (Json{{"ok", false}, {"error", "预览文件不存在：bare"}}));

  // The mount serves lab pages sandboxed; their own reads carry Origin: null and pass, nothing else does.
  const char* csp = "sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads";
  HttpResult page = svc.get(url_end);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Security-Policy"), csp);
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "");
  // The policy lacks allow-same-origin, so browsers give the page an opaque origin and send it as
  // "null". Its own fetches need the allow header to read the answers.
  HttpResult own = svc.get(url_end, {{"Origin", "null"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(own.header("Content-Security-Policy"), csp);
  EXPECT_EQ(svc.get("/lab-files/" + sid + "/missing.js", {{"Origin", "null"}}).header("Content-Security-Policy"), csp);
  // The exception for the null origin covers reads under the mount. A write there, the API and the
  // main page must all refuse it, or a script in a lab page could start runs through the service.
  EXPECT_EQ(svc.request("POST", url_end, "", {{"Origin", "null"}}).status, 403);
  EXPECT_EQ(svc.get("/api/health", {{"Origin", "null"}}).status, 403);
  EXPECT_EQ(svc.post("/api/lab/run", {{"session_id", sid}, {"code", "print(1)"}}, {{"Origin", "null"}}).status, 403);
  EXPECT_EQ(svc.get("/", {{"Origin", "null"}}).status, 403);
}
