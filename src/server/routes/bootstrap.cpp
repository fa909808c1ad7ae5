// The first call of the front end: everything it shows at start, in one answer.
#include "config/identity.h"
#include "db/models.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "db/workspace.h"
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
  Json projects = db::list_projects();
  std::string first = projects.empty() ? "" : projects[0].value("id", "");
  Json out = Json::object();
  out["app"] = {{"name", config::APP_NAME}, {"tagline", config::APP_TAGLINE}, {"version", config::APP_VERSION}};
  out["settings"] = db::settings_now();
  out["projects"] = projects;
  out["sessions"] = projects.empty() ? Json::array() : db::list_sessions(first);
  out["models"] = db::list_models();
  out["extensions"] = db::list_extensions();
  out["stats"] = db::stats();
  out["paths"] = db::workspace_paths();
  out["active_project"] = first;
  out["modes"] = MODES();
  out["permission_levels"] = PERMISSION_LEVELS();
  out["reasoning_tiers"] = config::REASONING_TIERS();
  return json_response(out);
}

}  // namespace

RouteTable routes_bootstrap() { return {{"GET", "/api/bootstrap", bootstrap}}; }

}  // namespace nimbra::server
