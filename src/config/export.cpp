/*
 * Builds the export document, scans text for secrets and turns an imported document into a plan,
 * all without touching the store. export_document copies the rows, blanks keys as asked,
 * serializes the result and attaches the hits of scan_secrets. plan_import works the other way: it
 * checks the document's shape, filters settings and model entries, and collects warnings for the
 * user. It throws on damage before returning, so a caller that stores only after it returns stores
 * nothing of a damaged document.
 */
#include "config/export.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "common/regex.h"
#include "common/text.h"
#include "config/identity.h"
#include "config/settings.h"

namespace nimbra::config {
namespace {

// Where an imported model without a base URL points.
constexpr const char* DEFAULT_BASE_URL = "https://api.openai.com/v1";

struct CompiledPattern {
  std::string label;
  Regex regex;
};

// The patterns are compiled once, on first use, and shared afterwards; initialization of a
// function-local static is thread-safe, so concurrent first scans need no lock.
const std::vector<CompiledPattern>& compiled_patterns() {
  static const std::vector<CompiledPattern> compiled = [] {
    std::vector<CompiledPattern> out;
    for (const SecretPattern& p : SECRET_PATTERNS()) {
      RegexOptions options;
      options.caseless = p.caseless;
      options.valid_utf = true;  // scan_secrets repairs the text first
      out.push_back({p.label, Regex(p.regex, options)});
    }
    return out;
  }();
  return compiled;
}

// Recurses through objects and arrays and appends to one shared string, so nested values need no
// temporary strings of their own. For example {"a":[1,2]} comes out as {"a": [1, 2]}. Scalars
// other than strings go through dump_json.
void write_spaced(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      append_json_string(out, it.key());
      out += ": ";
      write_spaced(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& item : v) {
      if (!first) out += ", ";
      first = false;
      write_spaced(item, out);
    }
    out += ']';
  } else if (v.is_string()) {
    append_json_string(out, v.get_ref<const std::string&>());
  } else {
    out += dump_json(v);
  }
}

// A whole-number field of an imported model: missing, null, false and "" are 0; reals are truncated;
// texts must hold an integer. Anything else means the document is damaged.
int64_t whole_field(const Json& entry, const char* key) {
  // A non-object entry reads as null here and therefore gives 0, because value() may only be
  // called on an object.
  const Json v = entry.is_object() ? entry.value(key, Json()) : Json();
  if (v.is_null() || (v.is_string() && trim(v.get_ref<const std::string&>()).empty())) return 0;
  if (auto n = read_whole(v)) return *n;
  // A number that read_whole rejects is reported as out of range; other rejected values, such as
  // lists or unreadable texts, are reported as not a whole number.
  throw std::invalid_argument(std::string(key) + (v.is_number() ? " out of range" : " is not a whole number"));
}

}  // namespace

const std::vector<SecretPattern>& SECRET_PATTERNS() {
  static const std::vector<SecretPattern> patterns = {
      {"OpenAI/兼容 API Key", R"(sk-[A-Za-z0-9_\-]{20,})", false},
      {"AWS Access Key", R"(AKIA[0-9A-Z]{16})", false},
      {"GitHub Token", R"(gh[pousr]_[A-Za-z0-9]{30,})", false},
      {"Google API Key", R"(AIza[0-9A-Za-z_\-]{30,})", false},
      {"Bearer Token", R"(Bearer\s+[A-Za-z0-9\-._~+/]{20,})", false},
      {"私钥块", R"(-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----)", false},
      {"疑似密码字段", R"((?:password|passwd|secret|token|api_key)\s*[:=]\s*['"]?[^\s'"]{8,})", true},
  };
  return patterns;
}

std::string mask_secret(std::string_view match) {
  // Lengths are counted in characters, not bytes, so the cut never splits a multi-byte character.
  // A match of 13 characters shows 6 and 4 of them and drops 3; at 12 or fewer the visible ends
  // would reveal nearly everything.
  if (utf8_length(match) <= 12) return "…";
  return utf8_head(match, 6) + "…" + utf8_tail(match, 4);
}

Json scan_secrets(std::string_view raw) {
  // Repair must come before matching, because the patterns are compiled with valid_utf and rely on
  // well-formed input. Positions therefore refer to the repaired text.
  std::string text = utf8_valid(raw) ? std::string(raw) : utf8_repair(raw);
  Json hits = Json::array();
  for (const CompiledPattern& p : compiled_patterns()) {
    // Offsets in characters, counted on from the previous match so a long text is walked once per pattern.
    size_t counted_bytes = 0, counted_chars = 0;
    for (const RegexMatch& m : p.regex.find_all(text)) {
      // An empty match has nothing to mask or report; skipping it leaves both counters as they
      // were, which stays correct for the next match.
      if (m.end() == m.begin()) continue;
      // Only the stretch since the previous match's start is measured. With "密钥 sk-…" the match
      // begins at byte 7 (3 + 3 + 1), which adds 3 characters, so the position is 3. The next
      // match then counts on from byte 7, with this match's own text included.
      counted_chars += utf8_length(std::string_view(text).substr(counted_bytes, m.begin() - counted_bytes));
      counted_bytes = m.begin();
      std::string_view matched = std::string_view(text).substr(m.begin(), m.end() - m.begin());
      hits.push_back({{"type", p.label}, {"match", mask_secret(matched)}, {"position", counted_chars}});
    }
  }
  return hits;
}

std::string spaced_json(const Json& value) {
  std::string out;
  write_spaced(value, out);
  return out;
}

Json export_document(const Json& settings, const Json& model_rows, const Json& extension_rows, bool include_secrets,
                     const std::string& exported_at) {
  // Settings that are not an object are exported as an empty object, which also keeps the erase of
  // "proxy" below valid.
  Json out_settings = settings.is_object() ? settings : Json::object();
  Json models = Json::array();
  for (const Json& row : model_rows) {
    Json m = row;
    bool official = is_official_model(text_of(m.value("id", Json())));
    // Must be read before the key is blanked below, or api_key_set would always be false.
    bool has_key = !text_of(m.value("api_key", Json())).empty();
    if (!include_secrets) {
      m["api_key"] = "";
      // plan_import reads this flag back to tell the user which models need their key entered
      // again.
      m["api_key_set"] = has_key;
    } else if (official) {
      // The key of an official row is the account token: it never leaves with an export.
      m["api_key"] = "";
    }
    models.push_back(std::move(m));
  }
  if (!include_secrets) out_settings.erase("proxy");
  Json extensions = Json::array();
  for (const Json& row : extension_rows) {
    Json e = Json::object();
    // Copies a fixed set of columns, so other columns of the row stay out of the document; an
    // absent one is written as null.
    for (const char* key : {"name", "version", "description", "path", "manifest_json", "enabled"})
      e[key] = row.value(key, Json());
    extensions.push_back(std::move(e));
  }
  Json doc = {{"app", APP_NAME},          {"version", APP_VERSION},      {"exported_at", exported_at},
              {"settings", out_settings}, {"models", std::move(models)}, {"extensions", std::move(extensions)}};
  // The scan runs on the same indented text that export_text gives, before secret_scan is added.
  // Hit positions thus count characters in the document without that section, and the scan never
  // sees its own results.
  Json scan = scan_secrets(export_text(doc));
  doc["secret_scan"] = std::move(scan);
  return doc;
}

std::string export_text(const Json& document) { return dump_json(document, 2); }

ImportPlan plan_import(const Json& document, bool accept_secrets) {
  if (!document.is_object()) throw std::invalid_argument("the configuration document is not an object");
  ImportPlan plan;

  // Static objects give both branches of the conditionals below an lvalue of the same type, so the
  // references bind without copying a section or dangling.
  static const Json NONE_OBJECT = Json::object(), NONE_LIST = Json::array();
  auto found = document.find("settings");
  // A missing or falsy section, such as null, counts as empty. Only a truthy value of the wrong
  // type, such as a non-empty text, reaches the throw.
  const Json& settings = (found == document.end() || !truthy(*found)) ? NONE_OBJECT : *found;
  if (!settings.is_object()) throw std::invalid_argument("settings is not an object");
  const Json& defaults = DEFAULT_SETTINGS();
  std::vector<std::string> dropped;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    // DEFAULT_SETTINGS serves as the list of accepted keys. Values are taken over unchecked here;
    // the loose-typing rules apply when the record is read.
    if (defaults.contains(it.key())) plan.settings[it.key()] = it.value();
    else dropped.push_back(it.key());
  }
  if (!dropped.empty()) {
    std::sort(dropped.begin(), dropped.end());
    plan.issues.push_back("已忽略未知设置项：" + join(dropped, ", "));
  }

  found = document.find("models");
  const Json& models = (found == document.end() || !truthy(*found)) ? NONE_LIST : *found;
  if (!models.is_array()) throw std::invalid_argument("models is not a list");
  for (const Json& entry : models) {
    if (!entry.is_object()) throw std::invalid_argument("a model entry is not an object");
    std::string id = read_text(entry, "id");
    std::string model = read_text(entry, "model");
    // Entries without an id or model are skipped silently, before their number fields are read, so
    // a bad number in such an entry does not reject the document.
    if (id.empty() || model.empty()) continue;
    if (is_official_model(id)) continue;
    std::string entry_name = read_text(entry, "name");
    std::string name = entry_name.empty() ? model : entry_name;
    std::string key = read_text(entry, "api_key");
    // The key is cleared before the api_key_set check that follows. An entry with both a key and
    // api_key_set true, imported without accept_secrets, therefore yields two warnings: the key
    // was not imported, and it must be entered again.
    if (!key.empty() && !accept_secrets) {
      plan.issues.push_back("模型 " + name + " 的密钥未导入（未确认包含敏感信息）");
      key.clear();
    }
    if (truthy(entry.value("api_key_set", Json())) && key.empty())
      plan.issues.push_back("模型 " + name + " 需要重新填写密钥");
    std::string base_url = read_text(entry, "base_url");
    Json row = {{"id", id},
                {"name", name},
                {"base_url", base_url.empty() ? std::string(DEFAULT_BASE_URL) : base_url},
                {"api_key", key},
                {"model", model},
                {"priority", whole_field(entry, "priority")},
                {"is_default", whole_field(entry, "is_default")},
                {"context_window", whole_field(entry, "context_window")},
                {"reasoning_effort", read_text(entry, "reasoning_effort")},
                {"supports_vision", truthy(entry.value("supports_vision", Json())) ? 1 : 0}};
    // The tier list an export carries comes back with the row, so a round trip loses nothing.
    if (entry.contains("reasoning_efforts")) row["reasoning_efforts"] = entry["reasoning_efforts"];
    plan.models.push_back(std::move(row));
  }
  return plan;
}

}  // namespace nimbra::config
