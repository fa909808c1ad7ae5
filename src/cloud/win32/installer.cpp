// Starting a downloaded installer on Windows: the shell's default action for the file, as a
// double-click in the file manager would, or else the file as a process of its own; then the service
// ends so that the installer can replace its files.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cloud/cloud.h"
#include "common/log.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

#include <objbase.h>
#include <shellapi.h>

namespace nimbra::cloud {

namespace {

// The shell's text for a ShellExecuteW result of 32 or less.
std::string shell_failure(INT_PTR code) {
  switch (code) {
    case 0:
    case SE_ERR_OOM:
      return "out of memory";
    case SE_ERR_FNF:
      return "file not found";
    case SE_ERR_PNF:
      return "path not found";
    case SE_ERR_ACCESSDENIED:
      return "access denied";
    case SE_ERR_NOASSOC:
      return "no program is associated with the file";
    case SE_ERR_SHARE:
      return "sharing violation";
    default:
      return "shell error " + std::to_string(code);
  }
}

}  // namespace

bool installer_supported() { return true; }

bool launch_installer(const std::filesystem::path& path) {
  auto logger = log::get("nimbra.cloud");
  const std::filesystem::path folder = path.parent_path();
  // Kept until the service ends: the Process object stops its tree when it goes away.
  std::shared_ptr<platform::Process> direct;
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE r =
      ShellExecuteW(nullptr, nullptr, path.wstring().c_str(), nullptr, folder.wstring().c_str(), SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  INT_PTR code = reinterpret_cast<INT_PTR>(r);
  if (code <= 32) {
    logger->warn("cannot open the installer {} through the shell: {}; starting it directly", path.string(),
                 shell_failure(code));
    platform::SpawnOptions options;
    options.argv = {path.string()};
    options.cwd = folder;
    options.in = platform::Stdio::null;
    options.out = platform::Stdio::null;
    options.err = platform::Stdio::null;
    // Unwatched: the installer must outlive the service it replaces.
    options.watched = false;
    try {
      direct = platform::Process::spawn(options);
    } catch (const std::exception& e) {
      logger->error("cannot start the installer {}: {}", path.string(), e.what());
      return false;
    }
  }
  // The pause lets the route's answer reach the front end; then the process ends at once, without
  // the orderly shutdown, so nothing of the service holds the files the installer replaces.
  std::thread([direct] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    TerminateProcess(GetCurrentProcess(), 0);
  }).detach();
  return true;
}

}  // namespace nimbra::cloud
