// Thread names on Windows: SetThreadDescription, found at run time since older systems lack it.
#include <thread>

#include "platform/threads.h"
#include "platform/win32/wide.h"

namespace nimbra::platform {

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription set_description() {
  // The static local runs the lookup once, on the first call, and later calls reuse the result. A
  // null result is kept too, so naming a thread then quietly does nothing.
  static const SetDescription fn = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  return fn;
}

}  // namespace

void set_thread_name(const std::string& name) {
  if (SetDescription fn = set_description()) fn(GetCurrentThread(), win32::widen(name).c_str());
}

void start_named_thread(const std::string& name, std::function<void()> body) {
  // Both values are moved or copied into the closure because the detached thread can outlive the
  // caller's arguments. Nothing can join it, and an exception leaving body ends the process.
  std::thread([name, body = std::move(body)] {
    set_thread_name(name);
    body();
  }).detach();
}

}  // namespace nimbra::platform
