#include "config/settings.h"

#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <variant>

namespace nimbra::config {

namespace {

// The loose-typing rules of the record, one per kind:
// - text: a string as it is; null or "" reads as the default; any other value as its JSON text
//   (a permission_level of 5 reads as "5", which the gate treats as "standard");
// - flag: null reads as the default; anything else by its truth (common truthy);
// - whole: read_whole; what does not read as one gives the default (context_char_limit has its
//   floor applied when the record is read, see apply_char_limit_floor);
// - real: a finite non-zero number, or a text read as the number it begins with; else the default;
// - texts: the string items of a list; anything that is not a list reads as empty.
using Member = std::variant<std::string Settings::*, bool Settings::*, int64_t Settings::*, double Settings::*,
                            std::vector<std::string> Settings::*>;

struct Field {
  const char* key;
  Member member;
  Json fallback;
};

// Every key the settings routes accept, in record order, with its member and default.
const std::vector<Field>& FIELDS() {
  static const std::vector<Field> fields = {
      {"theme", &Settings::theme, "light"},
      {"permission_level", &Settings::permission_level, "standard"},
      {"allow_outside_workspace", &Settings::allow_outside_workspace, true},
      {"auto_memory", &Settings::auto_memory, true},
      {"context_char_limit", &Settings::context_char_limit, 60000},
      {"compression_threshold", &Settings::compression_threshold, 0.72},
      {"auto_approve", &Settings::auto_approve, Json::array()},
      {"active_model", &Settings::active_model, ""},
      {"multi_agent_default", &Settings::multi_agent_default, false},
      {"notifications", &Settings::notifications, true},
      {"language", &Settings::language, "zh-CN"},
      {"ai_name", &Settings::ai_name, "Nimbra"},
      {"user_address", &Settings::user_address, ""},
      {"ai_persona", &Settings::ai_persona, ""},
      {"long_term_memory", &Settings::long_term_memory, ""},
      {"long_term_rules", &Settings::long_term_rules, ""},
  };
  return fields;
}

double read_real(const Json& v, double fallback) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) && d != 0.0 ? d : fallback;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() && std::isfinite(d) && d != 0.0) return d;
  }
  return fallback;
}

// Reads one field of `record` into `out` by the rule of its kind.
void read_field(const Field& f, const Json& record, Settings& out) {
  const Json v = record.is_object() ? record.value(f.key, Json()) : Json();
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(out.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.*member = read_text(record, f.key, f.fallback.template get_ref<const std::string&>(), Fallback::on_empty);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.*member = read_flag(record, f.key, f.fallback.template get<bool>());
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.*member = read_whole(v).value_or(f.fallback.template get<int64_t>());
        } else if constexpr (std::is_same_v<T, double>) {
          out.*member = read_real(v, f.fallback.template get<double>());
        } else {
          out.*member = read_texts(record, f.key);
        }
      },
      f.member);
}

}  // namespace

const Json& DEFAULT_SETTINGS() {
  static const Json defaults = [] {
    Json out = Json::object();
    for (const Field& f : FIELDS()) out[f.key] = f.fallback;
    return out;
  }();
  return defaults;
}

Settings settings_view(const Json& record) {
  Settings out;
  for (const Field& f : FIELDS()) read_field(f, record, out);
  return out;
}

void write_settings_view(const Settings& view, Json& record) {
  if (!record.is_object()) record = Json::object();
  for (const Field& f : FIELDS()) {
    Settings current;
    read_field(f, record, current);
    std::visit(
        [&](auto member) {
          if (current.*member != view.*member) record[f.key] = view.*member;
        },
        f.member);
  }
}

Json apply_char_limit_floor(const Json& value) {
  auto n = read_whole(value);
  if (!n || *n < 20000) return 60000;
  return *n;
}

Json settings_from_stored(std::string_view stored) {
  Json out = DEFAULT_SETTINGS();
  if (!stored.empty()) {
    Json parsed = parse_json_or_discarded(stored);
    if (!parsed.is_discarded() && parsed.is_object())
      for (auto it = parsed.begin(); it != parsed.end(); ++it) out[it.key()] = it.value();
  }
  out["context_char_limit"] = apply_char_limit_floor(out["context_char_limit"]);
  return out;
}

Json settings_for_write(const Json& record) {
  Json out = DEFAULT_SETTINGS();
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace nimbra::config
