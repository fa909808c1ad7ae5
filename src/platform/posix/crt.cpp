// The C runtime's facilities of platform/crt.h on POSIX systems.
#include "platform/crt.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <system_error>

#include "common/text.h"

namespace nimbra::platform {

void set_environment(const std::string& name, const std::string& value) {
  // The final 1 makes setenv overwrite a variable that already exists.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    throw std::system_error(errno, std::generic_category(), "setenv " + name);
}

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::string lower_unicode(std::string_view text) {
  // Created on the first call and kept for later ones; when it is null, the text goes to to_lower
  // instead.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) ascii = false;
  if (ascii || !utf8) return to_lower(text);
  std::u32string cps = utf8_decode(text);
  // Each code point maps to exactly one other, so U+00C4 becomes U+00E4, but a mapping that needs
  // several cannot be expressed.
  for (char32_t& c : cps) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
  return utf8_encode(cps);
}

}  // namespace nimbra::platform
