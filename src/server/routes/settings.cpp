// Reading and changing the Settings record.
#include "config/settings.h"
#include "db/settings_store.h"
#include "server/events.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

Response get_settings(const Request&) { return json_response({{"settings", db::settings_now()}}); }

// Body: {"patch": {...}} or the changes themselves. Only keys of the defaults are taken; the change
// goes through the store's one locked read-change-write, so concurrent saves do not lose each other.
Response save_settings(const Request& req) {
  Json body = req.json_object();
  Json patch = body.contains("patch") && truthy(body["patch"]) ? body["patch"] : body;
  if (!patch.is_object()) throw HttpError(500, "settings patch is not a JSON object");
  const Json& defaults = config::DEFAULT_SETTINGS();
  Json stored = db::update_settings([&](Json& current) {
    for (auto it = patch.begin(); it != patch.end(); ++it)
      if (defaults.contains(it.key())) current[it.key()] = it.value();
  });
  event("settings_changed", {{"settings", stored}});
  return json_response({{"ok", true}, {"settings", stored}});
}

// The body's fields: `patch`, or the settings keys themselves, typed after their defaults.
std::vector<Field> settings_fields() {
  std::vector<Field> fields = {{"patch", "object", false, "the changes, when not given at the top level"}};
  for (auto it = config::DEFAULT_SETTINGS().begin(); it != config::DEFAULT_SETTINGS().end(); ++it) {
    const Json& v = it.value();
    std::string type = v.is_boolean()          ? "boolean"
                       : v.is_number_integer() ? "integer"
                       : v.is_number()         ? "number"
                       : v.is_array()          ? "array"
                       : v.is_object()         ? "object"
                                               : "string";
    fields.push_back({it.key(), type, false, ""});
  }
  return fields;
}

}  // namespace

RouteTable routes_settings() {
  return {
      {"GET", "/api/settings", get_settings, "The settings record"},
      {"POST",
       "/api/settings",
       save_settings,
       "Changes settings: only the keys given, only known keys",
       {},
       settings_fields()},
  };
}

}  // namespace nimbra::server
