#pragma once
// Configuration export and import: the secret scan, the shape of the export document and the plan of
// what an import stores. Pure functions over records; the store work lives in db/config_io. Any thread.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace nimbra::config {

// One pattern of the secret scan: the label reported as a hit's `type` and its regular expression.
struct SecretPattern {
  const char* label;
  const char* regex;
  bool caseless;
};

// The patterns, in the order they are scanned.
const std::vector<SecretPattern>& SECRET_PATTERNS();

// A matched text as a hit shows it: the first 6 characters, "…", the last 4; "…" alone for 12
// characters or fewer.
std::string mask_secret(std::string_view match);

// Every hit {type, match (masked), position (in characters)}: pattern by pattern, each left to right.
Json scan_secrets(std::string_view text);

// A value written on one line the way import and scan texts are written: ", " between items, ": "
// after keys, non-ASCII kept.
std::string spaced_json(const Json& value);

// The export document (secret_scan included) from what the store holds: the Settings record, the model
// rows with all columns and plain keys, and the extension rows. Without secrets every key is blanked and
// `api_key_set` added, and `proxy` leaves the settings. Official model rows never carry their key.
Json export_document(const Json& settings, const Json& model_rows, const Json& extension_rows, bool include_secrets,
                     const std::string& exported_at);

// The export document as written to its file: two-blank indentation, non-ASCII kept.
std::string export_text(const Json& document);

// What an import stores: the settings keys to write, the model rows to insert or replace (keys in plain
// text; updated_at left to the caller), and the warnings for the user.
struct ImportPlan {
  Json settings = Json::object();
  std::vector<Json> models;
  Json issues = Json::array();
};

// The plan for a document. Official model rows are skipped (signing in rebuilds them), as are entries
// without id or model. Throws std::invalid_argument for a damaged document (not an object, settings not
// an object, models not a list, an entry not an object, a number field that holds no number), so that
// nothing of it is stored.
ImportPlan plan_import(const Json& document, bool accept_secrets);

}  // namespace nimbra::config
