// The model registry: tier decoding, key keeping and protection, masking, defaults and presets.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/identity.h"
#include "db/db.h"
#include "platform/secrets.h"
#include "unit/support/temp_store.h"

namespace fs = std::filesystem;
using nimbra::Json;
namespace db = nimbra::db;

namespace {

// Checks the model registry by writing rows through upsert_model, replace_model_row or plain SQL
// and reading them back through the full and the masked views. get_model, list_run_models and
// model_rows give the decrypted key, while list_models and mask_model blank it and report only
// whether it is usable. The fixture's tests count on a store that starts without models; raw_key
// reads the key column as stored, to show what is really on disk. The tests of decoding and of the
// typed view need no store.
class Models : public nimbra::test::FreshStore {
 protected:
  static std::string raw_key(const std::string& id) {
    Json v = db::connect().query_value("SELECT api_key FROM models WHERE id = ?1", {id});
    return v.is_string() ? v.get<std::string>() : "";
  }
};

}  // namespace

// Takes a JSON array, its text, one JSON string or a comma-separated list. Entries are trimmed and
// lowercased, unknown ones and repeats are dropped, and the order is that of first appearance, not
// of rank: "low,,turbo, low ,HIGH" gives low, high, and max stays ahead of high when it was named
// first. Values holding no tier give an empty list, not an error.
TEST(DecodeEfforts, TableOfValues) {
  struct Case {
    Json value;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"High, max", {"high", "max"}},
      {R"(["max","HIGH","max","turbo"])", {"max", "high"}},
      {Json::array({"max", "HIGH", "max", "turbo"}), {"max", "high"}},
      {R"("low")", {"low"}},
      {"medium", {"medium"}},
      {"  minimal  ", {"minimal"}},
      {"1", {}},
      {1, {}},
      {"null", {}},
      {"", {}},
      {nullptr, {}},
      {false, {}},
      {Json::array({nullptr, false, "", " Low "}), {"low"}},
      {"low,,turbo, low ,HIGH", {"low", "high"}},
  };
  for (const Case& c : cases) EXPECT_EQ(db::decode_efforts(c.value), c.expected) << c.value.dump();
  EXPECT_EQ(db::encode_efforts(Json::array()), "[]");
  // Encoding accepts the same loose input as decoding and writes compact JSON text, so an empty
  // list is stored as "[]" and not as empty text.
  EXPECT_EQ(db::encode_efforts("High, max"), R"(["high","max"])");
}

// Rows may hold numbers as text or null in any of these columns. Numeric text becomes a number,
// null text becomes empty, and tiers pass through the same filter as decode_efforts, which drops
// "turbo".
TEST(ModelView, LooseColumnsReadByOneRule) {
  db::ModelRecord m = db::model_view(Json{{"id", "model-1"},
                                          {"name", nullptr},
                                          {"priority", "3"},
                                          {"is_default", 1},
                                          {"updated_at", 12.5},
                                          {"context_window", "32768"},
                                          {"reasoning_effort", nullptr},
                                          {"supports_vision", "0"},
                                          {"reasoning_efforts", R"(["max","turbo"])"}});
  EXPECT_EQ(m.id, "model-1");
  EXPECT_EQ(m.name, "");
  EXPECT_EQ(m.priority, 3);
  EXPECT_TRUE(m.is_default);
  EXPECT_DOUBLE_EQ(m.updated_at, 12.5);
  EXPECT_EQ(m.context_window, 32768);
  EXPECT_EQ(m.reasoning_effort, "");
  EXPECT_TRUE(m.supports_vision);  // a non-empty text is true, as in every listing
  EXPECT_EQ(m.reasoning_efforts, std::vector<std::string>{"max"});
  // A null record gives zero values instead of throwing.
  db::ModelRecord empty = db::model_view(Json());
  EXPECT_EQ(empty.context_window, 0);
  EXPECT_FALSE(empty.is_default);
}

TEST_F(Models, KeysAreKeptProtectedAndNeverListed) {
  Json stored = db::upsert_model({.id = "model-a",
                                  .name = "A",
                                  .base_url = "http://127.0.0.1:1/v1",
                                  .api_key = "sk-first-key",
                                  .model = "m",
                                  .context_window = 8000,
                                  .reasoning_efforts = "low,high"});
  EXPECT_EQ(stored["api_key"], "sk-first-key");
  // A full row keeps is_default as the column's integer, while a listing turns it into a boolean.
  // Json treats 0 and false as unequal, so the two expectations are not interchangeable.
  EXPECT_EQ(stored["is_default"], 0);
  EXPECT_EQ(stored["supports_vision"], false);
  EXPECT_EQ(stored["reasoning_efforts"], (Json{"low", "high"}));
  std::string raw = raw_key("model-a");
  EXPECT_TRUE(nimbra::platform::is_protected(raw));
  // is_protected judges the stored form only; searching for the key text shows that it isn't also
  // readable inside that form.
  EXPECT_EQ(raw.find("sk-first-key"), std::string::npos);

  // An empty key keeps the stored one; a new key replaces it.
  db::upsert_model({.id = "model-a", .name = "A2", .model = "m"});
  // The key is the exception to an upsert replacing the row: leaving it empty means "unchanged",
  // so a caller that edits a masked listing entry and saves it doesn't wipe the key.
  EXPECT_EQ(db::get_model("model-a")["api_key"], "sk-first-key");
  EXPECT_EQ(db::get_model("model-a")["name"], "A2");
  EXPECT_EQ(db::get_model("model-a")["reasoning_efforts"], Json::array());  // tiers are replaced too
  db::upsert_model({.id = "model-a", .name = "A", .api_key = "sk-second", .model = "m"});
  EXPECT_EQ(db::get_model("model-a")["api_key"], "sk-second");

  Json listed = db::list_models();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["api_key"], "");
  EXPECT_EQ(listed[0]["api_key_set"], true);
  EXPECT_EQ(listed[0]["official"], false);
  EXPECT_EQ(listed[0]["is_default"], false);
  // mask_model applied to a full row must give the very entry that list_models shows, so both
  // follow one masking rule.
  EXPECT_EQ(db::mask_model(db::get_model("model-a")), listed[0]);
  // Code that calls a model needs the real key, so these two readers return it decrypted; their
  // rows must be masked before they are shown.
  EXPECT_EQ(db::list_run_models()[0]["api_key"], "sk-second");
  db::Connection conn = db::connect();
  EXPECT_EQ(db::model_rows(conn)[0]["api_key"], "sk-second");
}

TEST_F(Models, KeysThatNoLongerDecryptCountAsNotSet) {
  db::upsert_model({.id = "model-a", .name = "A", .api_key = "sk-a", .model = "a"});
  db::upsert_model({.id = "model-d", .name = "D", .api_key = "sk-d", .model = "d", .priority = 2});
  db::upsert_model({.id = "model-c", .name = "C", .model = "c"});
  db::Connection conn = db::connect();
  // Plain SQL bypasses the protection that upsert_model applies. That leaves model-b with a key in
  // plain text and model-e with one that doesn't decrypt under either key file used here.
  conn.execute(
      "INSERT INTO models (id, name, base_url, api_key, model, priority, is_default, updated_at) VALUES "
      "('model-b', 'B', '', 'sk-plain-earlier', 'b', 0, 0, 1.0), "
      "('model-e', 'E', '', 'nmbr1:!!!!', 'e', 3, 0, 1.0)");
  // Lists the models anew on each call, so each check sees the key file in force at that moment.
  auto key_set = [] {
    std::map<std::string, bool> out;
    for (const Json& m : db::list_models()) out[m["id"]] = m["api_key_set"].get<bool>();
    return out;
  };
  using Set = std::map<std::string, bool>;
  EXPECT_EQ(key_set(),
            (Set{{"model-a", true}, {"model-b", true}, {"model-c", false}, {"model-d", true}, {"model-e", false}}));
  // A lost key is one that is stored but can't be decrypted. model-c has no key at all, so it
  // counts as not set but isn't reported as lost.
  EXPECT_EQ(db::models_with_lost_keys(), Json::array({{{"id", "model-e"}, {"name", "E"}}}));

  // The data folder as another account sees it: its own, different key file.
  const char* before = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the setenv that follows may invalidate the pointer from getenv.
  std::string saved = before ? before : "";
  ::setenv("XDG_CONFIG_HOME", (dir / "other-account").c_str(), 1);
  // The change takes effect within the running process, so a key cached from the first lookup
  // would fail here. model-b stays set because plain text needs no key file.
  EXPECT_EQ(key_set(),
            (Set{{"model-a", false}, {"model-b", true}, {"model-c", false}, {"model-d", false}, {"model-e", false}}));
  EXPECT_EQ(db::models_with_lost_keys(), Json::array({{{"id", "model-a"}, {"name", "A"}},
                                                      {{"id", "model-d"}, {"name", "D"}},
                                                      {{"id", "model-e"}, {"name", "E"}}}));
  EXPECT_EQ(db::mask_model(db::get_model("model-a"))["api_key_set"], false);
  // Entering the key again makes it usable under the new key file.
  db::upsert_model({.id = "model-a", .name = "A", .api_key = "sk-a-again", .model = "a"});
  EXPECT_TRUE(key_set()["model-a"]);
  EXPECT_EQ(db::get_model("model-a")["api_key"], "sk-a-again");
  // model-a has left the list; model-d and model-e remain.
  EXPECT_EQ(db::models_with_lost_keys().size(), 2u);
  ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  // Failing to decrypt model-d changed nothing in its row, so it opens again once the first key
  // file is back.
  EXPECT_TRUE(key_set()["model-d"]);
}

// Lower priority numbers come first. model-a and model-b tie at 1, and model-a leads although it
// was saved second, so the order doesn't depend on when rows were written.
TEST_F(Models, OfficialModelsAreMaskedAndOrderedByPriority) {
  db::upsert_model({.id = "official-x",
                    .name = "Official",
                    .base_url = "http://127.0.0.1:2/llm/v1",
                    .api_key = "tok",
                    .model = "x",
                    .priority = 5});
  db::upsert_model({.id = "model-b", .name = "B", .model = "b", .priority = 1});
  db::upsert_model({.id = "model-a", .name = "A", .model = "a", .priority = 1});
  Json listed = db::list_models();
  std::vector<std::string> ids;
  for (const Json& m : listed) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"model-a", "model-b", "official-x"}));
  EXPECT_EQ(listed[2]["official"], true);
  // For an official model the listing hides the address as well as the key; the full row below
  // still has both.
  EXPECT_EQ(listed[2]["base_url"], "");
  EXPECT_EQ(listed[2]["api_key"], "");
  EXPECT_EQ(listed[0]["api_key_set"], false);
  Json full = db::get_model("official-x");
  EXPECT_EQ(full["base_url"], "http://127.0.0.1:2/llm/v1");
  EXPECT_EQ(full["api_key"], "tok");
  // The columns in table order, then the two added keys.
  std::vector<std::string> keys;
  // Walking the object checks the order of the keys as well as their presence, which relies on
  // Json keeping insertion order.
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> columns{
      "id",         "name",       "base_url",       "api_key",          "model",           "priority",
      "is_default", "updated_at", "context_window", "reasoning_effort", "supports_vision", "reasoning_efforts"};
  std::vector<std::string> listed_keys = columns;
  listed_keys.push_back("official");
  listed_keys.push_back("api_key_set");
  EXPECT_EQ(keys, listed_keys);
  keys.clear();
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, columns);
  keys.clear();
  // Copied to a local so that begin and end below belong to the same object.
  Json run_model = db::list_run_models()[0];
  for (auto it = run_model.begin(); it != run_model.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, columns);
}

// At most one model is the default: saving model-b with the flag set clears it on model-a in the
// same upsert.
TEST_F(Models, SavingAsDefaultClearsEveryOtherDefault) {
  db::upsert_model({.id = "model-a", .name = "A", .model = "a", .is_default = true});
  db::upsert_model({.id = "model-b", .name = "B", .model = "b", .is_default = true});
  EXPECT_EQ(db::get_model("model-a")["is_default"], 0);
  EXPECT_EQ(db::get_model("model-b")["is_default"], 1);
  db::delete_model("model-b");
  // Deleting an unknown id does nothing and doesn't throw.
  db::delete_model("model-none");
  EXPECT_TRUE(db::get_model("model-b").is_null());
  EXPECT_EQ(db::list_models().size(), 1u);
}

// The effort is trimmed and lowercased, then must be among the model's own tiers. "max" is a known
// tier but isn't offered here, so the call returns null and "low" stays stored.
TEST_F(Models, EffortMustBeOffered) {
  db::upsert_model({.id = "model-a",
                    .name = "A",
                    .model = "a",
                    .reasoning_effort = "low",
                    .reasoning_efforts = Json::array({"low", "high"})});
  EXPECT_TRUE(db::set_model_effort("model-a", "max").is_null());
  EXPECT_EQ(db::get_model("model-a")["reasoning_effort"], "low");
  EXPECT_EQ(db::set_model_effort("model-a", " HIGH ")["reasoning_effort"], "high");
  // Empty text clears the choice and is accepted although it is not in the offered list; the next
  // call shows that null then means the model is missing.
  EXPECT_EQ(db::set_model_effort("model-a", "")["reasoning_effort"], "");
  EXPECT_TRUE(db::set_model_effort("model-missing", "").is_null());
}

TEST_F(Models, PresetsFillOnlyWhatIsEmpty) {
  db::Connection conn = db::connect();
  // m1 matches a preset by its name, m2 by its model id in another case, and m3 matches none.
  conn.execute(
      "INSERT INTO models (id, name, base_url, api_key, model, priority, is_default, updated_at) VALUES "
      "('m1', 'Qwen3.6 Flash', '', '', 'custom-id', 0, 0, 7.0), "
      "('m2', 'mine', 'http://127.0.0.1:3/v1', '', 'QWEN3.6-FLASH', 0, 0, 7.0), "
      "('m3', 'other', '', '', 'other', 0, 0, 7.0)");
  // Gives m2 values of its own that differ from the preset, so that any overwriting would show.
  conn.execute("UPDATE models SET context_window = 4096, reasoning_efforts = '[\"high\"]' WHERE id = 'm2'");
  db::apply_model_presets(conn);
  Json m1 = db::get_model("m1"), m2 = db::get_model("m2"), m3 = db::get_model("m3");
  EXPECT_EQ(m1["context_window"], 1000000);
  EXPECT_EQ(m1["reasoning_efforts"], (Json{"low", "medium", "high"}));
  EXPECT_EQ(m1["base_url"], std::string(nimbra::config::OFFICIAL_BASE_URL));
  // Filling in from a preset doesn't count as an edit, so the time stays at 7.0.
  EXPECT_EQ(m1["updated_at"], 7.0);
  EXPECT_EQ(m1["supports_vision"], false);  // not taken from the preset
  EXPECT_EQ(m2["context_window"], 4096);
  EXPECT_EQ(m2["reasoning_efforts"], (Json{"high"}));
  EXPECT_EQ(m2["base_url"], "http://127.0.0.1:3/v1");
  EXPECT_EQ(m3["context_window"], 0);
  EXPECT_EQ(m3["base_url"], "");
}

// An import brings the key in plain text, and replace_model_row has to protect it before storing,
// as upsert_model does. The record has no reasoning_efforts, which reads back as an empty list,
// and the integer 1 for supports_vision reads back as true.
TEST_F(Models, ImportedRowsAreStoredProtected) {
  db::Connection conn = db::connect();
  db::replace_model_row(conn, Json{{"id", "model-i"},
                                   {"name", "I"},
                                   {"base_url", "u"},
                                   {"api_key", "sk-imported"},
                                   {"model", "i"},
                                   {"priority", 3},
                                   {"is_default", 0},
                                   {"updated_at", 1.0},
                                   {"context_window", 10},
                                   {"reasoning_effort", ""},
                                   {"supports_vision", 1}});
  EXPECT_TRUE(nimbra::platform::is_protected(raw_key("model-i")));
  Json m = db::get_model("model-i");
  EXPECT_EQ(m["api_key"], "sk-imported");
  EXPECT_EQ(m["reasoning_efforts"], Json::array());
  EXPECT_EQ(m["supports_vision"], true);
}
