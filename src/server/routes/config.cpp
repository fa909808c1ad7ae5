// Configuration export (a download), import with its secret confirmation, and the secret scan of any
// JSON value the front end wants checked.
#include "config/export.h"
#include "db/config_io.h"
#include "db/records.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

// Cross-site browser requests never reach this (the guard refuses them), so a link on another site
// cannot trigger an export with secrets.
Response export_config(const Request& req) {
  bool include_secrets = req.query_bool("include_secrets").value_or(false);
  Json doc = db::read_transaction([&](db::Connection& conn) { return db::export_config(conn, include_secrets); });
  Response r;
  r.content_type = "application/json";
  r.body = config::export_text(doc);
  r.headers.push_back({"Content-Disposition", "attachment; filename=nimbra-config.json"});
  return r;
}

// Scans the payload first; a suspicious one waits for the user's confirmation and stores nothing.
// Settings and models are stored in one transaction, so a damaged document leaves the store as it was.
Response import_config(const Request& req) {
  Json body = req.json_object();
  Json payload = body.value("payload", Json());
  if (!truthy(payload)) payload = Json::object();
  bool accept = truthy(body.value("accept_secrets", Json()));
  Json secrets = config::scan_secrets(config::spaced_json(payload));
  if (!secrets.empty() && !accept)
    return json_response({{"ok", false},
                          {"needs_confirmation", true},
                          {"secrets", secrets},
                          {"error", "导入内容检测到疑似敏感信息，请确认后再导入"}});
  Json result = db::write_transaction([&](db::Connection& conn) { return db::import_config(conn, payload, accept); });
  Json issues = result.value("issues", Json::array());
  db::add_audit("config", "import", "导入配置，警告 " + std::to_string(issues.size()) + " 条", "ok", "", "", "user");
  return json_response({{"ok", true}, {"issues", issues}, {"secrets", secrets}});
}

Response scan(const Request& req) {
  return json_response({{"ok", true}, {"secrets", config::scan_secrets(config::spaced_json(req.json()))}});
}

}  // namespace

RouteTable routes_config() {
  return {
      {"GET",
       "/api/config/export",
       export_config,
       "The configuration (settings, models, extensions) as a nimbra-config.json download, with its secret scan",
       {{"include_secrets", "boolean", false, "export the plain model keys (default false)"}}},
      {"POST",
       "/api/config/import",
       import_config,
       "Imports settings and models of an export document; key-like content needs accept_secrets",
       {},
       {{"payload", "object", false, "the export document"},
        {"accept_secrets", "boolean", false, "import although the scan found key-like strings"}}},
      {"POST",
       "/api/config/scan",
       scan,
       "Scans any JSON value for key-like strings",
       {},
       {{"value", "object", false, "any JSON value, sent as the whole body"}}},
  };
}

}  // namespace nimbra::server
