#pragma once
// Configuration export and import against the store: reads the settings, models and extensions for the
// export document and stores what an import brings. Both work on the caller's connection and leave the
// transaction to it, so an import stores everything or (when it throws) nothing. Any thread.
#include "db/connection.h"

namespace nimbra::db {

// The export document (config::export_document) of what `conn` sees.
Json export_config(Connection& conn, bool include_secrets = false);

// Stores the settings and models of `document` (config::plan_import): keys protected, updated_at now.
// {ok: true, issues}. Throws std::invalid_argument for a damaged document and db::Error for the store;
// the caller's transaction then stores nothing.
Json import_config(Connection& conn, const Json& document, bool accept_secrets = false);

}  // namespace nimbra::db
