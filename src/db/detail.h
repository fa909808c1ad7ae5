#pragma once
// Small conversions shared by the store's record operations (internal to the store).
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace nimbra::db::detail {

// Whole number of a stored or passed value: integers as they are, reals truncated, texts holding an
// integer (blanks allowed), booleans 1/0; nothing for anything else. Null and "" give nothing too.
std::optional<int64_t> to_whole(const Json& value);

// to_whole, with `fallback` when the value cannot be converted.
int64_t whole_or(const Json& value, int64_t fallback);

// Parses JSON text; `fallback` when the value is not text, is empty or does not parse.
Json parse_or(const Json& text, const Json& fallback);

}  // namespace nimbra::db::detail
