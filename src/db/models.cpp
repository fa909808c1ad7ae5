/*
 * Keeps the model configurations in the models table and converts between stored rows, typed
 * records and the masked form. The FIELDS table drives both directions of the typing: model_view
 * reads a row through it, and normalise writes the typed values back over the row. Keys go through
 * protect_for_store on their way in; reads either unprotect them or blank them with masked.
 * Functions without a Connection parameter that touch the table take a pooled connection or a
 * write transaction themselves, while those given one work inside whatever transaction the caller
 * has open.
 */
#include "db/models.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/text.h"
#include "common/time.h"
#include "config/identity.h"
#include "platform/secrets.h"

namespace nimbra::db {
namespace {

using Member = std::variant<std::string ModelRecord::*, int64_t ModelRecord::*, bool ModelRecord::*,
                            double ModelRecord::*, std::vector<std::string> ModelRecord::*>;

// The pointer type held in `member` selects the conversion in read_field. A new column needs an
// entry in FIELDS and also a place in the SQL of upsert_model and the COLUMNS of
// replace_model_row, which are written out separately.
struct Field {
  const char* key;
  Member member;
  bool listed_typed;  // every listing shows the typed value instead of the stored one
};

// Every column of a model row, in table order.
const Field FIELDS[] = {
    {"id", &ModelRecord::id, false},
    {"name", &ModelRecord::name, false},
    {"base_url", &ModelRecord::base_url, false},
    {"api_key", &ModelRecord::api_key, false},
    {"model", &ModelRecord::model, false},
    {"priority", &ModelRecord::priority, false},
    {"is_default", &ModelRecord::is_default, true},
    {"updated_at", &ModelRecord::updated_at, false},
    {"context_window", &ModelRecord::context_window, true},
    {"reasoning_effort", &ModelRecord::reasoning_effort, true},
    {"supports_vision", &ModelRecord::supports_vision, true},
    {"reasoning_efforts", &ModelRecord::reasoning_efforts, true},
};

void read_field(const Field& f, const Json& row, ModelRecord& out) {
  // The visitor is instantiated once per pointer type, so each branch compiles only for the type
  // it assigns; the last one is left for the tier list.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(out.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.*member = read_text(row, f.key);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.*member = read_whole(row, f.key).value_or(0);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.*member = read_flag(row, f.key);
        } else if constexpr (std::is_same_v<T, double>) {
          // value() throws on anything but an object, hence the test first; a missing or
          // non-numeric field ends as 0.0.
          const Json v = row.is_object() ? row.value(f.key, Json()) : Json();
          out.*member = v.is_number() ? v.get<double>() : 0.0;
        } else {
          out.*member = decode_efforts(row.is_object() ? row.value(f.key, Json()) : Json());
        }
      },
      f.member);
}

// Booleans, whole numbers and decoded tiers, as every listing shows them; is_default stays as
// stored unless `bool_default`.
void normalise(Json& row, bool bool_default) {
  // The view is complete before the loop overwrites anything, so no conversion reads a value
  // already replaced here.
  const ModelRecord view = model_view(row);
  for (const Field& f : FIELDS) {
    if (!f.listed_typed || (!bool_default && std::string_view(f.key) == "is_default")) continue;
    std::visit([&](auto member) { row[f.key] = view.*member; }, f.member);
  }
}

// The masked form; `key_set` tells whether a key is stored.
Json masked(Json row, bool key_set) {
  // Callers work out `key_set` beforehand, because the key text it depends on is blanked here. An
  // official model also loses its base_url in this form.
  row["official"] = config::is_official_model(read_text(row, "id"));
  row["api_key_set"] = key_set;
  row["api_key"] = "";
  if (row["official"].get<bool>()) row["base_url"] = "";
  return row;
}

// Gives null for an unknown id. The record carries the unprotected key and so differs from what
// list_models returns.
Json read_model(Connection& conn, const std::string& mid) {
  Json row = conn.query_one("SELECT * FROM models WHERE id = ?1", {mid});
  if (row.is_null()) return row;
  row["api_key"] = platform::unprotect(text_of(row["api_key"]));
  normalise(row, false);
  return row;
}

// A stored key text that gives a key: plain, or protected and decrypting with this user's key.
bool usable_key(const std::string& text) {
  if (text.empty()) return false;
  auto plain = platform::try_unprotect(text);
  return plain && !plain->empty();
}

// Text already protected passes through unchanged, so a stored key can be fed back without being
// wrapped twice. An empty key stays empty, which keeps "no key" recognisable in the column.
std::string protect_for_store(const std::string& key) {
  if (key.empty() || platform::is_protected(key)) return key;
  return platform::protect(key);
}

}  // namespace

ModelRecord model_view(const Json& row) {
  ModelRecord out;
  for (const Field& f : FIELDS) read_field(f, row, out);
  return out;
}

// Takes an array, JSON text, a comma-separated list or a single value, and keeps known tiers in
// order of first appearance. With "high" and "low" as tiers, the text "High, low,high" does not
// parse as JSON, is split into three parts and ends as high, low.
std::vector<std::string> decode_efforts(const Json& value) {
  Json items = Json::array();
  if (value.is_array()) {
    items = value;
  } else {
    std::string text = (value.is_null() || (value.is_boolean() && !value.get<bool>())) ? "" : text_of(value);
    text = trim(text);
    if (!text.empty()) {
      Json parsed = parse_json_or_discarded(text);
      if (parsed.is_discarded()) {
        for (const std::string& part : split(text, ',')) items.push_back(part);
      } else if (parsed.is_array()) {
        items = parsed;
      } else {
        // A single JSON value, such as a quoted tier name, is treated as a list of one.
        items.push_back(parsed);
      }
    }
  }
  std::vector<std::string> out;
  for (const Json& item : items) {
    std::string id = (item.is_null() || (item.is_boolean() && !item.get<bool>())) ? "" : text_of(item);
    id = to_lower(trim(id));
    if (!id.empty() && config::is_reasoning_tier(id) && std::find(out.begin(), out.end(), id) == out.end())
      out.push_back(id);
  }
  return out;
}

// Decoding first means that only known, lower-case, distinct tiers are written; no tiers gives
// "[]".
std::string encode_efforts(const Json& value) { return dump_json(Json(decode_efforts(value))); }

Json list_models() {
  Connection conn = connect();
  Json rows = conn.query("SELECT * FROM models ORDER BY priority ASC, id ASC");
  Json out = Json::array();
  for (Json& row : rows) {
    // Checked before masked() blanks the key. A protected key that no longer decrypts is shown as
    // not set.
    bool key_set = usable_key(text_of(row.value("api_key", Json())));
    normalise(row, true);
    out.push_back(masked(std::move(row), key_set));
  }
  return out;
}

Json models_with_lost_keys() {
  Connection conn = connect();
  Json rows = conn.query("SELECT id, name, api_key FROM models ORDER BY priority ASC, id ASC");
  Json out = Json::array();
  for (const Json& row : rows) {
    std::string key = text_of(row["api_key"]);
    // An empty column means no key was stored, so only text that is present but yields no key is
    // reported.
    if (!key.empty() && !usable_key(key)) out.push_back({{"id", row["id"]}, {"name", row["name"]}});
  }
  return out;
}

// Only tests whether the key text is empty, without trying to decrypt it as list_models does;
// records from get_model have already been through unprotect. Null and empty records come back
// unchanged, so a missing model stays recognisable.
Json mask_model(const Json& full) {
  if (!full.is_object() || full.empty()) return full;
  Json row = full;
  row["is_default"] = truthy(row.value("is_default", Json()));
  bool key_set = !text_of(row.value("api_key", Json())).empty();
  return masked(std::move(row), key_set);
}

Json get_model(const std::string& mid) {
  Connection conn = connect();
  return read_model(conn, mid);
}

// Unlike list_models, this returns the keys unprotected and leaves is_default as stored.
Json list_run_models() {
  Connection conn = connect();
  Json rows = conn.query("SELECT * FROM models ORDER BY priority ASC, id ASC");
  for (Json& row : rows) {
    row["api_key"] = platform::unprotect(text_of(row["api_key"]));
    normalise(row, false);
  }
  return rows;
}

Json upsert_model(const ModelInput& in) {
  double t = now();
  write_transaction([&](Connection& conn) {
    // Clearing the flag everywhere before the insert leaves this model as the one default. Both
    // writes share the transaction, so other connections never see the state between them.
    if (in.is_default) conn.execute("UPDATE models SET is_default = 0");
    std::string key;
    if (!in.api_key.empty()) {
      key = protect_for_store(in.api_key);
    } else {
      // An empty key keeps the stored one; a plain key of an earlier version is protected now.
      key = protect_for_store(text_of(conn.query_value("SELECT api_key FROM models WHERE id = ?1", {in.id})));
    }
    // The conflict clause updates the row in place, where a REPLACE would delete it and insert a
    // new one. The parameters below must stay in the order of the column list.
    conn.execute(
        "INSERT INTO models (id, name, base_url, api_key, model, priority, is_default, updated_at, context_window, "
        "reasoning_effort, supports_vision, reasoning_efforts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, base_url = excluded.base_url, api_key = excluded.api_key, "
        "model = excluded.model, priority = excluded.priority, is_default = excluded.is_default, "
        "updated_at = excluded.updated_at, context_window = excluded.context_window, "
        "reasoning_effort = excluded.reasoning_effort, supports_vision = excluded.supports_vision, "
        "reasoning_efforts = excluded.reasoning_efforts",
        {in.id, in.name, in.base_url, key, in.model, in.priority, in.is_default ? 1 : 0, t, in.context_window,
         in.reasoning_effort, in.supports_vision ? 1 : 0, encode_efforts(in.reasoning_efforts)});
  });
  // Read after the commit, since get_model uses its own connection and would not see uncommitted
  // changes.
  Json stored = get_model(in.id);
  return stored.is_null() ? Json::object() : stored;
}

Json set_model_effort(const std::string& mid, const std::string& effort) {
  std::string e = to_lower(trim(effort));
  // Checking the offered tiers and writing the choice in one write transaction keeps the list from
  // changing in between. An unknown id or a tier not offered writes nothing and makes the result
  // null; an empty effort skips the check and clears the choice.
  bool written = write_transaction([&](Connection& conn) {
    Json row = conn.query_one("SELECT reasoning_efforts FROM models WHERE id = ?1", {mid});
    if (row.is_null()) return false;
    if (!e.empty()) {
      auto offered = decode_efforts(row["reasoning_efforts"]);
      if (std::find(offered.begin(), offered.end(), e) == offered.end()) return false;
    }
    conn.execute("UPDATE models SET reasoning_effort = ?2, updated_at = ?3 WHERE id = ?1", {mid, e, now()});
    return true;
  });
  if (!written) return nullptr;
  return get_model(mid);
}

void delete_model(const std::string& mid) {
  write_transaction([&](Connection& conn) { conn.execute("DELETE FROM models WHERE id = ?1", {mid}); });
}

// Separate from upsert_model because an empty key there means keeping the stored one.
void clear_model_key(const std::string& mid) {
  write_transaction([&](Connection& conn) { conn.execute("UPDATE models SET api_key = '' WHERE id = ?1", {mid}); });
}

void apply_model_presets(Connection& conn) {
  for (const Json& preset : config::MODEL_PRESETS()) {
    std::string p_model = to_lower(text_of(preset.value("model", Json())));
    std::string p_name = to_lower(text_of(preset.value("name", Json())));
    // Read again for each preset, so a gap filled by an earlier match is no longer a gap for a
    // later one.
    Json rows = conn.query("SELECT id, name, model, context_window, reasoning_efforts, base_url FROM models");
    for (const Json& row : rows) {
      std::string r_model = to_lower(text_of(row["model"]));
      std::string r_name = to_lower(text_of(row["name"]));
      // Either preset text may equal either row text, ignoring case. The emptiness tests stop a
      // preset without a name or model from matching rows where that text is blank.
      bool match = (!p_model.empty() && (p_model == r_model || p_model == r_name)) ||
                   (!p_name.empty() && (p_name == r_model || p_name == r_name));
      if (!match) continue;
      std::string sets;
      Params params{row["id"]};
      // The value is pushed before its number is taken, and the id already holds ?1. A row lacking
      // only its window and base_url gives "context_window = ?2, base_url = ?3".
      auto add = [&](const char* column, Json value) {
        params.push_back(std::move(value));
        sets += (sets.empty() ? "" : ", ") + std::string(column) + " = ?" + std::to_string(params.size());
      };
      if (read_whole(row, "context_window").value_or(0) <= 0)
        add("context_window", read_whole(preset, "context_window").value_or(0));
      if (decode_efforts(row["reasoning_efforts"]).empty())
        add("reasoning_efforts", encode_efforts(preset.value("reasoning_efforts", Json::array())));
      std::string base = text_of(preset.value("base_url", Json()));
      if (text_of(row["base_url"]).empty() && !base.empty()) add("base_url", base);
      if (!sets.empty()) conn.execute("UPDATE models SET " + sets + " WHERE id = ?1", params);
    }
  }
}

// Values other than the key keep their stored types, so replace_model_row can write such a row
// back, protecting the key again.
Json model_rows(Connection& conn) {
  Json rows = conn.query("SELECT * FROM models ORDER BY priority ASC, id ASC");
  for (Json& row : rows) row["api_key"] = platform::unprotect(text_of(row["api_key"]));
  return rows;
}

// REPLACE removes an existing row with the same id first, so columns missing from `row` take the
// table's defaults, not their old values. Names come from COLUMNS, so other keys in `row` are
// ignored and never reach the SQL text.
void replace_model_row(Connection& conn, const Json& row) {
  static const char* const COLUMNS[] = {
      "id",         "name",       "base_url",       "api_key",          "model",           "priority",
      "is_default", "updated_at", "context_window", "reasoning_effort", "supports_vision", "reasoning_efforts"};
  std::string cols, marks;
  Params params;
  for (const char* c : COLUMNS) {
    if (!row.contains(c)) continue;
    Json v = row[c];
    if (std::string(c) == "api_key") v = protect_for_store(text_of(v));
    params.push_back(std::move(v));
    cols += (cols.empty() ? "" : ", ") + std::string(c);
    // A row with only id and name gives the columns "id, name" and the marks "?1, ?2".
    marks += (marks.empty() ? "?" : ", ?") + std::to_string(params.size());
  }
  if (cols.empty()) return;
  conn.execute("INSERT OR REPLACE INTO models (" + cols + ") VALUES (" + marks + ")", params);
}

}  // namespace nimbra::db
