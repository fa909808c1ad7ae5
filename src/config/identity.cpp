/*
 * Holds the reasoning tiers and model presets as JSON tables, with the lookups over them. Each
 * table is a function-local static built on first call and handed out by const reference, so
 * callers share one copy that lives until the program exits.
 */
#include "config/identity.h"

#include "common/text.h"

namespace nimbra::config {

const Json& REASONING_TIERS() {
  static const Json tiers = Json::array({
      {{"id", "minimal"}, {"name", "最低"}},
      {{"id", "low"}, {"name", "低"}},
      {{"id", "medium"}, {"name", "中"}},
      {{"id", "high"}, {"name", "高"}},
      {{"id", "max"}, {"name", "最高"}},
  });
  return tiers;
}

// The comparison is case-sensitive and does not trim, so "high" matches while "High" does not.
bool is_reasoning_tier(std::string_view id) {
  for (const Json& t : REASONING_TIERS())
    if (t["id"].get_ref<const std::string&>() == id) return true;
  return false;
}

bool is_official_model(std::string_view id) { return starts_with(id, "official-"); }

const Json& MODEL_PRESETS() {
  static const Json presets = Json::array({
      {{"model", "deepseek-v4.1-flash"},
       {"name", "DeepSeek V4.1 Flash"},
       {"base_url", OFFICIAL_BASE_URL},
       {"context_window", 1048576},
       {"reasoning_efforts", Json::array({"high", "max"})},
       {"supports_vision", true}},
      {{"model", "qwen3.6-flash"},
       {"name", "Qwen3.6 Flash"},
       {"base_url", OFFICIAL_BASE_URL},
       {"context_window", 1000000},
       {"reasoning_efforts", Json::array({"low", "medium", "high"})},
       {"supports_vision", true}},
  });
  return presets;
}

const Json* find_preset(const std::string& model_or_name) {
  // Both sides are lowercased but only the input is trimmed, so " QWEN3.6 Flash " finds the second
  // preset by its name. Blank input ends the search early.
  std::string key = to_lower(trim(model_or_name));
  if (key.empty()) return nullptr;
  // The loop variable must stay a reference: the returned pointer leads into the static preset
  // table and remains valid, while a pointer to a copy would dangle.
  for (const auto& p : MODEL_PRESETS()) {
    if (to_lower(p["model"].get<std::string>()) == key || to_lower(p["name"].get<std::string>()) == key) return &p;
  }
  return nullptr;
}

}  // namespace nimbra::config
