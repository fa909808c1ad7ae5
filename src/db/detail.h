#pragma once
// Small conversions shared by the store's record operations (internal to the store).
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace nimbra::db::detail {

// Parses JSON text; `fallback` when the value is not text, is empty or does not parse.
Json parse_or(const Json& text, const Json& fallback);

}  // namespace nimbra::db::detail
