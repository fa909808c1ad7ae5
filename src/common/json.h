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

// Deepest nesting of lists and objects a parsed text may have. Writing a value is recursive, so
// deeper input (from a request body, a model or an endpoint) is refused before it is ever parsed.
inline constexpr size_t MAX_JSON_DEPTH = 512;

// True when no list or object in `text` opens deeper than `limit` levels, counting brackets outside
// strings. One pass over the bytes; says nothing about whether the text is valid JSON.
bool json_depth_within(std::string_view text, size_t limit = MAX_JSON_DEPTH);

// Parses text as JSON; returns a discarded value (is_discarded()) when it does not parse or nests
// deeper than MAX_JSON_DEPTH. Every JSON read of the program goes through this or parse_json.
Json parse_json_or_discarded(std::string_view text);

// Parses text as JSON; throws Json::parse_error when it does not parse and std::invalid_argument
// when it nests deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

}  // namespace nimbra
