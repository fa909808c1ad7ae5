// Scheduled prompts (list, create, enable or disable, delete, run now) and the statistics panel.
// These routes publish no events of their own; a schedule's run publishes what any run does.
#include <cmath>
#include <stdexcept>

#include "common/text.h"
#include "common/time.h"
#include "db/records.h"
#include "db/projects_conversations.h"
#include "server/routes.h"
#include "server/runs.h"

namespace nimbra::server {

namespace {

constexpr int64_t STATS_RUNS = 20;
// A re-enabled schedule fires at the first tick after this many seconds.
constexpr double REENABLE_DELAY = 60;

// A whole number as a form sends it: missing, null, "" and false are 0, reals are truncated, texts
// must hold an integer. Anything else is a bad request that ends in the server-error answer.
int64_t whole_number(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return 0;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw std::invalid_argument("interval out of range");
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) throw std::invalid_argument("interval is not a whole number");
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    if (s.empty()) return 0;
    size_t digits = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (digits == s.size() || s.size() - digits > 15 || s.find_first_not_of("0123456789", digits) != std::string::npos)
      throw std::invalid_argument("interval is not a whole number: " + s);
    return std::stoll(s);
  }
  throw std::invalid_argument("interval is not a whole number");
}

Response list_schedules(const Request&) { return json_response({{"schedules", db::list_schedules()}}); }

Response create_schedule(const Request& req) {
  Json body = req.json_object();
  int64_t interval = whole_number(body, "interval_minutes");
  std::string daily_at = body.contains("daily_at") ? text_of(body["daily_at"]) : "";
  if (interval <= 0 && daily_at.empty()) return error_response("请设置间隔分钟数或每日时间");
  Json schedule = db::create_schedule(read_text(body, "name", "定时任务", Fallback::on_empty), read_text(body, "prompt"),
                                      read_text(body, "project_id"), interval, daily_at);
  return json_response({{"ok", true}, {"schedule", schedule}});
}

// Only `enabled` is read; enabling also moves the next firing a minute ahead.
Response update_schedule(const Request& req) {
  Json body = req.json_object();
  auto it = body.find("enabled");
  if (it != body.end()) {
    bool enabled = truthy(*it);
    Json fields = {{"enabled", enabled ? 1 : 0}};
    if (enabled) fields["next_run"] = now() + REENABLE_DELAY;
    db::update_schedule(req.param("sid"), fields);
  }
  return json_response({{"ok", true}});
}

Response delete_schedule(const Request& req) {
  db::delete_schedule(req.param("sid"));
  return json_response({{"ok", true}});
}

// Runs a schedule at once, enabled or not; its last_run and next_run stay as they are.
Response run_schedule(const Request& req) {
  const std::string& sid = req.param("sid");
  for (const Json& s : db::list_schedules())
    if (text_of(s.value("id", Json(""))) == sid) return json_response({{"ok", true}, {"run_id", schedule_trigger(s)}});
  return error_response("定时任务不存在");
}

Response stats(const Request&) {
  return json_response({{"stats", db::stats()}, {"runs", db::list_runs("", STATS_RUNS)}});
}

Field f(const char* name, bool required = false, const char* type = "string") { return Field{name, type, required}; }

}  // namespace

RouteTable routes_schedules() {
  return {
      {"GET", "/api/schedules", list_schedules, "Every scheduled prompt, newest first"},
      {"POST",
       "/api/schedules",
       create_schedule,
       "Create a schedule firing every N minutes or daily at HH:MM",
       {},
       {f("name"), f("prompt"), f("project_id"), f("interval_minutes", false, "integer"), f("daily_at")}},
      {"PATCH",
       "/api/schedules/{sid}",
       update_schedule,
       "Enable or disable a schedule",
       {},
       {f("enabled", false, "boolean")}},
      {"DELETE", "/api/schedules/{sid}", delete_schedule, "Delete a schedule"},
      {"POST", "/api/schedules/{sid}/run", run_schedule, "Run a schedule's prompt now in a new conversation"},
      {"GET", "/api/stats", stats, "Store counters and the 20 newest runs of all projects"},
  };
}

}  // namespace nimbra::server
