// Memories and their search, audit, schedules and their next firing, notes, extensions, statistics.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "db/db.h"
#include "unit/support/temp_store.h"

namespace fs = std::filesystem;
using nimbra::Json;
namespace db = nimbra::db;

namespace {

// The tests on this fixture call the store without starting it themselves, and StatsAndPaths
// already finds one session and one message, so the base fixture hands over a started, seeded
// store. memory() plants rows with chosen ids and times, and ids() reduces a result to its ids so
// that content and order are compared in one step. The compute_next tests touch no store and use
// plain TEST.
class Records : public nimbra::test::FreshStore {
 protected:
  // Memories with fixed times, so the order is known.
  static void memory(db::Connection& conn, const std::string& id, const std::string& project, const std::string& scope,
                     const std::string& content, const Json& tags, double created_at) {
    // db::add_memory takes neither an id nor a time, so the rows go in by SQL. tags is a Json
    // rather than a string so that a caller can also pass null.
    conn.execute(
        "INSERT INTO memories (id, project_id, scope, content, tags, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {id, project, scope, content, tags, created_at});
  }
  static std::vector<std::string> ids(const Json& rows) {
    std::vector<std::string> out;
    for (const Json& r : rows) out.push_back(r["id"]);
    return out;
  }
};

// Pins the local time zone for one test.
class LocalZone {
 public:
  // Saves the old TZ before setting the new one. The value is copied into old_ because setenv may
  // invalidate the pointer that getenv returned.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; localtime_r is not required to look at the
    // variable again by itself.
    tzset();
  }
  ~LocalZone() {
    // had_ tells an unset TZ from an empty one. Restoring an unset variable as an empty string
    // would leave later tests in UTC instead of the system's zone.
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Builds expected times with timegm, which reads the fields as UTC whatever TZ says, so the
// expectations do not depend on the LocalZone in force. Years count from 1900 and months from 0:
// 10 May 2024 becomes tm_year 124, tm_mon 4.
double utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<double>(timegm(&tm));
}

}  // namespace

// The cases fix an order of choice: a positive interval wins, then a readable daily time, and
// otherwise the next firing is one hour after now.
TEST(ComputeNext, FixedZone) {
  // POSIX zone strings count hours west of Greenwich, so the minus sign puts local time ahead of
  // UTC.
  LocalZone zone("CST-8");                        // UTC+8, no daylight saving
  const double at_0800 = utc(2024, 5, 10, 0, 0);  // 08:00 local
  // 07:30 local on 10 May is 23:30 UTC on 9 May, hence the earlier date here.
  const double today_0730 = utc(2024, 5, 9, 23, 30);
  struct Case {
    int64_t interval;
    std::string daily;
    double now, expected;
  };
  // At 08:00 local, 07:30 has passed and the answer is a day later; an hour earlier the same text
  // gives today. Blanks around the numbers and a seconds field make no difference. An interval of
  // 5 adds 300 seconds to now, keeps the fraction and ignores the daily time. Text without two
  // whole numbers falls back to 3600 seconds, as does an hour too large for an int.
  const std::vector<Case> cases = {
      {0, "07:30", at_0800, today_0730 + 86400},
      {0, "07:30", at_0800 - 3600, today_0730},
      {0, "07:30", today_0730, today_0730 + 86400},  // exactly then: tomorrow
      {0, " 07 : 30 ", at_0800 - 3600, today_0730},
      {0, "07:30:59", at_0800 - 3600, today_0730},
      {5, "07:30", at_0800 + 0.25, at_0800 + 0.25 + 300},
      {0, "7", at_0800, at_0800 + 3600},
      {0, "ab:cd", at_0800, at_0800 + 3600},
      {0, "07:", at_0800, at_0800 + 3600},
      {0, "7.5:30", at_0800, at_0800 + 3600},
      {-5, "", at_0800, at_0800 + 3600},
      {0, "", at_0800, at_0800 + 3600},
      // Out-of-range values roll over as the C library normalises them.
      {0, "25:00", at_0800, utc(2024, 5, 10, 17, 0)},  // tomorrow 01:00 local
      {0, "07:75", at_0800, utc(2024, 5, 10, 0, 15)},  // today 08:15 local
      {0, "99999999999:00", at_0800, at_0800 + 3600},
  };
  // The cases share one expectation, so the message prints the inputs to show which one failed.
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(db::compute_next(c.interval, c.daily, c.now), c.expected) << c.interval << " '" << c.daily << "'";
}

// The next firing must be found on the local calendar, not by adding 86400 seconds. 09:00 on 9
// March is 14:00 UTC; a day of seconds later would be 14:00 UTC on the 10th, which is already
// 10:00 local.
TEST(ComputeNext, DaylightSavingUsesTheRuleOfTheDay) {
  // The change rules are written into the string, so the test does not need the system's time zone
  // database.
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");  // summer time from the second Sunday of March
  // 2024-03-10 is the change day: 09:00 that day is summer time (UTC-4).
  EXPECT_DOUBLE_EQ(db::compute_next(0, "09:00", utc(2024, 3, 10, 12, 0)), utc(2024, 3, 10, 13, 0));
  // The day before, after 09:00: 09:00 of the next calendar day, already summer time (23 hours on).
  EXPECT_DOUBLE_EQ(db::compute_next(0, "09:00", utc(2024, 3, 9, 17, 0)), utc(2024, 3, 10, 13, 0));
  // Back to standard time in November: 25 hours from one 09:00 to the next.
  EXPECT_DOUBLE_EQ(db::compute_next(0, "09:00", utc(2024, 11, 2, 13, 0)), utc(2024, 11, 3, 14, 0));
}

// The expected scores come from 1 for each term found plus 3 when the whole query occurs, ignoring
// case and looking in content and tags alike. "together" gets 1 + 1 + 3 = 5, while "both-apart"
// holds both words but not side by side and gets 2. Rows that score 0, such as "unrelated", are
// left out even though that one is the newest.
TEST_F(Records, MemorySearchScoresTermsAndTheWholeQuery) {
  db::Connection conn = db::connect();
  memory(conn, "both-apart", "p1", "project", "redis is a cache", "", 10);
  memory(conn, "together", "p1", "project", "use a Redis Cache layer", "", 5);
  memory(conn, "one-term", "p1", "project", "just redis", nullptr, 20);
  memory(conn, "tags-only", "p1", "project", "", "CACHE redis", 1);
  memory(conn, "global-other", "p2", "global", "redis cache shared", "", 2);
  memory(conn, "private-other", "p2", "project", "redis cache private", "", 30);
  memory(conn, "unrelated", "p1", "project", "nothing here", "", 40);

  // The limit of 10 is above the five matches, so this call shows the complete ranking and the
  // next one shows the cut.
  Json found = db::search_memories(conn, "p1", "redis cache", 10);
  // Scores: together 5, global-other 5 (older), both-apart 2, tags-only 2 (older), one-term 1;
  // private-other belongs to another project and is not a candidate.
  EXPECT_EQ(ids(found), (std::vector<std::string>{"together", "global-other", "both-apart", "tags-only", "one-term"}));
  EXPECT_EQ(db::search_memories(conn, "p1", "redis cache", 1).size(), 1u);
  EXPECT_EQ(found[0]["content"], "use a Redis Cache layer");  // full records

  // One-character queries give no terms: only the whole-query bonus counts.
  memory(conn, "x1", "p3", "project", "a x b", "", 1);
  // This project has its own rows, but the global memory of p2 remains a candidate for it; that
  // one holds no "x" and so does not appear.
  memory(conn, "x2", "p3", "project", "nothing", "", 2);
  EXPECT_EQ(ids(db::search_memories(conn, "p3", "x", 5)), (std::vector<std::string>{"x1"}));
  // A query without blanks is one term: 4 for a memory holding it whole.
  memory(conn, "zh", "p4", "project", "用户喜欢简洁的回答", "", 1);
  EXPECT_EQ(ids(db::search_memories(conn, "p4", "简洁", 5)), (std::vector<std::string>{"zh"}));
  // The term must occur whole. The stored text holds the first two characters but not the four
  // together, so the score is 0.
  EXPECT_TRUE(db::search_memories(conn, "p4", "简洁风格", 5).empty());
  // An empty query finds nothing rather than returning the whole project.
  EXPECT_TRUE(db::search_memories(conn, "p4", "", 5).empty());
}

TEST_F(Records, MemorySearchOrderTiesAndCandidateWindow) {
  db::Connection conn = db::connect();
  // Equal score: newer first.
  memory(conn, "old", "p", "project", "alpha beta", "", 1);
  memory(conn, "new", "p", "project", "beta alpha", "", 2);
  // Despite its id this row comes second: it ties with "old" at 5 and is older, 0.5 against 1.
  // "new" has the latest time but the lowest score, so score is compared before time.
  memory(conn, "best", "p", "project", "alpha beta", "", 0.5);
  // "alpha beta" whole: best and old score 5, new scores 2.
  EXPECT_EQ(ids(db::search_memories(conn, "p", "alpha beta", 5)), (std::vector<std::string>{"old", "best", "new"}));

  // Of 250 matching memories only the newest 200 are candidates.
  conn.begin();
  // One transaction spares 250 separate commits. The times rise with i, so m249 is the newest.
  for (int i = 0; i < 250; ++i) memory(conn, "m" + std::to_string(i), "q", "project", "needle", "", 1000 + i);
  conn.commit();
  // The limit of 1000 is far above the row count, so the 200 results come from the candidate
  // window. They run from m249 down to m50.
  Json found = db::search_memories(conn, "q", "needle", 1000);
  ASSERT_EQ(found.size(), 200u);
  EXPECT_EQ(found.front()["id"], "m249");
  EXPECT_EQ(found.back()["id"], "m50");
}

// Listing by project is narrower than searching: list_memories("p1") leaves out the global memory
// of p2, which search_memories would consider for p1.
TEST_F(Records, MemoriesListAndDelete) {
  Json a = db::add_memory("p1", "fact", "t");
  db::add_memory("p2", "shared", "", "global");
  EXPECT_EQ(a["scope"], "project");
  EXPECT_EQ(a["id"].get<std::string>().size(), 14u);
  EXPECT_EQ(db::list_memories("p1").size(), 1u);  // global memories of other projects are not listed
  EXPECT_EQ(db::list_memories().size(), 2u);
  db::delete_memory(a["id"]);
  EXPECT_EQ(db::list_memories().size(), 1u);
}

// The detail is cut by characters, not bytes. Each of the 2100 characters takes 3 bytes in UTF-8,
// so 2000 of them are 6000 bytes and no character is split.
TEST_F(Records, AuditCutsDetailAndListsNewestFirst) {
  std::string detail;
  for (int i = 0; i < 2100; ++i) detail += "审";
  db::add_audit("file", "a.txt", detail, "ok", "s1", "p1", "user");
  // Leaves out session, project and actor to show their defaults. Being added second, it is
  // expected first in the list.
  db::add_audit("model", "m", "short", "ok");
  Json all = db::list_audit();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["action"], "model");
  EXPECT_EQ(all[0]["actor"], "agent");
  EXPECT_EQ(all[0]["session_id"], "");
  EXPECT_EQ(all[1]["detail"].get<std::string>(), detail.substr(0, 2000 * 3));
  // The first argument is the row limit and the second the project; the entry without a project
  // drops out here.
  EXPECT_EQ(db::list_audit(200, "p1").size(), 1u);
  EXPECT_EQ(db::list_audit(1).size(), 1u);
}

TEST_F(Records, SchedulesCreateUpdateDelete) {
  Json s = db::create_schedule("每日", "总结", "p1", 0, "07:30");
  EXPECT_EQ(s["enabled"], 1);
  EXPECT_EQ(s["last_run"], 0);
  EXPECT_EQ(s["last_status"], "");
  // The next firing is worked out from the record's own created_at, so the test can repeat the sum
  // without knowing the clock.
  EXPECT_DOUBLE_EQ(s["next_run"].get<double>(), db::compute_next(0, "07:30", s["created_at"].get<double>()));
  Json listed = db::list_schedules();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], s);

  // Mixes accepted and refused fields in one call: enabled, last_status and prompt are written,
  // while project_id and interval_minutes are skipped without failing the rest.
  db::update_schedule(s["id"], Json{{"enabled", false},
                                    {"last_status", "triggered:run-1"},
                                    {"prompt", "新"},
                                    {"project_id", "ignored"},
                                    {"interval_minutes", 9}});
  Json u = db::list_schedules()[0];
  EXPECT_EQ(u["enabled"], 0);
  EXPECT_EQ(u["last_status"], "triggered:run-1");
  EXPECT_EQ(u["prompt"], "新");
  EXPECT_EQ(u["project_id"], "p1");
  EXPECT_EQ(u["interval_minutes"], 0);
  db::update_schedule(s["id"], Json{{"daily_at", "09:00"}});  // nothing allowed: nothing written
  // Comparing the whole record also shows that next_run was not recalculated.
  EXPECT_EQ(db::list_schedules()[0], u);
  db::delete_schedule(s["id"]);
  EXPECT_TRUE(db::list_schedules().empty());
}

// An empty id makes upsert_note create one starting with "note-". Saving again under that id
// replaces title, content and audio path, while project, session and creation time keep their
// first values. An id chosen by the caller is accepted even when no such note exists yet.
TEST_F(Records, NotesKeepTheirFirstProject) {
  Json n = db::upsert_note("", "标题", "内容", "p1", "s1", "");
  EXPECT_EQ(n["id"].get<std::string>().rfind("note-", 0), 0u);
  Json again = db::upsert_note(n["id"], "新标题", "新内容", "p2", "s2", "/a.webm");
  EXPECT_EQ(again["project_id"], "p2");  // the answer echoes what was passed
  Json stored = db::list_notes("p1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "新标题");
  EXPECT_EQ(stored[0]["session_id"], "s1");
  EXPECT_EQ(stored[0]["audio_path"], "/a.webm");
  EXPECT_EQ(stored[0]["created_at"], n["created_at"]);
  EXPECT_TRUE(db::list_notes("p2").empty());
  db::upsert_note("front-end-id", "t", "c", "p2");
  EXPECT_EQ(db::list_notes().size(), 2u);
  db::delete_note("front-end-id");
  EXPECT_EQ(db::list_notes().size(), 1u);
}

TEST_F(Records, ExtensionsParseTheirManifest) {
  db::Connection conn = db::connect();
  db::register_extension(conn, "good", "good", "1.0.0", "d", "/x/good", Json{{"name", "good"}}, true, 2);
  // Broken manifest text has to go in by SQL, because register_extension takes an already parsed
  // Json.
  conn.execute(
      "INSERT INTO extensions (id, name, version, description, path, manifest_json, enabled, installed_at) "
      "VALUES ('bad', 'bad', '1', '', '/x/bad', '{broken', 1, 1)");
  EXPECT_EQ(db::extension_ids(conn).size(), 2u);
  Json listed = db::list_extensions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "good");
  EXPECT_EQ(listed[0]["manifest"], (Json{{"name", "good"}}));
  EXPECT_EQ(listed[0]["manifest_json"], R"({"name":"good"})");
  // A manifest that does not parse reads as an empty object, so one damaged row does not stop the
  // listing.
  EXPECT_EQ(listed[1]["manifest"], Json::object());
  db::set_extension_enabled("good", false);
  EXPECT_EQ(db::list_extensions()[0]["enabled"], 0);
  db::delete_extension("bad");
  EXPECT_EQ(db::list_extensions().size(), 1u);
}

TEST_F(Records, StatsAndPaths) {
  Json s = db::stats();
  // The one session and one message come from the seed; a change to the seed changes these
  // numbers.
  EXPECT_EQ(s,
            (Json{{"sessions", 1}, {"messages", 1}, {"memories", 0}, {"audit", 0}, {"models", 0}, {"extensions", 0}}));
  Json p = db::workspace_paths();
  fs::path data = nimbra::config::data_root();
  EXPECT_EQ(p, (Json{{"data", data.string()},
                     {"db", db::database_path().string()},
                     {"workspace", (data / "workspace").string()},
                     {"logs", (data / "logs").string()},
                     {"extensions", (data / "extensions").string()},
                     {"recordings", (data / "recordings").string()}}));
}

// Records reach the front end as they are: created records in their documented order, listed records
// in column order (extensions with the parsed manifest after the columns).
TEST_F(Records, RecordsCarryTheirKeysInOrder) {
  using Keys = std::vector<std::string>;
  // Depends on Json iterating in insertion order. With a type that sorts its keys, the expected
  // lists below would not match.
  auto keys_of = [](const Json& record) {
    Keys out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
  };
  const Keys memory_keys{"id", "project_id", "scope", "content", "tags", "created_at"};
  const Keys schedule_keys{"id",      "name",     "prompt",   "project_id",  "interval_minutes", "daily_at",
                           "enabled", "last_run", "next_run", "last_status", "created_at"};
  const Keys note_keys{"id", "title", "content", "project_id", "session_id", "audio_path", "created_at", "updated_at"};
  Json m = db::add_memory("p", "redis cache", "infra");
  Json sch = db::create_schedule("n", "p", "proj", 5);
  Json note = db::upsert_note("", "t", "c", "proj");
  db::add_audit("file", "a.txt", "d", "ok");
  db::Connection conn = db::connect();
  db::register_extension(conn, "e", "e", "1.0.0", "d", "/x/e", Json{{"name", "e"}}, true, 1);
  struct Case {
    const char* what;
    Json record;
    Keys keys;
  };
  // Each [0] needs the row created above it to be there, so the creating calls must stay ahead of
  // this table.
  const std::vector<Case> cases = {
      {"add_memory", m, memory_keys},
      {"list_memories", db::list_memories("p")[0], memory_keys},
      {"search_memories", db::search_memories(conn, "p", "redis")[0], memory_keys},
      {"create_schedule", sch, schedule_keys},
      {"list_schedules", db::list_schedules()[0], schedule_keys},
      {"upsert_note", note, note_keys},
      {"list_notes", db::list_notes("proj")[0], note_keys},
      {"list_audit", db::list_audit()[0],
       Keys{"id", "ts", "action", "target", "detail", "status", "session_id", "project_id", "actor"}},
      {"list_extensions", db::list_extensions()[0],
       Keys{"id", "name", "version", "description", "path", "manifest_json", "enabled", "installed_at", "manifest"}},
      {"stats", db::stats(), Keys{"sessions", "messages", "memories", "audit", "models", "extensions"}},
      {"workspace_paths", db::workspace_paths(), Keys{"data", "db", "workspace", "logs", "extensions", "recordings"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.record), c.keys) << c.what;
  EXPECT_EQ(sch["interval_minutes"], 5);
  // Five minutes are 300 seconds, counted from the creation time.
  EXPECT_DOUBLE_EQ(sch["next_run"].get<double>(), sch["created_at"].get<double>() + 300);
}
