// The first call of the front end: everything it shows at start, in one answer.
#include "config/identity.h"
#include "db/models.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "db/projects_conversations.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

const Json& MODES() {
  static const Json modes = Json::array({
      {{"id", "readonly"}, {"name", "只读问答"}, {"desc", "只读检索，禁止写入/执行/联网"}},
      {{"id", "plan"}, {"name", "先规划后执行"}, {"desc", "生成计划，批准后执行"}},
      {{"id", "auto"}, {"name", "直接执行"}, {"desc", "直接推进，敏感操作仍需审批"}},
  });
  return modes;
}

const Json& PERMISSION_LEVELS() {
  static const Json levels = Json::array({
      {{"id", "readonly"}, {"name", "只读"}, {"desc", "所有工具只读"}},
      {{"id", "standard"}, {"name", "标准"}, {"desc", "敏感操作逐一审批"}},
      {{"id", "trusted"}, {"name", "信任"}, {"desc", "工作区内写入自动通过，命令与联网仍审批"}},
      {{"id", "full"}, {"name", "完全"}, {"desc", "除危险命令外自动通过"}},
      {{"id", "unrestricted"}, {"name", "完全放开"}, {"desc", "不弹出任何审批，一次执行到底"}},
  });
  return levels;
}

Response bootstrap(const Request&) {
  static const std::string app =
      dump_json({{"name", config::APP_NAME}, {"tagline", config::APP_TAGLINE}, {"version", config::APP_VERSION}});
  static const std::string modes = dump_json(MODES()), levels = dump_json(PERMISSION_LEVELS()),
                           tiers = dump_json(config::REASONING_TIERS());
  Json projects = db::list_projects();
  std::string first = projects.empty() ? "" : projects[0].value("id", "");
  // Written part by part into the answer's text, in the record's key order. The conversation list,
  // which can run to megabytes, goes from the store's rows straight into it, never through records.
  Response r;
  std::string& body = r.body;
  auto key = [&body](std::string_view name) {
    body += body.empty() ? "{\"" : ",\"";
    body += name;
    body += "\":";
  };
  auto add = [&](std::string_view name, std::string_view json_text) {
    key(name);
    body += json_text;
  };
  add("app", app);
  add("settings", dump_json(db::settings_now()));
  add("projects", dump_json(projects));
  key("sessions");
  if (projects.empty()) body += "[]";
  else db::append_sessions_json(body, first);
  add("models", dump_json(db::list_models()));
  add("extensions", dump_json(db::list_extensions()));
  add("stats", dump_json(db::stats()));
  add("paths", dump_json(db::workspace_paths()));
  add("active_project", dump_json(first));
  add("modes", modes);
  add("permission_levels", levels);
  add("reasoning_tiers", tiers);
  body += '}';
  return r;
}

}  // namespace

RouteTable routes_bootstrap() {
  return {{"GET", "/api/bootstrap", bootstrap,
           "Everything the front end shows at start: settings, projects, models, extensions, vocabularies"}};
}

}  // namespace nimbra::server
