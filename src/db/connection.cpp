#include "db/connection.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/log.h"
#include "common/text.h"
#include "config/paths.h"
#include "platform/crt.h"
#include "platform/files.h"

namespace nimbra::db {

namespace detail {

// Statements are looked up by their text without building a key string on every call.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Handle {
  sqlite3* db = nullptr;
  uint64_t generation = 0;  // the pool generation it was opened for
  uint64_t serial = 0;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    drop_statements();
    if (db) sqlite3_close_v2(db);
  }
  void drop_statements() {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    statements.clear();
  }
};

}  // namespace detail

namespace {

using detail::Handle;

// Distinct statement texts a connection keeps prepared; the store's operations use a few dozen.
constexpr size_t STATEMENT_CACHE_MAX = 96;
// Idle connections the pool keeps open; one given back beyond that is closed. Enough for the threads
// that use the store at the same time in ordinary use (a few handlers, a run, the scheduler).
constexpr size_t POOL_IDLE_MAX = 8;

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(rc, msg);
}

// The prepared statement for `sql` (its first statement), prepared on first use; null for text
// without a statement.
sqlite3_stmt* statement(Handle& h, std::string_view sql) {
  if (auto it = h.statements.find(sql); it != h.statements.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(h.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) fail(h.db, rc, "prepare");
  if (!st) return nullptr;
  if (h.statements.size() >= STATEMENT_CACHE_MAX) h.drop_statements();
  h.statements.emplace(std::string(sql), st);
  return st;
}

// Leaves a cached statement ready for its next use on every path out of a call: reset (so it holds no
// read snapshot) and its bindings released.
struct InUse {
  sqlite3_stmt* s;
  ~InUse() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

// Texts are bound without a copy: `params` and `owned` outlive the statement's use, and the bindings
// are cleared before either goes.
void bind(sqlite3* db, sqlite3_stmt* s, const Params& params, std::vector<std::string>& owned) {
  int i = 1;
  for (const Json& v : params) {
    int rc;
    if (v.is_null()) rc = sqlite3_bind_null(s, i);
    else if (v.is_boolean()) rc = sqlite3_bind_int64(s, i, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) rc = sqlite3_bind_int64(s, i, v.get<int64_t>());
    else if (v.is_number_unsigned()) rc = sqlite3_bind_int64(s, i, static_cast<int64_t>(v.get<uint64_t>()));
    else if (v.is_number_float()) rc = sqlite3_bind_double(s, i, v.get<double>());
    else {
      const std::string* t;
      if (v.is_string()) {
        t = &v.get_ref<const std::string&>();
      } else {
        owned.push_back(dump_json(v));
        t = &owned.back();
      }
      rc = sqlite3_bind_text64(s, i, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) fail(db, rc, "bind");
    ++i;
  }
}

Json column_value(sqlite3_stmt* s, int c) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(s, c));
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, c);
    case SQLITE_NULL:
      return nullptr;
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, c)));
    }
  }
}

// Names of the result columns, read after the first step: a statement re-prepared for a changed
// schema (SELECT * after a column was added) may have gained columns. `distinct` is false when a
// name appears twice; a record keeps such a name once, with the last value.
struct Columns {
  std::vector<std::string> names;
  bool distinct = true;
  explicit Columns(sqlite3_stmt* st) {
    std::set<std::string_view> seen;
    int ncol = sqlite3_column_count(st);
    names.reserve(static_cast<size_t>(ncol));
    for (int c = 0; c < ncol; ++c) names.emplace_back(sqlite3_column_name(st, c));
    for (const std::string& n : names) distinct = distinct && seen.insert(n).second;
  }
};

Json row_record(sqlite3_stmt* st, const Columns& cols) {
  Json row(Json::value_t::object);
  if (cols.distinct) {
    // Keys are appended in column order without the record's search for an existing key.
    auto& fields = row.get_ref<Json::object_t&>();
    fields.reserve(cols.names.size());
    for (size_t c = 0; c < cols.names.size(); ++c)
      fields.emplace_back(cols.names[c], column_value(st, static_cast<int>(c)));
  } else {
    for (size_t c = 0; c < cols.names.size(); ++c) row[cols.names[c]] = column_value(st, static_cast<int>(c));
  }
  return row;
}

// Runs one statement; `rows` receives the rows when not null.
void run(Handle& h, std::string_view sql, const Params& params, Json* rows) {
  sqlite3_stmt* st = statement(h, sql);
  if (!st) return;  // empty statement
  std::vector<std::string> owned;
  owned.reserve(params.size());
  InUse use{st};
  bind(h.db, st, params, owned);
  std::optional<Columns> cols;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!rows) continue;
    if (!cols) cols.emplace(st);
    rows->push_back(row_record(st, *cols));
  }
  if (rc != SQLITE_DONE) fail(h.db, rc, "step");
}

void pragma(Handle& h, std::string_view sql) { run(h, sql, {}, nullptr); }

// Appends one column of the current row as dump_json writes the value query() would give.
void append_json_value(std::string& out, sqlite3_stmt* s, int c) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER: {
      char buf[24];
      auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(sqlite3_column_int64(s, c))).ptr;
      out.append(buf, static_cast<size_t>(end - buf));
      break;
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, c);
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      // The library's own shortest round-trip form, so reals read exactly as in its output.
      char buf[64];
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, static_cast<size_t>(end - buf));
      break;
    }
    case SQLITE_NULL:
      out += "null";
      break;
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      append_json_string(out, std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, c))));
    }
  }
}

// SQLite's own messages (a recovered log, a damaged page, an automatic index) go to our log. Errors it
// also hands back to the caller, or recovers from itself, stay at debug; damage to the store is an error.
spdlog::level::level_enum sqlite_log_level(int code) {
  switch (code & 0xff) {
    case SQLITE_NOTICE:
      return spdlog::level::info;
    case SQLITE_WARNING:
      return spdlog::level::warn;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_MISUSE:
      return spdlog::level::err;
    default:
      return spdlog::level::debug;
  }
}

void sqlite_log(void*, int code, const char* message) {
  static const auto logger = log::get("nimbra.db");
  logger->log(sqlite_log_level(code), "sqlite ({}): {}", code, message ? message : "");
}

// Set once, before the first connection initialises SQLite (it is accepted only then).
void route_sqlite_log() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_LOG, sqlite_log, nullptr); });
}

// Opens the file with the store's settings. `generation` tells the pool which store it belongs to.
std::unique_ptr<Handle> open_handle(const fs::path& file, uint64_t generation) {
  std::error_code ec;
  if (!file.parent_path().empty() && !fs::exists(file.parent_path(), ec))
    platform::create_directories_mode(file.parent_path(), 0700);
  // Create the file private before SQLite opens it; SQLite gives its -wal and -shm files the same mode.
  bool created = false;
  try {
    created = platform::create_file(file, 0600);
  } catch (const std::exception&) {
    // SQLite's own open below reports what is wrong with the path.
  }
  route_sqlite_log();
  static std::atomic<uint64_t> opened{0};
  auto h = std::make_unique<Handle>();
  h->generation = generation;
  h->serial = ++opened;
  // No per-call locking inside SQLite: a connection is used by one thread at a time, and the pool's
  // lock orders the hand-over from one thread to the next.
  int rc =
      sqlite3_open_v2(platform::path_utf8(file).c_str(), &h->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "open " + file.string() + ": " + (h->db ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc));
    throw Error(rc, msg);  // the handle closes what was opened
  }
  sqlite3_busy_timeout(h->db, 15000);
  // The file this call created goes straight to WAL: its first page is written without a rollback
  // journal (there is nothing yet to roll back), which spares that journal's file and its syncs. Only
  // its creator does so, and only while it is still empty, so a store another connection has already
  // switched is never taken out of WAL; a failure here just leaves the ordinary switch below.
  if (created) {
    Json pages = Json::array();
    run(*h, "PRAGMA page_count", {}, &pages);
    if (!pages.empty() && pages[0].begin().value() == 0)
      sqlite3_exec(h->db, "PRAGMA journal_mode=MEMORY", nullptr, nullptr, nullptr);
  }
  pragma(*h, "PRAGMA journal_mode=WAL");
  pragma(*h, "PRAGMA foreign_keys=ON");
  // A REPLACE that removes a row fires its delete triggers too, so the row counters stay exact.
  pragma(*h, "PRAGMA recursive_triggers=ON");
  return h;
}

bool handle_in_transaction(const Handle* h) { return h && h->db && !sqlite3_get_autocommit(h->db); }

void rollback_handle(Handle* h) noexcept {
  if (handle_in_transaction(h)) sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// True when the file the handle has open was deleted or replaced since (a store removed under a
// running process, or a test that starts over at the same path).
bool file_moved(Handle& h) {
  int moved = 0;
  if (sqlite3_file_control(h.db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
  return moved != 0;
}

// The idle connections of the current store, and which store that is.
struct Pool {
  std::mutex mu;
  fs::path configured;  // empty: the default in the data folder
  uint64_t generation = 1;
  std::vector<std::unique_ptr<Handle>> idle;
  std::set<std::string> legacy_checked;    // paths whose legacy rename has run in this process
  Pool() { idle.reserve(POOL_IDLE_MAX); }  // giving a connection back never allocates
};

// Moves the idle connections out (to be closed outside the lock), keeping the pool's room for them.
std::vector<std::unique_ptr<Handle>> take_idle(Pool& p) {
  std::vector<std::unique_ptr<Handle>> out;
  out.reserve(p.idle.size());
  for (auto& h : p.idle) out.push_back(std::move(h));
  p.idle.clear();
  return out;
}

// Never destroyed: connections may still be given back while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

fs::path path_locked(Pool& p) { return p.configured.empty() ? config::data_root() / "nimbra.db" : p.configured; }

// Moves a legacy "ostrel.db" (with its write-ahead log) to the store's name once per path.
void legacy_rename_once(const fs::path& file) {
  {
    std::lock_guard<std::mutex> lock(pool().mu);
    if (!pool().legacy_checked.insert(file.string()).second) return;
  }
  std::error_code ec;
  fs::path legacy = file.parent_path() / "ostrel.db";
  if (fs::exists(file, ec) || !fs::exists(legacy, ec)) return;
  fs::rename(legacy, file, ec);
  if (ec) return;  // ignored: a new store is created instead
  // Committed pages may still sit in the log of the old name; they belong to the moved file.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path from = legacy, to = file;
    from += suffix;
    to += suffix;
    if (fs::exists(from, ec)) fs::rename(from, to, ec);
  }
}

void give_back(std::unique_ptr<Handle> h) noexcept {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (h->generation == p.generation && p.idle.size() < POOL_IDLE_MAX) {
      p.idle.push_back(std::move(h));
      return;
    }
  }
  h.reset();  // closed outside the lock
}

}  // namespace

fs::path database_path() {
  std::lock_guard<std::mutex> lock(pool().mu);
  return path_locked(pool());
}

void set_database_path(const fs::path& file) {
  std::vector<std::unique_ptr<Handle>> stale;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mu);
    p.configured = file.empty() ? fs::path() : fs::absolute(file);
    ++p.generation;
    stale = take_idle(p);
  }
  // `stale` closes the previous store's idle connections here, outside the lock.
}

Connection connect() {
  Pool& p = pool();
  fs::path file;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    file = path_locked(p);
    generation = p.generation;
  }
  legacy_rename_once(file);
  std::unique_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.generation == generation && !p.idle.empty()) {
      h = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (h && file_moved(*h)) {
    // Every idle connection has the same file open: drop them all and start on the file now there.
    std::vector<std::unique_ptr<Handle>> stale;
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.generation == generation) stale = take_idle(p);
    }
    h.reset();
  }
  if (!h) h = open_handle(file, generation);
  return Connection(std::move(h), true);
}

Connection::Connection(const fs::path& file) : handle_(open_handle(file, 0)), pooled_(false) {}

Connection::Connection(std::unique_ptr<detail::Handle> handle, bool pooled) noexcept
    : handle_(std::move(handle)), pooled_(pooled) {}

Connection::~Connection() { release(); }

Connection::Connection(Connection&& other) noexcept
    : handle_(std::move(other.handle_)), pooled_(std::exchange(other.pooled_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    pooled_ = std::exchange(other.pooled_, false);
  }
  return *this;
}

void Connection::release() noexcept {
  if (!handle_) return;
  rollback_handle(handle_.get());
  // A connection goes back only with no transaction open; one whose rollback failed is closed.
  if (pooled_ && !handle_in_transaction(handle_.get())) give_back(std::move(handle_));
  else handle_.reset();
  pooled_ = false;
}

Json Connection::query(std::string_view sql, const Params& params) {
  Json rows = Json::array();
  run(*handle_, sql, params, &rows);
  return rows;
}

Json Connection::query_one(std::string_view sql, const Params& params) {
  Json rows = query(sql, params);
  return rows.empty() ? Json(nullptr) : std::move(rows[0]);
}

Json Connection::query_value(std::string_view sql, const Params& params) {
  Json row = query_one(sql, params);
  if (row.is_null() || row.empty()) return nullptr;
  return std::move(row.begin().value());
}

std::string Connection::query_json(std::string_view sql, const Params& params) {
  std::string out;
  append_json(out, sql, params);
  return out;
}

void Connection::append_json(std::string& out, std::string_view sql, const Params& params) {
  sqlite3_stmt* st = statement(*handle_, sql);
  if (!st) {
    out += "[]";
    return;
  }
  out += '[';
  std::vector<std::string> owned;
  owned.reserve(params.size());
  InUse use{st};
  bind(handle_->db, st, params, owned);
  std::optional<Columns> cols;
  std::vector<std::string> keys;  // each key as written, with its quotes and colon
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!cols) {
      cols.emplace(st);
      for (const std::string& name : cols->names) {
        keys.emplace_back();
        append_json_string(keys.back(), name);
        keys.back() += ':';
      }
    } else {
      out += ',';
    }
    if (!cols->distinct) {
      out += dump_json(row_record(st, *cols));
      continue;
    }
    out += '{';
    for (size_t c = 0; c < keys.size(); ++c) {
      if (c) out += ',';
      out += keys[c];
      append_json_value(out, st, static_cast<int>(c));
    }
    out += '}';
  }
  if (rc != SQLITE_DONE) fail(handle_->db, rc, "step");
  out += ']';
}

int64_t Connection::execute(std::string_view sql, const Params& params) {
  run(*handle_, sql, params, nullptr);
  return sqlite3_changes64(handle_->db);
}

void Connection::exec_script(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(handle_->db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = std::string("exec: ") + (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw Error(rc, msg);
  }
}

int64_t Connection::last_insert_id() const { return sqlite3_last_insert_rowid(handle_->db); }

void Connection::begin(bool immediate) { pragma(*handle_, immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }

void Connection::commit() {
  if (in_transaction()) pragma(*handle_, "COMMIT");
}

void Connection::rollback() noexcept { rollback_handle(handle_.get()); }

bool Connection::in_transaction() const { return handle_in_transaction(handle_.get()); }

uint64_t Connection::serial() const { return handle_ ? handle_->serial : 0; }

// Without a checkpoint nothing reaches the database file itself, so the unsynced commits can only be
// lost whole (the log's frames are checked on recovery), never leave the file damaged.
DeferredSync::DeferredSync(Connection& conn)
    : conn_(conn),
      synchronous_(read_whole(conn.query_value("PRAGMA synchronous")).value_or(2)),
      autocheckpoint_(read_whole(conn.query_value("PRAGMA wal_autocheckpoint")).value_or(1000)) {
  // The one that refuses inside a transaction goes first, so a refusal leaves nothing changed.
  conn_.execute("PRAGMA synchronous=OFF");
  conn_.execute("PRAGMA wal_autocheckpoint=0");
}

DeferredSync::~DeferredSync() {
  // The settings cannot change inside a transaction; one left open here would keep them relaxed.
  conn_.rollback();
  try {
    conn_.execute("PRAGMA synchronous=" + std::to_string(synchronous_));
    conn_.execute("PRAGMA wal_autocheckpoint=" + std::to_string(autocheckpoint_));
  } catch (...) {
  }
}

}  // namespace nimbra::db
