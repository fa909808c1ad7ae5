// Hostile input through the running service: bodies nested far too deep for the JSON writer, and
// project roots holding a NUL. The service must live, refuse, and store nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace nimbra;
using namespace nimbra::test;
namespace fs = std::filesystem;

namespace {

// A JSON object whose `key` holds lists nested so that the whole body is `depth` levels deep.
std::string deep_body(const std::string& prefix, const std::string& key, size_t depth) {
  return "{" + prefix + "\"" + key + "\":" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}";
}

// What the routes below could have stored, as the service answers it.
std::vector<std::string> stored_state(const Service& svc) {
  std::vector<std::string> out;
  for (const char* path : {"/api/settings", "/api/projects", "/api/models", "/api/projects/proj-default/sessions"}) {
    auto r = svc.get(path);
    EXPECT_EQ(r.status, 200) << path;
    out.push_back(r.body);
  }
  return out;
}

TEST(BadInput, DeeplyNestedBodiesAreRefusedAndNothingIsStored) {
  TempDir dir;
  Service svc;
  const std::vector<std::string> before = stored_state(svc);
  const std::string new_root = "\"root\":" + dump_json(Json(dir.file("deep-project"))) + ",";
  struct Route {
    const char* path;
    std::string prefix;  // members before the deep one
    const char* key;
  } routes[] = {
      {"/api/settings", "", "theme"},
      {"/api/projects", new_root, "name"},
      {"/api/models", "\"model\":\"m\",\"context_window\":8000,", "name"},
      {"/api/sessions", "\"project_id\":\"proj-default\",", "title"},
      {"/api/models/activate", "", "id"},
  };
  for (size_t depth : {100000, 20000, 513}) {
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(route.path) + " at depth " + std::to_string(depth));
      auto r = svc.request("POST", route.path, deep_body(route.prefix, route.key, depth));
      EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
      ASSERT_TRUE(svc.running()) << svc.log_tail();
      EXPECT_EQ(svc.get("/api/health").status, 200);
    }
  }
  EXPECT_EQ(stored_state(svc), before);
  EXPECT_FALSE(file_exists(dir.file("deep-project")));

  // At the bound itself a body is an ordinary one.
  auto ok = svc.request("POST", "/api/sessions", deep_body("\"project_id\":\"proj-default\",", "title", 512));
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 300);
  EXPECT_EQ(ok.json()["session"]["title"], std::string(511, '[') + "1" + std::string(511, ']'));
}

TEST(BadInput, ProjectRootsWithANulAreRefused) {
  TempDir dir;
  fs::create_directories(dir.file("exists"));
  Service svc;
  const std::string before = svc.get("/api/projects").body;
  const std::string nul(1, '\0');
  const std::string roots[] = {
      nul,                       // was taken as the service's working folder
      dir.file("exists") + nul,  // an existing folder before the NUL
      dir.file("exists") + nul + "/more",
      dir.file("new") + nul + "x",  // a folder that would be created
      "~" + nul,
      " " + nul + " ",
  };
  for (const auto& root : roots) {
    SCOPED_TRACE(dump_json(Json(root)));
    auto r = svc.post("/api/projects", {{"root", root}, {"name", "nul"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], "无法创建目录：Invalid argument");
  }
  EXPECT_EQ(svc.get("/api/projects").body, before);
  EXPECT_FALSE(file_exists(dir.file("new")));

  // A project id with a NUL names no project: the default one stays as it was.
  auto p = svc.patch("/api/projects/proj-default%00x", {{"pinned", true}});
  EXPECT_TRUE(p.status == 400 || (p.status == 200 && p.json()["project"].is_null())) << p.status << " " << p.body;
  // A root in a PATCH body is no field of it and changes nothing.
  auto q = svc.patch("/api/projects/proj-default", {{"root", nul}});
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(svc.get("/api/projects").body, before);
}

}  // namespace
