// Extensions: list, install from a zip archive or a folder, enable or disable, delete, and discover
// folders copied into the extensions folder by hand. These routes publish no events.
#include "extensions/extensions.h"
#include "common/log.h"
#include "db/records.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

std::string extensions_folder() { return text_of(db::workspace_paths()["extensions"]); }

Response list_extensions(const Request&) { return json_response({{"extensions", db::list_extensions()}}); }

// Every failure of the installer is the user's message, never a server error; its staging folder is
// gone by then.
Response install_extension(const Request& req) {
  Json body = req.json_object();
  std::string source = body.contains("source") ? text_of(body["source"]) : "";
  Json result;
  try {
    db::Connection conn = db::connect();
    result = extensions::install_extension_archive(conn, source, extensions_folder());
  } catch (const std::exception& e) {
    log::get("nimbra.extensions")->info("extension install refused: {}", e.what());
    return error_response(e.what());
  }
  db::add_audit("extension", text_of(result["name"]), "安装扩展", "ok", "", "", "user");
  return json_response(result);
}

// A body without `enabled` disables the extension.
Response update_extension(const Request& req) {
  Json body = req.json_object();
  db::set_extension_enabled(req.param("eid"), truthy(body.value("enabled", Json(false))));
  return json_response({{"ok", true}});
}

Response delete_extension(const Request& req) {
  extensions::uninstall(req.param("eid"), extensions_folder());
  return json_response({{"ok", true}});
}

Response discover_extensions(const Request&) {
  return json_response({{"ok", true}, {"discovered", extensions::discover(extensions_folder())}});
}

}  // namespace

RouteTable routes_extensions() {
  return {
      {"GET", "/api/extensions", list_extensions, "Registered extensions, newest first, with their parsed manifests"},
      {"POST",
       "/api/extensions/install",
       install_extension,
       "Install an extension from a .zip archive or a folder",
       {},
       {Field{"source", "string", true, "path of the archive or folder"}}},
      {"PATCH",
       "/api/extensions/{eid}",
       update_extension,
       "Enable or disable an extension (no enabled: disable)",
       {},
       {Field{"enabled", "boolean"}}},
      {"DELETE", "/api/extensions/{eid}", delete_extension,
       "Remove an extension: its row, and its folder when that lies inside the extensions folder"},
      {"POST", "/api/extensions/discover", discover_extensions, "Register extension folders copied in by hand"},
  };
}

}  // namespace nimbra::server
