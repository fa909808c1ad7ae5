// The API description: built from the route table, every route in it with its method, summary, path
// parameters, query parameters and body fields; and every route declaring what the description needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "config/identity.h"
#include "config/settings.h"
#include "server/routes.h"

using namespace nimbra;
using namespace nimbra::server;

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF, which a signed char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the names between braces, left to right. In "/api/things/{tid}/parts/{part}" the first
// brace is at 12 and its partner at 16, so 16 - 12 - 1 = 3 characters give "tid"; the next search
// starts at 13 and finds "part".
std::vector<std::string> braces(const std::string& pattern) {
  std::vector<std::string> out;
  for (size_t p = pattern.find('{'); p != std::string::npos; p = pattern.find('{', p + 1))
    out.push_back(pattern.substr(p + 1, pattern.find('}', p) - p - 1));
  return out;
}

// Method and pattern must both match exactly. The result points into the route table and is
// nullptr when nothing matches, so callers assert on it before using it.
const Route* find_route(const std::string& method, const std::string& pattern) {
  for (const auto& r : all_routes())
    if (r.method == method && r.pattern == pattern) return &r;
  return nullptr;
}

}  // namespace

TEST(OpenApi, DocumentOfASmallTableHasTheExpectedShape) {
  // Null handlers will do because building the description never calls them. Two routes share a
  // pattern and differ in method, so three routes must fold into two paths.
  RouteTable table = {
      {"GET",
       "/api/things/{tid}/parts/{part}",
       nullptr,
       "Lists parts",
       {{"limit", "integer", false, "at most this many"}, {"q", "string", true, ""}}},
      {"POST",
       "/api/things/{tid}/parts/{part}",
       nullptr,
       "Adds a part",
       {},
       {{"name", "string", true, "its name"}, {"tags", "array", false, ""}}},
      {"DELETE", "/api/things", nullptr, "Clears"},
  };
  Json doc = openapi_document(table);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"], Json({{"title", config::APP_NAME}, {"version", config::APP_VERSION}}));
  ASSERT_EQ(doc["paths"].size(), 2u);

  const Json& item = doc["paths"]["/api/things/{tid}/parts/{part}"];
  std::vector<std::string> methods;
  for (auto it = item.begin(); it != item.end(); ++it) methods.push_back(it.key());
  EXPECT_EQ(methods, (std::vector<std::string>{"get", "post"}));

  // The table rows do not declare path parameters; the description derives them from the braces in
  // the pattern, as required strings.
  Json path_param = {{"name", "tid"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
  EXPECT_EQ(item["get"]["summary"], "Lists parts");
  // Path parameters come first in pattern order, then query parameters as declared. The empty
  // description of "q" leaves that key out instead of writing an empty string.
  EXPECT_EQ(item["get"]["parameters"],
            Json::array({path_param,
                         {{"name", "part"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}},
                         {{"name", "limit"},
                          {"in", "query"},
                          {"required", false},
                          {"description", "at most this many"},
                          {"schema", {{"type", "integer"}}}},
                         {{"name", "q"}, {"in", "query"}, {"required", true}, {"schema", {{"type", "string"}}}}}));
  EXPECT_FALSE(item["get"].contains("requestBody"));

  const Json& post = item["post"];
  // This route declares no query, so both parameters come from the pattern.
  EXPECT_EQ(post["parameters"].size(), 2u);
  EXPECT_EQ(post["requestBody"]["required"], true);
  // Only "name" is listed as required; "tags" is optional and, having no description text, carries
  // just its type.
  EXPECT_EQ(post["requestBody"]["content"]["application/json"]["schema"],
            Json({{"type", "object"},
                  {"properties",
                   {{"name", {{"type", "string"}, {"description", "its name"}}}, {"tags", {{"type", "array"}}}}},
                  {"required", {"name"}}}));
  EXPECT_TRUE(post["responses"].contains("200"));

  // With nothing to list, the keys are absent, not present as empty arrays or objects.
  const Json& del = doc["paths"]["/api/things"]["delete"];
  EXPECT_EQ(del["summary"], "Clears");
  EXPECT_FALSE(del.contains("parameters"));
  EXPECT_FALSE(del.contains("requestBody"));
}

// Every route declares a one-line summary and typed inputs, once per method and pattern.
TEST(OpenApi, EveryRouteDeclaresWhatTheDescriptionNeeds) {
  const std::set<std::string> methods = {"GET", "POST", "PATCH", "DELETE", "PUT"};
  const std::set<std::string> types = {"string", "integer", "number", "boolean", "object", "array"};
  // Insertion reports whether the key was new, which is how a repeated method and pattern pair is
  // caught. The same pattern under another method is a different key and passes.
  std::set<std::string> seen;
  ASSERT_FALSE(all_routes().empty());
  for (const auto& r : all_routes()) {
    std::string id = r.method + " " + r.pattern;
    EXPECT_TRUE(seen.insert(id).second) << "registered twice: " << id;
    EXPECT_TRUE(methods.count(r.method)) << id;
    EXPECT_FALSE(r.summary.empty()) << "no summary: " << id;
    EXPECT_EQ(r.summary.find('\n'), std::string::npos) << id;
    // One set serves both query and body, so a name may not appear in both places of the same
    // route either. It starts afresh for each route.
    std::set<std::string> names;
    for (const auto* fields : {&r.query, &r.body})
      for (const Field& f : *fields) {
        EXPECT_FALSE(f.name.empty()) << id;
        EXPECT_TRUE(names.insert(f.name).second) << id << " declares " << f.name << " twice";
        EXPECT_TRUE(types.count(f.type)) << id << " " << f.name << ": " << f.type;
      }
    if (r.method == "GET") {
      EXPECT_TRUE(r.body.empty()) << "a GET reads no body: " << id;
    }
  }
}

TEST(OpenApi, EveryRouteIsInTheServedDocument) {
  const Route* self = find_route("GET", "/api/openapi.json");
  ASSERT_NE(self, nullptr);
  Request req;
  req.method = "GET";
  req.path = "/api/openapi.json";
  // The handler is called directly, with no server or socket, and gets only a method and a path.
  Response res = self->handler(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "application/json");
  Json doc = parse_json_or_discarded(res.body);
  // Stops the test before the lookups below if the body did not parse to an object, and shows the
  // start of the body to explain why.
  ASSERT_TRUE(doc.is_object()) << res.body.substr(0, 300);
  EXPECT_EQ(doc, openapi_document(all_routes()));
  EXPECT_EQ(doc["openapi"], "3.1.0");
  // The title is spelled out here, whereas the small-table test takes it from the configuration,
  // so changing that constant fails this line.
  EXPECT_EQ(doc["info"]["title"], "Nimbra");

  // Each member of a path item counts as one operation, so path items may hold nothing but
  // methods. Together with the loop below, which finds every route, the equal totals rule out
  // extra operations.
  size_t operations = 0;
  for (auto it = doc["paths"].begin(); it != doc["paths"].end(); ++it) operations += it.value().size();
  EXPECT_EQ(operations, all_routes().size());

  for (const auto& r : all_routes()) {
    std::string id = r.method + " " + r.pattern;
    ASSERT_TRUE(doc["paths"].contains(r.pattern)) << id;
    const Json& paths_item = doc["paths"][r.pattern];
    ASSERT_TRUE(paths_item.contains(lower(r.method))) << id;
    const Json& op = paths_item[lower(r.method)];
    EXPECT_EQ(op.value("summary", ""), r.summary) << id;

    // The parameters are split by location, keeping their order, so the comparisons below check
    // names and sequence together.
    std::vector<std::string> in_path, in_query;
    for (const auto& p : op.value("parameters", Json::array())) {
      if (p["in"] == "path") {
        in_path.push_back(p["name"]);
        EXPECT_EQ(p["required"], true) << id;
      } else {
        EXPECT_EQ(p["in"], "query") << id;
        in_query.push_back(p["name"]);
      }
    }
    EXPECT_EQ(in_path, braces(r.pattern)) << id;
    std::vector<std::string> want_query;
    for (const Field& f : r.query) want_query.push_back(f.name);
    EXPECT_EQ(in_query, want_query) << id;

    // A route without body fields may omit requestBody: both lists then stay empty and compare
    // equal. Otherwise the properties must appear in the order the route declares them.
    std::vector<std::string> in_body, want_body;
    if (op.contains("requestBody"))
      for (auto it = op["requestBody"]["content"]["application/json"]["schema"]["properties"].begin();
           it != op["requestBody"]["content"]["application/json"]["schema"]["properties"].end(); ++it)
        in_body.push_back(it.key());
    for (const Field& f : r.body) want_body.push_back(f.name);
    EXPECT_EQ(in_body, want_body) << id;
  }
}

// The settings save takes `patch` or any settings key at the top level, each typed after its default.
TEST(OpenApi, SettingsSaveListsEveryKeyTypedAfterItsDefault) {
  const Route* save = find_route("POST", "/api/settings");
  ASSERT_NE(save, nullptr);
  // Name and type must match on the same field, so a key listed with the wrong type counts as
  // missing.
  auto has = [&](const std::string& name, const std::string& type) {
    return std::any_of(save->body.begin(), save->body.end(),
                       [&](const Field& f) { return f.name == name && f.type == type; });
  };
  EXPECT_TRUE(has("patch", "object"));
  EXPECT_TRUE(has("permission_level", "string"));
  EXPECT_TRUE(has("auto_approve", "array"));
  EXPECT_TRUE(has("context_char_limit", "integer"));
  EXPECT_TRUE(has("compression_threshold", "number"));
  EXPECT_TRUE(has("auto_memory", "boolean"));
  // The extra one is `patch`, which is not a setting. A default added without a matching body
  // field makes the two counts differ.
  EXPECT_EQ(save->body.size(), config::DEFAULT_SETTINGS().size() + 1);
}
