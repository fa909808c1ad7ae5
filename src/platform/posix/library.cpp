// Shared libraries on POSIX systems: dlopen and dlsym.
#include <dlfcn.h>

#include "platform/library.h"

namespace nimbra::platform {

std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string& name, std::string* error) {
  // Bound at once so that a library missing a symbol it needs fails here, not on a later call;
  // local so that its symbols never take the place of the program's own.
  void* handle = name.empty() ? nullptr : dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* reason = name.empty() ? nullptr : dlerror();
      *error = reason != nullptr ? reason : "cannot load \"" + name + "\"";
    }
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, name));
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

void* SharedLibrary::symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

}  // namespace nimbra::platform
