#pragma once
// Dispatch: runs a named tool with its arguments, reports it as tool_call / tool_result events and
// turns every failure into a failed tool result. Also the command tools of extensions.
//
// execute_tool runs on the caller's thread (agent run, agent worker or direct tool run) and keeps
// no state between calls; register_tool is meant for start-up and may be called from any thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "tools/context.h"

namespace nimbra::tools {

// Every tool has this shape: (context, argument record) → tool result record.
using ToolFn = std::function<Json(ToolContext&, const Json&)>;

// Plugs in (or replaces) the implementation of a catalogue tool. Tools that live in higher units
// (the code runner and package installer of the lab) are registered by whoever wires the service.
void register_tool(const std::string& name, ToolFn fn);

// The implementation of a tool name, or an empty function when the name has none (yet).
ToolFn find_tool(const std::string& name);

// Built-in catalogue names that currently have no implementation (they answer a failed result).
std::vector<std::string> unimplemented_tools();

// Emits tool_call {run_id, name, args}, runs the tool and emits tool_result {run_id, name, ok, status,
// kind, output, error[, data]}; returns the result. Names "ext__<extension>__<tool>" run the tool of
// the first enabled extension record with that name. Never throws for a tool's failure.
Json execute_tool(ToolContext& ctx, const std::string& name, const Json& args = Json::object(),
                  const Json& extensions = Json::array());

// Runs an extension tool: fills the command template's {placeholders} with the shell-quoted
// argument values, passes the dangerous "exec" gate and runs the command through the platform shell
// in the workspace root (120-second limit). Throws for a start failure or the time-out.
Json extension_command(ToolContext& ctx, const Json& extension, const Json& tool, const Json& args);

// The command line a template gives for the arguments: each "{name}" of an argument is replaced
// (in one pass over the template, so a value is never read as a placeholder) by the argument's text
// quoted for the platform shell.
std::string expand_command_template(std::string_view command, const Json& args);

// Quotes a value as one word for the platform shell (see platform/process.h).
using platform::shell_quote;

}  // namespace nimbra::tools
