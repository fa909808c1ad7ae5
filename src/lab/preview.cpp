#include "lab/preview.h"

#include <chrono>
#include <memory>
#include <system_error>

#include "common/log.h"
#include "config/paths.h"
#include "lab/locations.h"
#include "lab/runtime.h"
#include "lab/threads.h"
#include "platform/files.h"
#include "platform/process.h"

namespace nimbra::lab {

namespace {

using namespace std::chrono_literals;

// How long the default-browser opener may take to say that it could not open the address.
constexpr auto OPENER_VERDICT = 1s;

// Starts a program that outlives the request, detached from our standard streams. The Process is
// held until the program ends (dropping it would end the program), then released.
std::shared_ptr<platform::Process> start_detached(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.in = platform::Stdio::null;
  options.out = platform::Stdio::null;
  options.err = platform::Stdio::null;
  auto proc = platform::Process::spawn(options);
  start_named_thread("lab-preview", [proc] {
    while (!proc->wait_for(std::chrono::hours(1))) {
    }
  });
  return proc;
}

// As the system decides it (mode bits on POSIX, the file's suffix on Windows).
bool executable(const fs::path& p) { return platform::is_executable_file(p); }

}  // namespace

std::string find_edge(const std::optional<std::string>& path_list) {
  for (const auto& p : locations::app_browser_paths())
    if (executable(p)) return p.string();
  for (const auto& name : locations::app_browser_names()) {
    std::string found = find_on_path(name, path_list);
    if (!found.empty()) return found;
  }
  return "";
}

Json open_preview(const std::string& url) {
  std::string browser = find_edge();
  if (browser.empty()) {
    for (const auto& name : locations::default_browser_openers()) {
      std::string opener = find_on_path(name);
      if (opener.empty()) continue;
      try {
        auto proc = start_detached(locations::default_browser_command(opener, url));
        // An opener that finds nothing to open the address with says so at once.
        if (auto code = proc->wait_for(OPENER_VERDICT); code && *code != 0)
          return {{"ok", false}, {"error", "打开预览窗口失败：" + name + " 退出码 " + std::to_string(*code)}};
        return {{"ok", true}, {"mode", "default-browser"}};
      } catch (const std::exception& e) {
        return {{"ok", false}, {"error", std::string("打开预览窗口失败：") + e.what()}};
      }
    }
    return {{"ok", false}, {"error", "打开预览窗口失败：未找到可用的浏览器"}};
  }
  try {
    fs::path profile = config::data_root() / "webview-preview";
    platform::create_directories_mode(profile, 0700);
    start_detached({browser, "--app=" + url, "--user-data-dir=" + profile.string(), "--no-first-run",
                    "--disable-features=msEdgeSidebarV2", "--window-size=1120,820"});
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", std::string("打开预览窗口失败：") + e.what()}};
  }
  return {{"ok", true}, {"mode", "app-window"}, {"browser", fs::path(browser).filename().string()}};
}

}  // namespace nimbra::lab
