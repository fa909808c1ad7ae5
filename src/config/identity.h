#pragma once
// The program's identity constants and the two small vocabularies the front end and the model
// registry share: reasoning effort tiers and model presets.
#include <string>
#include <string_view>

#include "common/json.h"

namespace nimbra::config {

inline constexpr const char* APP_NAME = "Nimbra";
inline constexpr const char* APP_VERSION = "1.4.8";
inline constexpr const char* APP_TAGLINE = "Multi-agent desktop workspace";

// Base URL of the official model gateway (a build setting).
inline constexpr const char* OFFICIAL_BASE_URL = NIMBRA_OFFICIAL_BASE_URL;

// [{"id":"minimal","name":"最低"}, ...] in tier order.
const Json& REASONING_TIERS();

// True when `id` is the id of one of REASONING_TIERS (compared exactly).
bool is_reasoning_tier(std::string_view id);

// An official model: one whose record id begins with "official-" (the cloud account manages it).
bool is_official_model(std::string_view id);

// [{"model","name","base_url","context_window","reasoning_efforts","supports_vision"}, ...].
const Json& MODEL_PRESETS();

// The preset whose model id or name equals `model_or_name` ignoring case, or nullptr.
const Json* find_preset(const std::string& model_or_name);

}  // namespace nimbra::config
