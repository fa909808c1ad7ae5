// Dispatch and its events: unknown and failing tools as failed results, extension tools by their
// enabled records, extension commands (approval, quoting, ending with the run).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "tools/catalog.h"
#include "tools/command.h"
#include "unit/support/tools_fixture.h"

using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;
using namespace nimbra::test;

namespace {

// ---------------------------------------------------------------- dispatch

TEST_F(ToolsTest, UnknownToolGivesFailedResultWithEvents) {
  // An unknown name still produces the call event and the result event. The checks compare dumped
  // text, so the order of the keys is fixed along with their values.
  Json r = run("nope", {{"a", 1}});
  EXPECT_EQ(r.dump(), R"({"ok":false,"status":"failed","error":"未知工具：nope"})");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "tool_call");
  EXPECT_EQ(events[0].second.dump(), R"({"run_id":"run-test","name":"nope","args":{"a":1}})");
  EXPECT_EQ(events[1].first, "tool_result");
  EXPECT_EQ(
      events[1].second.dump(),
      R"({"run_id":"run-test","name":"nope","ok":false,"status":"failed","kind":"other","output":"","error":"未知工具：nope","data":{}})");
}

TEST_F(ToolsTest, ToolFailuresBecomeFailedResults) {
  // A depth that is not a number makes the tool throw. Dispatch turns the exception into a failed
  // result with the tool-exception prefix, and the event carries the same error text.
  Json r = run("list_files", {{"depth", "deep"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(nimbra::starts_with(r["error"].get<std::string>(), "工具异常：")) << r.dump();
  EXPECT_EQ(events.back().second["error"], r["error"]);
}

TEST_F(ToolsTest, DeniedAccessKeepsTheSystemMessage) {
  write(root / "locked" / "a.txt", "x");
  ::chmod((root / "locked").c_str(), 0);
  // A user with override rights, such as root, can read the file despite mode 0, and then there is
  // no denial to test.
  if (::access((root / "locked" / "a.txt").c_str(), R_OK) == 0) GTEST_SKIP() << "running with override rights";
  Json denied = run("read_file", {{"path", "locked/a.txt"}});
  ::chmod((root / "locked").c_str(), 0755);
  EXPECT_EQ(denied["ok"], false);
  EXPECT_FALSE(nimbra::starts_with(denied["error"].get<std::string>(), "工具异常：")) << denied.dump();
  // The first letter is left out so that either capitalisation of the system's message passes.
  EXPECT_NE(denied["error"].get<std::string>().find("ermission denied"), std::string::npos) << denied.dump();
}

TEST_F(ToolsTest, UnimplementedCatalogueToolsAnswerFailedResults) {
  // Tools that the catalogue lists but nobody has registered answer with their own error, distinct
  // from the one for an unknown name.
  for (const auto& name : tools::unimplemented_tools()) {
    Json r = run(name);
    EXPECT_EQ(r["ok"], false) << name;
    EXPECT_EQ(r["error"], "工具暂不可用：" + name);
  }
  // Registering gives the name a handler, which receives the arguments and whose result becomes
  // the answer. It comes after the loop, so the loop meets the tools in their initial state.
  tools::register_tool("ask_user", [](tools::ToolContext&, const Json& args) {
    return tools::tool_ok("asked " + args.value("question", std::string()));
  });
  EXPECT_EQ(run("ask_user", {{"question", "q"}})["output"], "asked q");
}

TEST_F(ToolsTest, ExtensionToolsResolveByEnabledRecord) {
  Json exts = Json::array({{{"name", "demo"},
                            {"enabled", false},
                            {"manifest", {{"tools", Json::array({{{"name", "run"}, {"command", "echo x"}}})}}}}});
  // Three ways to miss: the record is disabled, the tool part is absent, and the extension does
  // not exist. They share one error, so the caller cannot tell them apart.
  for (const std::string name : {"ext__demo__run", "ext__demo", "ext__other__run"}) {
    // Clears what the previous name recorded; otherwise the count of two events would fail from
    // the second round on.
    reset();
    Json r = run(name, Json::object(), exts);
    EXPECT_EQ(r.dump(), R"({"ok":false,"status":"failed","error":"未找到对应的扩展工具"})");
    ASSERT_EQ(events.size(), 2u);
    // The kind is "extension" even though nothing was found, and unlike the result of an unknown
    // tool this event has no data key.
    EXPECT_EQ(events[1].second.dump(),
              R"({"run_id":"run-test","name":")" + name +
                  R"(","ok":false,"status":"failed","kind":"extension","output":"","error":"未找到对应的扩展工具"})");
  }
}

TEST_F(ToolsTest, ExtensionCommandRunsAfterApprovalAndQuotesValues) {
  Json exts = Json::array({{{"name", "demo"},
                            {"enabled", true},
                            {"manifest",
                             {{"tools", Json::array({{{"name", "run"}, {"command", "echo {msg}; exit 1"}},
                                                     {{"name", "two"}, {"command", "echo {a} {b} {n}"}}})}}}}});
  ctx.permission_level = "full";
  ctx.auto_approve = {"exec"};
  // "hi" needs no quoting, so the approval shows the final text "echo hi; exit 1". The user sees
  // the expanded command, not the template.
  Json r = run("ext__demo__run", {{"msg", "hi"}}, exts);
  ASSERT_EQ(approvals.size(), 1u);  // dangerous: asks even with exec remembered under full
  EXPECT_EQ(approvals[0]["title"], "扩展工具 demo/run");
  EXPECT_EQ(approvals[0]["detail"], "echo hi; exit 1");
  EXPECT_EQ(approvals[0]["command"], "echo hi; exit 1");
  EXPECT_EQ(approvals[0]["dangerous"], true);
  // As with run_command, a non-zero exit is still ok true, with the status in data. Here the
  // output has no exit-code line in front.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["output"], "hi\n");
  EXPECT_EQ(r["data"].dump(), R"({"exit_code":1,"extension":"demo","tool":"run"})");
  EXPECT_EQ(events.back().second["kind"], "extension");
  EXPECT_FALSE(events.back().second.contains("data"));

  // Values can never add a command of their own, even one that looks like a placeholder.
  reset();
  // One value holds a separator, one looks like another placeholder, and one tries to close the
  // quotes.
  Json inj = run("ext__demo__two", {{"a", "x; touch pwned1"}, {"b", "{n}"}, {"n", "'; touch pwned2; '"}}, exts);
  EXPECT_EQ(inj["ok"], true);
  EXPECT_EQ(inj["output"], "x; touch pwned1 {n} '; touch pwned2; '\n");
  // Had either value been run as shell text, touch would have left these files behind.
  EXPECT_FALSE(fs::exists(root / "pwned1"));
  EXPECT_FALSE(fs::exists(root / "pwned2"));
  // Placeholders are filled in a single pass, so the "{n}" that came in through b stays text. In
  // the last value each single quote becomes '\'': close, an escaped quote, open again.
  EXPECT_EQ(approvals[0]["command"], R"(echo 'x; touch pwned1' '{n}' ''\''; touch pwned2; '\''')");

  // A refusal runs nothing.
  reset();
  // An empty reason is reported as a refusal by the user, as for run_command.
  answer = {false, ""};
  Json denied = run("ext__demo__run", {{"msg", "hi"}}, exts);
  EXPECT_EQ(denied["error"], "扩展工具执行被拒绝：用户拒绝");
}

TEST_F(ToolsTest, ExtensionCommandsBelongToTheRunAndEndWithIt) {
  const std::string child = std::string("'") + NIMBRA_TEST_CHILD + "'";
  // The first tool writes one, two, three to alternating streams, and its expected output is one,
  // three, two: the streams are collected apart and then joined, unlike the merged text of
  // run_command.
  Json exts =
      Json::array({{{"name", "demo"},
                    {"enabled", true},
                    {"manifest",
                     {{"tools", Json::array({{{"name", "both"}, {"command", child + " out one err two out three"}},
                                             {{"name", "slow"}, {"command", child + " out started sleep 30"}}})}}}}});
  ctx.permission_level = "unrestricted";
  // Standard output first, then standard error.
  EXPECT_EQ(run("ext__demo__both", Json::object(), exts)["output"], "one\nthree\ntwo\n");

  // A stop of the run ends the command at once; while it runs it is registered under the run.
  std::atomic<bool> stop{false};
  // A plain variable is enough: the stopper writes it, and the test reads it only after the join.
  size_t registered = 0;
  ctx.cancelled = [&] { return stop.load(); };
  // Waits until the command is registered, so the stop hits a running process and not one still
  // starting. After 500 rounds of 10 ms it sets the flag anyway, which keeps the test from hanging
  // here.
  std::thread stopper([&] {
    for (int i = 0; i < 500 && nimbra::tools::run_process_count("run-test") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    registered = nimbra::tools::run_process_count("run-test");
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  Json r = run("ext__demo__slow", Json::object(), exts);
  stopper.join();
  // The child sleeps for 30 seconds, so ending within 10 means that the stop cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(registered, 1u);
  EXPECT_EQ(r["ok"], false);
  // A stopped extension command is a failed result with an error text, whereas run_command returns
  // an output with exit code -9.
  EXPECT_EQ(r["error"], "扩展执行异常：运行已停止，命令已终止");
  EXPECT_EQ(nimbra::tools::run_process_count("run-test"), 0u);
}

// Text made of plain letters, digits and characters such as "/", ".", "-" and "_" passes
// unchanged, and the other samples are wrapped in single quotes. The empty string becomes '' so
// that it still counts as an argument.
TEST(ExtensionTemplates, ShellQuoting) {
  std::pair<std::string, std::string> cases[] = {
      {"hi", "hi"},           {"", "''"},           {"a b", "'a b'"},
      {"it's", "'it'\\''s'"}, {"$(id)", "'$(id)'"}, {"a/b.c-d_e", "a/b.c-d_e"},
      {"中文", "'中文'"},     {"`x`", "'`x`'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tools::shell_quote(in), out) << in;
  // Numbers and booleans are inserted in their JSON form, and a placeholder without a value stays
  // as written.
  EXPECT_EQ(tools::expand_command_template("run {n} {f} {x} {missing}", {{"n", 3}, {"f", 1.5}, {"x", true}}),
            "run 3 1.5 true {missing}");
  // Each occurrence is quoted by itself. The shell joins adjacent quoted pieces, so the two copies
  // form a single word.
  EXPECT_EQ(tools::expand_command_template("a {x}{x}", {{"x", "y z"}}), "a 'y z''y z'");
}

}  // namespace
