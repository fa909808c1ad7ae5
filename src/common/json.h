#pragma once
// Records are ordered JSON objects keyed by field name, written the way the API shows them.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimbra {

using Json = nlohmann::ordered_json;

// Serialises compactly with non-ASCII characters kept as they are; invalid UTF-8 is replaced
// instead of throwing, so a stray byte can never break a response or the event stream.
std::string dump_json(const Json& value, int indent = -1);

// Truth of a loosely typed value: null, false, 0, "" and empty lists or objects are false.
bool truthy(const Json& value);

// A value as text: texts as they are, null as "", anything else as its JSON text.
std::string text_of(const Json& value);

// Parses text as JSON; returns a discarded value (is_discarded()) when it does not parse.
Json parse_json_or_discarded(std::string_view text);

}  // namespace nimbra
