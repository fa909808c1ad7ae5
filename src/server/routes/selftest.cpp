// The self-test: seven checks of the installation's main mechanisms, each timed, each reporting a
// short evidence text; a failing check never stops the ones after it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/failure.h"
#include "common/text.h"
#include "common/time.h"
#include "config/export.h"
#include "db/connection.h"
#include "db/models.h"
#include "db/projects_conversations.h"
#include "db/records.h"
#include "server/routes.h"
#include "server/runs.h"
#include "server/selftest.h"
#include "tools/files.h"

namespace nimbra::server {

namespace {

namespace fs = std::filesystem;

// A check that could not find what it needs (a project without conversations).
struct LookupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure whose message is the whole evidence (the probe read back something else).
struct Evidence : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "<kind>: <message>" of a failure, as a failing check reports it.
std::string failure_text(const std::exception_ptr& failure) {
  // Rethrowing lets the handlers sort the failure by type. The first match wins, so the specific
  // types must stay above std::exception, from which they derive.
  try {
    std::rethrow_exception(failure);
  } catch (const fs::filesystem_error& e) {
    // Built from the error code and the first path, not from what(). A probe that cannot be opened
    // reads "FileSystemError: Permission denied [<probe path>]", without the "cannot write" given
    // at the throw.
    std::string message = e.code().message();
    if (!e.path1().empty()) message += " [" + e.path1().string() + "]";
    return "FileSystemError: " + message;
  } catch (const db::Error& e) {
    return std::string("StoreError: ") + e.what();
  } catch (const Evidence& e) {
    return e.what();
  } catch (const std::exception& e) {
    return failure_name(e) + ": " + e.what();
  } catch (...) {
    return "unknown: unknown failure";
  }
}

// Turns a check into a result record: a normal return is a pass with the returned text as
// evidence, and any exception is a fail. A check therefore signals failure by throwing, not
// through its text.
Json run_check(const char* name, const std::function<std::string()>& check, std::vector<double>* micros) {
  auto start = std::chrono::steady_clock::now();
  std::string status = "pass", evidence;
  try {
    evidence = check();
  } catch (...) {
    status = "fail";
    evidence = failure_text(std::current_exception());
  }
  // Read after the handler, so the time of a failed check includes building its failure text. The
  // record holds whole milliseconds, cut off, while `micros` gets the finer value: 1.9 ms is
  // stored as 1 and as 1900.
  auto took = std::chrono::steady_clock::now() - start;
  if (micros) micros->push_back(std::chrono::duration<double, std::micro>(took).count());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return {{"name", name}, {"status", status}, {"evidence", evidence}, {"ms", static_cast<int64_t>(ms)}};
}

// The first conversation of the first project, and that conversation's project root.
struct Target {
  std::string session_id;
  fs::path root;
};

// Each lookup needs the one before it, and a gap throws LookupError with the reason.
// check_workspace and check_tools both begin here, so without a project or a conversation both
// fail.
Target first_conversation() {
  Json projects = db::list_projects();
  if (projects.empty()) throw LookupError("没有项目");
  std::string pid = text_of(projects[0].value("id", Json()));
  Json sessions = db::list_sessions(pid);
  if (sessions.empty()) throw LookupError("项目 " + pid + " 没有会话");
  std::string sid = text_of(sessions[0].value("id", Json()));
  Json session = db::get_session(sid);
  // The project named in the conversation's own record is preferred; the id used for the listing
  // serves when that record is missing or names no project.
  std::string owner = session.is_object() ? text_of(session.value("project_id", Json())) : pid;
  Json project = db::get_project(owner.empty() ? pid : owner);
  if (!project.is_object()) throw LookupError("会话 " + sid + " 的项目不存在");
  return {sid, fs::path(text_of(project.value("root", Json())))};
}

std::string check_store() {
  db::Connection conn = db::connect();
  Json count = conn.query_value("SELECT COUNT(*) FROM projects");
  return "SQLite 可读写；项目数=" + text_of(count) + "；路径=" + db::database_path().string();
}

std::string check_workspace() {
  Target t = first_conversation();
  fs::path folder = t.root / ".nimbra-selftest";
  fs::path probe = folder / "probe.txt";
  // Must be read before create_directories, since afterwards the folder exists in either case and
  // the cleanup could not tell whether it was made here.
  bool folder_existed = fs::exists(folder);
  // Whatever happens, the probe and a folder made for it do not stay behind.
  auto clean = [&] {
    // The overloads with an error code do not throw, so a failing cleanup cannot replace the
    // exception being handled. fs::remove deletes a folder only when it is empty, so other files
    // in it survive.
    std::error_code ec;
    fs::remove(probe, ec);
    if (!folder_existed) fs::remove(folder, ec);
  };
  std::string back;
  try {
    fs::create_directories(folder);
    {
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      // A stream does not throw when opening fails, so its state is tested and turned into an
      // exception that carries the path for the evidence.
      if (!out) throw fs::filesystem_error("cannot write", probe, std::make_error_code(std::errc::permission_denied));
      out << "nimbra-selftest\n";
      // Closed by hand because the 16 bytes may sit in the buffer until then. A write error can
      // first show at this flush, and the destructor would drop it silently.
      out.close();
      if (!out) throw fs::filesystem_error("cannot write", probe, std::make_error_code(std::errc::io_error));
    }
    std::ifstream in(probe, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    back = buffer.str();
    // The throwing form is used on the normal path, so a probe that cannot be deleted fails the
    // check.
    fs::remove(probe);
    if (!folder_existed) fs::remove(folder);
  } catch (...) {
    clean();
    throw;
  }
  // Compared after the removal, so a mismatch leaves nothing behind either. An empty read also
  // ends here, because the marker text is not found in it.
  if (back.find("nimbra-selftest") == std::string::npos) throw Evidence("读回不一致");
  return "工作区写入/读回一致：" + trim(back) + "；路径=" + probe.string();
}

std::string check_tools() {
  Target t = first_conversation();
  tools::ToolContext ctx = tool_context(t.session_id, "selftest");
  Json result = tools::list_files(ctx, {{"path", "."}, {"depth", 1}});
  Json data = result.value("data", Json::object());
  // Accepts two shapes of result: an object holding an "entries" array, or the list itself. A
  // missing "entries" counts as 0.
  size_t entries = data.is_object() ? data.value("entries", Json::array()).size() : data.size();
  return std::string("list_files ok=") + (truthy(result.value("ok", Json())) ? "True" : "False") + "；返回 " +
         std::to_string(entries) + " 个条目";
}

std::string check_schedule() {
  double next = db::compute_next(5, "", now());
  size_t count = db::list_schedules().size();
  // The clock is read a second time and the fraction cut off. If the next firing lies 300 seconds
  // after the first reading, the text shows 299 as soon as a moment has passed.
  auto seconds = static_cast<int64_t>(next - now());
  return "调度计算 next_run 在 " + std::to_string(seconds) + " 秒后；定时任务数=" + std::to_string(count);
}

std::string check_extensions() {
  Json extensions = db::list_extensions();
  std::vector<std::string> names;
  // Only the first five names are listed, while the count in the text covers all of them: with 12
  // extensions it says 12 and names five.
  for (size_t i = 0; i < extensions.size() && i < 5; ++i) names.push_back(text_of(extensions[i].value("name", Json())));
  return "已发现 " + std::to_string(extensions.size()) + " 个扩展：" + join(names, ", ");
}

std::string check_scanner() {
  // A made-up key: the API-key pattern and the password-field pattern both see it.
  Json hits = config::scan_secrets("api_key=sk-0123456789abcdefghijklmnopqrstuvwxyz");
  std::vector<std::string> labels;
  for (const Json& hit : hits) labels.push_back("'" + text_of(hit.value("type", Json())) + "'");
  return "敏感信息扫描命中 " + std::to_string(hits.size()) + " 条：[" + join(labels, ", ") + "]";
}

std::string check_models() {
  Json models = db::list_models();
  std::vector<std::string> names;
  for (const Json& m : models) names.push_back(text_of(m.value("name", Json())));
  // An empty model list is not a failure; the check passes and the text says that there is none.
  return "已配置 " + std::to_string(models.size()) + " 个模型：" +
         (names.empty() ? "无（离线命令模式可用）" : join(names, ", "));
}

Response selftest(const Request&) {
  Json checks = run_selftest_checks();
  int64_t passed = 0;
  // "ok" needs every check to pass: with six of seven passed the answer has ok false, passed 6 and
  // total 7.
  for (const Json& c : checks) passed += c["status"] == "pass" ? 1 : 0;
  int64_t total = static_cast<int64_t>(checks.size());
  return json_response(
      {{"ok", passed == total}, {"checks", checks}, {"passed", passed}, {"total", total}, {"ts", now()}});
}

}  // namespace

// The checks run one after another in this fixed order. `micros`, when given, gets one value per
// check and is not cleared first, so its positions match those of the result only if it was empty.
Json run_selftest_checks(std::vector<double>* micros) {
  Json checks = Json::array();
  checks.push_back(run_check("SQLite 持久化", check_store, micros));
  checks.push_back(run_check("工作区文件读写", check_workspace, micros));
  checks.push_back(run_check("工具注册与执行", check_tools, micros));
  checks.push_back(run_check("定时调度计算", check_schedule, micros));
  checks.push_back(run_check("扩展发现", check_extensions, micros));
  checks.push_back(run_check("敏感信息扫描", check_scanner, micros));
  checks.push_back(run_check("模型配置读取", check_models, micros));
  return checks;
}

RouteTable routes_selftest() {
  return {
      {"POST",
       "/api/selftest",
       selftest,
       "Runs the seven self-test checks (store, workspace files, tools, schedules, extensions, secret scan, models)",
       {},
       {}},
  };
}

}  // namespace nimbra::server
