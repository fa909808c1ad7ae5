/*
 * Keeps the settings as one JSON text in a single row. Reads pass that text through
 * settings_from_stored; writes all end in store, which runs settings_for_write before replacing
 * the row. The savers and updaters take settings_mu before the write transaction, while functions
 * handed a connection leave locking to their caller.
 */
#include "db/settings_store.h"

#include <mutex>

#include "config/settings.h"

namespace nimbra::db {
namespace {

// Serialises every write of the record in this process; the write transaction does it across processes.
std::mutex settings_mu;

// Anything but a text value comes back as an empty string.
std::string stored_text(Connection& conn) {
  Json v = conn.query_value("SELECT value FROM settings WHERE key = 'settings'");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Returns the record as written, which can differ from the argument, and leaves the commit to the
// caller.
Json store(Connection& conn, const Json& record) {
  Json out = config::settings_for_write(record);
  conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ?1)", {dump_json(out)});
  return out;
}

}  // namespace

Json read_settings(Connection& conn) { return config::settings_from_stored(stored_text(conn)); }

Json store_settings(Connection& conn, const Json& record) { return store(conn, record); }

Json write_settings(Connection& conn, const Json& record) {
  Json out = store(conn, record);
  conn.commit();
  return out;
}

Json settings_now() {
  Connection conn = connect();
  return read_settings(conn);
}

config::Settings current_settings() { return config::settings_view(settings_now()); }

Json save_settings(const Json& record) {
  std::lock_guard<std::mutex> lock(settings_mu);
  return write_transaction([&](Connection& conn) { return store(conn, record); });
}

Json update_settings(const std::function<void(Json&)>& change) {
  std::lock_guard<std::mutex> lock(settings_mu);
  return write_transaction([&](Connection& conn) {
    // Read inside the write transaction, so the edit starts from the row it will replace; if
    // `change` throws, store is not reached.
    Json record = read_settings(conn);
    change(record);
    return store(conn, record);
  });
}

Json update_settings_view(const std::function<void(config::Settings&)>& change) {
  // No lock here: update_settings takes settings_mu, which is not recursive.
  return update_settings([&](Json& record) {
    config::Settings view = config::settings_view(record);
    change(view);
    config::write_settings_view(view, record);
  });
}

}  // namespace nimbra::db
