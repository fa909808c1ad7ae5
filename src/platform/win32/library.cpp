// Shared libraries on Windows: LoadLibraryExW and GetProcAddress.
#include "platform/library.h"

#include "platform/win32/wide.h"

namespace nimbra::platform {

std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string& name, std::string* error) {
  std::wstring wide = win32::widen(name);
  std::filesystem::path as_path(wide);
  // The safe search order: the program's folder, System32 and added folders, never the current
  // folder, where a planted DLL would be loaded instead; a full path also finds its neighbours.
  DWORD flags = as_path.is_absolute() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                      : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  HMODULE module = name.empty() ? nullptr : LoadLibraryExW(wide.c_str(), nullptr, flags);
  if (module == nullptr) {
    DWORD code = name.empty() ? ERROR_INVALID_NAME : GetLastError();
    if (error != nullptr) *error = "cannot load \"" + name + "\": " + win32::error_message(code);
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(reinterpret_cast<void*>(module), name));
}

SharedLibrary::~SharedLibrary() { FreeLibrary(reinterpret_cast<HMODULE>(handle_)); }

void* SharedLibrary::symbol(const std::string& name) const {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name.c_str()));
}

}  // namespace nimbra::platform
