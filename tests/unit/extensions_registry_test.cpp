// The built-ins and their seeding, discovery of hand-copied folders, and removal of extensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "db/records.h"
#include "extensions/extensions.h"
#include "unit/support/temp_store.h"

using namespace nimbra;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so a
// missing file shows up as a failed comparison, not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Looks a row up by id, not by name, and gives a null Json when no row has it.
Json row(const std::string& id) {
  for (const Json& r : db::list_extensions())
    if (r["id"] == id) return r;
  return Json();
}

class Registry : public nimbra::test::FreshStore {
 protected:
  void SetUp() override {
    FreshStore::SetUp();
    exts = dir / "extensions";
    fs::create_directories(exts);
  }
  // Calling this twice in one test makes the second seeding meet the rows and folders left by the
  // first.
  void seed() {
    db::Connection conn = db::connect();
    extensions::seed_builtins(conn, exts);
  }
  fs::path exts;
};

}  // namespace

TEST_F(Registry, BuiltinsAreWrittenAndRegisteredOnce) {
  seed();
  for (const char* name : {"project-brief", "system-info", "release-notes"}) {
    Json r = row(name);
    ASSERT_TRUE(r.is_object()) << name;
    EXPECT_EQ(r["enabled"], 1);
    EXPECT_EQ(r["version"], "1.0.0");
    EXPECT_EQ(r["path"], (exts / name).string());
    // The manifest on disk: two-space indentation, non-ASCII as it is, keys in their fixed order.
    std::string text = slurp(exts / name / "manifest.json");
    EXPECT_EQ(text, dump_json(r["manifest"], 2)) << name;
    // The comparison above would also pass if dump_json escaped both sides alike, so the escapes
    // are looked for in the text itself.
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_EQ(keys_of(r["manifest"]),
              (std::vector<std::string>{"name", "version", "description", "author",
                                        std::string(name) == "system-info" ? "tools" : "skills"}));
  }
  EXPECT_EQ(slurp(exts / "project-brief" / "SKILL.md"),
            "# 项目简报规范\n\n输出必须包含：\n1. 一句话结论\n2. 已完成事项（附文件/命令证据）\n3. 进行中事项与风险\n"
            "4. 下一步行动（可执行、可验证）\n\n禁止使用空泛评价；所有结论必须能追溯到工作区文件或工具输出。\n");
  EXPECT_EQ(slurp(exts / "release-notes" / "SKILL.md"),
            "# 发布说明规范\n\n按「新增 / 改进 / 修复 / 破坏性变更」分组；每条写明用户可感知的影响与迁移方式；"
            "不编造未发生的变更。\n");
  EXPECT_FALSE(fs::exists(exts / "system-info" / "SKILL.md"));
  Json tool = row("system-info")["manifest"]["tools"][0];
  EXPECT_EQ(tool, (Json{{"name", "system_info"},
                        {"description", "读取本机操作系统版本与架构（只读）"},
                        {"parameters", {{"type", "object"}, {"properties", Json::object()}}},
                        {"command", "uname -a"}}));
  EXPECT_EQ(
      row("project-brief")["manifest"]["skills"],
      Json::parse(R"([{"name":"项目简报","description":"生成项目状态简报时遵循的格式与质量标准","file":"SKILL.md"}])"));

  // An edited skill survives, a disabled built-in stays disabled, a deleted one (row and folder) is back.
  put(exts / "project-brief" / "SKILL.md", "我的规范");
  db::set_extension_enabled("release-notes", false);
  // The row and the folder are removed separately. If the folder stayed, seeding would leave it
  // alone, as the next test shows, and the check for a rewritten manifest would prove nothing.
  db::delete_extension("system-info");
  fs::remove_all(exts / "system-info");
  seed();
  EXPECT_EQ(slurp(exts / "project-brief" / "SKILL.md"), "我的规范");
  EXPECT_EQ(row("release-notes")["enabled"], 0);
  EXPECT_EQ(row("system-info")["enabled"], 1);
  EXPECT_TRUE(fs::exists(exts / "system-info" / "manifest.json"));
  EXPECT_EQ(db::list_extensions().size(), 3u);
}

TEST_F(Registry, SeedingLeavesNoStagingBehindAndSparesAFolderOfTheUser) {
  // A folder that is already there, even empty, is the user's: left as it is, the built-in still registered.
  fs::create_directories(exts / "system-info");
  seed();
  std::vector<std::string> entries;
  // Names are sorted afterwards because directory order is unspecified. A staging folder left
  // beside the three built-ins would be a fourth entry and fail the comparison.
  for (const auto& e : fs::directory_iterator(exts)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"project-brief", "release-notes", "system-info"}));
  EXPECT_TRUE(fs::is_empty(exts / "system-info"));
  EXPECT_EQ(row("system-info")["enabled"], 1);
  for (const char* name : {"project-brief", "release-notes"}) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(exts / name)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"SKILL.md", "manifest.json"})) << name;
  }
}

TEST_F(Registry, DiscoveryRegistersReadableUnknownFolders) {
  put(exts / "beta" / "manifest.json", R"({"name": "Beta-Ext", "version": "2", "description": "b"})");
  // With no name in the manifest the folder's own name becomes the id, here Alpha; folder beta
  // above is registered under its manifest's Beta-Ext instead.
  put(exts / "Alpha" / "manifest.json", R"({"description": "a"})");
  put(exts / "gamma" / "manifest.json", "{not json");
  put(exts / "delta" / "readme.md", "no manifest");
  put(exts / "list" / "manifest.json", "[1, 2]");
  put(exts / "file.json", R"({"name": "file"})");
  // This manifest is valid JSON and an object, so only the folder's name can keep it out.
  put(exts / ".manifest.json.nimbra-tmp-0123456789ab" / "manifest.json", R"({"name": "half"})");
  // Directory order is unspecified, so discover must put its result in order itself; Alpha comes
  // first whether folder names or ids are compared.
  EXPECT_EQ(extensions::discover(exts), (std::vector<std::string>{"Alpha", "Beta-Ext"}));
  Json alpha = row("Alpha");
  EXPECT_EQ(alpha["version"], "0.1.0");
  EXPECT_EQ(alpha["description"], "a");
  EXPECT_EQ(alpha["path"], (exts / "Alpha").string());
  EXPECT_EQ(row("Beta-Ext")["version"], "2");

  // Known folders and names are skipped; a disabled one is not enabled again.
  db::set_extension_enabled("Alpha", false);
  // A new path with a taken name: the folder is unknown, but Beta-Ext already has a row, so
  // nothing is registered.
  put(exts / "beta-copy" / "manifest.json", R"({"name": "Beta-Ext"})");
  EXPECT_EQ(extensions::discover(exts), std::vector<std::string>{});
  EXPECT_EQ(row("Alpha")["enabled"], 0);
  EXPECT_EQ(db::list_extensions().size(), 2u);
}

TEST_F(Registry, UninstallRemovesOnlyFoldersInsideTheExtensionsFolder) {
  fs::path outside = dir / "elsewhere" / "ext";
  put(outside / "manifest.json", "{}");
  put(exts / "inside" / "manifest.json", "{}");
  // The link's own path lies under exts while its target does not, so a check on the path text
  // alone would accept it.
  fs::create_symlink(outside, exts / "linked");
  db::Connection conn = db::connect();
  // Id and name differ in this row alone, so the first uninstall below has to find it through the
  // name.
  db::register_extension(conn, "inside", "inside-name", "1", "", (exts / "inside").string(), Json::object(), true, 1);
  db::register_extension(conn, "outside", "outside", "1", "", outside.string(), Json::object(), true, 2);
  db::register_extension(conn, "linked", "linked", "1", "", (exts / "linked").string(), Json::object(), true, 3);
  // The extensions folder itself does not count as inside: removing it would take every extension
  // along.
  db::register_extension(conn, "root", "root", "1", "", exts.string(), Json::object(), true, 4);

  extensions::uninstall("inside-name", exts);  // by name
  EXPECT_FALSE(fs::exists(exts / "inside"));
  extensions::uninstall("outside", exts);
  extensions::uninstall("linked", exts);  // resolves outside: the link and its target stay
  extensions::uninstall("root", exts);
  EXPECT_TRUE(fs::exists(outside / "manifest.json"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(exts / "linked")));
  EXPECT_TRUE(fs::exists(exts));
  // All four rows are gone, also where the folder was spared.
  EXPECT_TRUE(db::list_extensions().empty());
  extensions::uninstall("nothing", exts);
}

TEST(ExtensionNames, Sanitised) {
  // The two characters of the third case are six bytes in UTF-8 but give two dashes, so
  // replacement goes by character. In the last case 59 letters and two dashes would make 61, and
  // the limit of 60 cuts the second dash. A name of dots alone becomes empty, while .x is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"ok-name_1.0", "ok-name_1.0"},
      {"a b!", "a-b-"},
      {"名字", "--"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {".x", ".x"},
      {std::string(61, 'z'), std::string(60, 'z')},
      {std::string(59, 'z') + "中文", std::string(59, 'z') + "-"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extensions::sanitize_name(in), out) << in;
}

// ---- libzip, loaded on the first archive ----

namespace {

// Linux lists the files mapped into the process here. The search text carries no version, so
// libzip.so.5 would match as well. If the list cannot be opened, the answer is false.
bool libzip_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libzip.so") != std::string::npos) return true;
  return false;
}

}  // namespace

TEST_F(Registry, LibzipIsLoadedOnTheFirstArchiveOnly) {
  // The mapping belongs to the process, not to the fixture, so an earlier archive test in the same
  // run would spoil the check below.
  if (libzip_mapped()) GTEST_SKIP() << "libzip was loaded before this test (run alone to check)";
  seed();
  extensions::discover(exts);
  EXPECT_FALSE(libzip_mapped()) << "seeding and discovery must not load libzip";
  put(dir / "not-a.zip", "plain text, not an archive");
  EXPECT_THROW(extensions::extract_zip(dir / "not-a.zip", dir / "out"), extensions::InstallError);
  EXPECT_TRUE(libzip_mapped());
}
