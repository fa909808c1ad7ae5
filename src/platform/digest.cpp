// The part of platform/digest.h both systems share.
#include "platform/digest.h"

namespace nimbra::platform {

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

}  // namespace nimbra::platform
