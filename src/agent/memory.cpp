/*
 * Asks the first configured model for facts worth keeping from one exchange and stores those that
 * pass a length check. maybe_extract_memory runs its cheap refusals first, then makes the call,
 * cuts the JSON array out of the reply and handles its items one by one. Failures end in a log
 * line instead of reaching the caller.
 */
#include "agent/memory.h"

#include <exception>
#include <stdexcept>

#include "agent/run.h"
#include "common/log.h"
#include "common/text.h"
#include "db/records.h"

namespace nimbra::agent {

namespace {

constexpr size_t TEXT_LIMIT = 2000;
constexpr size_t ANSWER_LIMIT = 1000;
constexpr const char* INSTRUCTION =
    "从下面一轮对话中提取最多 3 条值得跨会话记住的用户事实或偏好（如技术栈、项目约束、沟通偏好）。"
    "只输出 JSON 数组，每项 {\"content\": \"...\", \"tags\": \"...\"}；没有可提取的就输出 []。";

}  // namespace

std::string memory_prompt(const std::string& text, const std::string& answer) {
  return std::string(INSTRUCTION) + "\n\n用户：" + utf8_head(text, TEXT_LIMIT) + "\n助手：" +
         utf8_head(answer, ANSWER_LIMIT);
}

bool memory_content_fits(const std::string& content) {
  size_t n = utf8_length(content);
  // Both bounds are exclusive and count characters, not bytes: 5 to 499 characters pass.
  return n > 4 && n < 500;
}

void AgentRun::maybe_extract_memory(const std::string& text, const std::string& answer) {
  if (clients.empty()) return;
  // A missing setting counts as switched on; only a value that is present and falsy turns
  // extraction off.
  if (settings.is_object() && settings.contains("auto_memory") && !truthy(settings["auto_memory"])) return;
  if (utf8_length(text) < MEMORY_MIN_TEXT) return;
  try {
    Json messages = Json::array({{{"role", "user"}, {"content", memory_prompt(text, answer)}}});
    // The run has already ended: the call carries neither its id nor its stop flag.
    llm::CompleteOptions o;
    o.temperature = 0.2;
    o.max_tokens = 400;
    std::string reply = clients.front().complete(messages, o);
    auto stretch = json_stretch(reply, '[', ']');
    // A reply without a bracketed stretch ends the work quietly, with no log line.
    if (!stretch) return;
    Json items = parse_json(*stretch);
    if (!items.is_array()) throw std::runtime_error("not a JSON array");
    for (size_t i = 0; i < items.size() && i < MEMORY_MAX_ITEMS; ++i) {
      const Json& item = items[i];
      // A malformed item abandons the rest of the array, but memories added by earlier turns of
      // the loop stay stored.
      if (!item.is_object()) throw std::runtime_error("item " + std::to_string(i) + " is not an object");
      std::string content = trim(text_of(item.value("content", Json())));
      // A skipped item still uses up one of the positions looked at, so a fourth item never takes
      // its place.
      if (!memory_content_fits(content)) continue;
      // Tags may come as any JSON kind: the store receives their text form, the event the value as
      // the model gave it.
      Json tags = item.contains("tags") ? item["tags"] : Json("");
      db::add_memory(project_id, content, text_of(tags), "project");
      emit("memory_added", {{"content", content}, {"tags", tags}});
    }
  } catch (const std::exception& e) {
    log::get("nimbra.agent")->info("memory extraction skipped: {}", e.what());
  } catch (...) {
    log::get("nimbra.agent")->info("memory extraction skipped: unknown failure");
  }
}

}  // namespace nimbra::agent
