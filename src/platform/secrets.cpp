// The part of platform/secrets.h both systems share: which texts are protected.
#include "platform/secrets.h"

namespace nimbra::platform {

bool is_protected(std::string_view stored) {
  return stored.starts_with(POSIX_SECRET_MARKER) || stored.starts_with(WINDOWS_SECRET_MARKER);
}

}  // namespace nimbra::platform
