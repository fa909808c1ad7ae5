/*
 * Maps a request text to at most one tool call by pattern matching and carries it out without
 * asking a model. offline_intent tries the slash commands, then the phrase rules from specific
 * order of listing, reading and searching down to tests and diffs, and returns a pair of tool name
 * and arguments, or null. run_offline prefers the intent already held by the plan, checks the
 * pair's shape, executes the tool and formats its result; without a usable pair it answers with
 * the help text.
 */
#include "agent/offline.h"

#include <optional>
#include <utility>
#include <vector>

#include "agent/run.h"
#include "common/regex.h"
#include "common/text.h"
#include "tools/dispatch.h"

namespace nimbra::agent {

namespace {

constexpr size_t RESULT_LIMIT = 12000;

// "[^\n]" stands where a "." would: any character but a line break, whatever newline convention the
// regular-expression library was built with. Requests therefore only match on a single line.
const Regex& slash_rule() {
  // The word boundary keeps longer words out: "/ls src" matches with " src" as group 2, while
  // "/lsx" does not match.
  static const Regex re(R"(^/(ls|read|search|run|web|diff|test|write)\b([^\n]*)$)", {.caseless = true});
  return re;
}
const Regex& list_rule() {
  static const Regex re(R"((列出|查看|浏览)[^\n]{0,6}(文件|目录)|^ls$)");
  return re;
}
const Regex& read_rule() {
  // The path ends at the first white space or Chinese comma or full stop, so words that follow it
  // in the sentence are left out.
  static const Regex re(R"(^(读取|打开|查看文件)\s*[：:]?\s*([^\s，。]+))");
  return re;
}
const Regex& search_rule() {
  static const Regex re(R"(^(搜索|查找)\s*[：:]?\s*([^\n]+)$)");
  return re;
}
const Regex& run_rule() {
  static const Regex re(R"(^(运行|执行)\s*[：:]?\s*([^\n]+)$)");
  return re;
}
const Regex& web_rule() {
  static const Regex re(R"(^(网页搜索|联网搜索|检索)\s*[：:]?\s*([^\n]+)$)");
  return re;
}
const Regex& test_rule() {
  static const Regex re(R"((运行|执行|跑)[^\n]{0,4}测试|^test$)");
  return re;
}
const Regex& diff_rule() {
  static const Regex re(R"(git\s*diff|差异|改动)", {.caseless = true});
  return re;
}

Json intent(const std::string& tool, Json args = Json::object()) { return Json::array({tool, std::move(args)}); }

// Group 2 of a match at the start of the text, trimmed; nothing when the rule does not match.
std::optional<std::string> matched_rest(const Regex& rule, const std::string& text) {
  auto m = rule.find(text);
  if (!m) return std::nullopt;
  return trim(m->group(text, 2));
}

// The slash command's intent, or null (an unknown command, or /write without "::").
Json slash_intent(const std::string& command, const std::string& rest) {
  // A bare "/ls" lists the current directory, given as ".".
  if (command == "ls") return intent("list_files", {{"path", rest.empty() ? std::string(".") : rest}});
  if (command == "read") return intent("read_file", {{"path", rest}});
  if (command == "search") return intent("search_code", {{"query", rest}});
  if (command == "run") return intent("run_command", {{"command", rest}});
  if (command == "web") return intent("web_search", {{"query", rest}});
  if (command == "diff") return intent("git_diff");
  if (command == "test") return intent("run_tests");
  if (command == "write") {
    // The first "::" separates path and content, so the content may hold more of them: "a.txt ::
    // x::y" gives the path "a.txt" and the content "x::y". Both sides are trimmed, so white space
    // around the content is not written.
    size_t sep = rest.find("::");
    if (sep == std::string::npos) return nullptr;
    return intent("write_file", {{"path", trim(rest.substr(0, sep))}, {"content", trim(rest.substr(sep + 2))}});
  }
  return nullptr;
}

bool mentions_the_web(const std::string& text) {
  for (const char* word : {"网页", "联网", "网上"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

Json offline_intent(const std::string& raw) {
  const std::string text = trim(raw);
  if (auto m = slash_rule().find(text)) {
    // The pattern ignores case but slash_intent compares lower-case names, so "/READ a.txt" has to
    // be lowered before the lookup.
    Json found = slash_intent(to_lower(m->group(text, 1)), trim(m->group(text, 2)));
    // A slash command that yields null, such as "/write" without a separator, is not final: the
    // text goes on to the phrase rules below.
    if (!found.is_null()) return found;
  }
  if (list_rule().search(text)) return intent("list_files", {{"path", "."}});
  if (auto m = read_rule().find(text)) return intent("read_file", {{"path", m->group(text, 2)}});
  // A text that names the web is not taken for a search of the code; it passes on to the later
  // rules instead.
  if (!mentions_the_web(text))
    if (auto rest = matched_rest(search_rule(), text)) return intent("search_code", {{"query", *rest}});
  if (auto rest = matched_rest(run_rule(), text)) return intent("run_command", {{"command", *rest}});
  if (auto rest = matched_rest(web_rule(), text)) return intent("web_search", {{"query", *rest}});
  if (test_rule().search(text)) return intent("run_tests");
  if (diff_rule().search(text)) return intent("git_diff");
  return nullptr;
}

std::string offline_help() {
  static const std::pair<const char*, const char*> COMMANDS[] = {
      {"/ls [路径]", "列出目录"},
      {"/read 路径", "读取文件"},
      {"/search 关键词", "搜索代码"},
      {"/run 命令", "执行终端命令（需审批）"},
      {"/web 关键词", "网页检索（需审批）"},
      {"/diff", "查看 Git 改动"},
      {"/test", "运行测试"},
      {"/write 路径 :: 内容", "写入文件（需审批）"},
  };
  std::vector<std::string> lines = {"**当前为离线命令模式**（未配置可用模型，或所有模型调用失败）。", "",
                                    "我仍然可以真实执行以下本地指令：", ""};
  for (const auto& [command, description] : COMMANDS)
    lines.push_back(std::string("- `") + command + "` " + description);
  lines.push_back("");
  lines.push_back("自然语言理解、多智能体规划与总结需要模型支持：请在「设置 → 模型」中接入任意 OpenAI 兼容接口。");
  return join(lines, "\n");
}

std::string offline_result_answer(const std::string& tool, const Json& result) {
  std::string text = read_text(result, "output");
  // The error text is shown only when the output is empty, so a failed tool that did print
  // something shows its output.
  if (text.empty()) text = read_text(result, "error");
  // A result that is not a record, or has no "ok", is reported as failed.
  const bool ok = result.is_object() && truthy(result.value("ok", Json(false)));
  // Only the result text is cut, so the closing fence of the block is kept however long the output
  // was.
  return "本地工具 `" + tool + "` 执行结果（" + (ok ? "成功" : "失败") + "）：\n\n```\n" +
         utf8_head(text, RESULT_LIMIT) + "\n```";
}

// ---- The run's offline mode ----

Json AgentRun::heuristic_intent(const std::string& text) { return offline_intent(text); }

std::string AgentRun::run_offline(const std::string& text, const Json& plan) {
  // The plan's intent comes first, so a plan that carries one runs that call rather than a fresh
  // reading of the text. A missing or null intent falls back to the recogniser.
  Json found = plan.is_object() && plan.contains("intent") && !plan["intent"].is_null() ? plan["intent"]
                                                                                        : heuristic_intent(text);
  // The plan's intent is loosely typed JSON, so its shape is checked before it is indexed. This
  // also catches the recogniser's null.
  if (!found.is_array() || found.size() != 2 || !found[0].is_string()) return offline_help();
  const std::string tool = found[0].get<std::string>();
  // Arguments that are not a record are replaced by an empty one, leaving the tool to run without
  // them.
  const Json args = found[1].is_object() ? found[1] : Json::object();
  Json result = tools::execute_tool(ctx, tool, args, extensions);
  return offline_result_answer(tool, result);
}

}  // namespace nimbra::agent
