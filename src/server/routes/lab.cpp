// The code lab panel: runtime information, the conversation's lab files, runs with streamed output
// and standard input, stops and state, package actions and the browser preview; plus running a script
// of the project's workspace through the same run machinery. Run output never comes back in an answer:
// it arrives on the event stream as lab_status and lab_output events carrying the conversation id.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "common/html.h"
#include "common/text.h"
#include "db/records.h"
#include "lab/files.h"
#include "lab/preview.h"
#include "lab/runs.h"
#include "lab/runtime.h"
#include "server/events.h"
#include "server/routes.h"
#include "server/runs.h"
#include "server/service.h"
#include "tools/context.h"

namespace nimbra::server {

namespace fs = std::filesystem;

namespace {

constexpr long long WORKSPACE_RUN_TIMEOUT = 300;

std::string body_text(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? "" : text_of(*it);
}

std::string query_text(const Request& req, const char* name) { return req.query_str(name).value_or(""); }

// `timeout` of a run body: missing or null gives `fallback`; a number is taken whole, as is text
// holding one; anything else is the caller's fault (the framework's server-error answer).
long long body_timeout(const Json& body, long long fallback) {
  auto it = body.find("timeout");
  if (it == body.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (!std::isfinite(v)) throw std::invalid_argument("timeout is not a number");
    return static_cast<long long>(std::clamp(v, -1e15, 1e15));
  }
  if (it->is_string()) {
    std::string t = trim(it->get<std::string>());
    size_t used = 0;
    long long v = std::stoll(t, &used);  // throws for text that is no number
    if (used != t.size()) throw std::invalid_argument("timeout is not a number");
    return v;
  }
  throw std::invalid_argument("timeout is not a number");
}

// A run's output thread publishes a line as fast as the child prints; many runs flooding at once would
// outrun delivery, whose backlog holds every event in memory. Holding the output thread instead makes
// the child wait on its pipe.
constexpr size_t OUTPUT_BACKLOG = 4000;
constexpr auto OUTPUT_PATIENCE = std::chrono::seconds(1);

// Publishes every lab event of a run on the bus, with the conversation id of the request.
lab::EmitFn bus_emit(const std::string& session_id) {
  return [session_id](const std::string& kind, const Json& payload) {
    Json data = payload.is_object() ? payload : Json::object();
    data["session_id"] = session_id;
    if (kind == "lab_output") BUS().wait_for_room(OUTPUT_BACKLOG, OUTPUT_PATIENCE);
    BUS().publish(kind, std::move(data));
  };
}

// A lab file operation whose confinement or empty-name failure is an expected failure.
template <typename Fn>
Response file_op(Fn&& fn) {
  try {
    return json_response(fn());
  } catch (const lab::LabPermissionError& e) {
    return error_response(e.what());
  } catch (const std::invalid_argument& e) {
    return error_response(e.what());
  }
}

Response env(const Request&) {
  Json out = {{"ok", true}};
  const Json& info = lab::env_info();
  for (auto it = info.begin(); it != info.end(); ++it) out[it.key()] = it.value();
  return json_response(out);
}

Response files(const Request& req) {
  std::string sid = query_text(req, "session_id");
  return file_op([&] { return lab::list_files(sid); });
}

Response read_file(const Request& req) {
  std::string sid = query_text(req, "session_id");
  std::string path = query_text(req, "path");
  return file_op([&] { return lab::read_file(sid, path); });
}

Response write_file(const Request& req) {
  Json body = req.json_object();
  auto content = body.find("content");
  if (content != body.end() && !content->is_null() && !content->is_string())
    throw HttpError(500, "content is not text");
  return file_op([&] {
    return lab::write_file(body_text(body, "session_id"), body_text(body, "path"), body_text(body, "content"));
  });
}

Response rename_file(const Request& req) {
  Json body = req.json_object();
  return file_op([&] {
    return lab::rename_file(body_text(body, "session_id"), body_text(body, "path"), body_text(body, "new_path"));
  });
}

Response delete_file(const Request& req) {
  Json body = req.json_object();
  return file_op([&] { return lab::delete_file(body_text(body, "session_id"), body_text(body, "path")); });
}

Response run(const Request& req) {
  Json body = req.json_object();
  std::string sid = body_text(body, "session_id");
  lab::RunOptions o;
  o.code = body_text(body, "code");
  o.path = body_text(body, "path");
  o.language = body_text(body, "language");
  if (o.language.empty()) o.language = "python";
  o.stdin_data = body_text(body, "stdin");
  o.timeout = body_timeout(body, lab::RUN_TIMEOUT_DEFAULT);
  o.run_id = body_text(body, "run_id");
  o.emit = bus_emit(sid);
  Json r = lab::start_run(sid, o);
  if (r.value("ok", false))
    db::add_audit("exec", "代码实验室运行 " + text_of(r["label"]), "语言 " + text_of(r["language"]), "ok", sid, "");
  return json_response(r);
}

Response workspace_run(const Request& req) {
  Json body = req.json_object();
  std::string sid = body_text(body, "session_id");
  std::string path = body_text(body, "path");
  fs::path script;
  std::string project_id;
  try {
    // The file browser's read-only context: the same workspace confinement as the tools.
    tools::ToolContext ctx = tool_context(sid, "files");
    ctx.permission_level = "readonly";
    project_id = ctx.project_id;
    script = tools::resolve(ctx, path);
  } catch (const tools::PermissionError& e) {
    return error_response(e.what());
  } catch (const std::invalid_argument& e) {
    return error_response(e.what());
  } catch (const std::runtime_error& e) {
    return error_response(e.what());  // "会话不存在"
  }
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return error_response("文件不存在：" + path);
  lab::RunOptions o;
  o.script_path = script.string();
  o.cwd = script.parent_path().string();
  o.language = "python";  // a suffix the lab knows decides instead
  o.stdin_data = body_text(body, "stdin");
  o.timeout = body_timeout(body, WORKSPACE_RUN_TIMEOUT);
  o.run_id = body_text(body, "run_id");
  o.label = script.filename().string();
  o.emit = bus_emit(sid);
  Json r = lab::start_run(sid, o);
  if (r.value("ok", false))
    db::add_audit("exec", "运行工作区脚本 " + path, "语言 " + text_of(r["language"]), "ok", sid, project_id, "user");
  return json_response(r);
}

Response send_stdin(const Request& req) {
  Json body = req.json_object();
  return json_response(lab::send_stdin(body_text(body, "run_id"), body_text(body, "text")));
}

Response stop(const Request& req) { return json_response(lab::stop_run(body_text(req.json_object(), "run_id"))); }

Response state(const Request& req) { return json_response(lab::run_state(query_text(req, "run_id"))); }

Response pip(const Request& req) {
  Json body = req.json_object();
  std::string sid = body_text(body, "session_id");
  std::string action = body_text(body, "action");
  return json_response(lab::pip_action(sid, body_text(body, "packages"), action.empty() ? "install" : action,
                                       bus_emit(sid), body_text(body, "run_id")));
}

Response preview(const Request& req) {
  Json body = req.json_object();
  std::string sid = body_text(body, "session_id");
  std::string path = body_text(body, "path");
  std::string rel;
  try {
    rel = lab::web_rel(sid, path.empty() ? "index.html" : path);
  } catch (const lab::LabPermissionError& e) {
    return error_response(e.what());
  } catch (const std::invalid_argument& e) {
    return error_response(e.what());
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server_port()) + "/lab-files/" + percent_encode(rel, "/");
  Json r = lab::open_preview(url);
  r["url"] = url;
  return json_response(r);
}

Field f(const char* name, bool required = false, const char* summary = "") {
  return Field{name, "string", required, summary};
}

}  // namespace

RouteTable routes_lab() {
  return {
      {"GET", "/api/lab/env", env, "The lab's interpreters (Python, Node, PowerShell) and languages"},
      {"GET", "/api/lab/files", files, "List the conversation's lab folder", {f("session_id", true)}},
      {"GET", "/api/lab/file", read_file, "Read a lab file for the editor", {f("session_id", true), f("path", true)}},
      {"POST",
       "/api/lab/file",
       write_file,
       "Save a lab file",
       {},
       {f("session_id", true), f("path", true), f("content", true)}},
      {"POST",
       "/api/lab/file/rename",
       rename_file,
       "Rename or move a lab file",
       {},
       {f("session_id", true), f("path", true), f("new_path", true)}},
      {"POST",
       "/api/lab/file/delete",
       delete_file,
       "Delete a lab file or folder for good",
       {},
       {f("session_id", true), f("path", true)}},
      {"POST",
       "/api/lab/run",
       run,
       "Run typed code or a lab file; output streams as lab events",
       {},
       {f("session_id", true), f("code", false, "typed code"), f("path", false, "a lab file, wins over code"),
        f("language", false, "python, javascript or powershell"), f("stdin", false, "first standard input"),
        Field{"timeout", "integer", false, "seconds, 5 to 900"}, f("run_id", false, "proposed lab-… id")}},
      {"POST",
       "/api/files/run",
       workspace_run,
       "Run a workspace script as a lab run",
       {},
       {f("session_id", true), f("path", true), f("stdin"), Field{"timeout", "integer", false, "seconds, 5 to 900"},
        f("run_id")}},
      {"POST",
       "/api/lab/stdin",
       send_stdin,
       "Send one line to a running lab run's standard input",
       {},
       {f("run_id", true), f("text", true)}},
      {"POST", "/api/lab/stop", stop, "Stop a lab run with its whole process tree", {}, {f("run_id", true)}},
      {"GET", "/api/lab/state", state, "A lab run's state and output", {f("run_id", true)}},
      {"POST",
       "/api/lab/pip",
       pip,
       "Install, uninstall or list packages of the lab's Python",
       {},
       {f("session_id", true), f("packages"), f("action", false, "install, uninstall or list"), f("run_id")}},
      {"POST",
       "/api/lab/preview",
       preview,
       "Open a lab page in a browser window",
       {},
       {f("session_id", true), f("path", false, "index.html when empty")}},
  };
}

}  // namespace nimbra::server
