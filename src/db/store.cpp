#include "db/store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "common/ids.h"
#include "common/log.h"
#include "common/time.h"
#include "config/paths.h"
#include "db/detail.h"
#include "db/models.h"
#include "platform/file_lock.h"
#include "platform/system.h"
#include "platform/user_dirs.h"

namespace nimbra::db {
namespace {

// Every table and index; sessions.last_prompt_tokens is always added by the column upgrade, so it stays
// the last column of that table in every database.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY, name TEXT, root TEXT, created_at REAL, updated_at REAL, pinned INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, project_id TEXT, title TEXT, mode TEXT, model_id TEXT, summary TEXT,
  created_at REAL, updated_at REAL, pinned INTEGER DEFAULT 0, compressed_upto INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT, meta TEXT, created_at REAL);
CREATE TABLE IF NOT EXISTS memories (
  id TEXT PRIMARY KEY, project_id TEXT, scope TEXT, content TEXT, tags TEXT, created_at REAL);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL, action TEXT, target TEXT, detail TEXT, status TEXT,
  session_id TEXT, project_id TEXT, actor TEXT);
CREATE TABLE IF NOT EXISTS schedules (
  id TEXT PRIMARY KEY, name TEXT, prompt TEXT, project_id TEXT, interval_minutes INTEGER, daily_at TEXT,
  enabled INTEGER, last_run REAL, next_run REAL, last_status TEXT, created_at REAL);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY, title TEXT, content TEXT, project_id TEXT, session_id TEXT, audio_path TEXT,
  created_at REAL, updated_at REAL);
CREATE TABLE IF NOT EXISTS extensions (
  id TEXT PRIMARY KEY, name TEXT, version TEXT, description TEXT, path TEXT, manifest_json TEXT,
  enabled INTEGER, installed_at REAL);
CREATE TABLE IF NOT EXISTS models (
  id TEXT PRIMARY KEY, name TEXT, base_url TEXT, api_key TEXT, model TEXT, priority INTEGER,
  is_default INTEGER, updated_at REAL, context_window INTEGER DEFAULT 0, reasoning_effort TEXT DEFAULT '',
  supports_vision INTEGER DEFAULT 0, reasoning_efforts TEXT DEFAULT '');
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY, session_id TEXT, project_id TEXT, mode TEXT, prompt TEXT, status TEXT,
  plan_json TEXT, agents_json TEXT, created_at REAL, updated_at REAL);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, id);
CREATE INDEX IF NOT EXISTS idx_runs_session ON runs(session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project_id, updated_at);
)sql";

// The orders the list operations answer in, so none of them sorts or scans a whole table. Created after
// the column upgrade, as some name upgraded columns.
constexpr const char* LIST_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_projects_order ON projects(pinned, updated_at);
CREATE INDEX IF NOT EXISTS idx_runs_created ON runs(created_at);
CREATE INDEX IF NOT EXISTS idx_runs_project ON runs(project_id, created_at);
CREATE INDEX IF NOT EXISTS idx_runs_running ON runs(status) WHERE status = 'running';
CREATE INDEX IF NOT EXISTS idx_audit_project ON audit(project_id, id);
CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at);
CREATE INDEX IF NOT EXISTS idx_memories_project ON memories(project_id, created_at);
CREATE INDEX IF NOT EXISTS idx_notes_updated ON notes(updated_at);
CREATE INDEX IF NOT EXISTS idx_notes_project ON notes(project_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_schedules_created ON schedules(created_at);
CREATE INDEX IF NOT EXISTS idx_extensions_installed ON extensions(installed_at);
CREATE INDEX IF NOT EXISTS idx_models_order ON models(priority, id);
)sql";

// Row counts of the tables that grow without bound, kept by triggers so the statistics never count
// millions of rows. The triggers live in the store, so every writer keeps them, another process or
// an older build included. Only plain inserts and deletes reach these tables; a REPLACE would need
// recursive triggers, which our connections turn on.
constexpr const char* COUNTED_TABLES[] = {"sessions", "messages", "memories", "audit"};

void ensure_row_counts(Connection& conn) {
  conn.execute("CREATE TABLE IF NOT EXISTS row_counts (name TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  std::set<std::string> present;
  for (const Json& row : conn.query("SELECT name FROM row_counts")) present.insert(text_of(row["name"]));
  for (const char* table : COUNTED_TABLES) {
    std::string t(table);
    conn.execute("CREATE TRIGGER IF NOT EXISTS row_counts_" + t + "_insert AFTER INSERT ON " + t +
                 " BEGIN UPDATE row_counts SET n = n + 1 WHERE name = '" + t + "'; END");
    conn.execute("CREATE TRIGGER IF NOT EXISTS row_counts_" + t + "_delete AFTER DELETE ON " + t +
                 " BEGIN UPDATE row_counts SET n = n - 1 WHERE name = '" + t + "'; END");
    // Counted once, under the same write lock that created the triggers, so no row is missed.
    if (!present.count(t)) conn.execute("INSERT INTO row_counts (name, n) SELECT ?1, count(*) FROM " + t, {t});
  }
}

// Columns that earlier versions lacked, in the order they are added.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* declaration;
};
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"sessions", "pinned", "INTEGER DEFAULT 0"},
    {"sessions", "compressed_upto", "INTEGER DEFAULT 0"},
    {"sessions", "last_prompt_tokens", "INTEGER DEFAULT 0"},
    {"projects", "pinned", "INTEGER DEFAULT 0"},
    {"models", "context_window", "INTEGER DEFAULT 0"},
    {"models", "reasoning_effort", "TEXT DEFAULT ''"},
    {"models", "supports_vision", "INTEGER DEFAULT 0"},
    {"models", "reasoning_efforts", "TEXT DEFAULT ''"},
};

void ensure_columns(Connection& conn) {
  std::map<std::string, std::set<std::string>> present;  // read once per table
  for (const AddedColumn& a : ADDED_COLUMNS) {
    auto [it, fresh] = present.try_emplace(a.table);
    if (fresh)
      for (const Json& col : conn.query(std::string("PRAGMA table_info(") + a.table + ")"))
        it->second.insert(col.value("name", ""));
    if (it->second.count(a.column)) continue;
    conn.execute(std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + " " + a.declaration);
    it->second.insert(a.column);
  }
}

// Revision 2 reset the theme to light; revision 3 let tools reach outside the workspace by default.
void upgrade_settings(Connection& conn) {
  Json row = conn.query_one("SELECT value FROM settings WHERE key = 'settings'");
  if (row.is_null()) return;
  Json stored = detail::parse_or(row["value"], Json::object());
  if (!stored.is_object()) stored = Json::object();
  Json rev_value = stored.contains("ui_revision") ? stored["ui_revision"] : Json(nullptr);
  // Missing, empty or unreadable revisions count as 0 (an unreadable one must not stop the start).
  int64_t rev = read_whole(rev_value).value_or(0);
  bool changed = false;
  if (rev < 2) {
    stored["theme"] = "light";
    changed = true;
  }
  if (rev < 3) {
    stored["allow_outside_workspace"] = true;
    changed = true;
  }
  if (!changed) return;
  stored["ui_revision"] = 3;
  conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ?1)", {dump_json(stored)});
}

// The names a schema text creates ("... IF NOT EXISTS <name>"), in order.
std::vector<std::string> created_names(std::string_view script) {
  std::vector<std::string> out;
  constexpr std::string_view MARK = "IF NOT EXISTS ";
  for (size_t at = script.find(MARK); at != std::string_view::npos; at = script.find(MARK, at)) {
    at += MARK.size();
    size_t end = script.find_first_of(" (", at);
    out.emplace_back(script.substr(at, end - at));
  }
  return out;
}

// True when every table, index, trigger, added column and counter of this version is already in the
// store, so the schema steps would change nothing: a few reads instead of preparing some fifty
// statements at every start. Anything missing takes the full steps.
bool schema_complete(Connection& conn) {
  static const std::vector<std::string> expected = [] {
    std::vector<std::string> names = created_names(SCHEMA);
    for (std::string& n : created_names(LIST_INDEXES)) names.push_back(std::move(n));
    names.push_back("row_counts");
    for (const char* t : COUNTED_TABLES) {
      names.push_back(std::string("row_counts_") + t + "_insert");
      names.push_back(std::string("row_counts_") + t + "_delete");
    }
    return names;
  }();
  std::set<std::string> present;
  for (const Json& row : conn.query("SELECT name FROM sqlite_schema")) present.insert(text_of(row["name"]));
  for (const std::string& name : expected)
    if (!present.count(name)) return false;
  std::map<std::string, std::set<std::string>> columns;
  for (const AddedColumn& a : ADDED_COLUMNS) {
    auto [it, fresh] = columns.try_emplace(a.table);
    if (fresh)
      for (const Json& col : conn.query("SELECT name FROM pragma_table_info(?1)", {a.table}))
        it->second.insert(text_of(col["name"]));
    if (!it->second.count(a.column)) return false;
  }
  std::set<std::string> counted;
  for (const Json& row : conn.query("SELECT name FROM row_counts")) counted.insert(text_of(row["name"]));
  for (const char* t : COUNTED_TABLES)
    if (!counted.count(t)) return false;
  return true;
}

constexpr const char* WELCOME_TEXT =
    "你好，我是 Nimbra。把目标交给我——我会先规划、再执行，所有敏感操作都会征求你的批准。\n"
    "\n"
    "当前处于 **离线命令模式**（尚未配置模型）。你可以打开「设置 → 模型」接入任意 OpenAI 兼容模型，"
    "也可以直接用自然语言让我读取文件、搜索代码、运行测试。";

void seed_first_project(Connection& conn) {
  if (!conn.query_one("SELECT 1 FROM projects LIMIT 1").is_null()) return;
  double t = now();
  std::string root = fs::absolute(config::data_root() / "workspace").string();
  conn.execute("INSERT INTO projects (id, name, root, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
               {"proj-default", "Nimbra 工作区", root, t});
  std::string sid = new_id("sess-", 12);
  conn.execute(
      "INSERT INTO sessions (id, project_id, title, mode, model_id, summary, created_at, updated_at) "
      "VALUES (?1, 'proj-default', '新的对话', 'plan', '', '', ?2, ?2)",
      {sid, t});
  conn.execute(
      "INSERT INTO messages (session_id, role, content, meta, created_at) VALUES (?1, 'assistant', ?2, ?3, ?4)",
      {sid, WELCOME_TEXT, dump_json(Json{{"kind", "welcome"}}), t});
}

void move_installed_legacy_roots(Connection& conn) {
  if (!config::is_installed_build()) return;
  fs::path base = platform::user_data_dir();
  move_legacy_roots(conn, (base / "OstrelAgent" / "data").string(), (base / "Nimbra" / "data").string(),
                    platform::NAMES_IGNORE_CASE);
}

std::string strip_trailing_separators(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

}  // namespace

int64_t move_legacy_roots(Connection& conn, const std::string& old_prefix, const std::string& new_prefix,
                          bool ignore_case) {
  std::string from = strip_trailing_separators(old_prefix);
  std::string to = strip_trailing_separators(new_prefix);
  if (from.empty()) return 0;
  // The prefix is compared as bound text (no pattern characters) and must end at a path separator or
  // at the end of the root, so ".../data2" is not taken for ".../data".
  const char* sql = ignore_case ? "UPDATE projects SET root = ?2 || substr(root, length(?1) + 1) "
                                  "WHERE lower(substr(root, 1, length(?1))) = lower(?1) "
                                  "AND (length(root) = length(?1) OR substr(root, length(?1) + 1, 1) IN ('/', '\\'))"
                                : "UPDATE projects SET root = ?2 || substr(root, length(?1) + 1) "
                                  "WHERE substr(root, 1, length(?1)) = ?1 "
                                  "AND (length(root) = length(?1) OR substr(root, length(?1) + 1, 1) IN ('/', '\\'))";
  return conn.execute(sql, {from, to});
}

void init_db() {
  config::ensure_layout();
  Connection conn = connect();
  // Everything written here is written again by the next start if a crash loses it, so this one
  // commit does not wait for the disk; on a new store nothing at all is synced until its first
  // ordinary commit (only the store's first page, written when the file was made, already is).
  DeferredSync deferred(conn);
  conn.begin(true);
  try {
    if (!schema_complete(conn)) {
      conn.exec_script(SCHEMA);
      ensure_columns(conn);
      conn.exec_script(LIST_INDEXES);
      ensure_row_counts(conn);
    }
    apply_model_presets(conn);
    upgrade_settings(conn);
    seed_first_project(conn);
    conn.execute("UPDATE projects SET name = 'Nimbra 工作区' WHERE name = 'Ostrel 工作区'");
    move_installed_legacy_roots(conn);
    conn.commit();
  } catch (...) {
    conn.rollback();
    throw;
  }
}

bool acquire_instance_lock() {
  static std::once_flag once;
  static bool owner = false;
  std::call_once(once, [] {
    auto log = nimbra::log::get("nimbra.db");
    fs::path file = database_path().parent_path() / "nimbra.lock";
    try {
      owner = platform::lock_file(file) == platform::LockState::held;
      if (!owner) log->info("data folder is in use by another process; leaving its runs alone");
    } catch (const std::exception& e) {
      // Without the lock nothing can be told; behave as the only process, as before the guard.
      log->warn("{}", e.what());
      owner = true;
    }
  });
  return owner;
}

}  // namespace nimbra::db
