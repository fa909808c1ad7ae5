// The system facts of platform/system.h on Windows.
#include "platform/system.h"

#include "platform/win32/wide.h"

namespace nimbra::platform {

std::string host_system_name() { return "Windows"; }

std::filesystem::path executable_path() {
  // The buffer grows until the whole path fits: long paths exceed MAX_PATH.
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace nimbra::platform
