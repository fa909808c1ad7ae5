/*
 * Decides where the program and its data live, and prepares the data folder. choose_data_root only
 * computes a path; data_root runs it once per process, creates the folder and keeps either the
 * resolved path or the failure text for later calls. ensure_layout then builds the subfolders on
 * that root and seeds the default workspace. Since the root is fixed on first use, a change to
 * NIMBRA_DATA_DIR has to come before the first data_root call.
 */
#include "config/paths.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/text.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/user_dirs.h"

namespace nimbra::config {

bool is_installed_build() {
#ifdef NIMBRA_INSTALLED
  return true;
#else
  return false;
#endif
}

fs::path app_root() {
  if (!is_installed_build()) return fs::path(NIMBRA_SOURCE_DIR);
  fs::path exe = platform::executable_path();
  // When the executable's path cannot be found, the current directory stands in for the program
  // folder.
  if (exe.empty()) return fs::current_path();
  return exe.parent_path();
}

namespace {

// One-time copy of the former product's data folder, skipping web-view profiles at any depth.
void copy_legacy(const fs::path& legacy, const fs::path& target) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(legacy, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "webview" || name == "webview-profile") {
      // Skipping the entry alone would not be enough, because the iterator would still descend
      // into the folder on its next step. A plain file with one of these names is left out too.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    fs::path dest = target / fs::relative(it->path(), legacy, ec);
    if (it->is_directory(ec)) fs::create_directories(dest, ec);
    else {
      fs::create_directories(dest.parent_path(), ec);
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
    }
  }
}

}  // namespace

fs::path choose_data_root() {
  const char* env = std::getenv("NIMBRA_DATA_DIR");
  // An empty variable counts as unset. A relative value is resolved against the current directory
  // at the time of the call.
  if (env && *env) return fs::absolute(platform::expand_user(env));
  if (is_installed_build()) {
    return platform::user_data_dir() / "Nimbra" / "data";
  }
  return app_root() / "data";
}

fs::path data_root() {
  static std::once_flag once;
  static fs::path root;
  static std::string failure;
  // Exceptions are caught inside the callable, so call_once counts the attempt as done even when
  // it fails. There is no second try: each later call throws again with the stored text.
  std::call_once(once, [] {
    fs::path chosen = choose_data_root();
    try {
      std::error_code ec;
      // Windows installs copy the former product's folder; elsewhere the store moves its paths over.
      if (platform::IS_WINDOWS && is_installed_build() && !fs::exists(chosen, ec)) {
        fs::path legacy = platform::user_data_dir() / "OstrelAgent" / "data";
        if (fs::is_directory(legacy, ec)) copy_legacy(legacy, chosen);
      }
      // Creation has to follow the legacy check above, which takes a missing folder as the sign of
      // a first start. It must also precede canonical, which fails for a path that does not exist.
      platform::create_directories_mode(chosen, 0700);
      root = fs::canonical(chosen);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw std::runtime_error("data folder unavailable: " + failure);
  return root;
}

namespace {

const char* README_TEXT =
    "# Welcome to Nimbra\n"
    "\n"
    "这是 Nimbra 首次启动自动创建的工作区。\n"
    "\n"
    "- `notes/` 存放速记导出\n"
    "- 你可以在左侧项目菜单中把任意本地目录添加为工作区\n"
    "- 所有文件操作均被限制在当前工作区内，并写入审计日志\n";

const char* RENAMED_README_TEXT =
    "# Welcome to Nimbra\n"
    "\n"
    "这是 Nimbra 的工作区。\n"
    "\n"
    "- `notes/` 存放速记导出\n"
    "- 你可以在左侧项目菜单中把任意本地目录添加为工作区\n"
    "- 所有文件操作均被限制在当前工作区内，并写入审计日志\n";

const char* HELLO_PY_TEXT =
    "\"\"\"示例文件：可被文件浏览器打开、编辑，也可让 Agent 修改。\"\"\"\n"
    "\n"
    "def greet(name: str) -> str:\n"
    "    return f\"Hello, {name}!\"\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    print(greet(\"Nimbra\"))\n";

const char* WELCOME_MD_TEXT =
    "# 快速上手\n"
    "\n"
    "1. 选择工作模式：只读问答 / 先规划再执行 / 直接执行。\n"
    "2. 在设置中接入任意 OpenAI 兼容模型，或直接使用本地离线命令模式。\n"
    "3. 所有敏感操作都会弹出审批，并在审计日志留痕。\n";

}  // namespace

void ensure_layout_in(const fs::path& root) {
  for (const char* name : {"workspace", "logs", "recordings", "extensions", "exports", "tmp"})
    platform::create_directories_mode(root / name, 0700);
  fs::path ws = root / "workspace";
  std::error_code ec;
  // README.md marks a seeded workspace. While it exists, deleted sample files are not brought
  // back; removing it makes the next start write all three again.
  if (!fs::exists(ws / "README.md", ec)) {
    platform::create_directories_mode(ws / "notes", 0700);
    platform::create_directories_mode(ws / "src", 0700);
    // The three are flushed as one batch; README.md goes into place last, so a crash that loses any
    // of them leaves it missing and the next start seeds again.
    platform::write_files_atomic({{ws / "src" / "hello.py", HELLO_PY_TEXT},
                                  {ws / "notes" / "welcome.md", WELCOME_MD_TEXT},
                                  {ws / "README.md", README_TEXT}},
                                 0600);
  }
  try {
    if (fs::exists(ws / "README.md", ec)) {
      std::string text = platform::read_file(ws / "README.md");
      // Only a README that opens with the old heading, leading blanks aside, is replaced, so the
      // rewrite happens once: the new text no longer matches.
      if (starts_with(trim_left(text), "# Welcome to Ostrel Agent"))
        platform::write_file_atomic(ws / "README.md", RENAMED_README_TEXT, 0600);
    }
  } catch (...) {
    // The legacy rename never stops start-up.
  }
}

void ensure_layout() { ensure_layout_in(data_root()); }

}  // namespace nimbra::config
