// The single-instance guard on Windows: a named mutex per user session, the running instance's
// window found among the top-level windows, and a message box when it has none to show.
#include "shell/instance.h"

#include <string>

#include "platform/win32/wide.h"

namespace nimbra::shell {

namespace {

// Held, never closed, until the process ends: while it is open the name stays taken.
HANDLE instance_mutex = nullptr;

BOOL CALLBACK pick_window(HWND hwnd, LPARAM found) {
  if (!IsWindowVisible(hwnd)) return TRUE;
  int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return TRUE;
  std::wstring title(static_cast<size_t>(length) + 1, L'\0');
  int n = GetWindowTextW(hwnd, title.data(), length + 1);
  if (n <= 0) return TRUE;
  title.resize(static_cast<size_t>(n));
  CharLowerBuffW(title.data(), static_cast<DWORD>(title.size()));
  if (title.find(L"nimbra") == std::wstring::npos) return TRUE;
  *reinterpret_cast<HWND*>(found) = hwnd;
  return FALSE;  // the first match wins
}

}  // namespace

bool acquire_instance_guard() {
  std::wstring name = nimbra::platform::win32::widen(INSTANCE_MUTEX_NAME);
  SetLastError(ERROR_SUCCESS);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  DWORD error = GetLastError();
  if (mutex == nullptr) return true;
  instance_mutex = mutex;
  return error != ERROR_ALREADY_EXISTS;
}

bool focus_running_instance() {
  HWND found = nullptr;
  EnumWindows(pick_window, reinterpret_cast<LPARAM>(&found));
  if (found == nullptr) return false;
  ShowWindowAsync(found, SW_RESTORE);
  SetForegroundWindow(found);
  return true;
}

void show_already_running() {
  std::wstring text = nimbra::platform::win32::widen(ALREADY_RUNNING_TEXT);
  std::wstring caption = nimbra::platform::win32::widen(ALREADY_RUNNING_CAPTION);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONINFORMATION);
}

}  // namespace nimbra::shell
