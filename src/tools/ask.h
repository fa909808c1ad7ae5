#pragma once
// ask_user: puts a question with up to four suggested answers to the user through the context's
// question callback and turns the reply into text for the model. Blocks the caller's thread while
// the question waits (the callback bounds the wait).
#include "common/json.h"
#include "tools/context.h"

namespace nimbra::tools {

// Caps of the question record the callback receives.
inline constexpr size_t ASK_TEXT_CHARS = 800;
inline constexpr size_t ASK_MAX_OPTIONS = 4;

// ask_user (context, {question, options = [], context = ""}) → a success whatever the user did
// (answered, skipped, no answer in time); fails only for an empty question, a context without the
// callback, or a callback that throws.
Json ask_user(ToolContext& ctx, const Json& args);

}  // namespace nimbra::tools
