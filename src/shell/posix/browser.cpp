#include "shell/browser.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"

namespace nimbra::shell {

bool open_in_default_browser(const std::string& url) {
  std::filesystem::path opener;
  for (const char* name : {"xdg-open", "open"}) {
    opener = platform::find_on_path(name);
    if (!opener.empty()) break;
  }
  if (opener.empty()) return false;
  platform::SpawnOptions options;
  options.argv = {opener.string(), url};
  options.in = platform::Stdio::null;
  options.out = platform::Stdio::null;
  options.err = platform::Stdio::null;
  // Unwatched: the browser the opener starts must outlive the service.
  options.watched = false;
  std::shared_ptr<platform::Process> proc;
  try {
    proc = platform::Process::spawn(options);
  } catch (const std::exception&) {
    return false;
  }
  // Reaped in the background; the opener exits as soon as it has handed the URL over.
  std::thread([proc] {
    while (!proc->wait_for(std::chrono::hours(1))) {
    }
  }).detach();
  return true;
}

}  // namespace nimbra::shell
