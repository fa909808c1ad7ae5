// The C runtime's facilities of platform/crt.h on Windows: wide-character CRT calls and the system's
// invariant lower-case mapping.
#include "platform/crt.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "platform/win32/wide.h"

namespace nimbra::platform {

void set_environment(const std::string& name, const std::string& value) {
  // _wputenv_s changes the C runtime's copy and the process's own block, which CreateProcessW hands on.
  errno_t rc = _wputenv_s(win32::widen(name).c_str(), win32::widen(value).c_str());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "setenv " + name);
}

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), win32::widen(mode).c_str());
}

std::string lower_unicode(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) ascii = false;
  if (ascii) return to_lower(text);
  std::wstring wide = win32::widen(text);
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                        nullptr, nullptr, 0);
  if (n <= 0) return to_lower(text);
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                nullptr, nullptr, 0);
  return win32::narrow(out);
}

}  // namespace nimbra::platform
