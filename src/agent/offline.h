#pragma once
// Offline command mode: without any usable model the agent still does real work. A recogniser maps
// slash commands, a few plain requests and short Chinese phrases to one tool call; the run carries it
// out through the same dispatch, gate and approvals as a model-driven run and answers with the tool's
// result, or with a help text listing the commands.
//
// Pure functions, any thread; the patterns are compiled once.
#include <string>

#include "common/json.h"

namespace nimbra::agent {

// The tool call a text names, as [tool name, arguments record], or null when it names none. The text
// is trimmed first; the rules are tried in a fixed order and the first that matches decides.
Json offline_intent(const std::string& text);

// The answer of the offline mode when the text names no tool: what the mode can do.
std::string offline_help();

// The answer of the offline mode for a tool's result record: the result text (output, else error,
// first 12000 characters) as a fenced block under a line naming the tool and its success.
std::string offline_result_answer(const std::string& tool, const Json& result);

}  // namespace nimbra::agent
