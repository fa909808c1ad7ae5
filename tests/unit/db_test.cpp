// The store's start-up (schema, upgrades, seed, legacy renames), settings in the store, the instance
// guard and the workspace records.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/identity.h"
#include "config/paths.h"
#include "config/settings.h"
#include "db/db.h"
#include "platform/secrets.h"
#include "unit/support/temp_store.h"

namespace fs = std::filesystem;
using nimbra::Json;
namespace db = nimbra::db;

namespace {

// Each test works on a store file of its own, starting it up itself.
class Store : public nimbra::test::FreshStore {
 protected:
  // Replaces the base set-up instead of extending it. The store is left unstarted so that a test
  // can first place old files or tables in dir and then call init_db on them.
  void SetUp() override { dir = nimbra::test::use_empty_store(); }
};

std::vector<std::string> names_of(const Json& rows, const char* key = "name") {
  std::vector<std::string> out;
  for (const Json& r : rows) out.push_back(r[key].get<std::string>());
  return out;
}

std::vector<std::string> columns(db::Connection& conn, const std::string& table) {
  return names_of(conn.query("PRAGMA table_info(" + table + ")"));
}

// Keeps the record's own key order, which the key tests compare as well as the names.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

// ---- start-up

TEST_F(Store, FreshStoreHasSchemaSeedAndPrivateFile) {
  db::init_db();
  db::Connection conn = db::connect();
  // sqlite_sequence is SQLite's own table for AUTOINCREMENT and row_counts is bookkeeping, so both
  // are left out. Sorting by name frees the expectation from the order of creation.
  auto tables =
      names_of(conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                          "('sqlite_sequence', 'row_counts') ORDER BY name"));
  EXPECT_EQ(tables, (std::vector<std::string>{"audit", "extensions", "memories", "messages", "models", "notes",
                                              "projects", "runs", "schedules", "sessions", "settings"}));
  auto indexes = names_of(conn.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%'"));
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "idx_messages_session"), indexes.end());
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "idx_runs_session"), indexes.end());
  // SQLite appends added columns at the end of a table. Keeping later columns last in a fresh
  // store gives it the same order as an upgraded one, which the key order of read records relies
  // on.
  EXPECT_EQ(columns(conn, "sessions").back(), "last_prompt_tokens");
  EXPECT_EQ(
      columns(conn, "models"),
      (std::vector<std::string>{"id", "name", "base_url", "api_key", "model", "priority", "is_default", "updated_at",
                                "context_window", "reasoning_effort", "supports_vision", "reasoning_efforts"}));
  // Write-ahead logging is a property of the file. It also means that recent rows can sit in a
  // separate "-wal" file, which matters when a store is renamed.
  EXPECT_EQ(conn.query_value("PRAGMA journal_mode").get<std::string>(), "wal");

  Json projects = db::list_projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], "proj-default");
  EXPECT_EQ(projects[0]["name"], "Nimbra 工作区");
  // The seeded project's root lies under the data root, so the expectation is computed rather than
  // written out.
  EXPECT_EQ(projects[0]["root"], (nimbra::config::data_root() / "workspace").string());
  Json sessions = db::list_sessions("proj-default");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["title"], "新的对话");
  EXPECT_EQ(sessions[0]["mode"], "plan");
  EXPECT_EQ(sessions[0]["id"].get<std::string>().size(), 5u + 12u);
  Json messages = db::list_messages(sessions[0]["id"]);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "assistant");
  // The meta marks this message as the greeting, so it can be told from a model's answer.
  EXPECT_EQ(messages[0]["meta"], (Json{{"kind", "welcome"}}));
  EXPECT_EQ(messages[0]["content"],
            "你好，我是 Nimbra。把目标交给我——我会先规划、再执行，所有敏感操作都会征求你的批准。\n\n"
            "当前处于 **离线命令模式**（尚未配置模型）。你可以打开「设置 → 模型」接入任意 OpenAI 兼容模型，"
            "也可以直接用自然语言让我读取文件、搜索代码、运行测试。");
  EXPECT_TRUE(conn.query_one("SELECT * FROM settings").is_null());  // no settings row is written

  struct stat st {};
  ASSERT_EQ(stat((dir / "nimbra.db").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps only the permission bits. 0600 lets the
  // owner alone read and write the file, which also stores model keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start adds nothing.
  db::init_db();
  // A second start must see the existing project and skip the seed; otherwise each start would add
  // another greeting and conversation.
  EXPECT_EQ(db::list_projects().size(), 1u);
  EXPECT_EQ(db::stats()["sessions"], 1);
  EXPECT_EQ(db::stats()["messages"], 1);
}

// Seeding depends on whether a project exists, not on whether the file is new. Deleting the last
// project therefore brings back the default project with a new conversation at the next start.
TEST_F(Store, SeedReturnsWhenEveryProjectIsDeleted) {
  db::init_db();
  db::delete_project("proj-default");
  EXPECT_TRUE(db::list_projects().empty());
  db::init_db();
  ASSERT_EQ(db::list_projects().size(), 1u);
  EXPECT_EQ(db::stats()["sessions"], 1);
  EXPECT_EQ(db::stats()["messages"], 2);  // the first welcome stays with its deleted conversation
}

TEST_F(Store, EarlierVersionDatabaseIsUpgradedAndKeepsItsRows) {
  {
    // The inner scope closes this connection before init_db opens the same file.
    db::Connection old(dir / "nimbra.db");
    // Each row has a part to play below. The tables lack the later columns, the message's meta is
    // not JSON, the settings carry no ui_revision, one model has an empty address and an
    // unprotected key, and the other has an address of its own.
    old.exec_script(R"sql(
      CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
      CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, root TEXT, created_at REAL, updated_at REAL);
      CREATE TABLE sessions (id TEXT PRIMARY KEY, project_id TEXT, title TEXT, mode TEXT, model_id TEXT,
                             summary TEXT, created_at REAL, updated_at REAL);
      CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT,
                             meta TEXT, created_at REAL);
      CREATE TABLE models (id TEXT PRIMARY KEY, name TEXT, base_url TEXT, api_key TEXT, model TEXT,
                           priority INTEGER, is_default INTEGER, updated_at REAL);
      INSERT INTO settings VALUES ('settings', '{"theme":"dark","language":"en"}');
      INSERT INTO projects VALUES ('proj-old', 'Ostrel 工作区', '/old/root', 1.0, 2.0);
      INSERT INTO sessions VALUES ('sess-old', 'proj-old', '旧对话', 'auto', '', '', 1.0, 2.0);
      INSERT INTO messages (session_id, role, content, meta, created_at) VALUES ('sess-old', 'user', 'hi', 'x', 1.5);
      INSERT INTO models VALUES ('model-plain', 'Qwen3.6 Flash', '', 'sk-plain-old', 'custom', 1, 1, 3.0);
      INSERT INTO models VALUES ('model-own', 'mine', 'http://127.0.0.1:9/v1', '', 'qwen3.6-flash', 2, 0, 3.0);
    )sql");
  }
  db::init_db();
  db::init_db();  // a second start adds no column twice

  db::Connection conn = db::connect();
  // The three added columns follow the old ones, in the same order as
  // WorkspaceRecordsCarryTheirKeysInOrder expects of a fresh store.
  EXPECT_EQ(columns(conn, "sessions"),
            (std::vector<std::string>{"id", "project_id", "title", "mode", "model_id", "summary", "created_at",
                                      "updated_at", "pinned", "compressed_upto", "last_prompt_tokens"}));
  EXPECT_EQ(columns(conn, "projects").back(), "pinned");
  EXPECT_EQ(columns(conn, "models").size(), 12u);

  // Old rows survive and read the declared defaults; the legacy name is replaced; no seed.
  Json projects = db::list_projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "Nimbra 工作区");
  // The old row had no such column; it must read 0 and not null.
  EXPECT_EQ(projects[0]["pinned"], 0);
  Json session = db::get_session("sess-old");
  EXPECT_EQ(session["title"], "旧对话");
  EXPECT_EQ(session["compressed_upto"], 0);
  EXPECT_EQ(session["last_prompt_tokens"], 0);
  Json messages = db::list_messages("sess-old");
  ASSERT_EQ(messages.size(), 1u);
  // The stored "x" does not parse and reads as an empty object instead of failing the whole page.
  EXPECT_EQ(messages[0]["meta"], Json::object());

  // The settings revision upgrade.
  Json stored = nimbra::parse_json_or_discarded(
      conn.query_value("SELECT value FROM settings WHERE key = 'settings'").get<std::string>());
  // Without a ui_revision the record counts as older than the theme change, so dark becomes light.
  // Language is not part of the upgrade and keeps its value.
  EXPECT_EQ(stored["theme"], "light");
  EXPECT_EQ(stored["allow_outside_workspace"], true);
  EXPECT_EQ(stored["ui_revision"], 3);
  EXPECT_EQ(stored["language"], "en");

  // Presets complete what the user left empty, and nothing the user filled in.
  Json plain = db::get_model("model-plain");
  EXPECT_EQ(plain["context_window"], 1000000);
  EXPECT_EQ(plain["reasoning_efforts"], (Json{"low", "medium", "high"}));
  EXPECT_EQ(plain["base_url"], std::string(nimbra::config::OFFICIAL_BASE_URL));
  // The preset supplies the list of possible efforts but picks none of them.
  EXPECT_EQ(plain["reasoning_effort"], "");
  EXPECT_EQ(db::get_model("model-own")["base_url"], "http://127.0.0.1:9/v1");

  // The plain key of the earlier version still works and is protected at the next save.
  EXPECT_EQ(plain["api_key"], "sk-plain-old");
  // The listing reports that a key is set. The model meant here is the first in the list, with
  // priority 1.
  EXPECT_EQ(db::list_models()[0]["api_key_set"], true);
  // No api_key is given. The save must keep the stored key rather than clear it, and write it back
  // in protected form.
  db::upsert_model({.id = "model-plain", .name = "Qwen3.6 Flash", .model = "custom", .context_window = 5});
  // Reads the column directly, because get_model returns the plain key and would hide how it is
  // stored.
  std::string raw = db::connect().query_value("SELECT api_key FROM models WHERE id = 'model-plain'").get<std::string>();
  EXPECT_TRUE(nimbra::platform::is_protected(raw));
  EXPECT_EQ(db::get_model("model-plain")["api_key"], "sk-plain-old");
}

// Damages a complete store in one place at a time and starts it again. Start-up has to look at the
// parts themselves, since a store that was once complete can still lack an index, trigger, table,
// column or counter row.
TEST_F(Store, AnyMissingPartOfACompleteSchemaIsMadeAgain) {
  db::init_db();
  // Together with the seeded session this makes two, so a counter row rebuilt as 0 or 1 would fail
  // its check.
  db::create_session("proj-default");
  // Opens a new connection on each call and so reads the schema as it is now. Sorting hides that a
  // repaired object is created later than the rest.
  auto schema_names = [] {
    return names_of(db::connect().query("SELECT name FROM sqlite_schema ORDER BY type, name"));
  };
  // Must be taken before the first damage, as it is the yardstick for each repair.
  std::vector<std::string> complete = schema_names();
  struct Case {
    const char* damage;
    const char* check;  // one row with 1 once repaired
  };
  // The dropped column and the deleted counter row do not change the list of schema names, so only
  // the check query can show their repair. The counter's check compares it with the real number of
  // sessions.
  const Case cases[] = {
      {"DROP INDEX idx_models_order", "SELECT count(*) FROM sqlite_schema WHERE name = 'idx_models_order'"},
      {"DROP INDEX idx_messages_session", "SELECT count(*) FROM sqlite_schema WHERE name = 'idx_messages_session'"},
      {"DROP TRIGGER row_counts_audit_delete",
       "SELECT count(*) FROM sqlite_schema WHERE name = 'row_counts_audit_delete'"},
      {"DROP TABLE notes", "SELECT count(*) FROM sqlite_schema WHERE name = 'notes'"},
      {"ALTER TABLE models DROP COLUMN reasoning_efforts",
       "SELECT count(*) FROM pragma_table_info('models') WHERE name = 'reasoning_efforts'"},
      {"DELETE FROM row_counts WHERE name = 'sessions'",
       "SELECT n = (SELECT count(*) FROM sessions) FROM row_counts WHERE name = 'sessions'"},
  };
  for (const Case& c : cases) {
    // Each damage is repaired before the next one is done, so a failed repair can also upset the
    // cases after it.
    db::connect().execute(c.damage);
    db::init_db();
    EXPECT_EQ(db::connect().query_value(c.check), 1) << c.damage;
    EXPECT_EQ(schema_names(), complete) << c.damage;
  }
}

TEST_F(Store, LegacyDatabaseFileIsRenamedOnlyWhenTheNewOneIsMissing) {
  {
    // A store under the legacy file name, closed at the end of the scope so that it can be moved.
    db::Connection legacy(dir / "ostrel.db");
    legacy.exec_script(
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, root TEXT, created_at REAL, "
        "updated_at REAL); INSERT INTO projects VALUES ('proj-l', 'legacy', '/l', 1, 1);");
  }
  db::init_db();
  EXPECT_FALSE(fs::exists(dir / "ostrel.db"));
  // One project means that the legacy row was found before seeding was decided; a default project
  // beside it would make two.
  ASSERT_EQ(db::list_projects().size(), 1u);
  EXPECT_EQ(db::list_projects()[0]["id"], "proj-l");

  // A legacy store whose last writes still sit in its write-ahead log (the old process was killed)
  // keeps them when it is moved.
  fs::path live = dir / "live", crashed = dir / "crashed";
  // "live" holds the open writer and "crashed" the copy of its files that the store is then
  // started on.
  fs::create_directories(live);
  fs::create_directories(crashed);
  {
    db::Connection legacy(live / "ostrel.db");
    // With automatic checkpoints off, the rows stay in the "-wal" file. Closing the last
    // connection would normally fold the log into the main file and delete it, so the copies below
    // must be made inside this scope.
    legacy.exec_script(
        "PRAGMA wal_autocheckpoint=0; CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, root TEXT, "
        "created_at REAL, updated_at REAL); INSERT INTO projects VALUES ('proj-w', 'wal', '/w', 1, 1);");
    // Copy the files while the writer is still open, as a killed process leaves them.
    fs::copy_file(live / "ostrel.db", crashed / "ostrel.db");
    fs::copy_file(live / "ostrel.db-wal", crashed / "ostrel.db-wal");
  }
  // Points the store at a file that does not exist yet, beside the copied legacy files.
  db::set_database_path(crashed / "nimbra.db");
  db::init_db();
  // SQLite looks for a log named after its database file. If only the main file were renamed, the
  // log would no longer belong to it and this project would be lost.
  ASSERT_EQ(db::list_projects().size(), 1u);
  EXPECT_EQ(db::list_projects()[0]["id"], "proj-w");

  // Both present: the old file is left alone and the new one is used.
  fs::path other = dir / "both";
  fs::create_directories(other);
  {
    // Each file gets a marker table of its own, so the schema tells which one was opened.
    db::Connection legacy(other / "ostrel.db");
    legacy.exec_script("CREATE TABLE marker (x INTEGER);");
  }
  {
    db::Connection current(other / "nimbra.db");
    current.exec_script("CREATE TABLE current_marker (x INTEGER);");
  }
  db::set_database_path(other / "nimbra.db");
  // init_db is not called here: connecting alone must pick the right file and leave the legacy one
  // in place.
  db::Connection conn = db::connect();
  EXPECT_TRUE(fs::exists(other / "ostrel.db"));
  EXPECT_FALSE(conn.query_one("SELECT name FROM sqlite_master WHERE name = 'current_marker'").is_null());
}

// move_legacy_roots rewrites the roots that start with the old prefix and returns how many it
// changed. The prefix deliberately holds "_" and "%", which a LIKE pattern would treat as
// wildcards.
TEST_F(Store, LegacyRootPrefixIsMatchedLiterallyAndOnlyAtTheStart) {
  db::init_db();
  struct Case {
    std::string root, expected;
  };
  const std::string old_prefix = "/home/a_b%c/OstrelAgent/data";
  const std::string new_prefix = "/home/a_b%c/Nimbra/data";
  // The first three cases match and the last four do not. "data2" shows that the prefix must be
  // followed by a separator or by the end of the path.
  std::vector<Case> cases = {
      {"/home/a_b%c/OstrelAgent/data", "/home/a_b%c/Nimbra/data"},
      {"/home/a_b%c/OstrelAgent/data/proj", "/home/a_b%c/Nimbra/data/proj"},
      // Only the leading prefix is replaced.
      {"/home/a_b%c/OstrelAgent/data/x/home/a_b%c/OstrelAgent/data",
       "/home/a_b%c/Nimbra/data/x/home/a_b%c/OstrelAgent/data"},
      // "_" and "%" are no wildcards.
      {"/home/aXbYc/OstrelAgent/data/proj", "/home/aXbYc/OstrelAgent/data/proj"},
      {"/home/a_bZZZc/OstrelAgent/data/proj", "/home/a_bZZZc/OstrelAgent/data/proj"},
      // The prefix ends at a path element.
      {"/home/a_b%c/OstrelAgent/data2/proj", "/home/a_b%c/OstrelAgent/data2/proj"},
      {"/elsewhere/home/a_b%c/OstrelAgent/data", "/elsewhere/home/a_b%c/OstrelAgent/data"},
  };
  db::Connection conn = db::connect();
  // The index in the id ties each row to its case when the roots are read back.
  for (size_t i = 0; i < cases.size(); ++i)
    conn.execute("INSERT INTO projects (id, name, root, created_at, updated_at) VALUES (?1, 'p', ?2, 0, 0)",
                 {"p" + std::to_string(i), cases[i].root});
  // Counts changed rows only: three of the seven, with the seeded project not among them.
  EXPECT_EQ(db::move_legacy_roots(conn, old_prefix, new_prefix, false), 3);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(db::get_project("p" + std::to_string(i))["root"], cases[i].expected) << cases[i].root;

  // The stored root writes the folder in capitals, unlike the prefix passed below.
  conn.execute("INSERT INTO projects (id, name, root, created_at, updated_at) VALUES ('w', 'p', ?1, 0, 0)",
               {"C:\\Users\\U\\AppData\\Local\\OSTRELAGENT\\data\\proj"});
  // With the last argument true, letter case is ignored and backslashes separate the path. The
  // matched part takes the new prefix's spelling, and "\proj" is kept as it was.
  EXPECT_EQ(db::move_legacy_roots(conn, "C:\\Users\\U\\AppData\\Local\\OstrelAgent\\data",
                                  "C:\\Users\\U\\AppData\\Local\\Nimbra\\data", true),
            1);
  EXPECT_EQ(db::get_project("w")["root"], "C:\\Users\\U\\AppData\\Local\\Nimbra\\data\\proj");
}

// ---- settings in the store

TEST_F(Store, SettingsReadOverlaysDefaultsAndFloorsTheCharacterLimit) {
  db::init_db();
  db::Connection conn = db::connect();
  // Start-up writes no settings row, so reading must behave as if an empty text were stored.
  EXPECT_EQ(db::read_settings(conn), nimbra::config::settings_from_stored(""));  // no row: the defaults

  struct Case {
    std::string stored;
    Json limit;
  };
  // A limit that is too low, not a number or unreadable is replaced by 60000. It is not raised to
  // the nearest allowed value: 15000 gives 60000, while 20000 is accepted as it stands.
  for (const Case& c : std::vector<Case>{{R"({"context_char_limit":15000})", 60000},
                                         {R"({"context_char_limit":"abc"})", 60000},
                                         {R"({"context_char_limit":0})", 60000},
                                         {R"({"context_char_limit":20000})", 20000},
                                         {"not json", 60000}}) {
    conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ?1)", {c.stored});
    EXPECT_EQ(db::read_settings(conn)["context_char_limit"], c.limit) << c.stored;
  }
  // A partial record: theme is missing and must come from the defaults, while ui_revision is not
  // among the defaults and must pass through.
  conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ?1)",
               {R"({"language":"en","ui_revision":3})"});
  Json s = db::settings_now();
  EXPECT_EQ(s["theme"], "light");
  EXPECT_EQ(s["language"], "en");
  EXPECT_EQ(s["ui_revision"], 3);
  // The extra key is ui_revision, laid over the default ones.
  EXPECT_EQ(s.size(), nimbra::config::DEFAULT_SETTINGS().size() + 1);

  // The stored record keeps what was written; reading applies the floor again.
  Json stored = db::write_settings(conn, Json{{"context_char_limit", 100}, {"extra", "kept"}});
  EXPECT_EQ(stored["context_char_limit"], 100);
  EXPECT_EQ(stored["extra"], "kept");
  EXPECT_EQ(stored.size(), nimbra::config::DEFAULT_SETTINGS().size() + 1);  // the old ui_revision is gone
  // The same 100 that was stored now reads as 60000, because the floor belongs to reading and not
  // to writing.
  EXPECT_EQ(db::settings_now()["context_char_limit"], 60000);
  EXPECT_EQ(db::save_settings(Json{{"theme", "dark"}})["theme"], "dark");
  EXPECT_EQ(db::settings_now()["theme"], "dark");
}

// A revision below 2, or one that is missing or unreadable, resets the theme to light. Revision 2
// keeps its theme but still gets allow_outside_workspace, and revision 3 is left untouched.
TEST_F(Store, SettingsRevisionUpgradeKeepsANewerTheme) {
  struct Case {
    std::string stored;
    std::string theme;
    // Doubles as the expected allow_outside_workspace: the upgrade sets it to true, and the one
    // record already at revision 3 keeps its false.
    bool upgraded;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"ui_revision":2,"theme":"dark","allow_outside_workspace":false})", "dark", true},
           {R"({"theme":"dark"})", "light", true},
           {R"({"ui_revision":"","theme":"dark"})", "light", true},
           {R"({"ui_revision":"abc","theme":"dark"})", "light", true},
           {R"({"ui_revision":3,"theme":"dark","allow_outside_workspace":false})", "dark", false},
           {"[1,2]", "light", true},
           {"not json", "light", true},
       }) {
    {
      db::Connection conn = db::connect();
      // On the first pass init_db has not run yet, so the table is made by hand; on later passes
      // it already exists.
      conn.exec_script("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);");
      conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ?1)", {c.stored});
    }
    db::init_db();
    Json s = db::settings_now();
    EXPECT_EQ(s["theme"], c.theme) << c.stored;
    EXPECT_EQ(s["allow_outside_workspace"], c.upgraded) << c.stored;
    EXPECT_EQ(s["ui_revision"], 3) << c.stored;
  }
  // A value that does not parse is replaced by the three upgraded keys alone.
  std::string raw = db::connect().query_value("SELECT value FROM settings WHERE key = 'settings'").get<std::string>();
  EXPECT_EQ(nimbra::parse_json_or_discarded(raw),
            (Json{{"theme", "light"}, {"allow_outside_workspace", true}, {"ui_revision", 3}}));
}

// update_settings must read, change and write as one step. If two threads could both read 7, both
// would store 8 and one increment would be gone; here the counter must reach 8 * 25 = 200.
TEST_F(Store, ConcurrentSettingsUpdatesLoseNoChange) {
  db::init_db();
  constexpr int THREADS = 8, EACH = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < EACH; ++i) {
        // An exception that leaves a thread's function ends the whole program, so failures are
        // counted here and checked after the join.
        try {
          db::update_settings([&](Json& s) {
            s["counter"] = s.value("counter", 0) + 1;
            // Each thread also writes a key of its own, which shows whether one thread's update
            // wiped out another's.
            s["seen_" + std::to_string(t)] = i + 1;
          });
        } catch (...) {
          ++failures;
        }
      }
    });
  // The counter and the settings are complete only once the threads have finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Json s = db::settings_now();
  EXPECT_EQ(s["counter"], THREADS * EACH);
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(s["seen_" + std::to_string(t)], EACH);
}

TEST_F(Store, InstanceLockIsHeldForTheProcess) {
  fs::path lock = db::database_path().parent_path() / "nimbra.lock";
  // Later checks make sense only if the lock was obtained, so a failure here ends the test.
  ASSERT_TRUE(db::acquire_instance_lock());
  EXPECT_TRUE(db::acquire_instance_lock());  // repeated calls keep the answer
  // Another open file description (as another process would have) cannot take it.
  int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the call return at once; without it the test would wait for ever on the lock its
  // own process holds.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(fd);
}

// ---- workspace records

TEST_F(Store, ProjectsOrderByPinThenRecencyAndDeleteCascadesToConversations) {
  db::init_db();
  db::Connection conn = db::connect();
  // Removes the seeded project, so that the four rows with known times are the only ones.
  conn.execute("DELETE FROM projects");
  for (auto [id, t] : std::vector<std::pair<std::string, double>>{{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}})
    conn.execute("INSERT INTO projects (id, name, root, created_at, updated_at) VALUES (?1, ?1, '/r', ?2, ?2)",
                 {id, t});
  db::set_project_pinned("a", true);
  db::set_project_pinned("b", true);
  // Pinned projects come first, and within each group the later time leads: b (20), a (10), then d
  // (40), c (30).
  EXPECT_EQ(names_of(db::list_projects(), "id"), (std::vector<std::string>{"b", "a", "d", "c"}));
  // Pinning leaves updated_at alone, so a project returns to its former place once it is unpinned.
  EXPECT_EQ(db::get_project("a")["updated_at"], 10.0);
  // With 20, b is now the oldest of the unpinned projects and falls behind c.
  db::set_project_pinned("b", false);
  EXPECT_EQ(names_of(db::list_projects(), "id"), (std::vector<std::string>{"a", "d", "c", "b"}));
  EXPECT_TRUE(db::get_project("nope").is_null());

  Json p = db::create_project("新项目", "/tmp/x");
  EXPECT_EQ(p["id"].get<std::string>().rfind("proj-", 0), 0u);
  EXPECT_EQ(p["id"].get<std::string>().size(), 15u);
  EXPECT_EQ(p["pinned"], 0);
  // The record returned on creation equals the one read back, so a caller need not read it again.
  EXPECT_EQ(db::get_project(p["id"]), p);

  Json s = db::create_session(p["id"]);
  db::add_message(s["id"], "user", "hello");
  db::delete_project(p["id"]);
  EXPECT_TRUE(db::get_session(s["id"]).is_null());
  EXPECT_EQ(db::list_messages(s["id"]).size(), 1u);  // messages stay
}

TEST_F(Store, SessionUpdatesApplyOnlyAllowedFields) {
  db::init_db();
  Json a = db::create_session("proj-x", "A");
  Json b = db::create_session("proj-x", "B", "auto", "model-1");
  EXPECT_EQ(b["mode"], "auto");
  EXPECT_EQ(b["model_id"], "model-1");
  // The record returned on creation is shorter than the one read later, so callers must not expect
  // this key in it.
  EXPECT_FALSE(b.contains("compressed_upto"));
  // Makes b the latest to be updated, so that a wrongly refreshed updated_at on a would show in
  // the order below.
  db::update_session(b["id"], Json{{"title", "B2"}});
  Json before = db::get_session(a["id"]);
  // Neither field may be changed. With nothing left to write, the time must stay as well, or the
  // conversation would jump to the top of the list.
  db::update_session(a["id"], Json{{"project_id", "elsewhere"}, {"created_at", 1}});
  EXPECT_EQ(db::get_session(a["id"]), before);  // nothing written, updated_at included
  EXPECT_EQ(db::list_sessions("proj-x")[0]["id"], b["id"]);
  // a is now pinned and also the latest to be updated, and comes first. The boolean reads back as
  // 1.
  db::update_session(a["id"], Json{{"title", "A2"}, {"pinned", true}, {"summary", "s"}, {"compressed_upto", 7}});
  Json s = db::get_session(a["id"]);
  EXPECT_EQ(s["title"], "A2");
  EXPECT_EQ(s["pinned"], 1);
  EXPECT_EQ(s["compressed_upto"], 7);
  EXPECT_EQ(s["project_id"], "proj-x");
  EXPECT_EQ(db::list_sessions("proj-x")[0]["id"], a["id"]);
  db::delete_session(a["id"]);
  EXPECT_TRUE(db::get_session(a["id"]).is_null());
}

TEST_F(Store, MessagesPageFromTheNewestAndParseMeta) {
  db::init_db();
  Json s = db::create_session("p");
  int64_t last = 0;
  {
    // 600 messages in one transaction keeps the test quick.
    db::Connection conn = db::connect();
    conn.begin();
    // The rows share one created_at, so their order can only come from the id. The last row gets
    // the unreadable meta, which puts it on the newest page.
    for (int i = 0; i < 600; ++i)
      conn.execute("INSERT INTO messages (session_id, role, content, meta, created_at) VALUES (?1, 'user', ?2, ?3, 1)",
                   {s["id"], std::to_string(i), i == 599 ? "not json" : ""});
    conn.commit();
  }
  // The default page is 500 rows: the newest ones, but listed oldest first. Of contents 0 to 599
  // it therefore holds 100 to 599.
  Json page = db::list_messages(s["id"]);
  ASSERT_EQ(page.size(), 500u);
  EXPECT_EQ(page.front()["content"], "100");
  EXPECT_EQ(page.back()["content"], "599");
  EXPECT_EQ(page.back()["meta"], Json::object());
  last = page.back()["id"].get<int64_t>();
  // The third argument asks for rows after that id. Nothing follows the last one, and starting
  // from last - 3 gives exactly three.
  EXPECT_TRUE(db::list_messages(s["id"], 500, last).empty());
  EXPECT_EQ(db::list_messages(s["id"], 800, last - 3).size(), 3u);
  // The session id is a column of the table but is not passed on, since the caller already gave
  // it.
  std::vector<std::string> keys;
  for (auto it = page[0].begin(); it != page[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "content", "meta", "created_at"}));

  double before = db::get_session(s["id"])["updated_at"].get<double>();
  // The returned id is one above the last because ids are handed out in sequence and no other
  // message was added in between.
  int64_t id = db::add_message(s["id"], "assistant", "答复", Json{{"kind", "answer"}, {"n", 1}});
  EXPECT_EQ(id, last + 1);
  // Adding a message refreshes the conversation's time. The test allows equality, as the clock may
  // not have moved between the two calls.
  EXPECT_GE(db::get_session(s["id"])["updated_at"].get<double>(), before);
  EXPECT_EQ(db::list_messages(s["id"], 1)[0]["meta"], (Json{{"kind", "answer"}, {"n", 1}}));
}

// Follows runs from creation to their end. update_run writes only the parts it is given, and
// mark_interrupted_runs closes what is still running.
TEST_F(Store, RunsMoveThroughTheirStates) {
  db::init_db();
  Json r1 = db::create_run("s1", "p1", "plan", "做点什么");
  Json r2 = db::create_run("s1", "p2", "auto", "x");
  EXPECT_EQ(r1["status"], "running");
  EXPECT_EQ(r1["id"].get<std::string>().size(), 14u);

  db::update_run(r1["id"]);  // nothing given: nothing written
  Json listed = db::list_runs("p1");
  ASSERT_EQ(listed.size(), 1u);
  // A run without a plan or agents reads as an empty object and an empty array, so readers need no
  // null check.
  EXPECT_EQ(listed[0]["plan_json"], Json::object());
  EXPECT_EQ(listed[0]["agents_json"], Json::array());

  db::update_run(r1["id"], std::nullopt, Json::object());
  // An empty object counts as given and is written, unlike an omitted argument. Only the raw
  // column shows this, since list_runs returns an empty object in both cases.
  EXPECT_EQ(db::connect().query_value("SELECT plan_json FROM runs WHERE id = ?1", {r1["id"]}), "{}");
  db::update_run(r1["id"], "", Json{{"steps", Json::array({"a"})}}, Json::array({Json{{"name", "x"}}}));
  listed = db::list_runs("p1");
  EXPECT_EQ(listed[0]["status"], "running");  // an empty status is not stored
  EXPECT_EQ(listed[0]["plan_json"]["steps"][0], "a");
  EXPECT_EQ(listed[0]["agents_json"][0]["name"], "x");

  // Finishes r2, so that marking has a run it must not touch.
  db::update_run(r2["id"], "done");
  db::create_run("s2", "p1", "plan", "y");
  db::create_run("s2", "p1", "plan", "z");
  // Three runs are still running: r1 and the two of s2. The second call finds none left, so
  // repeating it changes nothing.
  EXPECT_EQ(db::mark_interrupted_runs(), 3);
  EXPECT_EQ(db::mark_interrupted_runs(), 0);
  Json all = db::list_runs();
  EXPECT_EQ(all.size(), 4u);
  for (const Json& r : all) EXPECT_EQ(r["status"], r["id"] == r2["id"] ? "done" : "interrupted");
  // An empty project means no filter, and the second argument limits the number of runs.
  EXPECT_EQ(db::list_runs("", 2).size(), 2u);
}

// The routes hand these records to the front end as they are, so their keys and key order are part of
// the interface: created records in their documented order, read records in column order.
TEST_F(Store, WorkspaceRecordsCarryTheirKeysInOrder) {
  db::init_db();
  using Keys = std::vector<std::string>;
  const Keys project_keys{"id", "name", "root", "created_at", "updated_at", "pinned"};
  // Full column order as read from the table. create_session returns the first nine, without the
  // two counters at the end, and the table below cuts the list accordingly.
  const Keys session_keys{"id",
                          "project_id",
                          "title",
                          "mode",
                          "model_id",
                          "summary",
                          "created_at",
                          "updated_at",
                          "pinned",
                          "compressed_upto",
                          "last_prompt_tokens"};
  Json p = db::create_project("P", "/tmp/p");
  Json s = db::create_session(p["id"]);
  Json r = db::create_run(s["id"], p["id"], "auto", "go");
  // Gives the run a plan and agents before it is listed. r itself still holds the shorter record
  // from its creation.
  db::update_run(r["id"], "done", Json{{"steps", Json::array()}}, Json::array());
  struct Case {
    const char* what;
    Json record;
    Keys keys;
  };
  // The records are collected when this table is built, so the creating calls and the update must
  // come before it. A listed run has both JSON columns and updated_at in addition to what
  // create_run returned.
  const std::vector<Case> cases = {
      {"create_project", p, project_keys},
      {"get_project", db::get_project(p["id"]), project_keys},
      {"list_projects", db::list_projects()[0], project_keys},
      {"create_session", s, Keys(session_keys.begin(), session_keys.begin() + 9)},
      {"get_session", db::get_session(s["id"]), session_keys},
      {"list_sessions", db::list_sessions(p["id"])[0], session_keys},
      {"create_run", r, Keys{"id", "session_id", "project_id", "mode", "prompt", "status", "created_at"}},
      {"list_runs", db::list_runs(p["id"])[0],
       Keys{"id", "session_id", "project_id", "mode", "prompt", "status", "plan_json", "agents_json", "created_at",
            "updated_at"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.record), c.keys) << c.what;
  EXPECT_EQ(s["summary"], "");
  EXPECT_EQ(s["pinned"], 0);
  EXPECT_EQ(db::list_runs(p["id"])[0]["status"], "done");
}
