// The search boxes: code search, web search and page fetch, each started as a direct tool run that
// passes the permission gate like an agent's call and reports through the event stream.
#include "server/routes.h"
#include "server/runs.h"
#include "server/service.h"
#include "tools/web.h"

namespace nimbra::server {

namespace {

// Starts the tool for the body's conversation and answers the new run id at once; the result comes
// as the run's tool_result event.
Response start(const Request& req, const char* tool, Json args) {
  Json body = req.json_object();
  Json started = run_tool_async(read_text(body, "session_id"), tool, args);
  return json_response({{"ok", true}, {"run_id", started["run_id"]}});
}

Response search_code(const Request& req) {
  Json body = req.json_object();
  std::string path = read_text(body, "path");
  return start(req, "search_code", {{"query", read_text(body, "query")}, {"path", path.empty() ? "." : path}});
}

Response search_web(const Request& req) {
  return start(req, "web_search", {{"query", read_text(req.json_object(), "query")}});
}

Response web_fetch(const Request& req) {
  return start(req, "web_fetch", {{"url", read_text(req.json_object(), "url")}});
}

Field f(const char* name, bool required = false) { return Field{name, "string", required}; }

}  // namespace

RouteTable routes_search() {
  // web_fetch refuses the service's own port, which only the server knows.
  tools::set_service_port_source(server_port);
  return {
      {"POST",
       "/api/search/code",
       search_code,
       "Search the workspace's text files with a regular expression",
       {},
       {f("session_id", true), f("query", true), f("path")}},
      {"POST",
       "/api/search/web",
       search_web,
       "Search the web (cloud proxy, then Bing, then Baidu)",
       {},
       {f("session_id", true), f("query", true)}},
      {"POST",
       "/api/web/fetch",
       web_fetch,
       "Fetch a web page as plain text",
       {},
       {f("session_id", true), f("url", true)}},
  };
}

}  // namespace nimbra::server
