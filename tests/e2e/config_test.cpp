// Configuration export and import through the service: the download, the round trip, the confirmation
// for key-like content, damaged documents, the scan route and the guard in front of the export.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

using namespace nimbra;
using namespace nimbra::test;

namespace {

// Shaped so that the secret scan recognises it, and distinctive enough to search for verbatim in
// answers and store files.
const char* KEY = "sk-roundtrip0123456789abcdefghij";

// Posts the document under `payload` with the user's confirmation beside it. Any status but 200
// gives a null Json, so callers that expect a refusal have nothing to read from it.
Json import(const Service& svc, const Json& payload, bool accept, int expect_status = 200) {
  auto r = svc.post("/api/config/import", {{"payload", payload}, {"accept_secrets", accept}});
  EXPECT_EQ(r.status, expect_status) << r.body;
  return r.status == 200 ? r.json() : Json();
}

Json export_doc(const Service& svc, bool secrets) {
  auto r = svc.get(std::string("/api/config/export?include_secrets=") + (secrets ? "true" : "false"));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// The models of an export without the time of their last change.
Json models_of(const Json& doc) {
  Json models = doc["models"];
  // Works on a copy, so the caller's document keeps its times. Two stores save the same model at
  // different moments, which would make equal rows compare unequal.
  for (Json& m : models) m.erase("updated_at");
  return models;
}

// The first model has a key and many optional fields, the second no key and few fields. Priorities
// 1 and 2 fix their order, which tests rely on when they read index 0 as Alpha and 1 as Beta. A
// failed ASSERT leaves only this helper, not the calling test.
void add_models(const Service& svc) {
  auto a = svc.post("/api/models", {{"id", "model-a"},
                                    {"name", "Alpha"},
                                    {"base_url", "http://127.0.0.1:9/v1"},
                                    {"api_key", KEY},
                                    {"model", "alpha-1"},
                                    {"priority", 1},
                                    {"is_default", true},
                                    {"context_window", 64000},
                                    {"reasoning_efforts", Json::array({"low", "high"})},
                                    {"reasoning_effort", "low"},
                                    {"supports_vision", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto b = svc.post("/api/models", {{"id", "model-b"},
                                    {"name", "Beta"},
                                    {"base_url", "http://127.0.0.1:9/v1"},
                                    {"model", "beta-1"},
                                    {"priority", 2},
                                    {"context_window", 32000}});
  ASSERT_EQ(b.status, 200) << b.body;
}

}  // namespace

TEST(ConfigApi, ExportWithSecretsRoundTripsIntoAFreshStore) {
  Service from;
  ASSERT_EQ(from.post("/api/settings", {{"theme", "dark"}, {"ai_name", "Echo"}, {"context_char_limit", 80000}}).status,
            200);
  add_models(from);

  // The flag is written as 1 here and as true in `export_doc`; both must work.
  auto download = from.get("/api/config/export?include_secrets=1");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename=nimbra-config.json");
  EXPECT_EQ(download.header("Content-Type").rfind("application/json", 0), 0u);
  Json doc = download.json();
  // The download is byte for byte a dump with two spaces of indent, and `false` leaves non-ASCII
  // text unescaped.
  EXPECT_EQ(download.body, doc.dump(2, ' ', false));
  EXPECT_EQ(doc["app"], "Nimbra");
  std::string stamp = doc["exported_at"];
  // 19 characters are date, "T" and time down to the second, with no fraction or zone. The
  // separators sit at offsets 4, 7, 10, 13 and 16, which joined give "--T::".
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  EXPECT_EQ(stamp.substr(4, 1) + stamp.substr(7, 1) + stamp.substr(10, 1) + stamp.substr(13, 1) + stamp.substr(16, 1),
            "--T::")
      << stamp;
  // With secrets included the row holds the key itself, and the `api_key_set` flag is left out.
  EXPECT_EQ(doc["models"][0]["api_key"], KEY);
  EXPECT_FALSE(doc["models"][0].contains("api_key_set"));
  ASSERT_FALSE(doc["secret_scan"].empty());
  EXPECT_EQ(doc["secret_scan"][0]["type"], "OpenAI/兼容 API Key");

  Service to;
  // Key-like content waits for the user's confirmation, and nothing is stored meanwhile.
  Json refused = import(to, doc, false);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["needs_confirmation"], true);
  EXPECT_EQ(refused["error"], "导入内容检测到疑似敏感信息，请确认后再导入");
  EXPECT_FALSE(refused["secrets"].empty());
  EXPECT_EQ(to.get("/api/models").json()["models"], Json::array());
  // The document says "dark", so the default "light" shows that the refused import did not write
  // the settings either.
  EXPECT_EQ(to.get("/api/settings").json()["settings"]["theme"], "light");

  Json done = import(to, doc, true);
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["issues"], Json::array());
  // Confirming does not hide the hits: the accepted import reports the same ones as the refused
  // attempt.
  EXPECT_EQ(done["secrets"], refused["secrets"]);

  // Exported with secrets again, so the comparison covers the key as well. The documents are not
  // compared whole, since each has its own export time.
  Json again = export_doc(to, true);
  EXPECT_EQ(again["settings"], doc["settings"]);
  EXPECT_EQ(models_of(again), models_of(doc));

  // The imported key is stored protected: its plain text is nowhere in the store's files.
  std::string store = read_file(to.data_dir() + "/nimbra.db");
  // In SQLite's write-ahead mode fresh rows can still sit in the `-wal` file, so searching the
  // main file alone could miss a key stored in plain text.
  if (file_exists(to.data_dir() + "/nimbra.db-wal")) store += read_file(to.data_dir() + "/nimbra.db-wal");
  EXPECT_EQ(store.find(KEY), std::string::npos);

  Json audit = to.get("/api/audit").json()["audit"];
  ASSERT_FALSE(audit.empty());
  // The newest audit row comes first. The number in its detail is the count of `issues`, 0 here
  // and 1 when a key is missing.
  EXPECT_EQ(audit[0]["action"], "config");
  EXPECT_EQ(audit[0]["target"], "import");
  EXPECT_EQ(audit[0]["detail"], "导入配置，警告 0 条");
  EXPECT_EQ(audit[0]["status"], "ok");
  EXPECT_EQ(audit[0]["actor"], "user");
}

TEST(ConfigApi, ExportWithoutSecretsImportsWithoutKeys) {
  Service from;
  add_models(from);
  Json doc = export_doc(from, false);
  EXPECT_EQ(doc["models"][0]["api_key"], "");
  // The key is blanked, but the flag still records that the model had one; the import needs it to
  // tell Alpha from Beta.
  EXPECT_EQ(doc["models"][0]["api_key_set"], true);
  EXPECT_EQ(doc["models"][1]["api_key_set"], false);
  EXPECT_FALSE(doc["settings"].contains("proxy"));
  EXPECT_EQ(doc["secret_scan"], Json::array());

  Service to;
  // Passes without confirmation because no key-like text is left in the document.
  Json done = import(to, doc, false);
  EXPECT_EQ(done["ok"], true);
  // Only Alpha is reported: Beta never had a key, so there is nothing to fill in again.
  EXPECT_EQ(done["issues"], Json::array({"模型 Alpha 需要重新填写密钥"}));
  Json models = to.get("/api/models").json()["models"];
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["api_key_set"], false);
  EXPECT_EQ(to.get("/api/audit").json()["audit"][0]["detail"], "导入配置，警告 1 条");
}

TEST(ConfigApi, ImportRulesForSettingsKeysAndOfficialRows) {
  Service svc;
  ASSERT_EQ(svc.post("/api/settings", {{"theme", "dark"}}).status, 200);

  // A key the scan does not recognise is dropped without confirmation; missing settings go back to defaults.
  Json payload = {{"models", Json::array({{{"id", "model-x"}, {"name", "X"}, {"model", "m"}, {"api_key", "plainvalue"}},
                                          {{"id", "official-m"}, {"name", "O"}, {"model", "m"}},
                                          {{"id", "model-y"}, {"model", ""}}})}};
  // Of the three rows only `model-x` is stored. The `official-` row and the one with an empty
  // `model` are skipped without an issue, and `model-x` loses its key because `accept_secrets` is
  // false.
  Json done = import(svc, payload, false);
  EXPECT_EQ(done["issues"], Json::array({"模型 X 的密钥未导入（未确认包含敏感信息）"}));
  EXPECT_EQ(done["secrets"], Json::array());
  // The payload has no `settings`, so the "dark" saved above falls back to the default.
  EXPECT_EQ(svc.get("/api/settings").json()["settings"]["theme"], "light");
  Json models = svc.get("/api/models").json()["models"];
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["id"], "model-x");
  EXPECT_EQ(models[0]["api_key_set"], false);
  EXPECT_EQ(models[0]["base_url"], "https://api.openai.com/v1");

  done = import(svc, {{"settings", {{"theme", "dark"}, {"bogus", 1}, {"another", 2}}}}, false);
  // Unknown names are listed in alphabetical order, although the payload puts `bogus` first. The
  // known setting beside them is still applied.
  EXPECT_EQ(done["issues"], Json::array({"已忽略未知设置项：another, bogus"}));
  Json settings = svc.get("/api/settings").json()["settings"];
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_FALSE(settings.contains("bogus"));

  // The hits of the import text, at their character offsets in its one-line form.
  Json keyed = {
      {"models", Json::array({{{"id", "model-k"}, {"model", "m"}, {"api_key", "sk-abcdefghijklmnopqrstuvwx"}}})}};
  Json refused = import(svc, keyed, false);
  // The one-line form has a space after each colon and comma. Without them the key would start at
  // offset 50; the six spaces before it make 56. The match shows the first six and last four
  // characters.
  EXPECT_EQ(refused["secrets"],
            Json::array({{{"type", "OpenAI/兼容 API Key"}, {"match", "sk-abc…uvwx"}, {"position", 56}}}));
}

TEST(ConfigApi, DamagedDocumentIsRefusedWithNothingStored) {
  Service svc;
  ASSERT_EQ(svc.post("/api/settings", {{"ai_name", "Before"}}).status, 200);
  // The settings and the first model are valid and come before the bad `priority`, so a store that
  // saved piece by piece would show "After" or `model-ok` below.
  Json damaged = {{"settings", {{"ai_name", "After"}}},
                  {"models", Json::array({{{"id", "model-ok"}, {"model", "m"}},
                                          {{"id", "model-bad"}, {"model", "m"}, {"priority", "high"}}})}};
  import(svc, damaged, true, 500);
  import(svc, Json::array({1, 2}), true, 500);
  // Here the request body itself is a list, whereas the import before it wrapped a list in
  // `payload`.
  EXPECT_EQ(svc.request("POST", "/api/config/import", "[1]").status, 500);
  EXPECT_EQ(svc.get("/api/settings").json()["settings"]["ai_name"], "Before");
  EXPECT_EQ(svc.get("/api/models").json()["models"], Json::array());
  Json audit = svc.get("/api/audit").json()["audit"];
  // A refused import leaves no audit row of its own; rows of other actions may be there.
  for (const Json& row : audit) EXPECT_NE(row["action"], "config");
}

TEST(ConfigApi, ScanAnswersTheHitsOfAnyValue) {
  Service svc;
  // The body itself is scanned, with no `payload` around it. In `{"k": "sk-…` seven characters
  // come before the key, hence position 7.
  auto r = svc.post("/api/config/scan", {{"k", "sk-abcdefghijklmnopqrstuvwx"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.json(),
      Json({{"ok", true},
            {"secrets", Json::array({{{"type", "OpenAI/兼容 API Key"}, {"match", "sk-abc…uvwx"}, {"position", 7}}})}}));
  // A bare JSON string is a valid body too, and text without a key gives an empty list.
  EXPECT_EQ(svc.request("POST", "/api/config/scan", "\"plain text\"").json()["secrets"], Json::array());
}

TEST(ConfigApi, CrossSiteRequestCannotExportSecrets) {
  Service svc;
  add_models(svc);
  // Browsers set `Sec-Fetch-Site` themselves and page scripts cannot change it, so it tells the
  // service where a request came from.
  auto refused = svc.get("/api/config/export?include_secrets=1", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.find(KEY), std::string::npos);
  auto own = svc.get("/api/config/export?include_secrets=1", {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(own.status, 200);
  // The counterpart to the refusal: the same request from the service's own pages does contain the
  // key, so its absence above is due to the guard.
  EXPECT_NE(own.body.find(KEY), std::string::npos);
}
