/*
 * Checks the question, tidies the suggested answers, then blocks in the context's callback and
 * turns its reply into a tool result. The checks for an empty question and a missing callback come
 * first, so neither case builds a request. An exception from the callback becomes a tool error,
 * while silence and a skipped question are successes whose text tells the model to carry on.
 */
#include "tools/ask.h"

#include <exception>

#include "common/text.h"

namespace nimbra::tools {

namespace {

// An option as text: strings as they are, numbers and other values in their JSON form.
std::string option_text(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_json(v); }

}  // namespace

Json ask_user(ToolContext& ctx, const Json& args) {
  std::string question = trim(arg_text(args, "question"));
  if (question.empty()) return tool_err("问题不能为空");
  if (!ctx.ask_user) return tool_err("当前环境不支持向用户提问，请基于现有信息继续");

  Json options = Json::array();
  Json raw = args.is_object() && args.contains("options") ? args["options"] : Json();
  if (raw.is_string()) raw = Json::array({raw});  // one suggestion written as plain text
  if (raw.is_array()) {
    // Null and blank items are dropped before the cap counts them: ["", "A", null, "B"] gives A
    // and B.
    for (const auto& item : raw) {
      if (item.is_null()) continue;
      std::string text = trim(option_text(item));
      if (text.empty()) continue;
      options.push_back(text);
      if (options.size() >= ASK_MAX_OPTIONS) break;
    }
  }
  Json request = {{"question", utf8_head(question, ASK_TEXT_CHARS)},
                  {"options", options},
                  {"context", utf8_head(arg_text(args, "context"), ASK_TEXT_CHARS)}};

  Json answer;
  try {
    answer = ctx.ask_user(request);
  } catch (const std::exception& e) {
    return tool_err(std::string("等待用户回答失败：") + e.what());
  }
  // A reply that is not an object is handled like a time-out; testing that first also keeps
  // value() from throwing on it.
  if (!answer.is_object() || truthy(answer.value("timeout", Json(false))))
    return tool_ok("用户暂时没有回答。请说明你的假设并继续推进，不要重复提问。");
  Json given = answer.value("answer", Json(""));
  std::string text = trim(given.is_string() ? given.get<std::string>() : given.is_null() ? "" : dump_json(given));
  if (text.empty()) return tool_ok("用户跳过了这个问题。请基于现有信息选择最合理的方案继续。");
  return tool_ok("用户的回答：" + text + "\n请根据这个回答继续推进任务。");
}

}  // namespace nimbra::tools
