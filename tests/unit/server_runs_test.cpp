// The pure parts of run orchestration: image checks, conversation titles, and pruning of live states.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/text.h"
#include "common/time.h"
#include "db/db.h"
#include "server/events.h"
#include "server/runs.h"
#include "tools/dispatch.h"
#include "unit/support/temp_store.h"  // the data and configuration folders below a temporary root

namespace fs = std::filesystem;
using nimbra::Json;
namespace db = nimbra::db;
namespace server = nimbra::server;

namespace {

// Events published on BUS from now on, as parsed envelopes.
struct BusTap {
  std::shared_ptr<server::Subscription> sub;
  BusTap() {
    server::BUS().set_loop();
    // A tap receives what is published after this call, so build it before the action whose event
    // the test awaits.
    sub = server::BUS().subscribe();
  }
  ~BusTap() { server::BUS().unsubscribe(sub); }
  // The next event of `type` within a few seconds, or null.
  Json wait_for(const std::string& type) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<server::EventText> got;
      sub->take(got, std::chrono::milliseconds(100));
      for (const auto& text : got) {
        // Each event arrives framed for the stream: "data: {...}" and a blank line.
        std::string body = *text;
        // Only the six characters of the prefix are cut; the line breaks behind the object can
        // stay, since the JSON parser skips trailing whitespace.
        if (body.rfind("data: ", 0) == 0) body = body.substr(6);
        Json e = Json::parse(body);
        // Events of other types are dropped, and so is the rest of the batch once one matches. A
        // second wait on the same tap sees only batches taken later, so await events in the order
        // they are published.
        if (e["type"] == type) return e["data"];
      }
    }
    // After the deadline the caller gets a null value, so its comparison fails instead of the test
    // hanging.
    return nullptr;
  }
};

// 250 tries with 20 ms between them give about five seconds. The predicate is tried before the
// first sleep, so a condition that already holds costs no wait.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 250; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// One bad entry refuses the whole list: a valid PNG followed by a text file gives no images and an
// error, not the PNG alone. Five valid images are likewise refused, not cut to four. Null, an
// empty list and an empty string mean no images and no error. A bare URL or an empty name becomes
// image.png, and a name of 100 letters keeps its first 80.
TEST(CleanImages, AcceptsUpToFourDataUrlsAndNamesThem) {
  const std::string png = "data:image/png;base64,AAAA";
  std::string long_name(100, 'n');
  struct Case {
    Json raw;
    Json images;
    std::string error;
  } cases[] = {
      {nullptr, Json::array(), ""},
      {Json::array(), Json::array(), ""},
      {"", Json::array(), ""},
      {Json({{"a", 1}}), Json::array(), "图片参数格式无效"},
      {Json::array({png, png, png, png, png}), Json::array(), "一次最多上传 4 张图片"},
      {Json::array({png}), Json::array({{{"name", "image.png"}, {"data", png}}}), ""},
      {Json::array({{{"name", ""}, {"data", "data:image/x-anything,1"}}}),
       Json::array({{{"name", "image.png"}, {"data", "data:image/x-anything,1"}}}), ""},
      {Json::array({{{"name", long_name}, {"data", png}}}),
       Json::array({{{"name", std::string(80, 'n')}, {"data", png}}}), ""},
      {Json::array({png, {{"name", "a.txt"}, {"data", "data:text/plain,x"}}}), Json::array(),
       "仅支持 PNG / JPG / WEBP / GIF 图片"},
      {Json::array({{{"name", "n.png"}}}), Json::array(), "仅支持 PNG / JPG / WEBP / GIF 图片"},
      {Json::array({42}), Json::array(), "仅支持 PNG / JPG / WEBP / GIF 图片"},
  };
  for (const auto& c : cases) {
    auto [images, error] = server::clean_images(c.raw);
    EXPECT_EQ(images, c.images) << c.raw.dump();
    EXPECT_EQ(error, c.error) << c.raw.dump();
  }
}

TEST(CleanImages, RefusesDataUrlsAboveTheLimitByName) {
  // The prefix has 22 characters, so this URL is 11,000,022 characters long, just above the limit.
  std::string big = "data:image/png;base64," + std::string(11000000, 'A');
  auto [images, error] = server::clean_images(Json::array({{{"name", "大图.png"}, {"data", big}}}));
  EXPECT_TRUE(images.empty());
  EXPECT_EQ(error, "图片 大图.png 过大，请压缩到 8MB 以内");
  // With its prefix counted this URL has exactly 11,000,000 characters and passes, so the limit
  // applies to the whole URL, not to the payload. Base64 holds three bytes in four characters,
  // which makes that about 8.25 million bytes of image.
  std::string fits = "data:image/png;base64," + std::string(11000000 - 22, 'A');
  EXPECT_EQ(server::clean_images(Json::array({fits})).second, "");
}

// The long case pins the cut at 28 characters, not bytes: 20 from the first line, one space for
// the line break and 7 from the second. A CR LF pair gives one space, not two. Text that is empty
// or only spaces falls back to the number of images.
TEST(Title, FirstLineBreaksBecomeSpacesAndTheTextIsCut) {
  struct Case {
    std::string text;
    size_t images;
    std::string title;
  } cases[] = {
      {"  你好  ", 0, "你好"},
      {"一二三四五六七八九十一二三四五六七八九十\n一二三四五六七八九十一二三四五六七八九十", 0,
       "一二三四五六七八九十一二三四五六七八九十 一二三四五六七"},
      {"a\r\nb\rc", 0, "a b c"},
      {"", 2, "图片消息（2 张）"},
      {"   ", 1, "图片消息（1 张）"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::title_from_message(c.text, c.images), c.title) << c.text;
}

TEST(Runs, PruningRemovesOnlyTheOldestEndedRuns) {
  auto make = [](const std::string& id, double created, bool ended) {
    auto s = std::make_shared<server::RunState>();
    s->run_id = id;
    s->created_at = created;
    s->ended = ended;
    return s;
  };
  // 60 live runs older than every ended one, then 140 ended runs: 200 states, no pruning yet.
  for (int i = 0; i < 60; ++i) server::insert_run(make("live-" + std::to_string(i), i, false));
  // These are created at 100 to 239 and the live runs at 0 to 59, so pruning by age alone would
  // take live runs first and fail below.
  for (int i = 0; i < 140; ++i) server::insert_run(make("ended-" + std::to_string(i), 100 + i, true));
  // The registry is shared by the whole process, so the exact counts hold only while no earlier
  // test has left a run in it.
  EXPECT_EQ(server::run_count(), 200u);
  // The 201st removes the 50 oldest ended runs; the live ones stay, however old.
  server::insert_run(make("newest", 1000, false));
  // 60 live runs, 90 ended ones and the newest remain.
  EXPECT_EQ(server::run_count(), 151u);
  for (int i = 0; i < 60; ++i) EXPECT_NE(server::find_run("live-" + std::to_string(i)), nullptr) << i;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(server::find_run("ended-" + std::to_string(i)), nullptr) << i;
  for (int i = 50; i < 140; ++i) EXPECT_NE(server::find_run("ended-" + std::to_string(i)), nullptr) << i;
  EXPECT_NE(server::find_run("newest"), nullptr);
  // Unknown runs are answered as absent without touching anything.
  EXPECT_EQ(server::cancel_run("run-nope"), Json({{"ok", false}, {"error", "运行不存在"}}));
  EXPECT_EQ(server::approve_plan("run-nope", true, ""), Json({{"ok", false}, {"error", "运行不存在"}}));
}

TEST(Schedules, StartARunInANewConversationOrWaitForTheProject) {
  db::init_db();
  BusTap tap;
  Json gone = db::create_schedule("日报", "写日报", "proj-gone", 10);
  double before = nimbra::now();
  // An empty id means that no run was started; the reason is found on the stored schedule.
  EXPECT_EQ(server::schedule_trigger(gone), "");
  Json stored;
  // The trigger records its outcome in the store, while `gone` still holds the values from
  // creation, so the schedule is read again.
  for (const auto& s : db::list_schedules())
    if (s["id"] == gone["id"]) stored = s;
  EXPECT_EQ(stored["last_status"], "project-missing");
  // The trigger read the clock somewhere between `before` and now, so the next run must lie an
  // hour after some moment in that span.
  EXPECT_GE(stored["next_run"].get<double>(), before + 3600);
  EXPECT_LE(stored["next_run"].get<double>(), nimbra::now() + 3600);

  Json schedule = db::create_schedule("周报", "写周报", "proj-default", 10);
  std::string rid = server::schedule_trigger(schedule);
  ASSERT_FALSE(rid.empty());
  // The tap has been open since before the first trigger, so a notification sent for the missing
  // project would be returned here and break the comparison.
  Json note = tap.wait_for("notification");
  EXPECT_EQ(note, Json({{"level", "info"}, {"title", "定时任务已触发"}, {"message", "周报 → " + rid}}));
  auto state = server::find_run(rid);
  ASSERT_NE(state, nullptr);
  Json session = db::get_session(state->session_id);
  EXPECT_EQ(session["title"], "定时 · 周报");
  EXPECT_EQ(session["mode"], "auto");
  // Without models the run still ends with a stored answer.
  EXPECT_TRUE(eventually([&] { return state->ended.load(); }));
  EXPECT_EQ(db::list_runs("proj-default", 50)[0]["status"], "done");
  EXPECT_EQ(db::list_messages(state->session_id).size(), 2u);
}

TEST(DirectTools, ContextCarriesTheConversationAndRunsOnItsOwnThread) {
  db::init_db();
  EXPECT_THROW(server::tool_context("sess-nope", "tool-1"), std::runtime_error);
  Json ro = db::create_session("proj-default", "t", "readonly", "");
  auto ctx = server::tool_context(ro["id"], "tool-abc");
  // The level comes from the conversation's mode, and the root further down from its project's
  // row.
  EXPECT_EQ(ctx.permission_level, "readonly");
  EXPECT_EQ(ctx.project_id, "proj-default");
  EXPECT_EQ(ctx.run_id, "tool-abc");
  EXPECT_FALSE(ctx.is_cancelled());
  EXPECT_EQ(ctx.root, fs::path(db::get_project("proj-default")["root"].get<std::string>()));

  BusTap tap;
  Json session = db::create_session("proj-default", "t", "auto", "");
  Json started = server::run_tool_async(session["id"], "read_file", {{"path", "README.md"}});
  std::string rid = started["run_id"];
  // Five characters of "tool-" and eight more make 13.
  EXPECT_EQ(rid.size(), 13u);
  EXPECT_EQ(rid.rfind("tool-", 0), 0u);
  Json result = tap.wait_for("tool_result");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["run_id"], rid);
  EXPECT_EQ(result["session_id"], session["id"]);
  EXPECT_FALSE(result.contains("project_id"));
  EXPECT_EQ(result["ok"], true);

  // A failure outside the tool's own handling is reported as a failed result.
  Json failed = server::run_tool_async("sess-nope", "read_file", Json::object(), "tool-fixed");
  EXPECT_EQ(failed, Json({{"run_id", "tool-fixed"}}));
  // The call above still returned its id for an unknown conversation; the failure arrives only as
  // this event, under the id the caller supplied.
  EXPECT_EQ(
      tap.wait_for("tool_result"),
      Json({{"run_id", "tool-fixed"}, {"name", "read_file"}, {"ok", false}, {"output", ""}, {"error", "会话不存在"}}));
}
