#pragma once
// The Settings record: the user's preferences with their defaults. Stored as one JSON object in the
// store's "settings" row; the store unit reads and writes it with these pure helpers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace nimbra::config {

// The typed view of the record: what the program acts on. One field table (settings.cpp) lists
// every key with its member, kind and default; the defaults, the reading and the writing all go
// through it. The record itself stays a Json object, so keys the view does not know are kept.
struct Settings {
  std::string theme;
  std::string permission_level;
  bool allow_outside_workspace = true;
  bool auto_memory = true;
  int64_t context_char_limit = 60000;
  double compression_threshold = 0.72;
  std::vector<std::string> auto_approve;  // gate kinds that pass without asking
  std::string active_model;
  bool multi_agent_default = false;
  bool notifications = true;
  std::string language;
  std::string ai_name;
  std::string user_address;
  std::string ai_persona;
  std::string long_term_memory;
  std::string long_term_rules;
};

// Reads the record through the field table; see the loose-typing rules beside it.
Settings settings_view(const Json& record);

// Writes `view` back into `record` through the same table: only the fields whose value differs from
// what `record` reads as, so loose values nobody changed stay as stored.
void write_settings_view(const Settings& view, Json& record);

// Every key the settings routes accept, in order, with its default.
const Json& DEFAULT_SETTINGS();

// The record as read: the defaults overlaid with the stored text (when it parses as an object),
// with the context_char_limit floor applied. `stored` may be empty (no row).
Json settings_from_stored(std::string_view stored);

// The record as written: the defaults overlaid with `record`'s keys (unknown keys kept).
Json settings_for_write(const Json& record);

// context_char_limit as read: a whole number of at least 20000, else 60000.
Json apply_char_limit_floor(const Json& value);

}  // namespace nimbra::config
