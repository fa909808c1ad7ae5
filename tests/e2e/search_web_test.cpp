// The search boxes and the question tool through the running service: code search, web search and
// page fetch as direct tool runs (their approvals under the tool run's id, the providers and pages
// as loopback fakes), web_fetch refusing the service itself, and ask_user answered, skipped and
// stopped through POST /api/asks/{aid}.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "fakes/chat_server.h"
#include "fakes/web_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;
using nimbra::fakes::saved_page;
using nimbra::fakes::WebPage;
using nimbra::fakes::WebServer;

namespace {

// Each test starts a tool run or a chat over HTTP, then follows that run on the event stream and
// answers its approvals or questions with further requests. The fixture starts the service with
// its search providers pointed at local fake servers, whose request counts show what really left
// the service. The stream is read forwards only, and events that do not match are dropped, so
// waits must be written in the order the events arrive. AskUserTest adds a fake chat model that
// plays prepared replies. Key lists are compared in document order, so reordering an answer's
// fields fails a test.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class SearchWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions o;
    // The service gets these at its start, so the fake servers must already be listening to supply
    // their origins. The last entry names the one host the fetch tests use as a public address.
    o.env = {{"NIMBRA_LLM_BACKOFF_SCALE", "0.01"},
             {"NIMBRA_CLOUD_BASE", cloud_.origin() + "/nimbra/api"},
             {"NIMBRA_TEST_BING_BASE", bing_.origin()},
             {"NIMBRA_TEST_BAIDU_BASE", baidu_.origin()},
             {"NIMBRA_TEST_PUBLIC_HOSTS", "pages.test"}};
    svc_ = std::make_unique<Service>(o);
    sse_ = svc_->events();
    ASSERT_TRUE(sse_->connected());
    // The greeting shows that the stream is live. Waiting for it before the first request keeps
    // early events from being missed.
    ASSERT_TRUE(sse_->wait_for("hello", 5));
    // The project root is an empty temporary folder, so the code search counts cover only files
    // the test writes itself.
    Json p = svc_->post("/api/projects", {{"root", ws_.path.string()}, {"name", "ws"}}).json();
    ASSERT_EQ(p["ok"], true) << p;
    sid_ = svc_->open_session("auto", p["project"]["id"].get<std::string>());
  }

  void set_level(const std::string& level) {
    // A fatal assertion ends only this helper, not the calling test, which goes on with the
    // failure recorded.
    ASSERT_EQ(svc_->post("/api/settings", {{"permission_level", level}}).json()["ok"], true);
  }

  // Starts a search-box route and answers its run id; checks the immediate answer's shape.
  std::string start(const std::string& path, const Json& body) {
    Json r = svc_->post(path, body).json();
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ok", "run_id"})) << r;
    std::string rid = r.value("run_id", "");
    // Five characters of "tool-" and eight more make 13.
    EXPECT_EQ(rid.size(), 13u) << rid;
    EXPECT_EQ(rid.rfind("tool-", 0), 0u) << rid;
    return rid;
  }

  // The first event of `type` for the run (other runs' events are skipped).
  Json wait_event(const std::string& type, const std::string& rid, double timeout_s = 15) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = sse_->next(0.2);
      // An event that does not match is lost for later calls. Waiting for tool_result first, for
      // instance, would swallow the approval that comes before it.
      if (e && (*e)["type"] == type && (*e)["data"].value("run_id", "") == rid) return (*e)["data"];
    }
    ADD_FAILURE() << "no " << type << " event for " << rid;
    // An empty object lets callers index the result without a crash: a missing key reads as null,
    // and the comparison then fails beside the failure already recorded.
    return Json::object();
  }

  // Members are destroyed in reverse order: the reader goes first, then the service, then the fake
  // servers and this folder. The service therefore never outlives the servers and files it was
  // given.
  TempDir ws_;
  WebServer cloud_, bing_, baidu_, site_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<SseReader> sse_;
  std::string sid_;
};

TEST_F(SearchWebTest, CodeSearchRunsAsADirectToolRun) {
  // The two files spell the word in different case and the query is lower case, so two results
  // prove that case is ignored.
  write_file(ws_.file("src/app.py"), "def main():\n    return NEEDLE\n");
  write_file(ws_.file("README.md"), "needle in the readme\n");
  std::string rid = start("/api/search/code", {{"session_id", sid_}, {"query", "needle"}});
  Json call = wait_event("tool_call", rid);
  EXPECT_EQ(call["name"], "search_code");
  // No path was sent; the call shows the default of "." for the whole project.
  EXPECT_EQ(call["args"], Json({{"query", "needle"}, {"path", "."}}));
  Json result = wait_event("tool_result", rid);
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["kind"], "read");
  EXPECT_EQ(result["session_id"], sid_);
  EXPECT_EQ(result["data"]["scanned"], 2);
  EXPECT_EQ(result["data"]["results"].size(), 2u);

  // Narrowing to src leaves only app.py, so the text reports 1 scanned file where the first search
  // had 2.
  std::string none = start("/api/search/code", {{"session_id", sid_}, {"query", "absent"}, {"path", "src"}});
  EXPECT_EQ(wait_event("tool_result", none)["output"], "未找到匹配（扫描 1 个文件）");

  // An unknown conversation still answers ok; the failure comes as the run's tool_result.
  std::string lost = start("/api/search/code", {{"session_id", "sess-nope"}, {"query", "x"}});
  Json failed = wait_event("tool_result", lost);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "会话不存在");
}

TEST_F(SearchWebTest, WebSearchAsksUnderTheToolRunAndFallsBackWhenSignedOut) {
  // A 401 from the first provider is what a signed-out user gets; the search must then go on to
  // the next provider instead of failing.
  cloud_.page("/nimbra/api/search", WebPage::json({{"detail", "请先登录官方账号"}}, 401));
  bing_.page("/search", WebPage::html(saved_page("bing_results.html")));
  std::string rid = start("/api/search/web", {{"session_id", sid_}, {"query", "nimbra 智能体"}});
  Json approval = wait_event("approval", rid);
  EXPECT_EQ(approval["kind"], "network");
  EXPECT_EQ(approval["title"], "网页检索");
  EXPECT_EQ(approval["detail"], "nimbra 智能体");
  EXPECT_EQ(approval["query"], "nimbra 智能体");
  EXPECT_EQ(approval["dangerous"], false);
  EXPECT_EQ(approval["session_id"], sid_);
  EXPECT_EQ(cloud_.request_count(), 0u);  // nothing is sent before the approval
  ASSERT_EQ(svc_->post("/api/approvals/" + approval["id"].get<std::string>(), {{"decision", "allow"}}).json()["ok"],
            true);

  Json result = wait_event("tool_result", rid);
  ASSERT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["kind"], "web");
  EXPECT_EQ(result["data"]["engine"], "bing");
  EXPECT_EQ(result["data"]["query"], "nimbra 智能体");
  // The count belongs to the saved page, so replacing that page means adjusting this number.
  EXPECT_EQ(result["data"]["results"].size(), 4u);
  ASSERT_EQ(cloud_.request_count(), 1u);
  // A header that was not sent reads as an empty string, so this shows that no credentials went
  // out.
  EXPECT_EQ(cloud_.requests()[0].header("Authorization"), "");
  EXPECT_EQ(cloud_.requests()[0].json, Json({{"query", "nimbra 智能体"}, {"limit", 8}}));
  // The query is percent-encoded as UTF-8 bytes: the space becomes %20 and the first character
  // becomes %E6%99%BA.
  EXPECT_EQ(bing_.requests().at(0).target, "/search?q=nimbra%20%E6%99%BA%E8%83%BD%E4%BD%93&ensearch=0");
  // Once the second provider has given results, the third is not asked.
  EXPECT_EQ(baidu_.request_count(), 0u);

  // Denied: the refusal text, nothing sent.
  std::string denied = start("/api/search/web", {{"session_id", sid_}, {"query", "x"}});
  Json ask = wait_event("approval", denied);
  svc_->post("/api/approvals/" + ask["id"].get<std::string>(), {{"decision", "deny"}});
  EXPECT_EQ(wait_event("tool_result", denied)["error"], "网页检索被拒绝：用户拒绝");
  // Still the one request from the approved search above; the denied one added none.
  EXPECT_EQ(cloud_.request_count(), 1u);
}

TEST_F(SearchWebTest, FetchNeverReachesTheServiceItself) {
  // At this level a public page is fetched without asking, so the refusal below comes from the
  // rule on the service's own port and not from a user's decision.
  set_level("unrestricted");
  std::string own = "http://127.0.0.1:" + std::to_string(svc_->port()) + "/api/approvals/pending";
  std::string refusal = "网页抓取被拒绝：目标 127.0.0.1:" + std::to_string(svc_->port()) + " 是本服务自身的端口";
  std::string direct = start("/api/web/fetch", {{"session_id", sid_}, {"url", own}});
  EXPECT_EQ(wait_event("tool_result", direct)["error"], refusal);

  // A public-looking page that redirects to the service's own port.
  site_.page("/go", WebPage::redirect(own));
  // The host is on the list of public names, so the first request is let through and only the
  // redirect leads to the forbidden port.
  std::string page = "http://pages.test:" + std::to_string(site_.port()) + "/go";
  std::string hop = start("/api/web/fetch", {{"session_id", sid_}, {"url", page}});
  Json result = wait_event("tool_result", hop);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], refusal);
  // One request proves that the page was really asked and answered with the redirect, so the
  // target was checked again at that hop.
  EXPECT_EQ(site_.request_count(), 1u);
  // The refusal is final: neither attempt left a question for the user to approve.
  EXPECT_TRUE(svc_->get("/api/approvals/pending").json()["approvals"].empty());
}

TEST_F(SearchWebTest, FetchAsksForLocalAndPrivateTargetsWhateverTheLevel) {
  set_level("unrestricted");
  site_.page("/p", WebPage::html("<html><script>x()</script><p>Tom &amp; Jerry</p></html>"));
  std::string loopback = "http://127.0.0.1:" + std::to_string(site_.port()) + "/p";
  struct Case {
    std::string url;
    std::string risk;
  };
  // One address each for loopback, private and link-local, because each has its own risk text. The
  // two foreign addresses are denied and so are not contacted.
  for (const auto& c : std::vector<Case>{{loopback, "目标 127.0.0.1 是本机回环地址"},
                                         {"http://10.0.0.8/", "目标 10.0.0.8 是内网地址"},
                                         {"http://169.254.169.254/latest", "目标 169.254.169.254 是链路本地地址"}}) {
    std::string rid = start("/api/web/fetch", {{"session_id", sid_}, {"url", c.url}});
    Json approval = wait_event("approval", rid);
    EXPECT_EQ(approval["dangerous"], true) << c.url;
    EXPECT_EQ(approval["detail"], c.url);
    EXPECT_EQ(approval["url"], c.url);
    EXPECT_EQ(approval["risk"], c.risk);
    Json pending = svc_->get("/api/approvals/pending").json()["approvals"];
    // Exactly one, since each round denies its approval before the next round starts.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["run_id"], rid);
    svc_->post("/api/approvals/" + approval["id"].get<std::string>(), {{"decision", "deny"}});
    EXPECT_EQ(wait_event("tool_result", rid)["error"], "网页抓取被拒绝：用户拒绝");
  }
  // The denied loopback fetch did not touch the page, though the server was ready to answer it.
  EXPECT_EQ(site_.request_count(), 0u);

  // Allowed, the loopback page is read; a public page needs no approval at this level.
  std::string rid = start("/api/web/fetch", {{"session_id", sid_}, {"url", loopback}});
  // The approval has to be read from the stream first, as its id is part of the route.
  svc_->post("/api/approvals/" + wait_event("approval", rid)["id"].get<std::string>(), {{"decision", "allow"}});
  Json result = wait_event("tool_result", rid);
  EXPECT_EQ(result["output"], "Tom &amp; Jerry");
  // The script and the tags are gone, while the entity stays as written: 3 + 1 + 5 + 1 + 5 = 15
  // characters.
  EXPECT_EQ(result["data"], Json({{"url", loopback}, {"status", 200}, {"chars", 15}}));

  // The same server and page as before, reached by the public name: the address form decides
  // whether approval is needed, and the result arrives without one.
  std::string pub = start("/api/web/fetch",
                          {{"session_id", sid_}, {"url", "http://pages.test:" + std::to_string(site_.port()) + "/p"}});
  EXPECT_EQ(wait_event("tool_result", pub)["output"], "Tom &amp; Jerry");
}

// ---- ask_user in an agent run ----

class AskUserTest : public SearchWebTest {
 protected:
  void SetUp() override {
    // The base part must come first, as it creates the service that the model is then added to.
    SearchWebTest::SetUp();
    ASSERT_EQ(svc_->add_model(chat_.base_url())["ok"], true);
  }

  // Starts a run whose model asks the user; answers the run id and the ask_user event.
  std::pair<std::string, Json> run_until_question() {
    // Both replies are queued before the chat starts, as the run asks the model without further
    // prompting. The first makes it call the tool, the second ends the run after the answer.
    chat_.push(
        Reply::tool("c1", "ask_user",
                    R"({"question":"  用哪种颜色？ ","options":["红"," 蓝 ","","绿","黄","紫"],"context":"配色"})"));
    chat_.push(Reply::text("好的"));
    Json r = svc_->post("/api/chat", {{"session_id", sid_}, {"text", "做个按钮"}}).json();
    EXPECT_EQ(r["ok"], true) << r;
    std::string rid = r.value("run_id", "");
    return {rid, wait_event("ask_user", rid)};
  }

  std::string answered_with(const std::string& rid) { return wait_event("tool_result", rid)["output"]; }

  // The run's last status: done, error or cancelled.
  std::string final_status(const std::string& rid) {
    // Each pass takes one status event, so "running" is passed over. An empty status means the
    // wait timed out, and returning at once avoids nine more timeouts.
    for (int i = 0; i < 10; ++i) {
      std::string s = wait_event("run_status", rid).value("status", "");
      if (s == "done" || s == "error" || s == "cancelled" || s.empty()) return s;
    }
    return "";
  }

  ChatServer chat_;
};

TEST_F(AskUserTest, AnsweredTrimmed) {
  auto [rid, ask] = run_until_question();
  EXPECT_EQ(keys_of(ask), (std::vector<std::string>{"question", "options", "context", "run_id", "session_id",
                                                    "project_id", "id", "created_at"}));
  EXPECT_EQ(ask["question"], "用哪种颜色？");
  // Six options went in: the blank one is dropped, the rest are trimmed, and the fifth remaining
  // one, 紫, is cut off, which leaves four.
  EXPECT_EQ(ask["options"], Json({"红", "蓝", "绿", "黄"}));
  EXPECT_EQ(ask["context"], "配色");
  Json pending = svc_->get("/api/asks/pending").json()["asks"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], ask["id"]);

  Json a = svc_->post("/api/asks/" + ask["id"].get<std::string>(), {{"answer", "  蓝色  "}, {"via", "option"}}).json();
  EXPECT_EQ(a["ok"], true) << a;
  EXPECT_EQ(answered_with(rid), "用户的回答：蓝色\n请根据这个回答继续推进任务。");
  ASSERT_TRUE(chat_.wait_for_requests(2, 10));
  // The second request is the one made after the answer, so its last message must be the tool's
  // result, in the same words as the event.
  Json messages = chat_.requests()[1].json["messages"];
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_EQ(messages.back()["content"], "用户的回答：蓝色\n请根据这个回答继续推进任务。");
  EXPECT_EQ(final_status(rid), "done");
  EXPECT_TRUE(svc_->get("/api/asks/pending").json()["asks"].empty());
}

TEST_F(AskUserTest, LeftBlank) {
  auto [rid, ask] = run_until_question();
  // Spaces only are trimmed to nothing, and that counts as skipping the question.
  svc_->post("/api/asks/" + ask["id"].get<std::string>(), {{"answer", "   "}});
  EXPECT_EQ(answered_with(rid), "用户跳过了这个问题。请基于现有信息选择最合理的方案继续。");
}

TEST_F(AskUserTest, StoppedWhileWaiting) {
  auto [rid, ask] = run_until_question();
  Json c = svc_->post("/api/runs/" + rid + "/cancel").json();
  EXPECT_EQ(c["ok"], true) << c;
  // The number of open questions that the cancel ended.
  EXPECT_EQ(c["asks"], 1);
  // The tool's answer and the run's end may come in either order.
  std::string output, status;
  // A loop of its own, because waiting for one event type with wait_event would drop the other if
  // it came first.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((output.empty() || status.empty()) && std::chrono::steady_clock::now() < deadline) {
    auto e = sse_->next(0.2);
    if (!e || (*e)["data"].value("run_id", "") != rid) continue;
    if ((*e)["type"] == "tool_result") output = (*e)["data"].value("output", "");
    // "running" is ignored, so status stays empty and the loop goes on until the run's end is
    // seen.
    if ((*e)["type"] == "run_status" && (*e)["data"].value("status", "") != "running")
      status = (*e)["data"].value("status", "");
  }
  EXPECT_EQ(output, "用户跳过了这个问题。请基于现有信息选择最合理的方案继续。");
  EXPECT_EQ(status, "cancelled");
  EXPECT_TRUE(svc_->get("/api/asks/pending").json()["asks"].empty());
  // The cancel has closed the question, so its id no longer takes an answer.
  Json late = svc_->post("/api/asks/" + ask["id"].get<std::string>(), {{"answer", "晚了"}}).json();
  EXPECT_EQ(late["error"], "该提问已结束或不存在");
}

}  // namespace
