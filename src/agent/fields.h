#pragma once
// Reading loosely typed record fields the way the agent's records carry them (values written by the
// store, the front end or a model): missing and null read as empty, numbers may arrive as text.
#include <cstdint>
#include <string>

#include "common/json.h"

namespace nimbra::agent::detail {

// Text of a field: strings as they are, null/missing as "", other values as their JSON text.
std::string text_field(const Json& record, const char* key);

// Whole number of a field: integers, reals (truncated), booleans, numeric text; else `fallback`.
int64_t int_field(const Json& record, const char* key, int64_t fallback = 0);

// Truthiness of a field: booleans, non-zero numbers, non-empty texts/arrays/objects.
bool bool_field(const Json& record, const char* key);

}  // namespace nimbra::agent::detail
