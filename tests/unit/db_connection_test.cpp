// The store's connection pool and its row counters: connections are reused and come back clean, threads
// and other processes write beside it, switching or replacing the store file, WAL from the first byte.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "common/log.h"
#include "platform/log_file.h"
#include "db/db.h"
#include "unit/support/temp_store.h"

extern char** environ;

namespace fs = std::filesystem;
using nimbra::Json;
namespace db = nimbra::db;

namespace {

constexpr const char* WRITER_ENV = "NIMBRA_TEST_STORE_WRITER";

// As another process: with the store file named in WRITER_ENV, this program inserts and deletes
// messages and audit entries on a plain connection of its own (without our connection settings),
// then ends before any test runs.
const bool writer_child = [] {
  const char* file = std::getenv(WRITER_ENV);
  if (!file) return false;
  int status = 0;
  try {
    db::Connection conn{fs::path(file)};
    conn.execute("PRAGMA recursive_triggers=OFF");
    for (int round = 0; round < 50; ++round) {
      conn.begin();
      for (int i = 0; i < 10; ++i) {
        conn.execute(
            "INSERT INTO messages (session_id, role, content, meta, created_at) "
            "VALUES ('sess-w', 'user', 'w', '{}', 1)");
        conn.execute("INSERT INTO audit (ts, action, target, detail, status) VALUES (1, 'file', 'w', '', 'ok')");
      }
      conn.execute("DELETE FROM messages WHERE id = (SELECT max(id) FROM messages WHERE session_id = 'sess-w')");
      conn.commit();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(nimbra::test::temp_root(), ec);  // this process's own, unused
  std::_Exit(status);
}();

// Starts this program as the writer of `file`; the process id.
pid_t start_writer(const fs::path& file) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string env = std::string(WRITER_ENV) + "=" + file.string();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
  return pid;
}

int64_t count_rows(const std::string& table) {
  return db::connect().query_value("SELECT count(*) FROM " + table).get<int64_t>();
}

// Every counted statistic against a count of the table's rows.
void expect_exact_stats() {
  Json stats = db::stats();
  for (const char* table : {"sessions", "messages", "memories", "audit", "models", "extensions"})
    EXPECT_EQ(stats[table], count_rows(table)) << table;
}

class Pool : public nimbra::test::FreshStore {};

}  // namespace

TEST_F(Pool, ConnectionIsReusedAndNeverComesBackInATransaction) {
  uint64_t first;
  {
    db::Connection conn = db::connect();
    first = conn.serial();
  }
  EXPECT_EQ(db::connect().serial(), first) << "the same thread gets its warm connection back";

  // A write that throws is rolled back, and its connection is handed out again with no transaction.
  Json before = db::list_projects();
  EXPECT_THROW(db::write_transaction([](db::Connection& conn) {
                 conn.execute("INSERT INTO projects (id, name) VALUES ('proj-gone', 'x')");
                 conn.execute("INSERT INTO no_such_table VALUES (1)");
               }),
               db::Error);
  // A connection left with an open transaction by its user is rolled back when it goes back.
  {
    db::Connection conn = db::connect();
    conn.begin();
    conn.execute("INSERT INTO projects (id, name) VALUES ('proj-left', 'x')");
  }
  db::Connection again = db::connect();
  EXPECT_EQ(again.serial(), first);
  EXPECT_FALSE(again.in_transaction());
  EXPECT_EQ(db::list_projects(), before);
  // The write lock was released with it: another connection writes at once.
  db::Connection other{dir / "nimbra.db"};
  other.execute("PRAGMA busy_timeout=0");
  EXPECT_NO_THROW(other.execute("INSERT INTO projects (id, name) VALUES ('proj-other', 'y')"));
}

TEST_F(Pool, TwoThreadsWriteAtOnceAndCountsStayExact) {
  Json s = db::create_session("proj-default");
  std::vector<std::thread> writers;
  std::vector<std::string> errors(2);
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      try {
        for (int i = 0; i < 100; ++i) {
          db::add_message(s["id"], "user", "from " + std::to_string(w));
          db::add_audit("file", "t", "d", "ok");
        }
      } catch (const std::exception& e) {
        errors[w] = e.what();
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(db::list_messages(s["id"]).size(), 200u);
  EXPECT_EQ(db::stats()["audit"], 200);
  expect_exact_stats();
}

TEST_F(Pool, AnotherProcessWritingKeepsOurCountsExact) {
  db::add_message(db::create_session("proj-default")["id"], "user", "ours");
  Json warm = db::stats();  // our pooled connections are open while the other process writes
  pid_t pid = start_writer(dir / "nimbra.db");
  for (int i = 0; i < 100; ++i) db::add_audit("file", "ours", "", "ok");
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Json stats = db::stats();
  EXPECT_EQ(stats["messages"], warm["messages"].get<int64_t>() + 50 * 9);
  EXPECT_EQ(stats["audit"], 100 + 50 * 10);
  expect_exact_stats();
}

TEST_F(Pool, CountsFollowDeletesReplacesAndUpgrades) {
  Json s = db::create_session("proj-default");
  for (int i = 0; i < 3; ++i) db::add_message(s["id"], "user", "m");
  db::add_memory("proj-default", "fact");
  db::delete_session(s["id"]);         // its messages go row by row
  db::delete_project("proj-default");  // the seeded conversation goes with it
  db::connect().execute("INSERT OR REPLACE INTO memories (id, content) SELECT id, 'again' FROM memories");
  expect_exact_stats();
  EXPECT_EQ(db::stats()["sessions"], 0);

  // A store written before the counters existed is counted once when it is started up.
  fs::path old = dir / "old";
  fs::create_directories(old);
  {
    db::Connection conn{old / "nimbra.db"};
    conn.exec_script(R"sql(
      CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT,
                             meta TEXT, created_at REAL);
      INSERT INTO messages (session_id, role, content, meta, created_at)
        VALUES ('a', 'user', '1', '', 1), ('a', 'user', '2', '', 1);
    )sql");
  }
  db::set_database_path(old / "nimbra.db");
  db::init_db();
  EXPECT_EQ(db::stats()["messages"], 3);  // with the seeded welcome
  db::init_db();
  expect_exact_stats();
}

TEST_F(Pool, SwitchingStoresClosesTheOldConnections) {
  fs::path a = dir / "nimbra.db";
  db::create_project("only in a", "/a");
  ASSERT_TRUE(fs::exists(fs::path(a.string() + "-wal")));  // a connection of the pool holds it open

  fs::path b_dir = nimbra::test::use_fresh_store();
  // The last connection to a closed: SQLite folded its log back into the file and removed it.
  EXPECT_FALSE(fs::exists(fs::path(a.string() + "-wal")));
  EXPECT_EQ(db::list_projects().size(), 1u);
  EXPECT_EQ(db::workspace_paths()["db"], (b_dir / "nimbra.db").string());

  db::set_database_path(a);
  EXPECT_EQ(db::list_projects().size(), 2u);
}

TEST_F(Pool, StoreReplacedUnderTheProcessIsOpenedAfresh) {
  db::create_project("before", "/b");
  { db::Connection warm = db::connect(); }  // idle in the pool, with the file open
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / (std::string("nimbra.db") + suffix));
  db::init_db();
  EXPECT_EQ(db::list_projects().size(), 1u) << "the new file holds only its seed";
  db::Connection raw{dir / "nimbra.db"};
  EXPECT_EQ(raw.query_value("SELECT count(*) FROM projects"), 1);
}

TEST_F(Pool, DeferredSyncRelaxesCommitsOnlyWhileItLives) {
  db::init_db();  // relaxes its own commit, and must give the pooled connection back as it was
  db::Connection conn = db::connect();
  auto setting = [&](const char* name) { return conn.query_value(std::string("PRAGMA ") + name); };
  Json synchronous = setting("synchronous"), checkpoint = setting("wal_autocheckpoint");
  EXPECT_EQ(synchronous, 2) << "FULL, SQLite's default";
  EXPECT_EQ(checkpoint, 1000);
  {
    db::DeferredSync deferred(conn);
    EXPECT_EQ(setting("synchronous"), 0);
    EXPECT_EQ(setting("wal_autocheckpoint"), 0);
    conn.begin();
    conn.execute("INSERT INTO projects (id, name) VALUES ('proj-deferred', 'x')");
    conn.commit();
    conn.begin();
    conn.execute("INSERT INTO projects (id, name) VALUES ('proj-left-open', 'x')");
  }
  EXPECT_FALSE(conn.in_transaction()) << "a transaction left open at the end is rolled back";
  EXPECT_EQ(setting("synchronous"), synchronous);
  EXPECT_EQ(setting("wal_autocheckpoint"), checkpoint);
  db::Connection other{dir / "nimbra.db"};
  EXPECT_EQ(other.query_value("SELECT count(*) FROM projects WHERE id = 'proj-deferred'"), 1);
  EXPECT_EQ(other.query_value("SELECT count(*) FROM projects WHERE id = 'proj-left-open'"), 0);
}

TEST(StoreFile, NewStoreIsInWalModeFromItsFirstPage) {
  fs::path dir = nimbra::test::use_empty_store();
  {
    db::Connection conn = db::connect();
    EXPECT_EQ(conn.query_value("PRAGMA journal_mode"), "wal");
  }
  std::ifstream in(dir / "nimbra.db", std::ios::binary);
  std::string header(100, '\0');
  in.read(header.data(), 100);
  ASSERT_EQ(in.gcount(), 100);
  EXPECT_EQ(header.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(header[18], 2) << "write version: WAL";
  EXPECT_EQ(header[19], 2) << "read version: WAL";
  EXPECT_FALSE(fs::exists(dir / "nimbra.db-journal"));
  db::set_database_path({});
}

TEST_F(Pool, RowsAsTextMatchTheirRecordsByteForByte) {
  db::Connection conn = db::connect();
  conn.execute("CREATE TABLE sample (t TEXT, r REAL, i INTEGER, b BLOB)");
  struct Case {
    Json text, real, whole;
  };
  const std::vector<Case> cases = {
      {"plain", 1734745334.123456, 0},
      {"引号\"与\\反斜杠/斜杠", 0.1, -1},
      {std::string("控制\b\f\n\r\t\x01\x1f\x7f end"), 3.0, 9223372036854775807LL},
      {"emoji 😀 and é", -0.0, -9223372036854775807LL - 1},
      {std::string("bad \xff\xfe bytes \xc3"), 1e20, 42},
      {std::string("escaped \"first\"\n, then a bad byte \x80 long enough to pass the eight-byte steps"), 2.5, 3},
      {"a long plain ASCII text that is read eight bytes at a time, with one \\ near its end!", 1e-5, 4},
      {std::string("surrogate \xed\xa0\x80 overlong \xc0\xaf"), 1.5e-7, 7},
      {"", 123456789012345.0, nullptr},
      {nullptr, nullptr, 1},
  };
  for (const Case& c : cases)
    conn.execute("INSERT INTO sample (t, r, i, b) VALUES (?1, ?2, ?3, CAST(?1 AS BLOB))", {c.text, c.real, c.whole});
  for (const char* sql : {"SELECT * FROM sample", "SELECT t, t, i FROM sample", "SELECT * FROM sample WHERE 0"}) {
    std::string text = conn.query_json(sql);
    EXPECT_EQ(text, nimbra::dump_json(conn.query(sql))) << sql;
  }
  // A cached statement that gains a column is written with it.
  conn.execute("ALTER TABLE sample ADD COLUMN extra INTEGER DEFAULT 5");
  std::string text = conn.query_json("SELECT * FROM sample");
  EXPECT_EQ(text, nimbra::dump_json(conn.query("SELECT * FROM sample")));
  EXPECT_NE(text.find("\"extra\":5"), std::string::npos);

  std::string listed = "before:";
  db::append_sessions_json(listed, "proj-default");
  EXPECT_EQ(listed, "before:" + nimbra::dump_json(db::list_sessions("proj-default")));
}

// SQLite's own messages reach our log under the store's logger, at a level by their kind: notices as
// INFO, warnings as WARNING, damage to the store as ERROR; errors it also hands back to the caller (a
// syntax error here) stay at debug, below what the log keeps by default.
TEST_F(Pool, SqliteMessagesReachOurLogByKind) {
  nimbra::platform::setup_log(dir / "logs");
  nimbra::log::ring_clear();
  db::Connection conn = db::connect();  // the first connection has set the route
  EXPECT_THROW(conn.execute("SELEC broken"), db::Error);
  sqlite3_log(SQLITE_NOTICE_RECOVER_WAL, "recovered %d frames", 3);
  sqlite3_log(SQLITE_WARNING_AUTOINDEX, "automatic index on %s", "t(x)");
  sqlite3_log(SQLITE_CORRUPT, "database corruption at line %d", 42);
  sqlite3_log(SQLITE_IOERR_WRITE, "os_unix.c: write failed");
  sqlite3_log(SQLITE_SCHEMA, "statement aborts: database schema has changed");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Json& e : nimbra::log::ring_entries(nimbra::log::RING_CAPACITY))
    if (e["logger"] == "nimbra.db") seen.emplace_back(e["level"], e["message"]);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"INFO", "sqlite (283): recovered 3 frames"},
      {"WARNING", "sqlite (284): automatic index on t(x)"},
      {"ERROR", "sqlite (11): database corruption at line 42"},
      {"ERROR", "sqlite (778): os_unix.c: write failed"},
  };
  EXPECT_EQ(seen, want);
}
