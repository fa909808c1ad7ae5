// The part of shared-library loading that is the same on every system.
#include "platform/library.h"

namespace nimbra::platform {

std::unique_ptr<SharedLibrary> load_first(const std::vector<std::string>& names,
                                          const std::function<std::string(const SharedLibrary&)>& bind,
                                          std::string& why) {
  why.clear();
  for (const auto& name : names) {
    std::string error;
    auto lib = SharedLibrary::load(name, &error);
    if (!lib) {
      why += (why.empty() ? "" : "; ") + error;
      continue;
    }
    std::string missing = bind(*lib);
    if (missing.empty()) {
      // Reasons gathered from earlier names are dropped, so a success leaves why empty.
      why.clear();
      return lib;
    }
    // This library loaded but is unusable; lib unloads it at the end of the round, so addresses
    // bind took from it must not be used.
    why += (why.empty() ? "" : "; ") + name + " lacks " + missing;
  }
  if (why.empty()) why = "no library name given";
  return nullptr;
}

}  // namespace nimbra::platform
