// The store's routes end to end: the first-start seed in bootstrap, projects and conversations, models
// with masked and protected keys, settings, and runs left running by an earlier (or another) process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "db/connection.h"
#include "db/models.h"
#include "db/records.h"
#include "db/projects_conversations.h"
#include "e2e/harness.h"

using namespace nimbra;
using namespace nimbra::test;
namespace fs = std::filesystem;

namespace {

// The keys come back in iteration order. Expected lists such as app, settings, projects are not
// alphabetical, so comparing against them checks the order in which the service writes its fields
// as well as their presence.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// List order is kept, so a comparison with these ids checks sorting as well as membership. An id
// that is not a string makes get throw, which fails the calling test at that point.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"].get<std::string>());
  return ids;
}

// A refusal is an ordinary answer with HTTP 200, ok false and an exact message, so the status code
// alone cannot tell it from success. The checks are EXPECTs, so a caller looping over cases goes
// on to the next one after a mismatch.
void expect_refused(const HttpResult& r, const std::string& error) {
  EXPECT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["ok"], false) << r.body;
  EXPECT_EQ(j["error"], error) << r.body;
}

// Points this test process's store functions at the service's database.
void use_store_of(const Service& svc) { db::set_database_path(fs::path(svc.data_dir()) / "nimbra.db"); }

}  // namespace

// The seed is checked through the routes alone: bootstrap first, then the conversation it names,
// then bootstrap again after the seeded project is deleted. The deletion has to come last because
// the earlier checks rely on exactly one project and one conversation.
TEST(StoreApi, FirstStartSeedsTheDefaultProjectAndBootstrapShowsIt) {
  Service svc;
  auto r = svc.get("/api/bootstrap");
  ASSERT_EQ(r.status, 200);
  Json b = r.json();
  EXPECT_EQ(keys_of(b),
            (std::vector<std::string>{"app", "settings", "projects", "sessions", "models", "extensions", "stats",
                                      "paths", "active_project", "modes", "permission_levels", "reasoning_tiers"}));
  EXPECT_EQ(b["app"], Json({{"name", "Nimbra"}, {"tagline", "Multi-agent desktop workspace"}, {"version", "1.4.8"}}));
  EXPECT_EQ(b["settings"], svc.get("/api/settings").json()["settings"]);
  EXPECT_EQ(b["settings"]["theme"], "light");
  ASSERT_EQ(b["projects"].size(), 1u);
  EXPECT_EQ(b["projects"][0]["id"], "proj-default");
  // The service reports the resolved path. Canonicalising the data folder here keeps the
  // comparison valid when the temporary directory is reached through a symbolic link.
  EXPECT_EQ(b["projects"][0]["root"], fs::canonical(svc.data_dir()).string() + "/workspace");
  EXPECT_EQ(b["active_project"], "proj-default");
  ASSERT_EQ(b["sessions"].size(), 1u);
  EXPECT_EQ(b["sessions"][0]["project_id"], "proj-default");
  EXPECT_EQ(b["sessions"][0]["title"], "新的对话");
  EXPECT_EQ(b["models"], Json::array());
  EXPECT_TRUE(b["extensions"].is_array());
  EXPECT_EQ(b["stats"]["sessions"], 1);
  // The single message counted here is the welcome message in the seeded conversation, which is
  // read back further down.
  EXPECT_EQ(b["stats"]["messages"], 1);
  EXPECT_EQ(keys_of(b["paths"]),
            (std::vector<std::string>{"data", "db", "workspace", "logs", "extensions", "recordings"}));
  EXPECT_EQ(b["paths"]["db"], fs::canonical(svc.data_dir()).string() + "/nimbra.db");
  EXPECT_EQ(b["modes"], Json::parse(R"([
    {"id":"readonly","name":"只读问答","desc":"只读检索，禁止写入/执行/联网"},
    {"id":"plan","name":"先规划后执行","desc":"生成计划，批准后执行"},
    {"id":"auto","name":"直接执行","desc":"直接推进，敏感操作仍需审批"}])"));
  EXPECT_EQ(b["permission_levels"], Json::parse(R"([
    {"id":"readonly","name":"只读","desc":"所有工具只读"},
    {"id":"standard","name":"标准","desc":"敏感操作逐一审批"},
    {"id":"trusted","name":"信任","desc":"工作区内写入自动通过，命令与联网仍审批"},
    {"id":"full","name":"完全","desc":"除危险命令外自动通过"},
    {"id":"unrestricted","name":"完全放开","desc":"不弹出任何审批，一次执行到底"}])"));
  // Only the ids and their order, weakest to strongest, are pinned; unlike the modes and
  // permission levels above, the other fields of a tier can change without failing this check.
  EXPECT_EQ(ids_of(b["reasoning_tiers"]), (std::vector<std::string>{"minimal", "low", "medium", "high", "max"}));

  // The seeded conversation holds the welcome message.
  std::string sid = b["sessions"][0]["id"];
  Json m = svc.get("/api/sessions/" + sid + "/messages").json();
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"messages", "session"}));
  ASSERT_EQ(m["messages"].size(), 1u);
  EXPECT_EQ(m["messages"][0]["role"], "assistant");
  EXPECT_NE(m["messages"][0]["content"].get<std::string>().find("Nimbra"), std::string::npos);
  EXPECT_TRUE(m["messages"][0]["meta"].is_object());
  EXPECT_EQ(m["session"]["id"], sid);

  // Without any project: no conversations and no active project.
  svc.del("/api/projects/proj-default");
  b = svc.get("/api/bootstrap").json();
  EXPECT_EQ(b["projects"], Json::array());
  EXPECT_EQ(b["sessions"], Json::array());
  EXPECT_EQ(b["active_project"], "");
}

TEST(StoreApi, AddingProjectsValidatesTheRoot) {
  TempDir tmp;
  ServiceOptions opts;
  // HOME points into the temporary folder before the service starts, so the "~/beta" root used
  // below resolves to tmp's beta and leaves the real home folder untouched.
  opts.env["HOME"] = tmp.path.string();
  Service svc(opts);
  for (Json body :
       {Json::object(), Json{{"root", ""}}, Json{{"root", "   "}}, Json{{"root", nullptr}}, Json{{"root", false}}})
    expect_refused(svc.post("/api/projects", body), "请填写工作区绝对路径");
  write_file(tmp.file("plain.txt"), "x");
  expect_refused(svc.post("/api/projects", {{"root", tmp.file("plain.txt")}}), "路径不是目录");
  // A directory cannot be created beneath a regular file, so this reaches the creation failure
  // rather than the "not a directory" refusal above. Only the start of the message is compared;
  // the text after the colon is left open.
  auto r = svc.post("/api/projects", {{"root", tmp.file("plain.txt") + "/below"}});
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("无法创建目录：", 0), 0u) << r.body;
  EXPECT_EQ(svc.get("/api/projects").json()["projects"].size(), 1u) << "nothing added by refusals";

  // A missing folder is created; the name defaults to its last element; "~" is the home folder.
  r = svc.post("/api/projects", {{"root", tmp.file("new/deep/alpha")}});
  Json j = r.json();
  ASSERT_EQ(j["ok"], true) << r.body;
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "project", "sessions"}));
  EXPECT_TRUE(fs::is_directory(tmp.file("new/deep/alpha")));
  EXPECT_EQ(j["project"]["root"], fs::canonical(tmp.file("new/deep/alpha")).string());
  EXPECT_EQ(j["project"]["name"], "alpha");
  EXPECT_EQ(j["project"]["pinned"], 0);
  // The id is "proj-" plus 10 characters, 15 in total.
  EXPECT_EQ(j["project"]["id"].get<std::string>().size(), std::string("proj-").size() + 10);
  EXPECT_EQ(j["sessions"], Json::array());
  j = svc.post("/api/projects", {{"root", "~/beta"}, {"name", "我的项目"}}).json();
  ASSERT_EQ(j["ok"], true);
  EXPECT_EQ(j["project"]["root"], fs::canonical(tmp.file("beta")).string());
  EXPECT_EQ(j["project"]["name"], "我的项目");
  // With std::filesystem the last element of a path ending in a separator is empty, so taking it
  // directly from "gamma/" would give a blank name. The stored root also has no trailing
  // separator.
  j = svc.post("/api/projects", {{"root", tmp.file("gamma/")}}).json();
  EXPECT_EQ(j["project"]["name"], "gamma") << "a trailing separator does not hide the name";
  EXPECT_EQ(j["project"]["root"], fs::canonical(tmp.file("gamma")).string());
  // Each addition leaves an audit entry.
  EXPECT_EQ(svc.get("/api/bootstrap").json()["stats"]["audit"], 3);
  // The audit rows are read straight from the store, so this process must be pointed at the
  // service's database before list_audit is called. The count of 3 just above stands for alpha,
  // beta and gamma: neither the refusals nor the seeded project added an entry.
  use_store_of(svc);
  // The list is newest first, so a limit of 1 yields the entry for gamma, the last addition, whose
  // project is still held in j.
  Json audit = db::list_audit(1)[0];
  EXPECT_EQ(audit["action"], "project");
  EXPECT_EQ(audit["target"], j["project"]["id"]);
  EXPECT_EQ(audit["detail"], "添加工作区 " + fs::canonical(tmp.file("gamma")).string());
  EXPECT_EQ(audit["status"], "ok");
  EXPECT_EQ(audit["session_id"], "");
  EXPECT_EQ(audit["project_id"], "");
  EXPECT_EQ(audit["actor"], "agent");
  // A body that is not an object is the framework's failure.
  EXPECT_EQ(svc.request("POST", "/api/projects", "[1]").status, 500);
}

TEST(StoreApi, ProjectsAndConversationsOrderPinAndDelete) {
  TempDir tmp;
  Service svc;
  std::string p1 = svc.post("/api/projects", {{"root", tmp.file("one")}}).json()["project"]["id"];
  std::string p2 = svc.post("/api/projects", {{"root", tmp.file("two")}}).json()["project"]["id"];
  // The list is fetched again on every call, so one lambda shows the order before and after each
  // change.
  auto projects = [&] { return ids_of(svc.get("/api/projects").json()["projects"]); };
  EXPECT_EQ(projects(), (std::vector<std::string>{p2, p1, "proj-default"}));

  // Pinning puts the oldest first without touching its updated_at; unpinning with any false value.
  Json before = svc.get("/api/projects").json()["projects"][1];
  Json pinned = svc.patch("/api/projects/" + p1, {{"pinned", true}}).json();
  EXPECT_EQ(pinned["ok"], true);
  EXPECT_EQ(pinned["project"]["pinned"], 1);
  // The earlier record was taken at index 1, which is p1 in the order p2, p1, proj-default. If
  // pinning moved updated_at, p1 would stay ahead of p2 after unpinning, and the return to the
  // original order checked below would not hold.
  EXPECT_EQ(pinned["project"]["updated_at"], before["updated_at"]);
  EXPECT_EQ(projects(), (std::vector<std::string>{p1, p2, "proj-default"}));
  EXPECT_EQ(svc.patch("/api/projects/" + p1, {{"other", 1}}).json()["project"]["pinned"], 1) << "no pinned key";
  EXPECT_EQ(svc.patch("/api/projects/" + p1, {{"pinned", 0}}).json()["project"]["pinned"], 0);
  EXPECT_EQ(projects(), (std::vector<std::string>{p2, p1, "proj-default"}));
  // An unknown id is not an error for this route: it answers ok true with a null project, so
  // callers have to look at the record rather than at ok.
  Json missing = svc.patch("/api/projects/proj-none", {{"pinned", true}}).json();
  EXPECT_EQ(missing["ok"], true);
  EXPECT_TRUE(missing["project"].is_null());

  // Conversations: defaults, most recent first, only the allowed fields change.
  Json empty = svc.post("/api/sessions", Json::object()).json();
  EXPECT_EQ(empty["ok"], true);
  EXPECT_EQ(empty["session"]["title"], "新的对话");
  EXPECT_EQ(empty["session"]["mode"], "plan");
  EXPECT_EQ(empty["session"]["project_id"], "");
  EXPECT_EQ(empty["session"]["model_id"], "");
  // The id is "sess-" plus 12 characters, 17 in total, two more random places than a project id's
  // 10.
  EXPECT_EQ(empty["session"]["id"].get<std::string>().size(), std::string("sess-").size() + 12);
  std::string s1 =
      svc.post("/api/sessions", {{"project_id", p1}, {"title", "甲"}, {"mode", "auto"}}).json()["session"]["id"];
  std::string s2 = svc.post("/api/sessions", {{"project_id", p1}, {"title", ""}}).json()["session"]["id"];
  auto sessions = [&] { return ids_of(svc.get("/api/projects/" + p1 + "/sessions").json()["sessions"]); };
  EXPECT_EQ(sessions(), (std::vector<std::string>{s2, s1}));
  Json s1_before = svc.get("/api/sessions/" + s1 + "/messages").json()["session"];
  // Neither field may be patched, so nothing remains to write and the whole record must equal the
  // earlier one, timestamp included.
  Json same = svc.patch("/api/sessions/" + s1, {{"summary", "hacked"}, {"project_id", "x"}}).json();
  EXPECT_EQ(same["session"], s1_before) << "not even updated_at moves";
  // Allowed and disallowed fields are mixed here: title and pinned are applied while summary is
  // dropped silently, without the request being refused.
  Json renamed = svc.patch("/api/sessions/" + s1, {{"title", "乙"}, {"pinned", 1}, {"summary", "no"}}).json();
  EXPECT_EQ(renamed["session"]["title"], "乙");
  EXPECT_EQ(renamed["session"]["pinned"], 1);
  EXPECT_EQ(renamed["session"]["summary"], "");
  EXPECT_GT(renamed["session"]["updated_at"].get<double>(), s1_before["updated_at"].get<double>());
  // s1 is now both pinned and the latest to change, so either rule puts it ahead of s2.
  EXPECT_EQ(sessions(), (std::vector<std::string>{s1, s2}));
  EXPECT_TRUE(svc.patch("/api/sessions/sess-none", {{"title", "x"}}).json()["session"].is_null());
  Json none = svc.get("/api/sessions/sess-none/messages").json();
  EXPECT_EQ(none["messages"], Json::array());
  EXPECT_TRUE(none["session"].is_null());

  // Deletes answer ok whether or not the id exists; a project takes its conversations along.
  EXPECT_EQ(svc.del("/api/sessions/" + s2).json(), Json({{"ok", true}}));
  EXPECT_EQ(svc.del("/api/sessions/sess-none").json(), Json({{"ok", true}}));
  EXPECT_EQ(sessions(), (std::vector<std::string>{s1}));
  EXPECT_EQ(svc.del("/api/projects/" + p1).json(), Json({{"ok", true}}));
  EXPECT_EQ(svc.del("/api/projects/proj-none").json(), Json({{"ok", true}}));
  EXPECT_EQ(projects(), (std::vector<std::string>{p2, "proj-default"}));
  EXPECT_TRUE(svc.get("/api/sessions/" + s1 + "/messages").json()["session"].is_null());
  EXPECT_TRUE(fs::is_directory(tmp.file("one"))) << "the folder stays";
}

TEST(StoreApi, ModelSaveValidatesAndNeverShowsOrStoresTheKeyInClear) {
  Service svc;
  // Each row pairs a context_window value with the expected refusal. The boundaries are 1 and
  // 4,000,000 inclusive, with 0 and 4,000,001 just outside. Digit strings count as numbers, and
  // those too long for a 64-bit integer must still land on the correct side: the negative one gets
  // the "positive integer" message, the positive one the "too large" message.
  struct Case {
    Json context_window;
    std::string error;  // "" = stored
  } cases[] = {
      {nullptr, "请填写该模型的上下文长度（必填，正整数，单位为 tokens）"},
      {0, "请填写该模型的上下文长度（必填，正整数，单位为 tokens）"},
      {-5, "请填写该模型的上下文长度（必填，正整数，单位为 tokens）"},
      {"abc", "请填写该模型的上下文长度（必填，正整数，单位为 tokens）"},
      {"", "请填写该模型的上下文长度（必填，正整数，单位为 tokens）"},
      {"-99999999999999999999", "请填写该模型的上下文长度（必填，正整数，单位为 tokens）"},
      {4000001, "上下文长度过大：请输入 1 - 4,000,000 之间的 tokens 数"},
      {"99999999999999999999", "上下文长度过大：请输入 1 - 4,000,000 之间的 tokens 数"},
      {1e20, "上下文长度过大：请输入 1 - 4,000,000 之间的 tokens 数"},
      {1, ""},
      {4000000, ""},
      {"8192", ""},
  };
  // Every row uses the same id, so the three accepted rows overwrite one model instead of adding
  // three. The last of them is the string "8192", which is why the list afterwards shows the
  // number 8192.
  for (const auto& c : cases) {
    Json body = {{"id", "model-ctx"}, {"model", "m"}};
    // A null row stands for a request without the key, so the field is left out rather than sent
    // as null.
    if (!c.context_window.is_null()) body["context_window"] = c.context_window;
    auto r = svc.post("/api/models", body);
    if (c.error.empty()) {
      EXPECT_EQ(r.json()["ok"], true) << c.context_window.dump();
    } else {
      expect_refused(r, c.error);
    }
  }
  EXPECT_EQ(svc.get("/api/models").json()["models"][0]["context_window"], 8192);
  // A priority that is not a number is not answered with a refusal message; it surfaces as a plain
  // 500, unlike a bad context_window.
  EXPECT_EQ(svc.post("/api/models", {{"model", "m"}, {"context_window", 5}, {"priority", "abc"}}).status, 500);
  // No official model has been stored at this point, so the refusal follows from the "official-"
  // prefix of the id alone.
  expect_refused(svc.post("/api/models", {{"id", "official-x"}, {"context_window", 5}}),
                 "官方内置模型不可编辑（密钥与接口由服务端托管）");

  // A new model with a key: a fresh id, listed masked.
  const std::string key = "sk-clear-Zq7VtX93kLmN0pQr";
  auto r = svc.post("/api/models", {{"name", "Mine"},
                                    {"base_url", "  http://127.0.0.1:9/v1  "},
                                    {"api_key", key},
                                    {"model", "gpt-x"},
                                    {"context_window", 32000},
                                    {"priority", 3}});
  Json saved = r.json();
  ASSERT_EQ(saved["ok"], true) << r.body;
  std::string id = saved["model"]["id"];
  EXPECT_EQ(id.rfind("model-", 0), 0u);
  // "model-" takes 6 characters and is followed by 8 lowercase hex digits, giving 14. The next
  // check starts searching at offset 6 for the same reason.
  EXPECT_EQ(id.size(), 14u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  // The key is blanked in answers, and api_key_set is the only sign that one is stored. A client
  // that sends the record back without a key must therefore not erase it, which the second save
  // checks.
  EXPECT_EQ(saved["model"]["api_key"], "");
  EXPECT_EQ(saved["model"]["api_key_set"], true);
  EXPECT_EQ(saved["model"]["official"], false);
  EXPECT_EQ(saved["model"]["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(saved["model"]["priority"], 3);
  EXPECT_EQ(r.body.find(key), std::string::npos);
  // Saved again without a key: the stored key stays.
  r = svc.post("/api/models",
               {{"id", id}, {"name", "Mine"}, {"model", "gpt-x"}, {"context_window", 32000}, {"priority", "3"}});
  EXPECT_EQ(r.json()["model"]["api_key_set"], true);
  for (const auto& path : {"/api/models", "/api/bootstrap"}) {
    auto listed = svc.get(path);
    EXPECT_EQ(listed.body.find(key), std::string::npos) << path;
  }
  Json listed = svc.get("/api/models").json()["models"];
  // model-ctx was saved without a priority and still sorts ahead of priority 3, so lower numbers
  // come first.
  ASSERT_EQ(ids_of(listed), (std::vector<std::string>{"model-ctx", id}));  // by priority
  EXPECT_EQ(listed[1]["api_key"], "");
  EXPECT_EQ(listed[1]["api_key_set"], true);

  // The key is stored protected: neither the database nor its write-ahead log nor the log holds it,
  // and the per-user key file lives outside the data folder, private.
  svc.stop();
  std::string data = svc.data_dir();
  // SQLite may hold recent rows in the write-ahead log rather than in the main file, so both are
  // joined before the search. The size check and the search for the "nmbr1:" prefix show that the
  // bytes read really contain the stored model, so the absence of the key means something.
  std::string stored = read_file(data + "/nimbra.db") + read_file(data + "/nimbra.db-wal");
  EXPECT_GT(stored.size(), 0u);
  EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_NE(stored.find("nmbr1:"), std::string::npos) << "the protected form is stored";
  EXPECT_EQ(read_file(data + "/logs/nimbra.log").find(key), std::string::npos);
  std::string key_file = data + "-config/nimbra/secret.key";
  ASSERT_TRUE(file_exists(key_file));
  EXPECT_EQ(read_file(key_file).find(key), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StoreApi, ModelTiersDefaultsEffortsAndActivation) {
  Service svc;
  // The body is taken by value and given a valid context_window, so the cases below can leave it
  // out and still get past that required check.
  auto save = [&](Json body) {
    body["context_window"] = 1000;
    return svc.post("/api/models", body).json();
  };
  // max is not offered: the first offered tier is chosen.
  Json m =
      save({{"id", "model-a"}, {"model", "a"}, {"reasoning_efforts", {"low", "high"}}, {"reasoning_effort", "MAX"}});
  EXPECT_EQ(m["model"]["reasoning_efforts"], Json({"low", "high"}));
  // "MAX" is matched without regard to case but is not among low and high, so the choice falls
  // back to low instead of the save being refused.
  EXPECT_EQ(m["model"]["reasoning_effort"], "low");
  m = save({{"id", "model-a"}, {"model", "a"}, {"reasoning_effort", " High "}});
  EXPECT_EQ(m["model"]["reasoning_efforts"], Json({"low", "high"})) << "tiers kept when not sent";
  EXPECT_EQ(m["model"]["reasoning_effort"], "high");
  m = save({{"id", "model-a"}, {"model", "a"}});
  EXPECT_EQ(m["model"]["reasoning_effort"], "high") << "the prior choice stays";
  // An empty array differs from a missing field: it clears the offered tiers, and the stored
  // choice "high" goes with them because it is no longer offered.
  m = save({{"id", "model-a"}, {"model", "a"}, {"reasoning_efforts", Json::array()}});
  EXPECT_EQ(m["model"]["reasoning_efforts"], Json::array());
  EXPECT_EQ(m["model"]["reasoning_effort"], "");
  m = save({{"id", "model-a"}});
  EXPECT_EQ(m["model"]["name"], "未命名模型");

  // The default flag: only one model carries it, and it becomes the active model.
  save({{"id", "model-b"}, {"model", "b"}, {"is_default", true}});
  save({{"id", "model-c"}, {"name", "C"}, {"model", "c"}, {"is_default", true}, {"supports_vision", 1}});
  Json models = svc.get("/api/models").json()["models"];
  int defaults = 0;
  for (const auto& x : models) defaults += x["is_default"].get<bool>() ? 1 : 0;
  EXPECT_EQ(defaults, 1);
  // Index 2 relies on the list order model-a, model-b, model-c. model-b was saved as default
  // first, so the total of 1 shows that saving model-c took the flag away from it.
  EXPECT_EQ(models[2]["id"], "model-c");
  EXPECT_EQ(models[2]["is_default"], true);
  EXPECT_EQ(models[2]["supports_vision"], true);
  EXPECT_EQ(svc.get("/api/settings").json()["settings"]["active_model"], "model-c");

  // Effort switching.
  save({{"id", "model-t"}, {"model", "t"}, {"reasoning_efforts", "low, high"}});
  // The tiers were saved as the comma-separated text "low, high", so accepting "HIGH" here shows
  // that the text was split and trimmed, and that case is ignored.
  Json e = svc.post("/api/models/model-t/effort", {{"effort", "HIGH"}}).json();
  EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(e["model"]["reasoning_effort"], "high");
  EXPECT_EQ(e["model"]["api_key"], "");
  expect_refused(svc.post("/api/models/model-t/effort", {{"effort", "max"}}), "该思考档位未在模型设置中勾选");
  // Even an empty tier, which is accepted for an existing model, is refused when the model is
  // unknown, and with the same message as a tier that is not offered.
  expect_refused(svc.post("/api/models/model-none/effort", {{"effort", ""}}), "该思考档位未在模型设置中勾选");
  EXPECT_EQ(svc.post("/api/models/model-t/effort", Json::object()).json()["model"]["reasoning_effort"], "");
  EXPECT_EQ(svc.post("/api/models/model-t/effort", {{"effort", false}}).json()["model"]["reasoning_effort"], "")
      << "a false value is no tier, not the text \"false\"";

  // Official models: tier switching only.
  use_store_of(svc);
  // The save route refuses "official-" ids, so the row is written directly through the store. That
  // path leaves no audit entry, which the count of 13 below depends on.
  db::ModelInput official;
  official.id = "official-qwen3.6-flash";
  official.name = "Qwen3.6 Flash";
  official.base_url = "http://127.0.0.1:9/llm/v1";
  official.model = "qwen3.6-flash";
  official.priority = -1;
  official.context_window = 1000000;
  official.reasoning_efforts = {"low", "medium"};
  db::upsert_model(official);
  e = svc.post("/api/models/official-qwen3.6-flash/effort", {{"effort", "medium"}}).json();
  EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(e["model"]["official"], true);
  // The address was stored a few lines above but is blanked in the answer, as the key is for other
  // models.
  EXPECT_EQ(e["model"]["base_url"], "");
  EXPECT_EQ(svc.post("/api/models/official-qwen3.6-flash/effort", {{"effort", ""}}).json()["ok"], true);
  expect_refused(svc.del("/api/models/official-qwen3.6-flash"), "官方内置模型不可删除");
  expect_refused(svc.post("/api/models", {{"id", "official-qwen3.6-flash"}, {"context_window", 5}}),
                 "官方内置模型不可编辑（密钥与接口由服务端托管）");
  // Priority -1 puts the official model ahead of the others.
  EXPECT_EQ(svc.get("/api/models").json()["models"][0]["id"], "official-qwen3.6-flash");
  EXPECT_EQ(svc.get("/api/bootstrap").json()["stats"]["audit"], 13) << "8 saves and 5 tier switches";
  // The limit of 20 exceeds the 13 entries, so the full history is returned, newest first. Entries
  // 0 to 4 are the five accepted tier switches in reverse, and 5 to 12 are the eight saves in
  // reverse. Refused switches leave no entry, and an accepted switch to an empty tier is logged as
  // 默认.
  Json audit = db::list_audit(20);
  auto entry = [&](size_t i) {
    const Json& a = audit[i];
    return a["action"].get<std::string>() + "|" + a["target"].get<std::string>() + "|" +
           a["detail"].get<std::string>() + "|" + a["actor"].get<std::string>();
  };
  EXPECT_EQ(entry(0), "model|official-qwen3.6-flash|思考强度切换为 默认|user");
  EXPECT_EQ(entry(1), "model|official-qwen3.6-flash|思考强度切换为 medium|user");
  EXPECT_EQ(entry(2), "model|model-t|思考强度切换为 默认|user");
  EXPECT_EQ(entry(4), "model|model-t|思考强度切换为 high|user");
  EXPECT_EQ(entry(5), "model|model-t|保存模型 t|agent");
  EXPECT_EQ(entry(7), "model|model-b|保存模型 b|agent");

  // Activation.
  expect_refused(svc.post("/api/models/activate", {{"id", "model-none"}}), "模型不存在");
  EXPECT_EQ(svc.post("/api/models/activate", {{"id", "model-a"}}).json(),
            Json({{"ok", true}, {"active_model", "model-a"}}));
  EXPECT_EQ(svc.get("/api/settings").json()["settings"]["active_model"], "model-a");
  // A missing id clears the active model and answers ok, whereas an id that matches no model is
  // refused, as model-none was above.
  EXPECT_EQ(svc.post("/api/models/activate", Json::object()).json(), Json({{"ok", true}, {"active_model", ""}}));
  EXPECT_EQ(svc.get("/api/settings").json()["settings"]["active_model"], "");

  // Deleting leaves the active-model setting alone.
  svc.post("/api/models/activate", {{"id", "model-b"}});
  EXPECT_EQ(svc.del("/api/models/model-b").json(), Json({{"ok", true}}));
  EXPECT_EQ(svc.get("/api/settings").json()["settings"]["active_model"], "model-b");
  EXPECT_EQ(ids_of(svc.get("/api/models").json()["models"]),
            (std::vector<std::string>{"official-qwen3.6-flash", "model-a", "model-c", "model-t"}));
}

TEST(StoreApi, SettingsSaveTakesKnownKeysAndFloorsTheCharLimitOnRead) {
  Service svc;
  auto r = svc.post("/api/settings", {{"patch", {{"theme", "dark"}, {"bogus", 1}, {"context_char_limit", 100}}}});
  Json j = r.json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "settings"}));
  EXPECT_EQ(j["settings"]["theme"], "dark");
  EXPECT_EQ(j["settings"]["context_char_limit"], 100) << "the answer is the stored record";
  EXPECT_FALSE(j["settings"].contains("bogus"));
  Json read = svc.get("/api/settings").json();
  EXPECT_EQ(keys_of(read), (std::vector<std::string>{"settings"}));
  // The value 100 is kept as stored, and the floor of 60000 is applied only when the settings are
  // read. The two answers therefore differ for the same record.
  EXPECT_EQ(read["settings"]["context_char_limit"], 60000);
  EXPECT_EQ(read["settings"]["theme"], "dark");
  // The bare form; an empty patch counts as absent, so the body itself is the patch.
  svc.post("/api/settings", {{"patch", Json::object()}, {"language", "en"}, {"auto_approve", {"write"}}});
  read = svc.get("/api/settings").json()["settings"];
  EXPECT_EQ(read["language"], "en");
  EXPECT_EQ(read["auto_approve"], Json({"write"}));
  // Saving merges into the stored record: the second request did not mention theme, so the earlier
  // "dark" remains.
  EXPECT_EQ(read["theme"], "dark");
  EXPECT_FALSE(read.contains("patch"));
  EXPECT_EQ(svc.request("POST", "/api/settings", "not json").status, 500);
  EXPECT_EQ(svc.request("POST", "/api/settings", "[1,2]").status, 500);
  // Both failed requests must leave the stored settings as they were.
  EXPECT_EQ(svc.get("/api/settings").json()["settings"]["language"], "en");
}

// The cases build on each other: a first service creates the database and exits, this process adds
// runs, an owner starts and marks them, then a second service starts while the owner is still
// alive. Changing that order changes which start is allowed to touch a run.
TEST(StoreApi, RunsLeftRunningAreInterruptedAtTheNextStartByTheOwnerOnly) {
  TempDir tmp;
  std::string data = tmp.file("data");
  ServiceOptions opts;
  opts.data_dir = data;
  { Service first(opts); }
  // This must follow the first service's scope, whose start creates the database that the runs are
  // inserted into. With no service alive, r1 and r2 look like runs abandoned by a process that
  // ended.
  db::set_database_path(data + "/nimbra.db");
  std::string r1 = db::create_run("sess-x", "proj-default", "auto", "a")["id"];
  std::string r2 = db::create_run("sess-x", "proj-default", "plan", "b")["id"];
  std::string done = db::create_run("sess-x", "proj-default", "plan", "c")["id"];
  db::update_run(done, std::string("done"));

  // An id that is not found gives "?", so a lost run shows up as a failed comparison instead of an
  // exception.
  auto status_of = [&](const std::string& rid) {
    for (const auto& run : db::list_runs())
      if (run["id"] == rid) return run["status"].get<std::string>();
    return std::string("?");
  };
  {
    Service owner(opts);
    // The log line reports 2 because only r1 and r2 were still running; the finished run is
    // neither counted nor changed.
    EXPECT_NE(owner.log_tail(100000).find("started; data=" + fs::canonical(data).string() + "; 标记中断运行 2 条"),
              std::string::npos)
        << owner.log_tail();
    EXPECT_EQ(status_of(r1), "interrupted");
    EXPECT_EQ(status_of(r2), "interrupted");
    EXPECT_EQ(status_of(done), "done");

    // A second process on the same data folder serves, but leaves the first one's live runs alone.
    std::string live = db::create_run("sess-x", "proj-default", "auto", "live")["id"];
    Service second(opts);
    EXPECT_EQ(second.get("/api/health").status, 200);
    EXPECT_EQ(status_of(live), "running");
    std::string log = second.log_tail(100000);
    EXPECT_NE(log.find("is in use by another Nimbra process; runs left running are not marked interrupted"),
              std::string::npos)
        << log;
    // The second service reports zero even though the live run is in the running state, which
    // shows that marking was skipped rather than finding nothing to mark.
    EXPECT_NE(log.find("标记中断运行 0 条"), std::string::npos);
  }
}
