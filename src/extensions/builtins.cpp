// The built-in extensions and their seeding at start-up.
#include <system_error>

#include "common/time.h"
#include "config/paths.h"
#include "db/records.h"
#include "extensions/extensions.h"
#include "platform/files.h"

namespace nimbra::extensions {

namespace {

constexpr const char* AUTHOR = "Nimbra 内置";

// Lines joined into a file text, each ended by a line feed.
std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) out += std::string(p) + "\n";
  return out;
}

Json manifest_head(const char* name, const char* description) {
  return Json{{"name", name}, {"version", "1.0.0"}, {"description", description}, {"author", AUTHOR}};
}

}  // namespace

const std::vector<Builtin>& BUILTINS() {
  static const std::vector<Builtin> builtins = [] {
    std::vector<Builtin> out;

    Json brief = manifest_head("project-brief", "项目简报写作规范：让 Agent 输出结构化的项目状态简报。");
    brief["skills"] = Json::array(
        {Json{{"name", "项目简报"}, {"description", "生成项目状态简报时遵循的格式与质量标准"}, {"file", "SKILL.md"}}});
    out.push_back({"project-brief",
                   brief,
                   {{"SKILL.md",
                     lines({"# 项目简报规范", "", "输出必须包含：", "1. 一句话结论", "2. 已完成事项（附文件/命令证据）",
                            "3. 进行中事项与风险", "4. 下一步行动（可执行、可验证）", "",
                            "禁止使用空泛评价；所有结论必须能追溯到工作区文件或工具输出。"})}}});

    Json info = manifest_head("system-info", "只读系统信息工具，演示扩展工具的安装与调用。");
    info["tools"] = Json::array({Json{{"name", "system_info"},
                                      {"description", "读取本机操作系统版本与架构（只读）"},
                                      {"parameters", {{"type", "object"}, {"properties", Json::object()}}},
                                      {"command", system_info_command()}}});
    out.push_back({"system-info", info, {}});

    Json notes = manifest_head("release-notes", "发布说明撰写技能：把变更整理成用户可读的发布说明。");
    notes["skills"] =
        Json::array({Json{{"name", "发布说明"}, {"description", "按用户影响分类整理变更"}, {"file", "SKILL.md"}}});
    out.push_back(
        {"release-notes",
         notes,
         {{"SKILL.md", lines({"# 发布说明规范", "",
                              "按「新增 / 改进 / 修复 / 破坏性变更」分组；每条写明用户可感知的影响与迁移方式；"
                              "不编造未发生的变更。"})}}});
    return out;
  }();
  return builtins;
}

fs::path extensions_dir() { return config::data_root() / "extensions"; }

void seed_builtins(db::Connection& conn, const fs::path& folder) {
  std::vector<std::string> registered = db::extension_ids(conn);
  auto is_registered = [&](const std::string& name) {
    for (const auto& id : registered)
      if (id == name) return true;
    return false;
  };
  // Each missing built-in is written into a hidden staging folder and renamed into place whole, so its
  // folder never exists without its files (an existing folder is the user's and never written again).
  // All their files are one batch, flushed to the disk together before the first rename; a crash that
  // loses a rename leaves the name missing, and the next start writes that built-in again.
  struct Staged {
    fs::path staging, dir;
  };
  std::vector<Staged> staged;
  std::vector<platform::FileWrite> writes;
  std::vector<std::string> manifests;
  manifests.reserve(BUILTINS().size());  // `writes` holds views of these texts
  auto drop_staging = [&] {
    std::error_code ec;
    for (const Staged& s : staged) fs::remove_all(s.staging, ec);
  };
  try {
    for (const Builtin& b : BUILTINS()) {
      fs::path dir = folder / b.name;
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dir, ec))) continue;
      fs::path staging = platform::temp_path_for(dir);
      platform::create_directories_mode(staging, 0755);
      staged.push_back({staging, dir});
      for (const auto& [rel, text] : b.files) writes.push_back({staging / rel, text});
      manifests.push_back(dump_json(b.manifest, 2));
      writes.push_back({staging / "manifest.json", manifests.back()});
    }
    if (!writes.empty()) platform::write_files_atomic(writes);
    for (const Staged& s : staged) {
      try {
        platform::rename_entry(s.staging, s.dir, false);
      } catch (const fs::filesystem_error&) {
        // A folder of that name appeared meanwhile: it is the user's, left as it is.
        if (!fs::exists(fs::symlink_status(s.dir))) throw;
      }
    }
  } catch (...) {
    drop_staging();
    throw;
  }
  drop_staging();  // only folders whose rename found a folder already there are still left
  std::vector<const Builtin*> unregistered;
  for (const Builtin& b : BUILTINS())
    if (!is_registered(b.name)) unregistered.push_back(&b);
  if (unregistered.empty()) return;
  // Registrations lost to a crash are made again by the next start, so they do not wait for the disk.
  db::DeferredSync deferred(conn);
  conn.begin();
  try {
    for (const Builtin* b : unregistered) {
      const Json& m = b->manifest;
      db::register_extension(conn, b->name, b->name, text_of(m["version"]), text_of(m["description"]),
                             (folder / b->name).string(), m, true, now());
    }
    conn.commit();
  } catch (...) {
    conn.rollback();
    throw;
  }
}

}  // namespace nimbra::extensions
