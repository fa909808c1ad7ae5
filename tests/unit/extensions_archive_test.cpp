// Installing extensions from archives and folders: the manifest and name rules, every refusal of a
// hostile archive (nothing written outside, nothing left behind), and replacing an installed one.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "db/records.h"
#include "extensions/extensions.h"
#include "extensions/zip_api.h"
#include "platform/files.h"
#include "unit/support/temp_store.h"
#include "unit/support/zip_file.h"

using namespace nimbra;
using nimbra::test::write_zip;
using nimbra::test::ZipMember;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every path below `root`, relative, for comparing what a step left on disk.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

const std::string MANIFEST = R"({"name": "demo", "version": "2.0", "description": "演示"})";

// A fresh store, and below one folder: the extensions folder, the staging root and the sources.
class Install : public nimbra::test::FreshStore {
 protected:
  void SetUp() override {
    FreshStore::SetUp();
    base = dir / "install";
    exts = base / "data" / "extensions";
    staging = base / "data" / "tmp";
    src = base / "src";
    fs::create_directories(exts);
    fs::create_directories(staging);
    fs::create_directories(src);
  }

  Json install(const fs::path& source) {
    db::Connection conn = db::connect();
    return extensions::install_extension_archive(conn, source.string(), exts, staging);
  }

  // The installer's refusal message, or "" when it installed.
  std::string refusal(const fs::path& source) {
    try {
      install(source);
      return "";
    } catch (const extensions::InstallError& e) {
      return e.what();
    }
  }

  fs::path base, exts, staging, src;
};

}  // namespace

TEST_F(Install, ArchiveLayoutsAndRegistration) {
  // One top folder holding the manifest: that folder is the extension.
  write_zip(src / "wrapped.zip", {{"top/", ""},
                                  {"top/manifest.json", MANIFEST},
                                  {"top/SKILL.md", "技能"},
                                  {"top/bin/run.sh", "#!/bin/sh\necho hi\n", 0100755}});
  Json r = install(src / "wrapped.zip");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["name"], "demo");
  EXPECT_EQ(r["manifest"], Json::parse(MANIFEST));
  EXPECT_EQ(r["path"], (exts / "demo").string());
  EXPECT_EQ(tree(exts / "demo"), (std::set<std::string>{"manifest.json", "SKILL.md", "bin", "bin/run.sh"}));
  EXPECT_EQ(slurp(exts / "demo" / "SKILL.md"), "技能");
  EXPECT_NE(fs::status(exts / "demo" / "bin" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(exts / "demo" / "SKILL.md").permissions() & fs::perms::owner_exec, fs::perms::none);

  Json rows = db::list_extensions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "demo");
  EXPECT_EQ(rows[0]["version"], "2.0");
  EXPECT_EQ(rows[0]["description"], "演示");
  EXPECT_EQ(rows[0]["path"], (exts / "demo").string());
  EXPECT_EQ(rows[0]["enabled"], 1);
  EXPECT_EQ(rows[0]["manifest"], Json::parse(MANIFEST));

  // The manifest at the top: the whole content, under the name the manifest gives (the archive's own
  // name when it gives none); version and description default.
  write_zip(src / "flat-pack.zip", {{"manifest.json", "{}"}, {"a.txt", "a"}, {"docs/b.txt", "b"}});
  Json flat = install(src / "flat-pack.zip");
  EXPECT_EQ(flat["name"], "flat-pack");
  EXPECT_EQ(tree(exts / "flat-pack"), (std::set<std::string>{"manifest.json", "a.txt", "docs", "docs/b.txt"}));
  Json row = db::list_extensions()[0];
  EXPECT_EQ(row["version"], "0.1.0");
  EXPECT_EQ(row["description"], "");

  // Backslashes separate names too; a drive prefix and a leading backslash are dropped.
  write_zip(src / "win.zip",
            {{"manifest.json", R"({"name": "win"})"}, {"docs\\a.txt", "a"}, {"\\b.txt", "b"}, {"C:\\c.txt", "c"}});
  install(src / "win.zip");
  EXPECT_EQ(tree(exts / "win"), (std::set<std::string>{"manifest.json", "docs", "docs/a.txt", "b.txt", "c.txt"}));

  // The staging folders are gone after every install.
  EXPECT_TRUE(tree(staging).empty());
}

TEST_F(Install, NamesAndPlainRefusals) {
  struct Case {
    std::string manifest_name;
    std::string expected;  // installed name, or the refusal
  };
  const std::vector<Case> cases = {
      {"my ext!", "my-ext-"}, {std::string(80, 'a'), std::string(60, 'a')},
      {"中文 名", "----"},    {"v1.2_x-y", "v1.2_x-y"},
      {"..", "扩展名称无效"}, {"...", "扩展名称无效"},
  };
  for (const Case& c : cases) {
    fs::path zip = src / "n.zip";
    write_zip(zip, {{"manifest.json", Json{{"name", c.manifest_name}}.dump()}});
    std::string refused = refusal(zip);
    if (c.expected == "扩展名称无效") {
      EXPECT_EQ(refused, c.expected) << c.manifest_name;
    } else {
      EXPECT_EQ(refused, "") << c.manifest_name;
      EXPECT_TRUE(fs::exists(exts / c.expected / "manifest.json")) << c.expected;
    }
  }

  put(src / "notes.txt", "x");
  put(src / "broken.zip", "not a zip at all");
  put(src / "folder-without/readme.md", "x");
  write_zip(src / "empty-manifest.zip", {{"readme.md", "x"}});
  write_zip(src / "bad-json.zip", {{"manifest.json", "{name"}});
  write_zip(src / "list.zip", {{"manifest.json", "[1]"}});
  EXPECT_EQ(refusal(src / "missing.zip"), "扩展路径不存在");
  EXPECT_EQ(refusal(""), "扩展路径不存在");
  EXPECT_EQ(refusal(src / "notes.txt"), "仅支持 .zip 或目录");
  EXPECT_EQ(refusal(src / "folder-without"), "缺少 manifest.json");
  EXPECT_EQ(refusal(src / "empty-manifest.zip"), "缺少 manifest.json");
  EXPECT_EQ(refusal(src / "broken.zip").rfind("无法读取压缩包：", 0), 0u);
  EXPECT_NE(refusal(src / "bad-json.zip").find("parse error"), std::string::npos);
  EXPECT_EQ(refusal(src / "list.zip"), "manifest.json 必须是 JSON 对象");
  EXPECT_TRUE(tree(staging).empty());
}

TEST_F(Install, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
  put(exts / "keep" / "manifest.json", "{}");
  const std::set<std::string> before = tree(base);
  const std::string one_mb(1 << 20, '\0');
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parent climb", {{"manifest.json", MANIFEST}, {"ok.txt", "x"}, {"../x", "x"}}, "压缩包包含非法路径"},
      {"deep climb", {{"manifest.json", MANIFEST}, {"a/b/../../../x", "x"}}, "压缩包包含非法路径"},
      {"backslash climb", {{"manifest.json", MANIFEST}, {"a\\..\\..\\x", "x"}}, "压缩包包含非法路径"},
      {"backslash parent", {{"manifest.json", MANIFEST}, {"..\\x", "x"}}, "压缩包包含非法路径"},
      {"absolute", {{"manifest.json", MANIFEST}, {"/tmp/x", "x"}}, "压缩包包含非法路径"},
      {"link entry", {{"manifest.json", MANIFEST}, {"x", "../../x", 0120777}}, "压缩包包含非法路径"},
      {"link then write through it",
       {{"manifest.json", MANIFEST}, {"d", "..", 0120777}, {"d/x", "x"}},
       "压缩包包含非法路径"},
      {"too many members",
       {{"manifest.json", MANIFEST}, {"f", "", 0100644, 10000}},
       "压缩包成员超过 10000 个，已拒绝安装"},
      {"too large",
       {{"manifest.json", MANIFEST}, {"big", one_mb, 0100644, 201}},
       "压缩包解压后超过 200 MB，已拒绝安装"},
  };
  for (const Case& c : cases) {
    fs::path zip = src / "hostile.zip";
    write_zip(zip, c.members);
    EXPECT_EQ(refusal(zip), c.error) << c.what;
    fs::remove(zip);
    // Nothing outside (or inside) the extensions folder changed, and the staging folder is gone.
    EXPECT_EQ(tree(base), before) << c.what;
    EXPECT_TRUE(db::list_extensions().empty()) << c.what;
  }
}

TEST_F(Install, ExtractChecksEveryMemberFirst) {
  // extract_zip on its own: a climb at the end of the archive stops it before the first write.
  fs::path dest = base / "dest";
  fs::create_directories(dest);
  write_zip(src / "late.zip", {{"a.txt", "a"}, {"b/c.txt", "c"}, {"b/../../x", "x"}});
  EXPECT_THROW(extensions::extract_zip(src / "late.zip", dest), extensions::InstallError);
  EXPECT_TRUE(tree(dest).empty());
  EXPECT_FALSE(fs::exists(base / "x"));
}

TEST_F(Install, FoldersAreCopiedAndReinstallsReplace) {
  put(src / "ext" / "manifest.json", R"({"name": "tool box", "version": 3})");
  put(src / "ext" / "old.txt", "old");
  put(base / "outside.txt", "秘密");
  fs::create_symlink(base / "outside.txt", src / "ext" / "link.txt");
  Json r = install(src / "ext");
  EXPECT_EQ(r["name"], "tool-box");
  EXPECT_EQ(db::list_extensions()[0]["version"], "3");
  // Links are copied as links, never as the file they point to.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(exts / "tool-box" / "link.txt")));
  EXPECT_TRUE(fs::exists(src / "ext" / "old.txt"));  // the source is left as it was

  db::set_extension_enabled("tool-box", false);
  fs::remove(src / "ext" / "old.txt");
  put(src / "ext" / "new.txt", "new");
  install(src / "ext");
  EXPECT_FALSE(fs::exists(exts / "tool-box" / "old.txt"));
  EXPECT_EQ(slurp(exts / "tool-box" / "new.txt"), "new");
  Json rows = db::list_extensions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["enabled"], 1);

  // A folder that holds the staging root itself is copied without it.
  put(base / "data" / "manifest.json", R"({"name": "whole"})");
  install(base / "data");
  EXPECT_FALSE(fs::exists(exts / "whole" / "tmp" / "nimbra-ext-"));
  for (const auto& e : fs::directory_iterator(exts / "whole" / "tmp")) ADD_FAILURE() << e.path();
  EXPECT_TRUE(tree(staging).empty());
}

TEST(ZipLibrary, ALibzipThatCannotServeSaysWhy) {
  extensions::detail::ZipApi api;
  // Missing files, then a library that lacks the functions: each named in the one message.
  std::string why = extensions::detail::load_zip_api(api, {"libnimbra-missing.so.9", "libc.so.6"});
  EXPECT_NE(why.find("libnimbra-missing.so.9"), std::string::npos) << why;
  EXPECT_NE(why.find("libc.so.6 lacks zip_open"), std::string::npos) << why;
  EXPECT_EQ(api.open, nullptr);
  EXPECT_EQ(api.library, nullptr);
  // The usual names load and fill the whole table.
  EXPECT_EQ(extensions::detail::load_zip_api(api, extensions::detail::ZIP_LIBRARY_NAMES), "");
  EXPECT_NE(api.open, nullptr);
  EXPECT_NE(api.file_strerror, nullptr);
}
