// The default browser on Windows: the shell's own action for an address, as a click on a link does.
#include "shell/browser.h"

#include "common/text.h"
#include "platform/win32/wide.h"

#include <objbase.h>
#include <shellapi.h>

namespace nimbra::shell {

bool open_in_default_browser(const std::string& url) {
  // Only web addresses: the shell would run a program or open a file named here just as readily.
  std::string lower = to_lower(url);
  if (!starts_with(lower, "http://") && !starts_with(lower, "https://")) return false;
  // Shell handlers may be COM objects; a thread that already chose another apartment keeps it.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring target = platform::win32::widen(url);
  HINSTANCE r = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  return reinterpret_cast<INT_PTR>(r) > 32;
}

}  // namespace nimbra::shell
