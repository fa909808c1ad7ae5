/*
 * Connects the pure export and import functions to the store. Export gathers settings, model rows
 * and extension rows and hands them over with a local timestamp; import gets a plan first and then
 * writes it through the caller's connection, without committing.
 */
#include "db/config_io.h"

#include "common/time.h"
#include "config/export.h"
#include "db/models.h"
#include "db/settings_store.h"

namespace nimbra::db {

Json export_config(Connection& conn, bool include_secrets) {
  Json settings = read_settings(conn);
  Json models = model_rows(conn);
  Json extensions =
      conn.query("SELECT name, version, description, path, manifest_json, enabled FROM extensions ORDER BY rowid");
  return config::export_document(settings, models, extensions, include_secrets,
                                 local_time_text(now(), "%Y-%m-%dT%H:%M:%S"));
}

Json import_config(Connection& conn, const Json& document, bool accept_secrets) {
  // The plan is complete before the first write, so a damaged document throws while the store is
  // still untouched.
  config::ImportPlan plan = config::plan_import(document, accept_secrets);
  store_settings(conn, plan.settings);
  // Taken once, so the imported rows all share the same updated_at.
  double t = now();
  for (Json& row : plan.models) {
    row["updated_at"] = t;
    if (row.contains("reasoning_efforts")) row["reasoning_efforts"] = encode_efforts(row["reasoning_efforts"]);
    replace_model_row(conn, row);
  }
  return {{"ok", true}, {"issues", plan.issues}};
}

}  // namespace nimbra::db
