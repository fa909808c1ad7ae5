// Chat messages become runs; plan decisions, stops and the run list; the conversation's context meter.
#include "server/runs.h"
#include "agent/context_budget.h"
#include "common/text.h"
#include "db/projects_conversations.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

Response chat(const Request& req) {
  Json body = req.json_object();
  std::string text = trim(read_text(body, "text"));
  // Missing and null both end as an empty list. Any other shape is passed on, and clean_images
  // refuses what is not an array.
  Json images = body.value("images", Json());
  if (images.is_null()) images = Json::array();
  if (text.empty() && !truthy(images)) return error_response("消息为空");
  // Left unset when the body names no mode, so that start_run falls back to the conversation's own
  // mode and then to "plan".
  std::optional<std::string> mode;
  if (std::string m = read_text(body, "mode", "", Fallback::on_falsy); !m.empty()) mode = m;
  // start_run throws RunStartError only before its first write, so a message refused here leaves
  // nothing in the store. Other exceptions are not caught and leave the handler.
  try {
    Json started = start_run(read_text(body, "session_id"), text, mode, read_flag(body, "multi_agent"), images);
    Json out = {{"ok", true}};
    for (auto it = started.begin(); it != started.end(); ++it) out[it.key()] = it.value();
    return json_response(out);
  } catch (const RunStartError& e) {
    return error_response(e.what());
  }
}

Response approve(const Request& req) {
  Json body = req.json_object();
  // An unknown run id is no exception: approve_plan returns ok false with an error text, which is
  // sent as an ordinary JSON answer. cancel_run does the same.
  return json_response(approve_plan(req.param("rid"), read_flag(body, "approved"), read_text(body, "feedback")));
}

Response cancel(const Request& req) { return json_response(cancel_run(req.param("rid"))); }

Response runs(const Request& req) {
  // An empty project id stands for all projects; the statistics route calls list_runs with "" in
  // the same way.
  std::string project_id = req.query_str("project_id").value_or("");
  long long limit = req.query_int("limit").value_or(50);
  return json_response({{"runs", db::list_runs(project_id, limit)}});
}

Response session_context(const Request& req) { return json_response(agent::session_context(req.param("sid"))); }

}  // namespace

RouteTable routes_runs() {
  return {
      {"POST",
       "/api/chat",
       chat,
       "Sends a message to a conversation and starts a run; answers at once",
       {},
       {{"session_id", "string", true, "the conversation"},
        {"text", "string", false, "the message (required unless images are sent)"},
        {"images", "array", false, "up to four images: {name, data} with a data:image/ URL"},
        {"mode", "string", false, "readonly, plan or auto (default: the conversation's)"},
        {"multi_agent", "boolean", false, "run the plan with parallel agents"}}},
      {"POST",
       "/api/runs/{rid}/approve_plan",
       approve,
       "Approves or rejects the plan a run waits on",
       {},
       {{"approved", "boolean", false, "true approves; missing or false rejects"},
        {"feedback", "string", false, "what to change"}}},
      {"POST", "/api/runs/{rid}/cancel", cancel, "Stops a run at once: model stream, processes, pending waits"},
      {"GET",
       "/api/runs",
       runs,
       "The runs, newest first",
       {{"project_id", "string", false, "only this project's (default: all)"},
        {"limit", "integer", false, "at most this many (default 50)"}}},
      {"GET", "/api/sessions/{sid}/context", session_context, "How full a conversation's context window is"},
  };
}

}  // namespace nimbra::server
