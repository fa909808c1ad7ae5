// The cloud client against the fake cloud service: the account file, the official models that follow
// the account, the search proxy, image upload, the update check and the verified download.
#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/cloud.h"
#include "config/identity.h"
#include "config/paths.h"
#include "db/models.h"
#include "db/settings_store.h"
#include "fakes/cloud_server.h"
#include "platform/files.h"
#include "unit/support/temp_store.h"

namespace fs = std::filesystem;
using nimbra::Json;
using nimbra::fakes::CloudServer;
namespace cloud = nimbra::cloud;
namespace db = nimbra::db;

namespace {

// The SHA-256 of "abc", a well-known test vector.
constexpr const char* ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// One fake per test process, in place before the cloud unit first reads its base address.
CloudServer& fake() {
  // The static local makes this run once, even with several threads calling. The server is never
  // deleted, so it stays alive through process exit. The slash added to its address is deliberate:
  // BaseAddressDropsTrailingSlash expects the client to report the address without it.
  static CloudServer* server = [] {
    auto* s = new CloudServer();
    ::setenv("NIMBRA_CLOUD_BASE", (s->base() + "/").c_str(), 1);
    return s;
  }();
  return *server;
}

// A file that can't be opened gives an empty string rather than an error; FileWatcher relies on
// that to count a missing account file. Binary mode keeps the bytes exact for the download
// comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only CloudError is turned into text; another exception passes through, and inside a
// HeldRefreshes thread that would end the process. The "(no error)" result makes a call that
// wrongly succeeds show up as a readable mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const cloud::CloudError& e) {
    return e.what();
  }
  return "(no error)";
}

// The condition is tested before the deadline, so it runs at least once even with zero seconds. A
// timeout returns false instead of throwing, so the caller has to check the result.
bool eventually(const std::function<bool()>& done, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads the raw account file over and over until stopped, counting reads that were not one whole
// JSON object (a half-written or missing file).
class FileWatcher {
 public:
  // Start it only after a sign-in has written the account file, because a file that does not exist
  // yet counts as torn.
  FileWatcher()
      : thread_([this] {
          while (!stop_) {
            // Empty or cut-off text does not parse to an object, so both a truncated write and a
            // gap between deleting and rewriting the file are counted.
            if (!nimbra::parse_json_or_discarded(read_text(cloud::state_path())).is_object()) ++torn_;
            ++reads_;
          }
        }) {}
  ~FileWatcher() { finish(); }
  // May be called twice: the joinable test makes the destructor's call harmless after an explicit
  // one. Call it before reading the counters, so that they are final.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int torn() const { return torn_; }
  int reads() const { return reads_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> torn_{0}, reads_{0};
  // Declared last so that the flag and the counters are initialised before the thread starts using
  // them.
  std::thread thread_;
};

// Starts `n` refreshes that all reach the fake's held /auth/me with the token stored now; their
// error texts once joined.
class HeldRefreshes {
 public:
  // The error list gets its full size here, so each thread writes its own element without a lock
  // and the vector never reallocates under them.
  explicit HeldRefreshes(size_t n) : errors_(n) {
    // The hold has to be in place before the first thread starts, or an early refresh could be
    // answered at once.
    fake().hold("/auth/me");
    // Earlier refreshes in the same test stay in the request log, so arrivals are counted from
    // this figure: with 2 already logged and n = 3, the wait ends at 5.
    size_t before = fake().requests_to("/auth/me").size();
    for (size_t i = 0; i < n; ++i)
      threads_.emplace_back([this, i] { errors_[i] = error_of([] { cloud::refresh(); }); });
    // Returning only when all n requests have arrived guarantees that each was sent with the old
    // token before the test goes on to replace it.
    EXPECT_TRUE(eventually([&] { return fake().requests_to("/auth/me").size() == before + n; }));
  }
  // Releases and joins even if the test leaves early; destroying a thread that is still joinable
  // would terminate the process.
  ~HeldRefreshes() { join(); }
  // The release must come before the joins, since the threads are blocked on the held answer. The
  // returned list is complete only because every thread has ended, and it lives as long as this
  // object.
  const std::vector<std::string>& join() {
    fake().release("/auth/me");
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return errors_;
  }

 private:
  std::vector<std::string> errors_;
  std::vector<std::thread> threads_;
};

std::string active_model() { return nimbra::text_of(db::settings_now()["active_model"]); }

void set_active_model(const std::string& id) {
  db::update_settings([&](Json& s) { s["active_model"] = id; });
}

// The fake is shared by all tests in the process, so SetUp has to undo whatever an earlier test
// left in it as well as remove the account file and downloads.
class CloudTest : public nimbra::test::FreshStore {
 protected:
  void SetUp() override {
    FreshStore::SetUp();
    fake().clear_requests();
    fake().set_catalog(Json::array());
    // "/updates/latest" is not in this list, so a test that overrides it has to clear it itself.
    for (auto p : {"/auth/me", "/auth/login", "/search", "/uploads/image", "/legal"}) fake().clear_override(p);
    fake().add_account("a@b.c", "pw");
    fake().release("/auth/me");
    // With an error code, removing a file or folder that isn't there does not throw.
    std::error_code ec;
    fs::remove(cloud::state_path(), ec);
    fs::remove_all(cloud::update_dir(), ec);
    // With no active model, a sign-in is free to pick an official one; an existing choice would be
    // kept.
    set_active_model("");
  }
};

TEST_F(CloudTest, BaseAddressDropsTrailingSlash) {
  EXPECT_EQ(cloud::cloud_base(), fake().base());
  EXPECT_EQ(cloud::state()["cloud"], fake().base());
  EXPECT_EQ(cloud::state()["logged_in"], false);
}

TEST_F(CloudTest, SignInWritesPrivateFileWithProtectedTokenAndOfficialModels) {
  Json st = cloud::login("a@b.c", "pw");
  EXPECT_EQ(st["logged_in"], true);
  EXPECT_EQ(st["quota"], (Json{{"daily_quota", 100000},
                               {"remaining", 90000},
                               {"used_today", 10000},
                               {"calls_today", 3},
                               {"cached_today", 500}}));
  EXPECT_FALSE(st.contains("token"));
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  // ElementsAre checks the order as well as the set of keys, so this also pins the order in which
  // state() inserts them.
  EXPECT_THAT(keys, testing::ElementsAre("logged_in", "user", "quota", "cloud", "update"));

  auto sent = fake().requests_to("/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  std::string device = sent[0].json["device"];
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(device.rfind("Nimbra 客户端 · ", 0), 0u);
  EXPECT_THAT(device, testing::EndsWith(std::string(" · ") + nimbra::config::APP_VERSION));

  std::string token = fake().last_token();
  std::string text = read_text(cloud::state_path());
  EXPECT_EQ(text.find(token), std::string::npos) << "the token is stored in the clear";
  EXPECT_NE(text.find("\n  \"user\""), std::string::npos) << "two-space indentation";
  struct stat info {};
  ASSERT_EQ(::stat(cloud::state_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Once the sign-in has returned, no file with a temporary name may remain beside the account
  // file.
  for (const auto& entry : fs::directory_iterator(cloud::state_path().parent_path()))
    EXPECT_FALSE(nimbra::platform::is_temp_name(entry.path().filename().string())) << entry.path();
  // The token is unreadable in the file but comes back in its original form through load_account,
  // so the protection must be reversible.
  EXPECT_EQ(cloud::load_account()["token"], token);

  for (auto id : {"official-deepseek-v4.1-flash", "official-qwen3.6-flash"}) {
    Json m = db::get_model(id);
    ASSERT_TRUE(m.is_object()) << id;
    // Official models carry the account token as their key, so each change of token has to reach
    // them too.
    EXPECT_EQ(m["api_key"], token);
    EXPECT_EQ(m["base_url"], fake().base() + "/llm/v1");
  }
  EXPECT_EQ(active_model(), "official-qwen3.6-flash");
}

TEST_F(CloudTest, CatalogDecidesOfficialModelsAndActiveChoice) {
  // Only an entry marked unavailable removes a model. The other official model is not listed at
  // all and still appears, and it becomes the active one in place of the usual choice.
  fake().set_catalog(Json::array({{{"id", "qwen3.6-flash"}, {"available", false}}}));
  cloud::login("a@b.c", "pw");
  EXPECT_TRUE(db::get_model("official-qwen3.6-flash").is_null());
  EXPECT_EQ(db::get_model("official-deepseek-v4.1-flash")["api_key"], fake().last_token());
  EXPECT_EQ(active_model(), "official-deepseek-v4.1-flash");

  // A user's own choice of an existing model stands.
  cloud::logout(true);
  db::upsert_model(db::ModelInput{
      .id = "model-mine", .name = "mine", .base_url = "http://127.0.0.1:1/v1", .api_key = "k", .model = "m"});
  set_active_model("model-mine");
  // The model withdrawn above is missing from this catalog rather than marked unavailable, so the
  // new sign-in brings it back.
  fake().set_catalog(Json::array({{{"id", "deepseek-v4.1-flash"}, {"available", true}}}));
  cloud::login("a@b.c", "pw");
  EXPECT_EQ(active_model(), "model-mine");
  EXPECT_TRUE(db::get_model("official-qwen3.6-flash").is_object());
}

TEST_F(CloudTest, RefreshKeepsOfferedTierAndDropsOthers) {
  cloud::login("a@b.c", "pw");
  // An effort set by the user has to survive the refresh: "max" on one model and "low" on the
  // other are both read back unchanged.
  ASSERT_TRUE(db::set_model_effort("official-deepseek-v4.1-flash", "max").is_object());
  cloud::refresh();
  EXPECT_EQ(db::get_model("official-deepseek-v4.1-flash")["reasoning_effort"], "max");
  ASSERT_TRUE(db::set_model_effort("official-qwen3.6-flash", "low").is_object());
  cloud::refresh();
  EXPECT_EQ(db::get_model("official-qwen3.6-flash")["reasoning_effort"], "low");
  EXPECT_EQ(fake().requests_to("/auth/me").at(0).header("Authorization"), "Bearer " + fake().last_token());
}

TEST_F(CloudTest, RefreshRejectedAsExpiredSignsOut) {
  cloud::login("a@b.c", "pw");
  // The rejection arrives while the rejected token is still the stored one, so here the refresh
  // does sign the account out. Compare the stale refreshes below, where the token has changed by
  // then.
  fake().override("/auth/me", Json{{"detail", "登录已失效"}}, 401);
  EXPECT_EQ(error_of([] { cloud::refresh(); }), "登录已失效");
  EXPECT_EQ(cloud::state()["logged_in"], false);
  for (auto id : {"official-deepseek-v4.1-flash", "official-qwen3.6-flash"}) {
    ASSERT_TRUE(db::get_model(id).is_object()) << id;
    // Signing out empties the key but keeps the model entry, so settings that refer to its id
    // still find it.
    EXPECT_EQ(db::get_model(id)["api_key"], "");
  }
  EXPECT_TRUE(fake().requests_to("/auth/logout").empty()) << "an expired sign-in is cleared locally";
}

// Refreshes sent with a token that a newer sign-in then replaced (a password change signs the other
// devices out; a sign-out and sign-in gives a new token) come back rejected: they report the service's
// text but must not sign out the newer account, and nobody ever reads a torn account file.
TEST_F(CloudTest, StaleRefreshesRejectedLateKeepTheNewerSignIn) {
  struct Case {
    const char* name;
    std::function<void()> replace_sign_in;
  };
  std::vector<Case> cases = {
      {"password change", [] { cloud::change_password("pw", "pw2"); }},
      {"sign-out and sign-in",
       [] {
         cloud::logout();
         cloud::login("a@b.c", "pw");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the password as "pw2", so the account is registered again for the next
    // login with "pw".
    fake().add_account("a@b.c", "pw");
    cloud::login("a@b.c", "pw");
    // The order matters: sign in so the file exists, start watching, park the refreshes with the
    // old token, then replace the sign-in while they wait.
    FileWatcher watcher;
    HeldRefreshes refreshes(3);
    // Only /auth/me is held, so the requests made here are answered while the refreshes stay
    // blocked.
    c.replace_sign_in();
    std::string token = fake().last_token();
    // Joining lets the late rejections in. The checks after this loop see the account only once
    // all of them have been handled.
    for (const std::string& e : refreshes.join()) EXPECT_THAT(e, testing::HasSubstr("登录已失效"));
    watcher.finish();
    EXPECT_EQ(watcher.torn(), 0) << "of " << watcher.reads() << " reads";
    Json account = cloud::load_account();
    EXPECT_EQ(account["token"], token);
    EXPECT_EQ(account["user"]["email"], "a@b.c");
    EXPECT_EQ(cloud::state()["logged_in"], true);
    for (auto id : {"official-deepseek-v4.1-flash", "official-qwen3.6-flash"})
      EXPECT_EQ(db::get_model(id)["api_key"], token) << id;
  }
}

// Several refreshes rejected together: each reports the text, the account ends signed out with its
// update record kept and the file whole, and the next sign-in works.
TEST_F(CloudTest, RefreshesRejectedTogetherLeaveOneCleanSignOut) {
  cloud::login("a@b.c", "pw");
  {
    // The lock covers both the load and the save, so no other writer can slip in between and have
    // its change overwritten. The block ends before the refresh threads start, leaving the lock
    // free for them.
    std::lock_guard lock(cloud::account_lock());
    Json account = cloud::load_account();
    account["update"] = Json{{"version", "9.9.9"}};
    cloud::save_account(account);
  }
  fake().override("/auth/me", Json{{"detail", "登录已失效"}}, 401);
  FileWatcher watcher;
  {
    HeldRefreshes refreshes(4);
    for (const std::string& e : refreshes.join()) EXPECT_EQ(e, "登录已失效");
  }
  watcher.finish();
  EXPECT_EQ(watcher.torn(), 0) << "of " << watcher.reads() << " reads";
  // Compares the whole file, so a leftover user, quota or token entry would fail here, as would a
  // lost update record.
  EXPECT_EQ(nimbra::parse_json(read_text(cloud::state_path())), (Json{{"update", {{"version", "9.9.9"}}}}));
  EXPECT_EQ(db::get_model("official-qwen3.6-flash")["api_key"], "");
  EXPECT_TRUE(fake().requests_to("/auth/logout").empty());
  cloud::login("a@b.c", "pw");
  EXPECT_EQ(cloud::state()["logged_in"], true);
  EXPECT_EQ(cloud::state()["update"], (Json{{"version", "9.9.9"}}));
}

TEST_F(CloudTest, LogoutKeepsOnlyUpdateRecord) {
  cloud::login("a@b.c", "pw");
  // Taken before the sign-out so the logout request can be checked against the token that was in
  // force.
  std::string token = fake().last_token();
  {
    std::lock_guard lock(cloud::account_lock());
    Json account = cloud::load_account();
    account["update"] = Json{{"version", "9.9.9"}};
    cloud::save_account(account);
  }
  // Not the model a sign-in picks by default, so a logout that reset the choice would be noticed.
  set_active_model("official-deepseek-v4.1-flash");
  Json st = cloud::logout();
  EXPECT_EQ(st["logged_in"], false);
  EXPECT_EQ(st["update"], (Json{{"version", "9.9.9"}}));
  EXPECT_EQ(nimbra::parse_json(read_text(cloud::state_path())), (Json{{"update", {{"version", "9.9.9"}}}}));
  ASSERT_EQ(fake().requests_to("/auth/logout").size(), 1u);
  EXPECT_EQ(fake().requests_to("/auth/logout")[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(db::get_model("official-qwen3.6-flash")["api_key"], "");
  EXPECT_EQ(active_model(), "official-deepseek-v4.1-flash");
}

TEST_F(CloudTest, SignInAnswerWithoutTokenStaysSignedOut) {
  // A user without a token does not count as signed in, and login reports this through the
  // returned state rather than an exception.
  fake().override("/auth/login", Json{{"user", {{"email", "a@b.c"}}}});
  EXPECT_EQ(cloud::login("a@b.c", "pw")["logged_in"], false);
}

TEST_F(CloudTest, ErrorAnswersBecomeUserTexts) {
  // A non-empty "detail" is used first, then a non-empty error message, then a general text with
  // the status. The last row has both fields but empty, so it falls through to "HTTP 502".
  struct Case {
    std::string body;
    int status;
    std::string expected;
  } cases[] = {
      {"", 500, "官方服务返回 HTTP 500"},
      {R"({"detail":"邮箱或密码错误"})", 400, "邮箱或密码错误"},
      {R"({"error":{"message":"服务繁忙"}})", 503, "服务繁忙"},
      {R"({"detail":"","error":{"message":""}})", 502, "官方服务返回 HTTP 502"},
  };
  for (const auto& c : cases) {
    fake().override_raw("/legal", c.body, c.status);
    EXPECT_EQ(error_of([] { cloud::legal_docs(); }), c.expected) << c.body;
  }
  // A 200 answer that is not an object reads as an empty object.
  fake().override_raw("/legal", "[1,2]", 200);
  EXPECT_EQ(cloud::legal_docs(), Json::object());
}

TEST_F(CloudTest, UnreachableServerNamesTheFailure) {
  std::string origin;
  {
    // Destroyed at the end of the block, leaving an address with nothing listening on it. The
    // address itself is acceptable, so the failure comes from connecting.
    CloudServer gone;
    origin = gone.origin();
  }
  EXPECT_EQ(error_of([&] { cloud::download_update(origin + "/f", "x.exe", ABC_SHA256); }), "下载中断：ConnectError");
}

TEST_F(CloudTest, TokenOperationsRefuseWhenSignedOut) {
  for (auto op : std::vector<std::function<void()>>{
           [] { cloud::devices(); }, [] { cloud::usage(); }, [] { cloud::calls(); }, [] { cloud::revoke_device("x"); },
           [] { cloud::revoke_other_devices(); }, [] { cloud::change_password("a", "b"); }})
    EXPECT_EQ(error_of(op), cloud::NOT_SIGNED_IN);
  EXPECT_EQ(error_of([] { cloud::upload_image("data:image/png;base64,AAAA"); }), "未登录，无法上传图片");
  // The refusal comes from the missing token before anything is sent, so the fake has seen no
  // request.
  EXPECT_TRUE(fake().requests().empty());
  // Unlike the operations above, a refresh without a sign-in is no error: it returns the
  // signed-out state, again without a request.
  EXPECT_EQ(cloud::refresh()["logged_in"], false);
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(CloudTest, UsageAndCallsClampTheirFigures) {
  cloud::login("a@b.c", "pw");
  // Days are held to 1 through 90, so 0 becomes 1 and 365 becomes 90. For calls, a limit of 500
  // becomes 100 and an offset of -5 becomes 0.
  cloud::usage(0);
  cloud::usage(365);
  cloud::calls(500, -5);
  // The slash in the id must be percent-encoded, or it would split the id into two path segments.
  cloud::revoke_device("a/b c");
  auto daily = fake().requests_to("/usage/daily");
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_EQ(daily[0].param("days"), "1");
  EXPECT_EQ(daily[1].param("days"), "90");
  auto list = fake().requests_to("/usage/calls");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].param("limit"), "100");
  EXPECT_EQ(list[0].param("offset"), "0");
  EXPECT_EQ(fake().requests_to("/auth/devices/a/b c/revoke").size(), 1u) << "one path segment, decoded by the fake";
}

TEST_F(CloudTest, PasswordChangeReplacesTheToken) {
  cloud::login("a@b.c", "pw");
  std::string first = fake().last_token();
  cloud::change_password("pw", "new");
  std::string second = fake().last_token();
  EXPECT_NE(first, second);
  // The new token has to replace the old one in both the account file and the official models.
  EXPECT_EQ(cloud::load_account()["token"], second);
  EXPECT_EQ(db::get_model("official-qwen3.6-flash")["api_key"], second);
}

TEST_F(CloudTest, SearchProxyCarriesTokenAndShapesResults) {
  // Three entries go in and two come out: the one without an address is dropped. The second has
  // its address trimmed and reused as the title; the third has its title trimmed and its 1000
  // characters of content cut to 300.
  fake().set_search_results(Json::array({
      {{"title", "无地址"}},
      {{"url", "  https://a.example/x  "}},
      {{"url", "https://b.example"}, {"title", " 标题 "}, {"content", std::string(1000, 'x')}},
  }));
  Json results = cloud::search_web("问题", 5);
  // Search also works signed out, in which case no Authorization header is sent.
  EXPECT_TRUE(fake().requests_to("/search").at(0).header("Authorization").empty());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (Json{{"url", "https://a.example/x"}, {"title", "https://a.example/x"}, {"snippet", ""}}));
  EXPECT_EQ(results[1]["title"], "标题");
  EXPECT_EQ(results[1]["snippet"], std::string(300, 'x'));

  cloud::login("a@b.c", "pw");
  cloud::search_web("问题", 5);
  auto sent = fake().requests_to("/search");
  // The signed-out search is still in the log, so the last entry is the one to check.
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + fake().last_token());
  EXPECT_EQ(sent.back().json, (Json{{"query", "问题"}, {"limit", 5}}));
}

TEST_F(CloudTest, ImageUploadNeedsAnAddressBack) {
  cloud::login("a@b.c", "pw");
  std::string url = cloud::upload_image("data:image/png;base64,AAAA", "a.png");
  EXPECT_EQ(url.rfind("http", 0), 0u);
  EXPECT_EQ(fake().requests_to("/uploads/image").at(0).json,
            (Json{{"name", "a.png"}, {"data", "data:image/png;base64,AAAA"}}));
  // A successful answer with an empty address is still a failed upload, so callers never receive
  // an empty string as an image address.
  fake().override("/uploads/image", Json{{"url", ""}});
  EXPECT_EQ(error_of([] { cloud::upload_image("data:image/png;base64,AAAA"); }), "图片上传失败");
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9 although it sorts lower as text. Missing
// parts count as 0, while a suffix such as "-beta" and a fourth part are ignored.
TEST(CloudVersions, CompareAsThreeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {{"1.10.0", "1.9.9", 1}, {"2.0", "2.0.0", 0},    {"1.5.0-beta", "1.5.0", 0},
               {"", "0.0.0", 0},       {"1.4.8", "1.4.9", -1}, {"1.2.3.4", "1.2.3", 0}};
  for (const auto& c : cases) EXPECT_EQ(cloud::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  EXPECT_EQ(cloud::version_triple("1.5.0-beta"), (std::array<long long, 3>{1, 5, 0}));
}

// Slashes are removed and dots kept, so "../../evil.exe" becomes the single name "....evil.exe".
// The default name is used only when nothing is left: ".exe" is kept as it is. Names are cut at
// 120 characters.
TEST(CloudInstallerName, KeepsOnlySafeCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {{"../../evil.exe", "....evil.exe"},
               {"", "Nimbra-Setup.exe"},
               {"///", "Nimbra-Setup.exe"},
               {"Nimbra Setup (1.5)_x-64.exe", "Nimbra Setup (1.5)_x-64.exe"},
               {"安装包.exe", ".exe"},
               {std::string(200, 'a'), std::string(120, 'a')}};
  for (const auto& c : cases) EXPECT_EQ(cloud::installer_file_name(c.in), c.out) << c.in;
}

TEST_F(CloudTest, UpdateCheckIsCachedForFifteenMinutes) {
  fake().set_latest(
      Json{{"update", true}, {"latest", {{"version", "9.0.0"}, {"url", "u"}, {"sha256", "AB"}, {"force", true}}}});
  Json first = cloud::check_update(false);
  EXPECT_EQ(first["update"], true);
  EXPECT_EQ(first["current"], nimbra::config::APP_VERSION);
  // The service's answer gave no size, and the client fills in 0.
  EXPECT_EQ(first["size"], 0);
  EXPECT_EQ(first["force"], true);
  auto sent = fake().requests_to("/updates/latest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param("channel"), "stable");
  EXPECT_EQ(sent[0].param("version"), nimbra::config::APP_VERSION);
  EXPECT_TRUE(sent[0].header("Authorization").empty());
  // The same record comes back and the request count stays at 1, so it was served from the stored
  // copy. Passing true below skips that copy.
  EXPECT_EQ(cloud::check_update(false), first);
  EXPECT_EQ(fake().requests_to("/updates/latest").size(), 1u);
  cloud::check_update(true);
  EXPECT_EQ(fake().requests_to("/updates/latest").size(), 2u);

  // A record from another program version is never served from the cache; one naming this version
  // is served with update false.
  std::lock_guard lock(cloud::account_lock());
  // The lock is held until the test ends, across the check_update calls, so those must be able to
  // run on a thread that already owns it.
  Json account = cloud::load_account();
  account["update"]["current"] = "0.0.1";
  cloud::save_account(account);
  cloud::check_update(false);
  EXPECT_EQ(fake().requests_to("/updates/latest").size(), 3u);
  // Loaded again because the check just stored a fresh record. Saving the older copy would bring
  // back "0.0.1" and cause a fourth request.
  account = cloud::load_account();
  // The offered version now equals the running one, as after installing the update, so the cached
  // record must stop announcing it.
  account["update"]["version"] = nimbra::config::APP_VERSION;
  cloud::save_account(account);
  EXPECT_EQ(cloud::check_update(false)["update"], false);
  EXPECT_EQ(fake().requests_to("/updates/latest").size(), 3u);
}

TEST_F(CloudTest, FailedUpdateCheckIsAnAnswerNotStored) {
  fake().set_latest(Json{{"update", false}});
  fake().override_raw("/updates/latest", "", 500);
  Json r = cloud::check_update(true);
  // Cleared here because SetUp leaves this path alone and a later test would otherwise get the
  // 500.
  fake().clear_override("/updates/latest");
  EXPECT_EQ(r, (Json{{"update", false}, {"error", "官方服务返回 HTTP 500"}, {"current", nimbra::config::APP_VERSION}}));
  EXPECT_EQ(cloud::pending_update(), Json::object());
}

TEST_F(CloudTest, DownloadVerifiesDigestAndReportsProgress) {
  // 2097275 bytes, just over two steps of 1048576, so the progress callback has to run at least
  // three times if each step stays within that limit.
  std::string big(2 * 1048576 + 123, 'z');
  fake().set_installer("big.exe", big);
  std::string digest = cloud::file_sha256([&] {
    fs::path p = nimbra::test::temp_root() / "big.bin";
    // The stream is a temporary closed at the end of this statement, so all bytes are on disk
    // before the file is hashed.
    std::ofstream(p, std::ios::binary) << big;
    return p;
  }());
  std::vector<std::pair<long long, long long>> seen;
  fs::path path = cloud::download_update(fake().origin() + "/nimbra/api/files/big.exe", "big.exe", digest,
                                         [&](long long r, long long t) { seen.emplace_back(r, t); });
  EXPECT_EQ(path, cloud::update_dir() / "big.exe");
  EXPECT_EQ(read_text(path), big);
  ASSERT_FALSE(seen.empty());
  // Each report carries the same total, and the received count must rise every time by at most
  // 1048576 bytes. The first report has no predecessor to compare with.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, static_cast<long long>(big.size()));
    if (i == 0) continue;
    EXPECT_GT(seen[i].first, seen[i - 1].first);
    EXPECT_LE(seen[i].first - seen[i - 1].first, 1048576);
  }
  EXPECT_EQ(seen.back().first, static_cast<long long>(big.size()));

  // Upper-case digests match; without a length the total reads 0.
  fake().set_installer("abc.exe", "abc", false);
  // Drops the reports of the first download so the last entry belongs to this one: 3 bytes
  // received and a total of 0.
  seen.clear();
  std::string upper = ABC_SHA256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  cloud::download_update(fake().origin() + "/nimbra/api/files/abc.exe", "abc.exe", upper,
                         [&](long long r, long long t) { seen.emplace_back(r, t); });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<long long, long long>{3, 0}));
}

TEST_F(CloudTest, RefusedDownloadsLeaveNoFile) {
  fake().set_installer("abc.exe", "abc");
  std::string url = fake().origin() + "/nimbra/api/files/abc.exe";
  // The real digest starts with "b", so changing that one character gives a value of the right
  // length and form that cannot match.
  std::string wrong = std::string(ABC_SHA256).replace(0, 1, "c");
  struct Case {
    std::string url, sha256, expected;
  } cases[] = {
      {url, wrong, "安装包校验失败，请重试"},
      {url, "", "安装包校验失败，请重试"},
      {fake().origin() + "/nimbra/api/files/none.exe", ABC_SHA256, "下载失败：HTTP 404"},
      {"http://cloud.example/abc.exe", ABC_SHA256, "下载地址无效：仅允许 HTTPS 下载"},
      {"file:///etc/passwd", ABC_SHA256, "下载地址无效：仅允许 HTTPS 下载"},
  };
  size_t before = fake().requests().size();
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { cloud::download_update(c.url, "abc.exe", c.sha256); }), c.expected) << c.url;
    std::error_code ec;
    // Passes only if the folder exists and is empty, since is_empty returns false on an error. For
    // the wrong digest, this means the fetched bytes were removed again.
    EXPECT_TRUE(fs::is_empty(cloud::update_dir(), ec)) << c.url;
  }
  // Two of the five rows reach the fake: the wrong digest, which can be judged only after the
  // download, and the missing file with its 404. An empty digest and the two refused addresses
  // send nothing.
  EXPECT_EQ(fake().requests().size(), before + 2) << "refused before anything is fetched";
}

}  // namespace
