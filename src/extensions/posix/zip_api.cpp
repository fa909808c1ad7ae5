// libzip on POSIX systems: a shared library, loaded on the first archive.
#include "extensions/zip_api.h"

#include <mutex>
#include <stdexcept>

namespace nimbra::extensions::detail {

const ZipApi& zip() {
  // Never unloaded: an archive still open on another thread while the process exits must not lose it.
  static ZipApi& api = *new ZipApi;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why = load_zip_api(api, ZIP_LIBRARY_NAMES);
    if (!why.empty()) failure = "cannot load libzip, the library that unpacks extension archives (" + why + ")";
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  return api;
}

}  // namespace nimbra::extensions::detail
