#include "db/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "config/paths.h"
#include "platform/files.h"

namespace nimbra::db {
namespace {

std::mutex path_mu;
fs::path configured_path;              // empty: the default in the data folder
std::set<std::string> legacy_checked;  // paths whose legacy rename has run in this process

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(rc, msg);
}

// Frees a prepared statement on every path out of a call.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

void bind(sqlite3* db, sqlite3_stmt* s, const Params& params) {
  int i = 1;
  for (const Json& v : params) {
    int rc;
    if (v.is_null())
      rc = sqlite3_bind_null(s, i);
    else if (v.is_boolean())
      rc = sqlite3_bind_int64(s, i, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer())
      rc = sqlite3_bind_int64(s, i, v.get<int64_t>());
    else if (v.is_number_unsigned())
      rc = sqlite3_bind_int64(s, i, static_cast<int64_t>(v.get<uint64_t>()));
    else if (v.is_number_float())
      rc = sqlite3_bind_double(s, i, v.get<double>());
    else if (v.is_string()) {
      const std::string& t = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    } else {
      std::string t = dump_json(v);
      rc = sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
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

// Runs one statement; `rows` receives the rows when not null.
void run(sqlite3* db, std::string_view sql, const Params& params, Json* rows) {
  Stmt st;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.s, nullptr);
  if (rc != SQLITE_OK) fail(db, rc, "prepare");
  if (!st.s) return;  // empty statement
  bind(db, st.s, params);
  int ncol = sqlite3_column_count(st.s);
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    if (!rows) continue;
    Json row = Json::object();
    for (int c = 0; c < ncol; ++c) row[sqlite3_column_name(st.s, c)] = column_value(st.s, c);
    rows->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) fail(db, rc, "step");
}

// Moves a legacy "ostrel.db" (with its write-ahead log) to the store's name once per path.
void legacy_rename_once(const fs::path& file) {
  {
    std::lock_guard<std::mutex> lock(path_mu);
    if (!legacy_checked.insert(file.string()).second) return;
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

}  // namespace

fs::path database_path() {
  {
    std::lock_guard<std::mutex> lock(path_mu);
    if (!configured_path.empty()) return configured_path;
  }
  return config::data_root() / "nimbra.db";
}

void set_database_path(const fs::path& file) {
  std::lock_guard<std::mutex> lock(path_mu);
  configured_path = file.empty() ? fs::path() : fs::absolute(file);
}

Connection connect() {
  fs::path file = database_path();
  legacy_rename_once(file);
  return Connection(file);
}

Connection::Connection(const fs::path& file) {
  std::error_code ec;
  if (!file.parent_path().empty() && !fs::exists(file.parent_path(), ec))
    platform::create_directories_mode(file.parent_path(), 0700);
  // Create the file private before SQLite opens it; SQLite gives its -wal and -shm files the same mode.
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "open " + file.string() + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(rc, msg);
  }
  try {
    sqlite3_busy_timeout(db_, 15000);
    run(db_, "PRAGMA journal_mode=WAL", {}, nullptr);
    run(db_, "PRAGMA foreign_keys=ON", {}, nullptr);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (db_) {
    rollback();
    sqlite3_close(db_);
  }
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Json Connection::query(std::string_view sql, const Params& params) {
  Json rows = Json::array();
  run(db_, sql, params, &rows);
  return rows;
}

Json Connection::query_one(std::string_view sql, const Params& params) {
  Json rows = query(sql, params);
  return rows.empty() ? Json(nullptr) : rows[0];
}

Json Connection::query_value(std::string_view sql, const Params& params) {
  Json row = query_one(sql, params);
  if (row.is_null() || row.empty()) return nullptr;
  return row.begin().value();
}

int64_t Connection::execute(std::string_view sql, const Params& params) {
  run(db_, sql, params, nullptr);
  return sqlite3_changes64(db_);
}

void Connection::exec_script(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = std::string("exec: ") + (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw Error(rc, msg);
  }
}

int64_t Connection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

void Connection::begin(bool immediate) { run(db_, immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}, nullptr); }

void Connection::commit() {
  if (in_transaction()) run(db_, "COMMIT", {}, nullptr);
}

void Connection::rollback() noexcept {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

}  // namespace nimbra::db
