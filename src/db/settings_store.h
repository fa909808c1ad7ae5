#pragma once
// The Settings record in the store's "settings" row. Any thread.
#include <functional>

#include "config/settings.h"
#include "db/connection.h"

namespace nimbra::db {

// The defaults overlaid with the stored object, context_char_limit floor applied. Leaves `conn` open.
Json read_settings(Connection& conn);

// Overlays `record` on the defaults, stores it as the "settings" row, commits an open transaction of
// `conn`, and returns the stored record. Leaves `conn` open. A caller that read, changed and now writes
// the record should use update_settings instead, or concurrent changes can be lost.
Json write_settings(Connection& conn, const Json& record);

// write_settings without the commit, for a caller that stores the record with other rows in one
// transaction of its own.
Json store_settings(Connection& conn, const Json& record);

// read_settings on a connection of its own.
Json settings_now();

// The typed view of settings_now(): where the program reads what it acts on.
config::Settings current_settings();

// Stores `record` whole (as write_settings) on a connection of its own; returns the stored record.
Json save_settings(const Json& record);

// The one read-change-write of the Settings record: reads the current record (as settings_now), lets
// `change` edit it, stores the result (as write_settings) and returns the stored record. A process-wide
// lock and one write transaction make concurrent updates from any thread (or process) serialise, so no
// change is lost. `change` runs under that lock: it must be quick and must not use the store.
Json update_settings(const std::function<void(Json&)>& change);

// update_settings on the typed view: `change` edits the view, which is written back through the
// field table (config::write_settings_view), so fields it leaves alone keep their stored form.
Json update_settings_view(const std::function<void(config::Settings&)>& change);

}  // namespace nimbra::db
