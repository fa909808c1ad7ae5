#pragma once
// Records are ordered JSON objects keyed by field name, written the way the API shows them.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

using Json = nlohmann::ordered_json;

// Serialises compactly with non-ASCII characters kept as they are; invalid UTF-8 is replaced
// instead of throwing, so a stray byte can never break a response or the event stream.
std::string dump_json(const Json& value, int indent = -1);

// Appends `s` as a JSON string literal exactly as dump_json writes it (quotes, backslashes and control
// characters escaped, other characters as they are; invalid UTF-8 replaced), without building a value.
void append_json_string(std::string& out, std::string_view s);

// Truth of a loosely typed value: null, false, 0, "" and empty lists or objects are false.
bool truthy(const Json& value);

// A value as text: texts as they are, null as "", anything else as its JSON text.
std::string text_of(const Json& value);

// ---- Reading loosely typed records ----
// Records come from the store, the front end, a model or an endpoint, so any field may hold any type.
// Each kind below has one rule; a missing key, and a record that is no object, read like null. The
// Settings and Model records have typed views of their own (config/settings.h, db/models.h).

// What a number beyond 64 bits reads as: nothing, or the nearest 64-bit value (so a range check
// still sees it as too large or too small).
enum class Overflow { refuse, clip };

// Which values a text reader answers with its fallback: null only; also empty text (a form field
// left blank); or every falsy value (false, 0, "", an empty list or object).
enum class Fallback { on_null, on_empty, on_falsy };

// Text: a string as it is; null as `fallback`; any other value as its JSON text.
std::string read_text(const Json& record, std::string_view key, std::string_view fallback = "",
                      Fallback when = Fallback::on_null);

// Whole number: booleans 1/0; integers as they are; finite reals truncated toward zero; a text that,
// trimmed of blanks (as trim does), is an optional sign and decimal digits. Nothing for anything
// else (null, "", lists, objects, other texts) and, unless clipped, for values beyond 64 bits.
std::optional<int64_t> read_whole(const Json& value, Overflow overflow = Overflow::refuse);
std::optional<int64_t> read_whole(const Json& record, std::string_view key, Overflow overflow = Overflow::refuse);

// The same rule for a bare text (query values, environment variables): trimmed, optional sign, digits.
std::optional<int64_t> parse_whole(std::string_view text, Overflow overflow = Overflow::refuse);

// Flag: null as `fallback`; anything else by its truth (see truthy).
bool read_flag(const Json& record, std::string_view key, bool fallback = false);

// List of texts: the string items of a list, in order; anything that is not a list reads as empty.
std::vector<std::string> read_texts(const Json& record, std::string_view key);

// The strict reader for request bodies and internal requests: only a JSON string counts as text;
// any other value (a number or flag included) reads as `fallback`.
std::string strict_text(const Json& record, std::string_view key, std::string_view fallback = "");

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
