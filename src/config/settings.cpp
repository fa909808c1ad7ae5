#include "config/settings.h"

#include <cmath>
#include <optional>
#include <string>

namespace nimbra::config {

const Json& DEFAULT_SETTINGS() {
  static const Json defaults = {
      {"theme", "light"},
      {"permission_level", "standard"},
      {"allow_outside_workspace", true},
      {"auto_memory", true},
      {"context_char_limit", 60000},
      {"compression_threshold", 0.72},
      {"auto_approve", Json::array()},
      {"active_model", ""},
      {"multi_agent_default", false},
      {"notifications", true},
      {"language", "zh-CN"},
      {"ai_name", "Nimbra"},
      {"user_address", ""},
      {"ai_persona", ""},
      {"long_term_memory", ""},
      {"long_term_rules", ""},
  };
  return defaults;
}

namespace {

// Whole-number conversion of a stored value: numbers truncate toward zero, texts must hold an
// integer, empty and false count as 0. Nothing when the value cannot be converted.
std::optional<long long> to_whole(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return s.empty() ? std::optional<long long>(0) : std::nullopt;
    s = s.substr(b, e - b + 1);
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i >= s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    try {
      return std::stoll(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  if ((v.is_array() || v.is_object()) && v.empty()) return 0;
  return std::nullopt;
}

}  // namespace

Json apply_char_limit_floor(const Json& value) {
  auto n = to_whole(value);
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
