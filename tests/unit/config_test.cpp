// Settings defaults, overlay and the character-limit floor; presets; the seeded workspace; CA bundle copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/ca_bundle.h"
#include "config/identity.h"
#include "config/paths.h"
#include "config/settings.h"
#include "platform/files.h"

using namespace nimbra;
namespace fs = std::filesystem;

namespace {
// Checks the settings, identity tables, workspace layout and CA bundle copy by calling the config
// functions directly. Stored JSON text goes through settings_from_stored to a full record,
// settings_view turns a record into typed fields, and write_settings_view carries changed fields
// back. The layout and bundle tests use real files in a Tmp directory, made under /tmp and removed
// with all its contents when the test ends, so tests share no files.
struct Tmp {
  fs::path path;
  Tmp() {
    char tmpl[] = "/tmp/nimbra-config-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal. The path copies the result before the array goes out of scope.
    path = mkdtemp(tmpl);
  }
  ~Tmp() { fs::remove_all(path); }
};
}  // namespace

TEST(Settings, DefaultsHaveEveryKeyInOrder) {
  std::vector<std::string> keys;
  // begin and end come from separate calls, which works only while DEFAULT_SETTINGS returns a
  // reference to one object. Comparing vectors makes a moved key fail just like a missing or extra
  // one.
  for (auto it = config::DEFAULT_SETTINGS().begin(); it != config::DEFAULT_SETTINGS().end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "theme", "permission_level", "allow_outside_workspace", "auto_memory", "context_char_limit",
                      "compression_threshold", "auto_approve", "active_model", "multi_agent_default", "notifications",
                      "language", "ai_name", "user_address", "ai_persona", "long_term_memory", "long_term_rules"}));
}

// A limit that is too low is replaced by 60000, not raised to the floor: 15000 gives 60000, while
// 20000 is kept. Numeric text is read as a number, fractions are cut (30000.7 gives 30000), and
// booleans, null and other text fall back to 60000.
TEST(Settings, CharLimitFloor) {
  struct Case {
    const char* stored;
    Json expected;
  } cases[] = {
      {R"({"context_char_limit": 15000})", 60000},   {R"({"context_char_limit": "abc"})", 60000},
      {R"({"context_char_limit": 0})", 60000},       {R"({"context_char_limit": 20000})", 20000},
      {R"({"context_char_limit": "25000"})", 25000}, {R"({"context_char_limit": ""})", 60000},
      {R"({"context_char_limit": false})", 60000},   {R"({"context_char_limit": null})", 60000},
      {R"({"context_char_limit": 30000.7})", 30000}, {R"({"context_char_limit": true})", 60000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::settings_from_stored(c.stored)["context_char_limit"], c.expected) << c.stored;
}

TEST(Settings, OverlayKeepsExtraKeysAndSurvivesDamage) {
  // Keys missing from the stored text, such as theme, come from the defaults; keys the defaults
  // don't know are carried through unchanged.
  Json s = config::settings_from_stored(R"({"ui_revision": 3, "permission_level": "full", "proxy": "x"})");
  EXPECT_EQ(s["theme"], "light");
  EXPECT_EQ(s["ui_revision"], 3);
  EXPECT_EQ(s["permission_level"], "full");
  EXPECT_EQ(s["proxy"], "x");
  // Text that doesn't parse, valid JSON that isn't an object, and empty text each give the
  // complete defaults instead of throwing.
  EXPECT_EQ(config::settings_from_stored("{not json"), config::DEFAULT_SETTINGS());
  EXPECT_EQ(config::settings_from_stored("[1,2]"), config::DEFAULT_SETTINGS());
  EXPECT_EQ(config::settings_from_stored(""), config::DEFAULT_SETTINGS());
  // Writing overlays on the defaults: every default key is present, extras are kept, nothing is floored.
  Json w = config::settings_for_write({{"context_char_limit", 100}, {"extra", true}});
  EXPECT_EQ(w["context_char_limit"], 100);
  EXPECT_EQ(w["extra"], true);
  EXPECT_EQ(w["ai_name"], "Nimbra");
}

TEST(Settings, TypedViewRules) {
  const config::Settings defaults = config::settings_view(config::DEFAULT_SETTINGS());
  EXPECT_EQ(defaults.permission_level, "standard");
  EXPECT_TRUE(defaults.allow_outside_workspace);
  EXPECT_DOUBLE_EQ(defaults.compression_threshold, 0.72);

  // Each field holds a value of the wrong type or an empty one, so the view has to convert it or
  // fall back field by field; one bad value must not spoil the others.
  Json loose = {{"permission_level", 5},
                {"ai_name", ""},
                {"allow_outside_workspace", nullptr},
                {"auto_memory", 0},
                {"auto_approve", "write"},
                {"compression_threshold", "0.5x"},
                {"context_char_limit", "30000"},
                {"notifications", "no"}};
  config::Settings v = config::settings_view(loose);
  EXPECT_EQ(v.permission_level, "5");  // not a string: its JSON text (the gate treats it as standard)
  EXPECT_EQ(v.ai_name, "Nimbra");      // empty text: the default
  // Null counts as not set and takes the default, true, whereas the 0 in auto_memory is a real
  // value and reads as false.
  EXPECT_TRUE(v.allow_outside_workspace);
  EXPECT_FALSE(v.auto_memory);
  EXPECT_TRUE(v.auto_approve.empty());  // not a list
  // The leading number of the text is used: "0.5x" reads as 0.5.
  EXPECT_DOUBLE_EQ(v.compression_threshold, 0.5);
  EXPECT_EQ(v.context_char_limit, 30000);
  EXPECT_TRUE(v.notifications);  // a non-empty text is true
  // A zero threshold is treated as not set, so the default 0.72 applies.
  EXPECT_DOUBLE_EQ(config::settings_view(Json{{"compression_threshold", 0}}).compression_threshold, 0.72);
  // Elements that aren't text are dropped and the rest keep their order.
  EXPECT_EQ(config::settings_view(Json{{"auto_approve", {"write", 3, "exec"}}}).auto_approve,
            (std::vector<std::string>{"write", "exec"}));
}

TEST(Settings, WritingTheViewTouchesOnlyChangedFields) {
  // The view reads these values differently from how they are stored: 5 as "5", the empty name as
  // the default, ["b", 1] as ["b"]. Writing the view back unedited must still leave the record as
  // it was, so a field counts as changed only when it differs from the record's own view.
  Json record = {{"permission_level", 5}, {"ai_name", ""}, {"auto_approve", {"b", 1}}, {"extra", "kept"}};
  config::Settings v = config::settings_view(record);
  config::write_settings_view(v, record);
  EXPECT_EQ(record, (Json{{"permission_level", 5}, {"ai_name", ""}, {"auto_approve", {"b", 1}}, {"extra", "kept"}}));
  v.auto_approve.push_back("write");
  v.allow_outside_workspace = false;
  config::write_settings_view(v, record);
  // A changed list is written whole from the view, so the 1 that the view had dropped is now gone
  // from the record too.
  EXPECT_EQ(record["auto_approve"], Json({"b", "write"}));
  // The key was absent and read as true; setting it to false is a change, so it is added.
  EXPECT_EQ(record["allow_outside_workspace"], false);
  EXPECT_EQ(record["permission_level"], 5);
}

// Tier ids match case exactly, and an official model is known by how its id starts, not by the
// word appearing later in it. Preset lookup ignores case and gives a null pointer when nothing
// matches.
TEST(Identity, PresetsAndTiers) {
  EXPECT_TRUE(config::is_reasoning_tier("max"));
  EXPECT_FALSE(config::is_reasoning_tier("High"));
  EXPECT_TRUE(config::is_official_model("official-qwen3.6-flash"));
  EXPECT_FALSE(config::is_official_model("model-official-1"));
  EXPECT_EQ(config::REASONING_TIERS().size(), 5u);
  EXPECT_EQ(config::REASONING_TIERS()[4], (Json{{"id", "max"}, {"name", "最高"}}));
  ASSERT_NE(config::find_preset("DeepSeek-V4.1-FLASH"), nullptr);
  EXPECT_EQ((*config::find_preset("qwen3.6 flash"))["context_window"], 1000000);
  EXPECT_EQ(config::find_preset("gpt-unknown"), nullptr);
}

TEST(Layout, SeedsOnceAndRenamesLegacyText) {
  Tmp t;
  config::ensure_layout_in(t.path);
  for (const char* d : {"workspace", "logs", "recordings", "extensions", "exports", "tmp"})
    EXPECT_TRUE(fs::is_directory(t.path / d)) << d;
  std::string hello = platform::read_file(t.path / "workspace/src/hello.py");
  EXPECT_EQ(std::count(hello.begin(), hello.end(), '\n'), 8);
  // rfind with position 0 can match only at the start, so this checks that the file begins with
  // the heading.
  EXPECT_EQ(platform::read_file(t.path / "workspace/README.md").rfind("# Welcome to Nimbra\n", 0), 0u);
  // Blank lines before the earlier heading must not hide it: the second ensure_layout_in still
  // recognises the file and writes the current text over it.
  platform::write_file_atomic(t.path / "workspace/README.md", "\n \n# Welcome to Ostrel Agent\n");
  config::ensure_layout_in(t.path);
  EXPECT_NE(platform::read_file(t.path / "workspace/README.md").find("这是 Nimbra 的工作区。"), std::string::npos);
}

TEST(CaBundle, CopiesWhenMissingOrSizeDiffers) {
  Tmp t;
  fs::path src = t.path / "src.pem", dst = t.path / "certs/cacert.pem";
  platform::write_file_atomic(src, "AAAA");
  // Candidates are tried in order and the missing one is skipped. The certs folder doesn't exist
  // yet, so the copy has to create it.
  EXPECT_EQ(config::install_ca_bundle({t.path / "missing.pem", src}, dst), dst);
  EXPECT_EQ(platform::read_file(dst), "AAAA");
  platform::write_file_atomic(dst, "BBBB");  // same size, other content: left alone
  config::install_ca_bundle({src}, dst);
  EXPECT_EQ(platform::read_file(dst), "BBBB");
  platform::write_file_atomic(src, "CCCCC");  // size differs: copied again
  config::install_ca_bundle({src}, dst);
  EXPECT_EQ(platform::read_file(dst), "CCCCC");
  // With no source present the result is an empty path, even though an earlier copy still lies at
  // dst.
  EXPECT_EQ(config::install_ca_bundle({t.path / "none.pem"}, dst), fs::path());
}
