// The part of platform/secrets.h both systems share: which texts are protected.
#include "platform/secrets.h"

#include "common/log.h"

namespace nimbra::platform {

bool is_protected(std::string_view stored) {
  // Neither marker is a prefix of the other, since they differ at the fifth character ("1" against
  // "w").
  return stored.starts_with(POSIX_SECRET_MARKER) || stored.starts_with(WINDOWS_SECRET_MARKER);
}

std::string unprotect(std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  std::string why;
  if (auto plain = detail::decrypt_secret(stored, why)) return std::move(*plain);
  // The reason goes in as an argument, so braces in it are not read as format fields.
  nimbra::log::get("nimbra.platform")->warn("{}", why);
  return "";
}

std::optional<std::string> try_unprotect(std::string_view stored) {
  // Empty text has no marker, so it comes back as "" and not as nothing.
  if (!is_protected(stored)) return std::string(stored);
  std::string why;
  return detail::decrypt_secret(stored, why);
}

}  // namespace nimbra::platform
