// The Windows build under wine: nimbra.exe started headless on a free port with a fresh data folder serves,
// stores (keys protected), runs a chat against the fake endpoint on this side with an approved write and
// commands through cmd, stops a command's whole tree, refuses a second windowed start and ends on the
// console's stop event. Skipped when the Windows build is missing.
//
// Under wine a program started from here has no console window that could be closed: the console's end
// reaches it as the control event wine raises from SIGINT (what a terminal's Ctrl+C or its closing sends),
// so "exit on a closed console" is checked as: SIGINT ends the service by its control handler, status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;
namespace fs = std::filesystem;

namespace {

const std::string WIN_BUILD = NIMBRA_WIN_BUILD_DIR;
const std::string PROGRAM = WIN_BUILD + "/nimbra.exe";
const std::string SLEEPER = WIN_BUILD + "/nimbra_wine_sleeper.exe";

// A Linux path as the Windows program sees it (wine maps / to drive Z:).
std::string win_path(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Output of a shell command line run on this side.
std::string capture(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class WineSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(PROGRAM)) return;
    // No display: nothing the program might show can wait for a click, and no browser starts.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("WINEPREFIX", NIMBRA_WINE_PREFIX, 1);
    ::setenv("WINEDEBUG", std::getenv("NIMBRA_WINEDEBUG") ? std::getenv("NIMBRA_WINEDEBUG") : "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "winebrowser.exe=d", 1);
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system((std::string("'") + NIMBRA_WINE + "' wineboot -i >/dev/null 2>&1").c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("wine prefix %s ready in %.1f s (wineboot status %d)\n", NIMBRA_WINE_PREFIX, s, rc);
  }

  void SetUp() override {
    if (!fs::exists(PROGRAM)) GTEST_SKIP() << "no Windows build at " << PROGRAM << " (scripts/build-windows)";
  }

  // nimbra.exe under wine with a data folder of its own; headless unless told otherwise.
  std::unique_ptr<Service> start(bool headless = true, bool wait_ready = true) {
    dirs_.push_back(std::make_unique<TempDir>());
    std::string data = dirs_.back()->file("data");
    ServiceOptions o;
    o.program = PROGRAM;
    o.launcher = {NIMBRA_WINE};
    o.data_dir = data;
    o.wait_ready = wait_ready;
    o.ready_timeout_s = 60;
    o.env = {{"NIMBRA_DATA_DIR", win_path(data)}, {"NIMBRA_LLM_BACKOFF_SCALE", "0.01"}};
    o.env["NIMBRA_HEADLESS"] = headless ? "1" : "0";
    return std::make_unique<Service>(o);
  }

  // Runs one chat message to its end, allowing every approval on the way; the run's tool results in order.
  std::vector<Json> chat(Service& svc, SseReader& sse, const std::string& text) {
    std::string sid = svc.open_session();
    Json r = svc.post("/api/chat", {{"session_id", sid}, {"text", text}}).json();
    EXPECT_EQ(r["ok"], true) << r;
    std::string rid = r.value("run_id", "");
    std::vector<Json> results;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = sse.next(0.5);
      if (!e) continue;
      const Json& d = (*e)["data"];
      if ((*e)["type"] == "approval") {
        approved_.push_back(d.value("id", ""));
        EXPECT_EQ(svc.post("/api/approvals/" + d.value("id", ""), {{"decision", "allow"}}).json()["ok"], true);
      } else if ((*e)["type"] == "tool_result" && d.value("run_id", "") == rid) {
        results.push_back(d);
      } else if ((*e)["type"] == "run_status" && d.value("run_id", "") == rid) {
        std::string s = d.value("status", "");
        if (s == "done" || s == "error" || s == "cancelled") return results;
      }
    }
    ADD_FAILURE() << "the run did not end within 60 s";
    return results;
  }

  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::string> approved_;  // the approvals chat() allowed, in order
};

}  // namespace

TEST_F(WineSmoke, ServesStoresAndProtectsKeys) {
  auto svc = start();
  Json health = svc->get("/api/health").json();
  EXPECT_EQ(health["ok"], true) << health;
  std::string db = svc->data_dir() + "/nimbra.db";
  EXPECT_TRUE(fs::exists(db));

  const std::string key = "sk-wine-smoke-7f3a9c";
  ASSERT_EQ(svc->add_model("http://127.0.0.1:9/v1", {{"api_key", key}})["ok"], true);
  std::string stored = capture("sqlite3 '" + db + "' \"SELECT api_key FROM models WHERE id = 'A'\"");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(key), std::string::npos) << "the key is stored in the clear: " << stored;
  // And the service itself reads it back (a key it cannot unprotect would list as not set).
  Json models = svc->get("/api/models").json();
  EXPECT_EQ(models.dump().find(key), std::string::npos) << "a key reached the front end";
  ASSERT_EQ(models["models"].size(), 1u) << models;
  EXPECT_EQ(models["models"][0]["api_key_set"], true) << models;
}

TEST_F(WineSmoke, ChatWritesAnApprovedFileAndRunsCommandsThroughCmd) {
  ChatServer fake;
  auto svc = start();
  auto sse = svc->events();
  ASSERT_TRUE(sse->connected());
  ASSERT_EQ(svc->add_model(fake.base_url())["ok"], true);
  fake.push(Reply::tool("c1", "write_file", R"({"path":"wine-note.txt","content":"written under wine"})"));
  fake.push(Reply::tool("c2", "run_command", Json({{"command", "echo wine-echo-ok"}}).dump()));
  fake.push(Reply::text("好了"));
  std::vector<Json> results = chat(*svc, *sse, "写个文件，再跑个命令");
  EXPECT_FALSE(approved_.empty()) << "the write asked for no approval";
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ok"], true) << results[0];
  EXPECT_EQ(read_file(svc->data_dir() + "/workspace/wine-note.txt"), "written under wine");
  EXPECT_EQ(results[1]["ok"], true) << results[1];
  EXPECT_NE(results[1].value("output", "").find("wine-echo-ok"), std::string::npos) << results[1];
}

TEST_F(WineSmoke, StopEndsTheCommandsWholeTree) {
  if (!fs::exists(SLEEPER)) GTEST_SKIP() << "no " << SLEEPER;
  ChatServer fake;
  auto svc = start();
  auto sse = svc->events();
  ASSERT_TRUE(sse->connected());
  ASSERT_EQ(svc->add_model(fake.base_url())["ok"], true);
  ASSERT_EQ(svc->post("/api/settings", {{"permission_level", "full"}}).status, 200);
  // cmd starts the sleeper, which would leave its marker after 6 s.
  std::string marker = dirs_.back()->file("late-marker.txt");
  std::string command = "\"" + win_path(SLEEPER) + "\" 6 \"" + win_path(marker) + "\" & echo after";
  fake.push(Reply::tool("c1", "run_command", Json({{"command", command}, {"timeout", 60}}).dump()));
  fake.push(Reply::text("好了"));
  std::string sid = svc->open_session();
  Json r = svc->post("/api/chat", {{"session_id", sid}, {"text", "跑个慢命令"}}).json();
  ASSERT_EQ(r["ok"], true) << r;
  std::string rid = r["run_id"];
  // The sleeper's first line shows that cmd started it.
  bool sleeping = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sleeping && std::chrono::steady_clock::now() < deadline) {
    auto e = sse->next(0.2);
    if (e && (*e)["type"] == "tool_output" && (*e)["data"].value("text", "").find("sleeping") != std::string::npos)
      sleeping = true;
  }
  ASSERT_TRUE(sleeping) << "the command's child did not start";
  Json stop = svc->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(stop["ok"], true) << stop;
  EXPECT_GE(stop.value("processes", 0), 1) << stop;
  std::this_thread::sleep_for(std::chrono::seconds(7));  // past the sleeper's time
  EXPECT_FALSE(fs::exists(marker)) << "the command's child outlived the stop";
}

TEST_F(WineSmoke, SecondWindowedStartIsRefusedByTheGuard) {
  auto first = start(false);  // windowed: takes the guard (no browser starts here)
  auto second = start(false, false);
  auto status = second->wait_exit(30);
  ASSERT_TRUE(status.has_value()) << "the second start kept running";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(second->log_tail().find("another Nimbra instance is already running; activating it"), std::string::npos)
      << second->log_tail();
  EXPECT_EQ(first->get("/api/health").status, 200);
  // Headless starts skip the guard and serve beside it.
  auto headless = start(true);
  EXPECT_EQ(headless->get("/api/health").status, 200);
}

TEST_F(WineSmoke, ConsoleStopEventEndsTheService) {
  auto svc = start();
  // wine 8 sometimes loses a process to a signal that lands while one of its threads is still on the signal
  // stack from its own start-up ("nested exception on signal stack"); let that settle first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(svc->stop(10, SIGINT), 0) << svc->log_tail() << "\n--- output ---\n" << svc->output();
}
