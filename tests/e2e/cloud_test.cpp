// The cloud account and update routes against the fake cloud service: sign-in and the account file,
// the official models following the account, an official run uploading its image, the search proxy,
// and the verified installer download with its progress events.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "e2e/harness.h"
#include "fakes/cloud_server.h"

using namespace nimbra::test;
using nimbra::Json;
using nimbra::fakes::CloudServer;
namespace fs = std::filesystem;

namespace {

// Announced as the digest of the installer whose body is the three bytes "abc", so that download
// passes verification. The two must change together.
constexpr const char* ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// gtest builds a new fixture for each test, so no sign-in or downloaded file carries over.
// `cloud_` is declared first and so destroyed last: the event stream and the service go away while
// the fake still answers.
class CloudRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.add_account("a@b.c", "pw");
    ServiceOptions o;
    // The base is handed over with a trailing slash on purpose: the state route is expected to
    // answer `cloud_.base()` without it.
    o.env = {{"NIMBRA_LLM_BACKOFF_SCALE", "0.01"}, {"NIMBRA_CLOUD_BASE", cloud_.base() + "/"}};
    svc_ = std::make_unique<Service>(o);
    sse_ = svc_->events();
    ASSERT_TRUE(sse_->connected());
    // The stream has to be live before a test acts, or early progress events could be missed. A
    // fatal failure here keeps gtest from running the test body.
    ASSERT_TRUE(sse_->wait_for("hello", 5));
  }

  Json login() {
    Json r = svc_->post("/api/cloud/login", {{"email", "a@b.c"}, {"password", "pw"}}).json();
    EXPECT_EQ(r["ok"], true) << r;
    return r;
  }

  // Looks the model up in the public list. A missing id gives JSON null, so callers check
  // `is_object()` before reading fields.
  Json official(const std::string& id) {
    Json models = svc_->get("/api/models").json()["models"];
    for (const Json& m : models)
      if (m["id"] == id) return m;
    return nullptr;
  }

  // Events of `type` until one with stage "ready" or a quiet second.
  std::vector<Json> progress_events(double timeout_s = 10) {
    std::vector<Json> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // The deadline is checked only between reads, so the last read can run up to a second past it.
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = sse_->next(1.0);
      // A failed download never sends "ready"; a second without an event is what ends the
      // collecting then.
      if (!e) break;
      // Events of other types are consumed and dropped, but each of them starts the quiet second
      // anew.
      if ((*e)["type"] != "update_progress") continue;
      out.push_back((*e)["data"]);
      if ((*e)["data"]["stage"] == "ready") break;
    }
    return out;
  }

  std::string account_file() const { return svc_->data_dir() + "/account.json"; }

  CloudServer cloud_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<SseReader> sse_;
};

// Walks one account through signed out, wrong password, signed in and expired. The steps build on
// each other, so their order matters.
TEST_F(CloudRoutesTest, AccountFollowsSignInAndExpiry) {
  auto raw = svc_->get("/api/cloud/state");
  ASSERT_EQ(raw.status, 200) << svc_->output() << svc_->log_tail();
  Json st = raw.json();
  EXPECT_EQ(st, (Json{{"ok", true},
                      {"logged_in", false},
                      {"user", Json::object()},
                      {"quota", Json::object()},
                      {"cloud", cloud_.base()},
                      {"update", Json::object()}}));
  EXPECT_EQ(svc_->get("/api/cloud/devices").json(), (Json{{"ok", false}, {"error", "请先登录官方账号"}}));
  // Must stay ahead of the first login attempt: it shows that the state and the refused device
  // list were answered without contacting the cloud.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(svc_->post("/api/cloud/login", {{"email", "a@b.c"}, {"password", "bad"}}).json(),
            (Json{{"ok", false}, {"error", "邮箱或密码错误"}}));
  // A JSON body that is no object is a malformed request (422), unlike wrong credentials, which
  // come back as an ordinary answer with ok false.
  EXPECT_EQ(svc_->request("POST", "/api/cloud/login", "[1]").status, 422);

  Json in = login();
  EXPECT_EQ(in["logged_in"], true);
  EXPECT_EQ(in["quota"]["remaining"], 90000);
  std::string token = cloud_.last_token();
  std::string file = read_file(account_file());
  EXPECT_EQ(file.find(token), std::string::npos) << "the token is stored in the clear";
  struct stat info {};
  ASSERT_EQ(::stat(account_file().c_str(), &info), 0);
  // The mask drops the file type bits from `st_mode`; what remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(svc_->get("/api/cloud/state").body.find(token), std::string::npos);

  // Sign-in adds these rows with a key. The list tells only that a key is set and leaves `api_key`
  // empty.
  for (auto id : {"official-deepseek-v4.1-flash", "official-qwen3.6-flash"}) {
    Json m = official(id);
    ASSERT_TRUE(m.is_object()) << id;
    EXPECT_EQ(m["api_key_set"], true);
    EXPECT_EQ(m["api_key"], "");
  }
  // The test never picked a model, so this one became active through the sign-in.
  EXPECT_EQ(svc_->get("/api/settings").json()["settings"]["active_model"], "official-qwen3.6-flash");

  // A number below the range is raised, 0 becoming 1 day, while a value that is no number is
  // refused with 422.
  Json usage = svc_->get("/api/cloud/usage?days=0").json();
  EXPECT_EQ(usage["ok"], true);
  EXPECT_EQ(usage["days"], 1);
  EXPECT_EQ(svc_->get("/api/cloud/usage?days=x").status, 422);
  EXPECT_EQ(svc_->get("/api/legal").json()["terms"], "服务条款");

  // A cloud answer that says ok false itself reaches the front end as ok false.
  cloud_.override("/auth/devices", Json{{"ok", false}, {"devices", Json::array()}});
  EXPECT_EQ(svc_->get("/api/cloud/devices").json(), (Json{{"ok", false}, {"devices", Json::array()}}));

  // From here on the fake answers 401 for the account. Refresh passes the cloud's `detail` on as
  // its error and ends the sign-in, as the next state request shows.
  cloud_.override("/auth/me", Json{{"detail", "登录已失效，请重新登录"}}, 401);
  EXPECT_EQ(svc_->post("/api/cloud/refresh").json(), (Json{{"ok", false}, {"error", "登录已失效，请重新登录"}}));
  EXPECT_EQ(svc_->get("/api/cloud/state").json()["logged_in"], false);
  // The official row outlives the sign-in and loses only its key, so the list still holds it with
  // `api_key_set` false.
  Json kept = official("official-qwen3.6-flash");
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["api_key_set"], false);
}

TEST_F(CloudRoutesTest, OfficialRunUploadsItsImageAndSearchCarriesTheToken) {
  login();
  std::string token = cloud_.last_token();
  Json s = svc_->post("/api/sessions", {{"project_id", "proj-default"}, {"mode", "auto"}}).json();
  std::string sid = s["session"]["id"];
  // Compared whole with the upload's `data`, then looked for by its prefix in the chat request,
  // where it must not appear.
  std::string data =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  Json r = svc_->post("/api/chat",
                      {{"session_id", sid}, {"text", "看图"}, {"images", {{{"name", "a.png"}, {"data", data}}}}})
               .json();
  ASSERT_EQ(r["ok"], true) << r;
  // The chat route answers with a run id while the run goes on, so the test waits for the model
  // request. That request carries the uploaded image's address, so the upload is already recorded
  // when it is counted below.
  ASSERT_TRUE(eventually([&] { return !cloud_.requests_to("/llm/v1/chat/completions").empty(); }, 15));
  auto uploads = cloud_.requests_to("/uploads/image");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(uploads[0].json["data"], data);
  auto chat = cloud_.requests_to("/llm/v1/chat/completions")[0];
  EXPECT_EQ(chat.header("Authorization"), "Bearer " + token);
  std::string sent = chat.body;
  // The image must travel as the address the fake gave out for its first upload, in place of the
  // data URL.
  EXPECT_NE(sent.find(cloud_.origin() + "/img/1.png"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("data:image/png;base64"), std::string::npos) << "the data URL went to the official channel";
  ASSERT_TRUE(sse_->wait_for("assistant_message", 15));

  Json started = svc_->post("/api/search/web", {{"session_id", sid}, {"query", "天气"}}).json();
  std::string rid = started.value("run_id", "");
  // At most 100 reads of 0.2 s, so about 20 s on a silent stream. Events of other runs use up a
  // turn too.
  for (int i = 0; i < 100; ++i) {
    auto e = sse_->next(0.2);
    if (!e || (*e)["data"].value("run_id", "") != rid) continue;
    // The search may stop to ask for approval. Allowing it here lets the loop work whether or not
    // the settings require one.
    if ((*e)["type"] == "approval")
      svc_->post("/api/approvals/" + (*e)["data"]["id"].get<std::string>(), {{"decision", "allow"}});
    if ((*e)["type"] == "tool_result") {
      // The outer `data` is the event's payload, the inner one the data of the tool's result.
      EXPECT_EQ((*e)["data"]["data"]["engine"], "tavily") << *e;
      break;
    }
  }
  auto searches = cloud_.requests_to("/search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header("Authorization"), "Bearer " + token);
}

TEST_F(CloudRoutesTest, DownloadTakesAddressAndDigestFromTheCheckedUpdate) {
  // Has to run before the first update check: with no announcement known, there is no address to
  // download from.
  EXPECT_EQ(svc_->post("/api/cloud/update/download").json(),
            (Json{{"ok", false}, {"error", "缺少下载地址，请先检查更新"}}));
  // 2 MiB plus 10 bytes is 2097162 bytes, which pieces of at most 1048576 bytes cover in no fewer
  // than three.
  std::string big(2 * 1048576 + 10, 'q');
  cloud_.set_installer("Setup.exe", big);
  cloud_.set_installer("abc.exe", "abc");
  cloud_.set_installer("evil.exe", "evil");
  // The digest of `big` is unknown to the fake; announce the small file first.
  cloud_.set_latest(Json{{"update", true},
                         {"latest",
                          {{"version", "9.0.0"},
                           {"url", cloud_.base() + "/files/abc.exe"},
                           {"filename", "abc.exe"},
                           {"sha256", std::string(ABC_SHA256)},
                           {"size", 3}}}});
  Json check = svc_->get("/api/cloud/update?force=true").json();
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["update"], true);
  EXPECT_EQ(check["version"], "9.0.0");

  // The body's address, name and digest are ignored.
  Json d = svc_->post("/api/cloud/update/download",
                      {{"url", cloud_.base() + "/files/evil.exe"}, {"filename", "evil.exe"}, {"sha256", "00"}})
               .json();
  ASSERT_EQ(d["ok"], true) << d;
  EXPECT_EQ(d["path"], svc_->data_dir() + "/updates/abc.exe");
  EXPECT_TRUE(cloud_.requests_to("/files/evil.exe").empty());
  auto events = progress_events();
  ASSERT_EQ(events.size(), 2u);
  // Three bytes fit in one piece, so there is a single download event, at 3 of 3, before "ready".
  EXPECT_EQ(events[0], (Json{{"stage", "download"}, {"received", 3}, {"total", 3}, {"percent", 100.0}}));
  EXPECT_EQ(events[1], (Json{{"stage", "ready"}, {"percent", 100}}));

  // Install: name checks first; off Windows nothing is started.
  EXPECT_EQ(svc_->post("/api/cloud/update/install", {{"filename", ""}}).json()["error"], "缺少安装包名称");
  // A name with a path, one never downloaded and one with a `.part` ending get the same answer.
  for (auto name : {"../account.json", "missing.exe", "abc.exe.part"})
    EXPECT_EQ(svc_->post("/api/cloud/update/install", {{"filename", name}}).json()["error"], "安装包不存在，请重新下载")
        << name;
  Json inst = svc_->post("/api/cloud/update/install", {{"filename", "abc.exe"}}).json();
  EXPECT_EQ(inst["ok"], false);
  // `rfind` at position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(inst["error"].get<std::string>().rfind("当前系统不支持自动安装", 0), 0u) << inst;
  EXPECT_TRUE(svc_->running());

  // A big file comes in pieces of at most 1 MiB; a wrong digest leaves no file and no "ready".
  cloud_.set_latest(Json{{"update", true},
                         {"latest",
                          {{"version", "9.0.1"},
                           {"url", cloud_.base() + "/files/Setup.exe"},
                           {"filename", "Setup.exe"},
                           {"sha256", std::string(64, 'a')}}}});
  // Download uses what the last check found, so the new announcement takes effect only after
  // another check.
  svc_->get("/api/cloud/update?force=true");
  Json bad = svc_->post("/api/cloud/update/download").json();
  // The announced digest is well formed, 64 hex digits, but does not belong to the file, so only
  // the comparison can fail.
  EXPECT_EQ(bad, (Json{{"ok", false}, {"error", "安装包校验失败，请重试"}}));
  events = progress_events(3);
  ASSERT_GE(events.size(), 3u);
  // One event per piece written: the bytes grow with each, the rounded percent never goes back (two small
  // pieces can round to the same tenth).
  double last = 0;
  uint64_t received = 0;
  for (const Json& e : events) {
    EXPECT_EQ(e["stage"], "download");
    // This announcement gave no size, yet the total is the real length of the file.
    EXPECT_EQ(e["total"], big.size());
    EXPECT_GT(e["received"].get<uint64_t>(), received);
    // With full pieces, 1048576 of 2097162 bytes rounds to 50.0 and 2097152 to 100.0; the last 10
    // bytes stay at 100.0. Hence "not less" here, but strictly more for the bytes.
    EXPECT_GE(e["percent"].get<double>(), last);
    received = e["received"].get<uint64_t>();
    last = e["percent"].get<double>();
  }
  // The whole file arrived, so the refusal came from the digest and not from a broken transfer.
  EXPECT_EQ(last, 100.0);
  // The verified file from the first download stays; a leftover piece or the refused installer
  // would show up here under another name.
  for (const auto& entry : fs::directory_iterator(svc_->data_dir() + "/updates"))
    EXPECT_EQ(entry.path().filename(), "abc.exe") << "left behind: " << entry.path();
}

}  // namespace
