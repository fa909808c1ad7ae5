#pragma once
// The store's connection: one SQLite database file, nimbra.db in the data folder. Open connections are
// kept in a small pool: connect() hands out an idle one of the current store (or opens one), and it
// goes back to the pool when the Connection ends, its transaction rolled back if one is still open.
// A Connection is used by one thread at a time (it may be handed to another thread, not used by two at
// once). Several processes may use the same store; SQLite's locks with the 15-second busy wait keep
// them apart. SQL is written with bound parameters only; values travel as Json (null, integers, reals,
// texts; booleans bind as 1/0, objects and arrays as their JSON text). Rows come back as records
// mapping each column name to its value, in column order. Statements are prepared once per connection.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"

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

namespace detail {
struct Handle;  // an open database with its prepared statements
}

class Connection {
 public:
  // Opens `file` on its own, outside the pool (creating it with mode 0600 on POSIX): 15-second busy
  // wait, WAL (a new file is created in WAL mode), foreign_keys on. Closed when the Connection ends.
  explicit Connection(const fs::path& file);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; returns every row as a record.
  Json query(std::string_view sql, const Params& params = {});
  // The same rows as JSON text, byte for byte what dump_json(query(sql, params)) gives, written
  // straight from the rows without building them as records (for long lists answered as they are);
  // append_json adds that text to the end of `out`.
  std::string query_json(std::string_view sql, const Params& params = {});
  void append_json(std::string& out, std::string_view sql, const Params& params = {});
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

  // A number that tells this process's open SQLite connections apart (tests check which one they
  // were given); 0 for an empty Connection.
  uint64_t serial() const;

 private:
  friend Connection connect();
  Connection(std::unique_ptr<detail::Handle> handle, bool pooled) noexcept;
  // Hands the handle back to the pool (or closes it); the Connection is empty afterwards.
  void release() noexcept;

  std::unique_ptr<detail::Handle> handle_;
  bool pooled_ = false;
};

// While it lives, commits on `conn` neither wait for the disk nor checkpoint: for start-up writes that
// the next start makes again when a crash loses them. They become durable with the next synced commit
// on the store (the log is synced whole) or its next checkpoint. Made and ended outside a transaction
// (one still open at the end is rolled back); the connection gets its own settings back then.
class DeferredSync {
 public:
  explicit DeferredSync(Connection& conn);
  ~DeferredSync();
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;

 private:
  Connection& conn_;
  int64_t synchronous_;
  int64_t autocheckpoint_;
};

// Where the store lives: data_root()/nimbra.db unless set (tests). Any thread.
fs::path database_path();
// Points the store at another file (tests, tools); an empty path restores the default. Idle pooled
// connections of the previous store are closed; ones in use are closed when they are given back.
void set_database_path(const fs::path& file);

// A connection to the store, from the pool when one is idle. Before the first connection to a path in
// this process, a legacy "ostrel.db" beside it is renamed to nimbra.db when nimbra.db does not exist.
// A pooled connection whose file was deleted or replaced underneath it is dropped, not handed out.
Connection connect();

namespace detail {
// Runs f(conn) in one transaction on a connection of the pool, a write one when `write`: commits when
// f returns, rolls back and rethrows when it throws. The connection goes back to the pool either way.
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

// Runs f(conn) in one write transaction: commits when f returns, rolls back and rethrows when it
// throws.
template <class F>
auto write_transaction(F&& f) -> std::invoke_result_t<F, Connection&> {
  return detail::run_transaction(true, std::forward<F>(f));
}

// Runs f(conn) in one read transaction (a consistent snapshot).
template <class F>
auto read_transaction(F&& f) -> std::invoke_result_t<F, Connection&> {
  return detail::run_transaction(false, std::forward<F>(f));
}

}  // namespace nimbra::db
