#pragma once
// The Settings record: the user's preferences with their defaults. Stored as one JSON object in the
// store's "settings" row; the store unit reads and writes it with these pure helpers.
#include <string_view>

#include "common/json.h"

namespace nimbra::config {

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
