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
  // The missing folders' files are written as one batch, flushed to the disk once; each manifest is
  // renamed into place after its folder's other files.
  std::vector<platform::FileWrite> writes;
  std::vector<std::string> manifests;
  manifests.reserve(BUILTINS().size());  // `writes` holds views of these texts
  for (const Builtin& b : BUILTINS()) {
    fs::path dir = folder / b.name;
    std::error_code ec;
    // A folder that exists is the user's now, whatever it holds (edited skills survive restarts).
    if (fs::exists(fs::symlink_status(dir, ec))) continue;
    platform::create_directories_mode(dir, 0755);
    for (const auto& [rel, text] : b.files) writes.push_back({dir / rel, text});
    manifests.push_back(dump_json(b.manifest, 2));
    writes.push_back({dir / "manifest.json", manifests.back()});
  }
  if (!writes.empty()) platform::write_files_atomic(writes);
  conn.begin();
  try {
    for (const Builtin& b : BUILTINS()) {
      fs::path dir = folder / b.name;
      if (!is_registered(b.name))
        db::register_extension(conn, b.name, b.name, text_of(b.manifest["version"]), text_of(b.manifest["description"]),
                               dir.string(), b.manifest, true, now());
    }
    conn.commit();
  } catch (...) {
    conn.rollback();
    throw;
  }
}

}  // namespace nimbra::extensions
