// The secret scan (positions, masks, order), the export document's shape and the import plan.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/export.h"
#include "config/identity.h"
#include "config/settings.h"

using namespace nimbra;

namespace {

struct Hit {
  std::string type;
  std::string match;
  int64_t position;
};

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<Hit> hits;
};

const char* OPENAI = "OpenAI/兼容 API Key";
const char* PASSWORD = "疑似密码字段";

}  // namespace

TEST(SecretScan, PositionsMasksAndOrder) {
  const std::vector<ScanCase> cases = {
      {"empty", "", {}},
      {"api key after a word", "key sk-abcdefghijklmnopqrstuvwx", {{OPENAI, "sk-abc…uvwx", 4}}},
      {"position counts characters", "密钥：sk-abcdefghijklmnopqrstuvwx", {{OPENAI, "sk-abc…uvwx", 3}}},
      {"a stray byte is one character", "\xff sk-abcdefghijklmnopqrstuvwx", {{OPENAI, "sk-abc…uvwx", 2}}},
      {"19 characters are too few", "sk-abcdefghijklmnopqrs", {}},
      {"aws inside a word", "idAKIAABCDEFGHIJKLMNOP", {{"AWS Access Key", "AKIAAB…MNOP", 2}}},
      {"github personal", "ghp_abcdefghijklmnopqrstuvwxyz0123", {{"GitHub Token", "ghp_ab…0123", 0}}},
      {"github unknown type letter", "gha_abcdefghijklmnopqrstuvwxyz0123", {}},
      {"google", "AIzaabcdefghijklmnopqrstuvwxyz0123", {{"Google API Key", "AIzaab…0123", 0}}},
      {"bearer", "Authorization: Bearer abc.def-ghi_jkl~mno+pq/rs", {{"Bearer Token", "Bearer…q/rs", 15}}},
      {"rsa private key", "x-----BEGIN RSA PRIVATE KEY-----", {{"私钥块", "-----B…----", 1}}},
      {"plain private key", "-----BEGIN PRIVATE KEY-----", {{"私钥块", "-----B…----", 0}}},
      {"unknown key kind", "-----BEGIN DSA PRIVATE KEY-----", {}},
      {"password ignoring case, quote kept out", "PASSWORD = 'hunter2hunter2'", {{PASSWORD, "PASSWO…ter2", 0}}},
      {"field name inside a word", "mytoken=abcdefghij", {{PASSWORD, "token=…ghij", 2}}},
      {"short value", "token=short", {}},
      {"pattern by pattern",
       "password=sk-abcdefghijklmnopqrstuvwx",
       {{OPENAI, "sk-abc…uvwx", 9}, {PASSWORD, "passwo…uvwx", 0}}},
      {"left to right",
       "sk-aaaaaaaaaaaaaaaaaaaa sk-bbbbbbbbbbbbbbbbbbbbbbbb",
       {{OPENAI, "sk-aaa…aaaa", 0}, {OPENAI, "sk-bbb…bbbb", 24}}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json hits = config::scan_secrets(c.text);
    ASSERT_EQ(hits.size(), c.hits.size()) << hits.dump();
    for (size_t i = 0; i < c.hits.size(); ++i) {
      EXPECT_EQ(hits[i].dump(),
                Json({{"type", c.hits[i].type}, {"match", c.hits[i].match}, {"position", c.hits[i].position}}).dump());
    }
  }
}

TEST(SecretScan, MaskKeepsTwelveCharactersHidden) {
  EXPECT_EQ(config::mask_secret("abcdefghijkl"), "…");
  EXPECT_EQ(config::mask_secret("abcdefghijklm"), "abcdef…jklm");
  EXPECT_EQ(config::mask_secret("一二三四五六七八九十甲乙丙"), "一二三四五六…十甲乙丙");
}

TEST(ConfigExport, SpacedJsonSeparatesLikeTheImportText) {
  Json v = {{"a", 1}, {"b", Json::array({"x", nullptr, true})}, {"名", "值"}, {"e", Json::object()}};
  EXPECT_EQ(config::spaced_json(v), R"({"a": 1, "b": ["x", null, true], "名": "值", "e": {}})");
  // Strings are escaped as every JSON answer of the service escapes them.
  Json escaped = {{"q\n", std::string("a\"b\\c\n\t\x01\x7f/")}, {"f", 0.72}, {"i", -3}};
  EXPECT_EQ(config::spaced_json(escaped), R"({"q\n": "a\"b\\c\n\t\u0001)"
                                          "\x7f"
                                          R"(/", "f": 0.72, "i": -3})");
  EXPECT_EQ(config::spaced_json(escaped["q\n"]), dump_json(escaped["q\n"]));
}

TEST(ConfigExport, DocumentWithoutSecretsBlanksKeysAndProxy) {
  Json settings = config::DEFAULT_SETTINGS();
  settings["proxy"] = "http://127.0.0.1:9";
  Json models = Json::array({
      {{"id", "model-a"}, {"name", "A"}, {"api_key", "sk-abcdefghijklmnopqrstuvwx"}, {"priority", 0}},
      {{"id", "model-b"}, {"name", "B"}, {"api_key", ""}, {"priority", 1}},
      {{"id", "official-x"}, {"name", "X"}, {"api_key", "account-token-value"}, {"priority", 2}},
  });
  Json extensions = Json::array({{{"id", "e"},
                                  {"name", "e"},
                                  {"version", "1"},
                                  {"description", "d"},
                                  {"path", "/p"},
                                  {"manifest_json", "{}"},
                                  {"enabled", 1},
                                  {"installed_at", 5.0}}});
  Json doc = config::export_document(settings, models, extensions, false, "2026-01-02T03:04:05");

  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "exported_at", "settings", "models", "extensions",
                                            "secret_scan"}));
  EXPECT_EQ(doc["app"], config::APP_NAME);
  EXPECT_EQ(doc["version"], config::APP_VERSION);
  EXPECT_FALSE(doc["settings"].contains("proxy"));
  EXPECT_EQ(doc["models"][0]["api_key"], "");
  EXPECT_EQ(doc["models"][0]["api_key_set"], true);
  EXPECT_EQ(doc["models"][1]["api_key_set"], false);
  EXPECT_EQ(doc["models"][2]["api_key"], "");
  EXPECT_EQ(doc["extensions"][0].dump(),
            R"({"name":"e","version":"1","description":"d","path":"/p","manifest_json":"{}","enabled":1})");
  EXPECT_EQ(doc["secret_scan"], Json::array());
}

TEST(ConfigExport, DocumentWithSecretsKeepsKeysButNeverTheAccountToken) {
  Json models = Json::array({
      {{"id", "model-a"}, {"name", "A"}, {"api_key", "sk-abcdefghijklmnopqrstuvwx"}},
      {{"id", "official-x"}, {"name", "X"}, {"api_key", "account-token-value"}},
  });
  Json settings = {{"proxy", "http://127.0.0.1:9"}};
  Json doc = config::export_document(settings, models, Json::array(), true, "2026-01-02T03:04:05");
  EXPECT_EQ(doc["models"][0]["api_key"], "sk-abcdefghijklmnopqrstuvwx");
  EXPECT_FALSE(doc["models"][0].contains("api_key_set"));
  EXPECT_EQ(doc["models"][1]["api_key"], "");
  EXPECT_EQ(doc["settings"]["proxy"], "http://127.0.0.1:9");
  // The scan sees the document as written, without its own result.
  Json bare = doc;
  bare.erase("secret_scan");
  EXPECT_EQ(doc["secret_scan"], config::scan_secrets(config::export_text(bare)));
  ASSERT_EQ(doc["secret_scan"].size(), 1u);
  EXPECT_EQ(doc["secret_scan"][0]["type"], OPENAI);
}

TEST(ConfigImport, PlanFiltersSettingsAndModels) {
  Json doc = {
      {"settings", {{"theme", "dark"}, {"zeta", 1}, {"alpha", 2}}},
      {"models", Json::array({
                     {{"id", "model-a"},
                      {"name", "A"},
                      {"model", "m-a"},
                      {"api_key", "plain-key"},
                      {"priority", "3"},
                      {"is_default", true},
                      {"context_window", 8000.9},
                      {"supports_vision", 1},
                      {"reasoning_efforts", "[\"low\"]"}},
                     {{"id", "model-b"}, {"model", "m-b"}, {"api_key", ""}, {"api_key_set", true}},
                     {{"id", "official-m"}, {"name", "O"}, {"model", "m"}, {"api_key", ""}, {"api_key_set", true}},
                     {{"id", ""}, {"model", "m"}},
                     {{"id", "model-c"}, {"model", ""}},
                 })},
  };
  config::ImportPlan plan = config::plan_import(doc, false);
  EXPECT_EQ(plan.settings, Json({{"theme", "dark"}}));
  EXPECT_EQ(plan.issues, Json::array({"已忽略未知设置项：alpha, zeta", "模型 A 的密钥未导入（未确认包含敏感信息）",
                                      "模型 m-b 需要重新填写密钥"}));
  ASSERT_EQ(plan.models.size(), 2u);
  EXPECT_EQ(plan.models[0].dump(),
            R"({"id":"model-a","name":"A","base_url":"https://api.openai.com/v1","api_key":"","model":"m-a",)"
            R"("priority":3,"is_default":1,"context_window":8000,"reasoning_effort":"","supports_vision":1,)"
            R"("reasoning_efforts":"[\"low\"]"})");
  EXPECT_EQ(plan.models[1]["name"], "m-b");

  config::ImportPlan accepted = config::plan_import(doc, true);
  EXPECT_EQ(accepted.models[0]["api_key"], "plain-key");
  EXPECT_EQ(accepted.issues.size(), 2u);

  config::ImportPlan empty = config::plan_import(Json::object(), false);
  EXPECT_EQ(empty.settings, Json::object());
  EXPECT_EQ(empty.issues, Json::array());
}

TEST(ConfigImport, DamagedDocumentsThrow) {
  const std::vector<Json> damaged = {
      Json::array({1}),
      {{"settings", "dark"}},
      {{"models", {{"id", "model-a"}}}},
      {{"models", Json::array({"model-a"})}},
      {{"models", Json::array({{{"id", "model-a"}, {"model", "m"}, {"priority", "high"}}})}},
      {{"models", Json::array({{{"id", "model-a"}, {"model", "m"}, {"context_window", Json::array({1})}}})}},
  };
  for (const Json& doc : damaged) EXPECT_THROW(config::plan_import(doc, true), std::invalid_argument) << doc.dump();
}
