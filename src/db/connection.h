#pragma once
// The store's connection: one SQLite database file, nimbra.db in the data folder. Each record
// operation opens its own Connection, runs its statements in one transaction and closes it, so a
// Connection is never shared between threads (it may be handed to another thread, not used by two at once).
// SQL is written with bound parameters only; values travel as Json (null, integers, reals, texts;
// booleans bind as 1/0, objects and arrays as their JSON text). Rows come back as records mapping each
// column name to its value, in column order.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"

struct sqlite3;

namespace nimbra::db {

namespace fs = std::filesystem;

// A failed statement or open; `code` is the SQLite result code (5 = database locked after the wait).
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

// Bound parameters of one statement, in order (?1, ?2, ...).
using Params = std::vector<Json>;

class Connection {
 public:
  // Opens `file` (creating it with mode 0600 on POSIX), 15-second busy wait, WAL, foreign_keys on.
  explicit Connection(const fs::path& file);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; returns every row as a record.
  Json query(std::string_view sql, const Params& params = {});
  // The first row, or null when there is none.
  Json query_one(std::string_view sql, const Params& params = {});
  // The first column of the first row, or null.
  Json query_value(std::string_view sql, const Params& params = {});
  // Runs one statement that returns no rows of interest; returns the number of rows it changed.
  int64_t execute(std::string_view sql, const Params& params = {});
  // Runs several statements without parameters (schema text).
  void exec_script(std::string_view sql);
  int64_t last_insert_id() const;

  // BEGIN IMMEDIATE (a writer: takes the write lock at once, waiting up to the busy time) or BEGIN.
  void begin(bool immediate = true);
  // Commits the open transaction; nothing when none is open.
  void commit();
  // Rolls the open transaction back; never throws.
  void rollback() noexcept;
  bool in_transaction() const;

 private:
  sqlite3* db_ = nullptr;
};

// Where the store lives: data_root()/nimbra.db unless set (tests). Any thread.
fs::path database_path();
// Points the store at another file (tests, tools); an empty path restores the default.
void set_database_path(const fs::path& file);

// A fresh connection to the store. Before the first connection to a path in this process, a legacy
// "ostrel.db" beside it is renamed to nimbra.db when nimbra.db does not exist.
Connection connect();

namespace detail {
// Runs f(conn) in one transaction on a fresh connection, a write one when `write`: commits when f
// returns, rolls back and rethrows when it throws. The connection is closed either way.
template <class F>
auto run_transaction(bool write, F&& f) -> std::invoke_result_t<F, Connection&> {
  Connection conn = connect();
  conn.begin(write);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
      f(conn);
      conn.commit();
    } else {
      auto result = f(conn);
      conn.commit();
      return result;
    }
  } catch (...) {
    conn.rollback();
    throw;
  }
}
}  // namespace detail

// Runs f(conn) in one write transaction on a fresh connection: commits when f returns, rolls back and
// rethrows when it throws. The connection is closed either way.
template <class F>
auto write_transaction(F&& f) -> std::invoke_result_t<F, Connection&> {
  return detail::run_transaction(true, std::forward<F>(f));
}

// Runs f(conn) in one read transaction (a consistent snapshot) on a fresh connection.
template <class F>
auto read_transaction(F&& f) -> std::invoke_result_t<F, Connection&> {
  return detail::run_transaction(false, std::forward<F>(f));
}

}  // namespace nimbra::db
