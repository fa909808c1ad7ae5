// The user's folders on Windows: USERPROFILE, the profile list of the registry, LOCALAPPDATA.
#include "platform/user_dirs.h"

#include "platform/win32/wide.h"

// After <windows.h>, whose macros it needs.
#include <sddl.h>

namespace nimbra::platform {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The user name the current process runs as.
std::wstring current_user() {
  wchar_t name[257];
  DWORD n = 257;
  return GetUserNameW(name, &n) && n > 0 ? std::wstring(name, n - 1) : std::wstring();
}

}  // namespace

fs::path home_dir() {
  if (std::wstring home = win32::env_var(L"USERPROFILE"); !home.empty()) return home;
  std::wstring drive = win32::env_var(L"HOMEDRIVE"), path = win32::env_var(L"HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  if (std::wstring sys = win32::env_var(L"SystemDrive"); !sys.empty()) return sys + L"\\";
  return L"C:\\";
}

std::optional<fs::path> home_of(const std::string& user) {
  if (user.empty()) return std::nullopt;
  std::wstring name = win32::widen(user);
  if (CompareStringOrdinal(name.c_str(), -1, current_user().c_str(), -1, TRUE) == CSTR_EQUAL) return home_dir();
  // Another account: its profile folder as the registry's profile list records it under its SID.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, name.c_str(), sid, &sid_size, domain, &domain_size, &use) || use != SidTypeUser)
    return std::nullopt;
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(sid, &sid_text)) return std::nullopt;
  std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + std::wstring(sid_text);
  LocalFree(sid_text);
  wchar_t value[MAX_PATH * 2];
  DWORD size = sizeof value;
  // The value usually holds %SystemDrive%: asking for a plain text has it expanded.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::wstring home(value);
  if (home.empty()) return std::nullopt;
  return fs::path(home);
}

fs::path user_config_dir() {
  std::wstring xdg = win32::env_var(L"XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
  return home_dir() / ".config";
}

fs::path user_data_dir() {
  if (std::wstring local = win32::env_var(L"LOCALAPPDATA"); !local.empty()) return local;
  return home_dir() / "AppData" / "Local";
}

fs::path expand_user(const std::string& path) {
  auto as_path = [](const std::string& text) { return fs::path(win32::widen(text)); };
  if (path.empty() || path[0] != '~') return as_path(path);
  size_t sep = 1;
  while (sep < path.size() && !is_separator(path[sep])) ++sep;
  std::string user = path.substr(1, sep - 1);
  fs::path home;
  if (user.empty()) {
    home = home_dir();
  } else if (auto found = home_of(user)) {
    home = *found;
  } else {
    return as_path(path);
  }
  // What follows the name is relative to the home folder, however many separators lead it.
  size_t rest = sep;
  while (rest < path.size() && is_separator(path[rest])) ++rest;
  if (rest >= path.size()) return home;
  return home / as_path(path.substr(rest));
}

}  // namespace nimbra::platform
