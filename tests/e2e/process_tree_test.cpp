// Commands an agent run starts leave nothing behind once the service is gone, however it ends: a
// daemon a finished command left, and a grandchild in another session of a command still running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "fakes/chat_server.h"
#include "unit/support/process_alive.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;

namespace {

using nimbra::test::alive;

// The parent of a process, from /proc; -1 when it is gone.
int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return -1;
  return std::stoi(line.substr(close + 4));
}

// The service's pid: the ancestor of `pid` that is this test's own child.
int service_above(int pid) {
  for (int p = pid; p > 1;) {
    int up = parent_of(p);
    if (up == ::getpid()) return p;
    p = up;
  }
  return -1;
}

std::string child(const std::string& steps) { return std::string("'") + NIMBRA_TEST_CHILD + "' " + steps; }

}  // namespace

TEST(ProcessTree, NothingACommandStartedOutlivesTheService) {
  for (int how : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(how == SIGTERM ? "service stopped" : "service killed");
    ChatServer fake;
    Service svc;
    auto sse = svc.events();
    ASSERT_TRUE(sse->connected());
    ASSERT_EQ(svc.add_model(fake.base_url(), {{"priority", 0}})["ok"], true);
    ASSERT_EQ(svc.post("/api/settings", {{"permission_level", "full"}}).status, 200);
    // First a command that ends at once, leaving a daemon; then one that keeps running with a
    // grandchild in a session of its own.
    fake.push(Reply::tool("c1", "run_command", Json({{"command", child("daemon 60")}}).dump()));
    fake.push(Reply::tool("c2", "run_command", Json({{"command", child("session 60 sleep 60")}}).dump()));
    std::string sid = svc.open_session();
    Json chat = svc.post("/api/chat", {{"session_id", sid}, {"text", "跑两个命令"}}).json();
    ASSERT_EQ(chat["ok"], true) << chat.dump();
    std::string rid = chat["run_id"];

    // The pids the two commands print, in order.
    std::vector<int> pids;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pids.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      auto e = sse->next(0.2);
      if (!e || (*e)["type"] != "tool_output" || (*e)["data"].value("run_id", "") != rid) continue;
      std::string text = (*e)["data"]["text"];
      if (!text.empty() && text[0] >= '0' && text[0] <= '9') pids.push_back(std::stoi(text));
    }
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(alive(pids[0])) << "the finished command's daemon runs on while the service does";
    ASSERT_TRUE(alive(pids[1]));
    EXPECT_NE(::getsid(pids[1]), ::getsid(0));

    if (how == SIGTERM) {
      svc.stop();
    } else {
      int service = service_above(pids[1]);
      ASSERT_GT(service, 0);
      ASSERT_EQ(::kill(service, SIGKILL), 0);
      EXPECT_TRUE(svc.wait_exit(5).has_value());
    }
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5)) << pid;
  }
}
