/*
 * Builds the function list the model sees from two sources: a fixed table assembled once, and the
 * manifests stored in extension records. Small helpers shape the JSON schema pieces, build_specs
 * puts them together, and TOOL_SPECS keeps the result for the life of the process. openai_tools
 * walks that table, then the enabled extensions, filters by the sensitive flag when asked to, and
 * copies the rest into a new array. Extension fields are tested for presence and type before use,
 * so a badly shaped record is passed over or filled with defaults.
 */
#include "tools/catalog.h"

namespace nimbra::tools {

namespace {

// A null description leaves the key out, so prop("string") gives just {"type": "string"}.
Json prop(const char* type, const char* description = nullptr) {
  Json p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

Json prop_enum(const char* type, Json values, const char* description) {
  return Json{{"type", type}, {"enum", std::move(values)}, {"description", description}};
}

// Null properties turn into {}, and a missing or empty required list is left out. Json{"path"} at
// the call sites makes the array ["path"], since a braced list becomes an object only when its
// elements are all pairs led by a string.
Json params(Json properties, Json required = Json()) {
  Json p = {{"type", "object"}, {"properties", properties.is_null() ? Json::object() : std::move(properties)}};
  if (required.is_array() && !required.empty()) p["required"] = std::move(required);
  return p;
}

// The sensitive flag is for the program's own use: openai_tools filters on it and does not copy it
// into what the model gets.
Json spec(const char* name, const char* description, bool sensitive, Json parameters) {
  return Json{
      {"name", name}, {"description", description}, {"sensitive", sensitive}, {"parameters", std::move(parameters)}};
}

// Argument keys and required lists must agree with what the tools read: run_code, for example,
// fails without "code" but has a default for "timeout".
Json build_specs() {
  Json specs = Json::array();
  specs.push_back(
      spec("list_files", "列出工作区目录（树状，最多 4 层）", false,
           params(Json{{"path", prop("string", "相对路径，默认 .")}, {"depth", prop("integer", "深度 1-4")}})));
  specs.push_back(spec("read_file", "读取文本文件内容（最多 400 行）", false,
                       params(Json{{"path", prop("string")}, {"start_line", prop("integer")}}, Json{"path"})));
  specs.push_back(spec("write_file", "创建或覆盖文件（会弹出 diff 审批）", true,
                       params(Json{{"path", prop("string")}, {"content", prop("string")}}, Json{"path", "content"})));
  specs.push_back(spec("apply_patch", "对文件做一次精确文本替换（diff 审批）", true,
                       params(Json{{"path", prop("string")}, {"find", prop("string")}, {"replace", prop("string")}},
                              Json{"path", "find", "replace"})));
  specs.push_back(spec("create_dir", "创建目录", true, params(Json{{"path", prop("string")}}, Json{"path"})));
  specs.push_back(spec("delete_path", "删除文件或目录（移入回收站，需审批）", true,
                       params(Json{{"path", prop("string")}}, Json{"path"})));
  specs.push_back(spec("move_path", "移动/重命名文件", true,
                       params(Json{{"src", prop("string")}, {"dst", prop("string")}}, Json{"src", "dst"})));
  specs.push_back(spec("batch_replace", "跨文件批量文本替换（glob 匹配，diff 审批）", true,
                       params(Json{{"glob", prop("string")}, {"find", prop("string")}, {"replace", prop("string")}},
                              Json{"find", "replace"})));
  specs.push_back(spec("run_command", "在工作区执行终端命令并实时返回输出", true,
                       params(Json{{"command", prop("string")}, {"timeout", prop("integer")}}, Json{"command"})));
  // The 120 and 900 seconds in the timeout text repeat CODE_TIMEOUT_DEFAULT and CODE_TIMEOUT_MAX.
  // Change them together, or the model is told a limit the tool does not apply.
  specs.push_back(
      spec("run_code", "在代码实验室的内置 Python 运行时中运行代码并实时返回输出；用于验证算法、调试脚本、运行用户代码",
           true,
           params(Json{{"language",
                        prop_enum("string", Json{"python", "javascript", "powershell"}, "默认 python（内置解释器）")},
                       {"code", prop("string", "完整可执行代码")},
                       {"stdin", prop("string", "可选：运行期间写入标准输入的内容，多行用 \n 分隔")},
                       {"timeout", prop("integer", "超时秒数，默认 120，最长 900")}},
                  Json{"code"})));
  specs.push_back(
      spec("pip_install", "在代码实验室的内置 Python 环境中用 pip 安装/卸载第三方库，补齐运行依赖", true,
           params(Json{{"packages", prop("string", "库名，多个用空格或逗号分隔，例如 requests numpy")},
                       {"action", prop_enum("string", Json{"install", "uninstall", "list"}, "默认 install")}},
                  Json{"packages"})));
  specs.push_back(spec("search_code", "在代码库中按正则搜索文本", false,
                       params(Json{{"query", prop("string")}, {"path", prop("string")}}, Json{"query"})));
  specs.push_back(spec("web_search", "联网检索（Nimbra 官方代理 Tavily；失败时自动降级 Bing / 百度）", true,
                       params(Json{{"query", prop("string")}}, Json{"query"})));
  specs.push_back(spec("web_fetch", "抓取网页并转为纯文本", true, params(Json{{"url", prop("string")}}, Json{"url"})));
  specs.push_back(spec("git_diff", "查看当前 Git 未提交改动", false, params(Json::object())));
  specs.push_back(spec("run_tests", "自动检测并运行项目测试", true, params(Json::object())));
  // Written out by hand because prop sets only type and description, while this array also states
  // the schema of its items. The upper figure of 4 matches ASK_MAX_OPTIONS, beyond which ask_user
  // drops suggestions.
  Json options = {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "2-4 个互不相同的候选方案，由你根据当前上下文生成"}};
  specs.push_back(spec("ask_user",
                       "在不确定或存在多种合理方案时向用户提问，可提供 2-4 个选项供用户选择，用户也可自由输入", false,
                       params(Json{{"question", prop("string", "清晰、具体的问题")},
                                   {"options", options},
                                   {"context", prop("string", "可选：补充说明，帮助用户理解为什么需要做这个选择")}},
                              Json{"question"})));
  return specs;
}

}  // namespace

const Json& TOOL_SPECS() {
  // Built on the first call, which the language guarantees happens once even with several threads,
  // and const afterwards, so references into it stay valid while the program runs.
  static const Json specs = build_specs();
  return specs;
}

// Compares names exactly, case included. The loop variable is a reference, so the returned pointer
// leads into the static table and must not be freed.
const Json* find_tool_spec(std::string_view name) {
  for (const auto& s : TOOL_SPECS())
    if (s["name"].get<std::string>() == name) return &s;
  return nullptr;
}

Json extension_manifest(const Json& ext) {
  if (!ext.is_object()) return Json::object();
  // An unusable manifest does not end the search: if manifest holds the text "[]" and
  // manifest_json holds {"tools": []}, the first is an array and is passed over, and the second is
  // returned.
  for (const char* key : {"manifest", "manifest_json"}) {
    auto it = ext.find(key);
    if (it == ext.end()) continue;
    if (it->is_object()) return *it;
    if (it->is_string()) {
      Json parsed = parse_json_or_discarded(it->get_ref<const std::string&>());
      if (parsed.is_object()) return parsed;
    }
  }
  return Json::object();
}

// A missing flag, null or a string leaves the extension off: 1 enables it, the quoted text "true"
// does not.
bool extension_enabled(const Json& ext) {
  if (!ext.is_object() || !ext.contains("enabled")) return false;
  const Json& e = ext["enabled"];
  if (e.is_boolean()) return e.get<bool>();
  if (e.is_number()) return e.get<double>() != 0;
  return false;
}

Json openai_tools(const Json& extensions, bool readonly) {
  Json out = Json::array();
  for (const auto& s : TOOL_SPECS()) {
    // With readonly set, write_file and run_command drop out while read_file and git_diff stay.
    if (readonly && s["sensitive"].get<bool>()) continue;
    out.push_back(
        Json{{"type", "function"},
             {"function", {{"name", s["name"]}, {"description", s["description"]}, {"parameters", s["parameters"]}}}});
  }
  if (!extensions.is_array()) return out;
  for (const auto& ext : extensions) {
    if (!extension_enabled(ext)) continue;
    // A record without a text name still contributes its tools, with an empty middle part: tool
    // "log" becomes "ext____log".
    std::string ext_name = ext.contains("name") && ext["name"].is_string() ? ext["name"].get<std::string>() : "";
    Json manifest = extension_manifest(ext);
    if (!manifest.contains("tools") || !manifest["tools"].is_array()) continue;
    for (const auto& t : manifest["tools"]) {
      // The order of these tests matters: operator[] on a const object needs the key to exist, and
      // get<std::string>() throws on another type.
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string() || t["name"].get<std::string>().empty())
        continue;
      // Just an explicit boolean false makes a tool non-sensitive; a missing flag, 0 or the text
      // "false" counts as sensitive.
      bool sensitive = !t.contains("sensitive") || !t["sensitive"].is_boolean() || t["sensitive"].get<bool>();
      if (readonly && sensitive) continue;
      std::string desc =
          t.contains("description") && t["description"].is_string() ? t["description"].get<std::string>() : "";
      // Without a usable schema the tool is still offered, as one that declares no arguments.
      Json parameters = t.contains("parameters") && t["parameters"].is_object()
                            ? t["parameters"]
                            : Json{{"type", "object"}, {"properties", Json::object()}};
      // Extension "git" with tool "log" gives "ext__git__log"; no built-in name starts with ext__,
      // so the two groups cannot collide.
      out.push_back(Json{{"type", "function"},
                         {"function",
                          {{"name", "ext__" + ext_name + "__" + t["name"].get<std::string>()},
                           {"description", "[扩展] " + desc},
                           {"parameters", std::move(parameters)}}}});
    }
  }
  return out;
}

}  // namespace nimbra::tools
