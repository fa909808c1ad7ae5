// The API description: an OpenAPI 3.1 document built from the one route table, so it lists exactly the
// routes the service serves, with the summary and inputs each route declares beside its handler.
#include <cctype>

#include "config/identity.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

// The names of the {name} segments of a pattern, in order.
std::vector<std::string> path_parameters(const std::string& pattern) {
  std::vector<std::string> names;
  size_t pos = 0;
  while ((pos = pattern.find('{', pos)) != std::string::npos) {
    size_t end = pattern.find('}', pos);
    if (end == std::string::npos) break;
    names.push_back(pattern.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return names;
}

Json schema_of(const Field& field) {
  Json schema = {{"type", field.type}};
  if (!field.summary.empty()) schema["description"] = field.summary;
  return schema;
}

Json parameter(const std::string& name, const char* in, bool required, const Json& schema) {
  Json p = {{"name", name}, {"in", in}, {"required", required}};
  if (schema.contains("description")) p["description"] = schema["description"];
  p["schema"] = {{"type", schema["type"]}};
  return p;
}

Json operation(const Route& route) {
  Json op = {{"summary", route.summary}};
  Json params = Json::array();
  for (const std::string& name : path_parameters(route.pattern))
    params.push_back(parameter(name, "path", true, {{"type", "string"}}));
  for (const Field& q : route.query) params.push_back(parameter(q.name, "query", q.required, schema_of(q)));
  if (!params.empty()) op["parameters"] = params;
  if (!route.body.empty()) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Field& f : route.body) {
      properties[f.name] = schema_of(f);
      if (f.required) required.push_back(f.name);
    }
    Json schema = {{"type", "object"}, {"properties", properties}};
    if (!required.empty()) schema["required"] = required;
    op["requestBody"] = {{"required", !required.empty()}, {"content", {{"application/json", {{"schema", schema}}}}}};
  }
  op["responses"] = {
      {"200", {{"description", "The answer; an expected failure is {\"ok\": false, \"error\": message}"}}}};
  return op;
}

Response openapi(const Request&) {
  // The table is fixed once the service is built, and so is its description.
  static const std::string text = dump_json(openapi_document(all_routes()));
  Response r;
  r.body = text;
  return r;
}

}  // namespace

Json openapi_document(const RouteTable& routes) {
  Json paths = Json::object();
  for (const Route& route : routes) {
    std::string method = route.method;
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[route.pattern][method] = operation(route);
  }
  return {{"openapi", "3.1.0"},
          {"info", {{"title", config::APP_NAME}, {"version", config::APP_VERSION}}},
          {"paths", paths}};
}

RouteTable routes_openapi() {
  return {{"GET", "/api/openapi.json", openapi, "This description of the API (OpenAPI 3.1)", {}, {}, true}};
}

}  // namespace nimbra::server
