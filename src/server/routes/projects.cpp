// Projects (workspace folders) and their conversations.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/text.h"
#include "db/records.h"
#include "db/projects_conversations.h"
#include "platform/files.h"
#include "platform/user_dirs.h"
#include "server/routes.h"

namespace nimbra::server {

namespace fs = std::filesystem;

namespace {

Response list_projects(const Request&) { return json_response({{"projects", db::list_projects()}}); }

Response add_project(const Request& req) {
  Json body = req.json_object();
  // Missing, null, false or empty: no root. Any other value that is not text is the caller's fault.
  Json root_value = body.value("root", Json(""));
  // A key that is present with a null value skips the default of value(), so null still arrives
  // here. Replacing it by "" lets it take the same "please fill in" answer as a missing key
  // instead of the error for a wrong type.
  if (!truthy(root_value)) root_value = "";
  if (!root_value.is_string()) throw HttpError(500, "root is not text");
  std::string root = trim(root_value.get<std::string>());
  if (root.empty()) return error_response("请填写工作区绝对路径");
  // The system would see only the part before a NUL (the working folder for "\0"): no such folder
  // can be made.
  if (platform::has_nul(root))
    return error_response("无法创建目录：" + std::make_error_code(std::errc::invalid_argument).message());
  // The home folder is expanded first because "~/work" counts as a relative path: fs::absolute
  // alone would put the working folder in front of the "~".
  fs::path path = fs::absolute(platform::expand_user(root));
  std::error_code ec;
  // With an error code, exists answers false when the path cannot be examined, too. Such a path
  // goes on to create_directories, whose own error then gives the message. An existing plain file
  // skips this block and is refused by the folder test after it.
  if (!fs::exists(path, ec)) {
    fs::create_directories(path, ec);
    if (ec) return error_response("无法创建目录：" + ec.message());
  }
  if (!fs::is_directory(path, ec)) return error_response("路径不是目录");
  // Resolved only once the folder is known to exist. This form goes into the project record and
  // the audit entry, and its last part is the default name: a resolved path of /home/u/work gives
  // "work".
  fs::path resolved = platform::resolve_path(path);
  std::string name = read_text(body, "name", resolved.filename().string(), Fallback::on_falsy);
  Json project = db::create_project(name, resolved.string());
  std::string pid = project.value("id", "");
  db::add_audit("project", pid, "添加工作区 " + resolved.string(), "ok", "", "", "agent");
  return json_response({{"ok", true}, {"project", project}, {"sessions", db::list_sessions(pid)}});
}

constexpr size_t PROJECT_NAME_MAX = 200;  // characters

// Why `value` cannot be a project's shown name, or empty when it can; `name` receives it trimmed.
std::string refuse_project_name(const Json& value, std::string& name) {
  // A value that is not text becomes "" and so gets the same refusal as a blank name. The result
  // is written to `name` even when it is refused, so a caller must look at the returned text
  // before using it.
  name = value.is_string() ? trim(value.get<std::string>()) : "";
  if (name.empty()) return "请填写工作区名称";
  // Counts characters, not bytes: 200 Chinese characters take 600 bytes in UTF-8 and still pass,
  // while 201 ASCII letters are refused.
  if (utf8_length(name) > PROJECT_NAME_MAX) return "工作区名称不能超过 " + std::to_string(PROJECT_NAME_MAX) + " 个字符";
  // Line breaks, tabs and the like would break the one-line lists that show it.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "工作区名称不能包含控制字符";
  return "";
}

// Pins and renames; a refused name writes nothing, the pin included.
Response patch_project(const Request& req) {
  Json body = req.json_object();
  const std::string& pid = req.param("pid");
  std::optional<std::string> name;
  if (body.contains("name")) {
    // emplace() puts an empty string into the optional and hands it over by reference, so the
    // check fills in the trimmed name that is written later. A refusal returns before either
    // write.
    std::string refusal = refuse_project_name(body["name"], name.emplace());
    if (!refusal.empty()) return error_response(refusal);
  }
  // A body such as {"pinned": true} leaves the optional empty, so the stored name is not touched.
  // The record in the answer is read after both writes and shows the new state.
  if (name) db::set_project_name(pid, *name);
  if (body.contains("pinned")) db::set_project_pinned(pid, truthy(body["pinned"]));
  return json_response({{"ok", true}, {"project", db::get_project(pid)}});
}

Response delete_project(const Request& req) {
  // No result is looked at, so "ok" means only that the store call came back without throwing.
  db::delete_project(req.param("pid"));
  return json_response({{"ok", true}});
}

Response project_sessions(const Request& req) {
  return json_response({{"sessions", db::list_sessions(req.param("pid"))}});
}

Response add_session(const Request& req) {
  Json body = req.json_object();
  // The same fallback rule for each field: a null or empty "mode" opens the conversation in
  // "plan", just as a missing one does.
  auto given = [&](const char* key, const char* fallback) {
    return read_text(body, key, fallback, Fallback::on_falsy);
  };
  Json session = db::create_session(given("project_id", ""), given("title", "新的对话"), given("mode", "plan"),
                                    given("model_id", ""));
  return json_response({{"ok", true}, {"session", session}});
}

// Only these keys pass, with their values unchanged; a body without any of them writes nothing.
Response patch_session(const Request& req) {
  Json body = req.json_object();
  const std::string& sid = req.param("sid");
  Json fields = Json::object();
  for (const char* key : {"title", "mode", "model_id", "pinned"})
    if (body.contains(key)) fields[key] = body[key];
  if (!fields.empty()) db::update_session(sid, fields);
  return json_response({{"ok", true}, {"session", db::get_session(sid)}});
}

Response delete_session(const Request& req) {
  db::delete_session(req.param("sid"));
  return json_response({{"ok", true}});
}

Response session_messages(const Request& req) {
  const std::string& sid = req.param("sid");
  return json_response({{"messages", db::list_messages(sid)}, {"session", db::get_session(sid)}});
}

}  // namespace

// In each row the fifth item lists query fields and the sixth body fields, which is why {} comes
// before the body lists. The names in braces in a path must match those the handlers pass to
// req.param. The 200 in the rename text is written out by hand and has to follow PROJECT_NAME_MAX.
RouteTable routes_projects() {
  return {
      {"GET", "/api/projects", list_projects, "The projects (workspace folders)"},
      {"POST",
       "/api/projects",
       add_project,
       "Adds a folder as a project, creating it when missing",
       {},
       {{"root", "string", true, "absolute path of the folder; a leading ~ is the home folder"},
        {"name", "string", false, "shown name (default: the folder's name)"}}},
      {"PATCH",
       "/api/projects/{pid}",
       patch_project,
       "Pins, unpins or renames a project",
       {},
       {{"pinned", "boolean", false, ""},
        {"name", "string", false, "new shown name: not blank, at most 200 characters, no control characters"}}},
      {"DELETE", "/api/projects/{pid}", delete_project, "Deletes a project with its conversations (not its folder)"},
      {"GET", "/api/projects/{pid}/sessions", project_sessions, "The conversations of a project"},
      {"POST",
       "/api/sessions",
       add_session,
       "Opens a new conversation",
       {},
       {{"project_id", "string", false, "the project it belongs to"},
        {"title", "string", false, "default \"新的对话\""},
        {"mode", "string", false, "readonly, plan or auto (default plan)"},
        {"model_id", "string", false, "a model for this conversation only"}}},
      {"PATCH",
       "/api/sessions/{sid}",
       patch_session,
       "Changes a conversation's title, mode, model or pin",
       {},
       {{"title", "string", false, ""},
        {"mode", "string", false, "readonly, plan or auto"},
        {"model_id", "string", false, ""},
        {"pinned", "boolean", false, ""}}},
      {"DELETE", "/api/sessions/{sid}", delete_session, "Deletes a conversation with its messages"},
      {"GET", "/api/sessions/{sid}/messages", session_messages, "The latest 500 messages of a conversation"},
  };
}

}  // namespace nimbra::server
