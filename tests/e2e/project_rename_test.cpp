// Renaming a project through PATCH /api/projects/{pid}: the name is checked, the record answered, the
// order of the list and the project's folder left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace nimbra;
using namespace nimbra::test;

namespace {

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"].get<std::string>());
  return ids;
}

}  // namespace

TEST(ProjectRename, RenamesKeepingOrderRootAndTimes) {
  TempDir tmp;
  Service svc;
  std::string p1 = svc.post("/api/projects", {{"root", tmp.file("one")}}).json()["project"]["id"];
  std::string p2 = svc.post("/api/projects", {{"root", tmp.file("two")}}).json()["project"]["id"];
  auto projects = [&] { return svc.get("/api/projects").json()["projects"]; };
  Json before = projects();
  ASSERT_EQ(ids_of(before), (std::vector<std::string>{p2, p1, "proj-default"}));

  auto r = svc.patch("/api/projects/" + p1, {{"name", "  新名字 · renamed  "}});
  ASSERT_EQ(r.status, 200);
  Json j = r.json();
  EXPECT_EQ(j["ok"], true) << r.body;
  Json expected = before[1];
  expected["name"] = "新名字 · renamed";
  EXPECT_EQ(j["project"], expected) << "trimmed name; root, times and pin as they were";
  Json after = projects();
  EXPECT_EQ(ids_of(after), ids_of(before)) << "renaming does not move it up";
  EXPECT_EQ(after[1], expected);
  EXPECT_EQ(after[0], before[0]);

  // Name and pin in one body; then a body with neither changes nothing.
  j = svc.patch("/api/projects/" + p2, {{"name", "第二"}, {"pinned", true}}).json();
  EXPECT_EQ(j["project"]["name"], "第二");
  EXPECT_EQ(j["project"]["pinned"], 1);
  EXPECT_EQ(svc.patch("/api/projects/" + p2, {{"title", "x"}}).json()["project"]["name"], "第二");
  // A name of exactly the longest length passes (characters, not bytes).
  std::string longest;
  for (int i = 0; i < 200; ++i) longest += "名";
  EXPECT_EQ(svc.patch("/api/projects/" + p2, {{"name", longest}}).json()["project"]["name"], longest);

  // An id that does not exist: nothing written, null project.
  j = svc.patch("/api/projects/proj-none", {{"name", "x"}}).json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_TRUE(j["project"].is_null());
  EXPECT_EQ(projects().size(), 3u);
}

TEST(ProjectRename, RefusedNamesWriteNothing) {
  TempDir tmp;
  Service svc;
  std::string pid = svc.post("/api/projects", {{"root", tmp.file("alpha")}}).json()["project"]["id"];
  std::string too_long;
  for (int i = 0; i < 201; ++i) too_long += "名";
  struct Case {
    Json name;
    const char* error;
  };
  const Case cases[] = {
      {"", "请填写工作区名称"},
      {" \t\u3000 ", "请填写工作区名称"},
      {nullptr, "请填写工作区名称"},
      {42, "请填写工作区名称"},
      {Json::array({"a"}), "请填写工作区名称"},
      {too_long, "工作区名称不能超过 200 个字符"},
      {"two\nlines", "工作区名称不能包含控制字符"},
      {std::string("nul\0inside", 10), "工作区名称不能包含控制字符"},
  };
  for (const auto& c : cases) {
    // The pin beside a refused name is not applied either.
    auto r = svc.patch("/api/projects/" + pid, {{"name", c.name}, {"pinned", true}});
    EXPECT_EQ(r.status, 200) << c.name.dump();
    Json j = r.json();
    EXPECT_EQ(j["ok"], false) << c.name.dump();
    EXPECT_EQ(j["error"], c.error) << c.name.dump();
  }
  Json p = svc.get("/api/projects").json()["projects"];
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["id"], pid);
  EXPECT_EQ(p[0]["name"], "alpha");
  EXPECT_EQ(p[0]["pinned"], 0);
  // A body that is not an object stays the framework's failure.
  EXPECT_EQ(svc.request("PATCH", "/api/projects/" + pid, "[1]").status, 500);
}
