#pragma once
// The tool catalogue offered to the model: the built-in tools in their fixed order, and the command
// tools of enabled extensions, in the chat-completions function format. Pure; any thread.
#include <string>
#include <string_view>

#include "common/json.h"

namespace nimbra::tools {

// The 17 built-in tools, in order: [{name, description, sensitive, parameters}].
const Json& TOOL_SPECS();

// The catalogue entry of a built-in tool, or nullptr.
const Json* find_tool_spec(std::string_view name);

// [{type: "function", function: {name, description, parameters}}] for every built-in tool (without
// the sensitive ones when `readonly`), then for every tool of each enabled extension record
// ({name, enabled, manifest}) as "ext__<extension>__<tool>" (without those whose `sensitive` is true
// or missing when `readonly`).
Json openai_tools(const Json& extensions = Json::array(), bool readonly = false);

// An extension record's manifest as an object: its `manifest` (an object, or JSON text), else its
// stored `manifest_json` text; {} when neither gives an object.
Json extension_manifest(const Json& extension);

// True when an extension record counts as enabled (true, or a non-zero number).
bool extension_enabled(const Json& extension);

}  // namespace nimbra::tools
